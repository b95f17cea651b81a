// What modelopt does with each file, and the reports it prints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/modelopt/Options.h"
#include "tools/modelopt/SceneIO.h"
#include "tools/preview/Preview.h"

struct aiScene;

namespace modelopt::tool {

// Exit statuses, in order of severity: a run ends with the highest status of its files.
enum Status : int { kOk = 0, kRefused = 1, kFailed = 2 };

// One input and where it goes.
struct FileJob {
  std::string input;
  std::string output;
  io::ExportFormat format;
  std::string error;  // set when the job cannot run (unknown format, output over the input, ...)
};

struct MeshReport {
  unsigned index = 0;  // in the file's scene
  std::string name;
  std::uint32_t points = 0;     // as read, identical vertices joined
  std::uint32_t triangles = 0;  // as read
  std::uint32_t skipped = 0;    // triangles with no direction, which smoothing ignores
  std::uint32_t withoutNormal = 0;
  std::uint32_t welded = 0;
  std::uint32_t removedPoints = 0;  // left unused by the weld
  std::uint32_t overlayTriangles = 0;
  bool refused = false;
};

// Milliseconds per stage; empty for a stage that did not run.
struct StageTimes {
  std::optional<double> load, weld, smooth, overlay, save, preview;
};

struct FileReport {
  std::string input;
  std::string output;
  std::string format;
  std::string preview;  // the --preview file, once written
  Status status = kOk;
  std::string error;
  std::vector<std::string> warnings;
  std::vector<MeshReport> meshes;
  std::uint64_t droppedPoints = 0;  // point and line primitives left out
  std::uint64_t droppedLines = 0;
  std::uint64_t pointsWritten = 0;
  std::uint64_t trianglesWritten = 0;
  StageTimes ms;
};

// The output, format and any early error of every input. Sets `usage` (and returns nothing) when
// the options do not say where the output goes, or --preview is given with several inputs or names
// the input or the output.
std::vector<FileJob> PlanJobs(const ToolOptions& options, std::string& usage);

// Everything between reading and writing a scene: converts its triangle meshes to batches, welds,
// smooths and marks them as the options say, and writes the batches back into `scene`. A mesh that
// the smoothing pass refuses is left as it was read and sets the status to kRefused; the others are
// processed all the same. `formatId` (may be empty) is the format the scene will be written in, for
// the warning about formats without vertex normals. Fills `report` apart from input, output and
// the load and export times. Errors of the library and allocation failures pass through.
// With `drawn`, also fills its two lists: every placed mesh as converted (before the weld, flat
// where the file had no normals), and as written (a refused mesh as read), in scene coordinates.
struct PreviewMeshes {
  std::vector<preview::PreviewMesh> before, after;
};
void ProcessScene(const ToolOptions& options, aiScene& scene, const std::string& formatId, FileReport& report,
                  PreviewMeshes* drawn = nullptr);

// Reads one file, welds, smooths and marks its meshes as the options say, and writes it, then puts
// the --preview PNG in place. Never throws; `progress` (may be empty) receives the stage
// ("loading", "saving") and its fraction.
using StageProgress = std::function<void(const char* stage, float fraction)>;
FileReport ProcessFile(const ToolOptions& options, const FileJob& job, const StageProgress& progress = {});

// The one-line summary (without a newline) and the JSON object of a report.
std::string SummaryLine(const FileReport& report);
std::string JsonLine(const FileReport& report);

// Runs the whole command: plans the jobs, processes them on options.jobs threads, prints the
// summaries, warnings and errors on stderr and the JSON on stdout. Returns the exit status.
int Run(const ToolOptions& options);

}  // namespace modelopt::tool
