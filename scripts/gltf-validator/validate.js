#!/usr/bin/env node
// Validates glTF and GLB files with the Khronos glTF-Validator and counts the errors.
//   node validate.js FILE...   (or: node validate.js --list LISTFILE, one path a line)
// One line per file with errors (the first few codes and pointers), then a total; exit status 1
// when any file has an error, 2 when a file could not be read or validated at all.
'use strict';
const fs = require('fs');
const path = require('path');
const validator = require('gltf-validator');

function filesFromArgs(argv) {
  if (argv[0] === '--list') {
    return fs.readFileSync(argv[1], 'utf8').split('\n').filter((l) => l.length > 0);
  }
  return argv;
}

async function validateFile(file) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const dir = path.dirname(path.resolve(file));
  return validator.validateBytes(bytes, {
    uri: file,
    maxIssues: 0,
    writeTimestamp: false,
    externalResourceFunction: (uri) =>
      new Promise((resolve, reject) => {
        fs.readFile(path.resolve(dir, decodeURIComponent(uri)), (err, data) => {
          if (err) reject(err.toString());
          else resolve(new Uint8Array(data));
        });
      }),
  });
}

async function main() {
  const files = filesFromArgs(process.argv.slice(2));
  let errors = 0;
  let failing = 0;
  let unreadable = 0;
  for (const file of files) {
    let report;
    try {
      report = await validateFile(file);
    } catch (e) {
      console.log(`${file}: not validated: ${e}`);
      ++unreadable;
      continue;
    }
    const n = report.issues.numErrors;
    if (n > 0) {
      ++failing;
      errors += n;
      const shown = report.issues.messages
        .filter((m) => m.severity === 0)
        .slice(0, 4)
        .map((m) => `${m.code} at ${m.pointer || '(file)'}`);
      console.log(`${file}: ${n} errors: ${shown.join('; ')}`);
    }
  }
  console.log(
    `glTF validator ${validator.version()}: ${files.length} files, ${errors} errors in ${failing} files` +
      (unreadable ? `, ${unreadable} not validated` : ''));
  process.exit(unreadable ? 2 : errors ? 1 : 0);
}

main();
