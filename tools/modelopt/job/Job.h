// One file's run: read, process, draw the preview, write, as the options say.
#pragma once

#include "tools/modelopt/Settings.h"
#include "tools/modelopt/plan/Plan.h"
#include "tools/modelopt/report/Progress.h"
#include "tools/modelopt/report/Report.h"

namespace modelopt::tool {

// Reads the job's input (with the native reader where it takes the file, otherwise with Assimp),
// welds, smooths and marks its meshes as the options say, and writes it with the writer that goes
// with the reader, together with the --preview PNG: both are put in place only once both are
// complete. Never throws: any failure is the report's error. `progress` (may be empty) receives the
// stage ("loading", "processing", "drawing", "saving") and its fraction.
FileReport ProcessFile(const ToolOptions& options, const FileJob& job, const StageProgress& progress = {});

}  // namespace modelopt::tool
