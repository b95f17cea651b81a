// Which file goes where: the jobs of a run, worked out from the options before any file is read.
#pragma once

#include <string>
#include <vector>

#include "tools/modelopt/Error.h"
#include "tools/modelopt/cli/Options.h"
#include "tools/modelopt/io/OutputFormats.h"

namespace modelopt::tool {

// One input and where it goes.
struct FileJob {
  std::string input;
  std::string output;
  io::OutputFormat format;
  Error error;  // set when the job cannot run (unknown format, output over the input, ...)
  // the name the readers take the input by (its extension picks the format): the input's own,
  // "stdin.<format>" for "-", or the input with the extension its content names; empty: `input`
  std::string readAs;

  const std::string& ReadName() const { return readAs.empty() ? input : readAs; }
};

struct Plan {
  std::vector<FileJob> jobs;  // one per input, in order
  // set (and `jobs` empty) when the options do not say where the output goes, or --preview is
  // given with several inputs or names the input or the output: nothing is to be done then
  Error error;
};

// The output, format and any early error of every input. A job's own error (an output with no
// export format, an output over its input without --in-place, two inputs written to one file)
// fails that file only.
Plan PlanJobs(const ToolOptions& options);

// True when `a` and `b` name the same file: the same existing file, or the same path once made
// absolute and canonical as far as it exists.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace modelopt::tool
