// One file's run: read, process, draw the preview, write, as the options say.
#pragma once

#include "tools/modelopt/Settings.h"
#include "tools/modelopt/plan/Plan.h"
#include "tools/modelopt/report/Progress.h"
#include "tools/modelopt/report/Report.h"

namespace modelopt::tool {

// Reads the job's input, welds, smooths and marks its meshes as the options say, and writes it
// together with the --preview PNG: both are put in place only once both are complete. Never
// throws: any failure is the report's error. `progress` (may be empty) receives the stage
// ("loading", "saving") and its fraction.
FileReport ProcessFile(const ToolOptions& options, const FileJob& job, const StageProgress& progress = {});

}  // namespace modelopt::tool
