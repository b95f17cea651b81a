// three.js's crease-aware normals on the quality shapes: for each FILE (.obj or .stl), read by
// three's own loaders, the meshes merged into one geometry (an OBJ group is a mesh of its own),
// BufferGeometryUtils.toCreasedNormals at the crease angle, and FILE.three.txt written: one line
// "px py pz nx ny nz" per triangle corner, in file order (bench/peers/run.sh).
//   node three_normals.mjs ANGLE_DEGREES FILE...
import { readFileSync, writeFileSync } from 'node:fs';
import { OBJLoader } from 'three/examples/jsm/loaders/OBJLoader.js';
import { STLLoader } from 'three/examples/jsm/loaders/STLLoader.js';
import { mergeGeometries, toCreasedNormals } from 'three/examples/jsm/utils/BufferGeometryUtils.js';

const [angle, ...files] = process.argv.slice(2);
for (const file of files) {
  let geometry;
  if (file.endsWith('.stl')) {
    const bytes = readFileSync(file);
    geometry = new STLLoader().parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  } else {
    const group = new OBJLoader().parse(readFileSync(file, 'utf8'));
    const parts = [];
    group.traverse((o) => {
      if (o.isMesh) {
        const g = o.geometry.clone();
        // positions alone, so that every part has the same attributes
        for (const name of Object.keys(g.attributes)) if (name !== 'position') g.deleteAttribute(name);
        parts.push(g);
      }
    });
    geometry = mergeGeometries(parts);
  }
  geometry.deleteAttribute('normal');
  const creased = toCreasedNormals(geometry, (Number(angle) * Math.PI) / 180);
  const p = creased.getAttribute('position'), n = creased.getAttribute('normal');
  const lines = [];
  for (let i = 0; i < p.count; ++i)
    lines.push(`${p.getX(i)} ${p.getY(i)} ${p.getZ(i)} ${n.getX(i)} ${n.getY(i)} ${n.getZ(i)}`);
  writeFileSync(`${file}.three.txt`, lines.join('\n') + '\n');
}
