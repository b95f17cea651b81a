// The whole modelopt command, once its options are parsed.
#pragma once

#include "tools/modelopt/Settings.h"

namespace modelopt::tool {

// Plans the jobs, processes them on options.jobs threads, prints the summaries, warnings and
// errors on stderr and the JSON on stdout. Returns the exit status: the highest of the files'.
int Run(const ToolOptions& options);

}  // namespace modelopt::tool
