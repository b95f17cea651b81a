// What modelopt found and did for each file, and the two forms it prints that in: one summary line
// for people, one JSON object for programs. Both are computed from the same totals.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "optimizer/MeshOps.h"
#include "tools/common/Error.h"

namespace modelopt::tool {

// Exit statuses, in order of severity: a run ends with the highest status of its files.
enum Status : int { kOk = 0, kRefused = 1, kFailed = 2 };

struct MeshReport {
  unsigned index = 0;  // in the file's scene
  std::string name;
  std::uint32_t points = 0;     // as read, identical vertices joined
  std::uint32_t triangles = 0;  // as read
  std::uint32_t skipped = 0;    // triangles with no direction, which smoothing ignores
  std::uint32_t withoutNormal = 0;
  std::uint32_t welded = 0;
  std::uint32_t removedPoints = 0;  // left unused by the weld
  std::uint32_t keptApart = 0;      // within the weld distance, at its position, yet apart (other UVs, normals)
  std::uint32_t joined = 0;         // after smoothing, equal in position, normal and attributes to an earlier one
  // "kept" when the mesh kept the file's normals, otherwise why they were computed ("missing",
  // "zero", "not finite", "flat", "inverted", "--normals compute")
  std::string normals;
  std::uint32_t overlayTriangles = 0;
  std::uint32_t normalsFromFace = 0;                        // glTF: points without a normal given a face's
  std::uint32_t splitPoints = 0;                            // copies written where a point lies on a hard edge
  modelopt::FanSource crease = modelopt::FanSource::kNone;  // what the smoothing kept edges by
  std::uint32_t smoothedWith = 0;                           // other meshes of the file smoothed together with this one
  bool refused = false;
};

// "the file's normals", "angle", "off": what a mesh's hard edges came from, for messages.
const char* CreaseSourceName(modelopt::FanSource source);

// The stages of a file's run, in the order they are reported.
enum class Stage { kLoad, kWeld, kSmooth, kOverlay, kSave, kPreview };
inline constexpr int kStageCount = 6;
// "load", "weld", ...: the name a stage is reported under.
const char* StageName(Stage stage);

// Milliseconds per stage. Each stage times itself with a Scope around its own work; a stage that
// opened no scope did not run and has no time.
class StageTimes {
 public:
  class Scope {
   public:
    Scope(StageTimes& times, Stage stage) : times_(times), stage_(stage), start_(Clock::now()) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { times_.Add(stage_, std::chrono::duration<double, std::milli>(Clock::now() - start_).count()); }

   private:
    using Clock = std::chrono::steady_clock;
    StageTimes& times_;
    Stage stage_;
    Clock::time_point start_;
  };

  // Adds `ms` to the stage's time and marks it as run.
  void Add(Stage stage, double ms);
  // The stage's time; empty when it did not run.
  std::optional<double> Get(Stage stage) const;
  // The most threads the stage ran on for one mesh (0: not recorded).
  void UsedThreads(Stage stage, unsigned threads);
  unsigned Threads(Stage stage) const { return threads_[static_cast<int>(stage)]; }

 private:
  double ms_[kStageCount] = {};
  bool ran_[kStageCount] = {};
  unsigned threads_[kStageCount] = {};
};

struct FileReport {
  std::string input;
  std::string output;
  std::string format;
  std::string preview;  // the --preview file, once written
  Status status = kOk;
  Error error;
  std::vector<std::string> warnings;
  std::vector<MeshReport> meshes;
  std::uint64_t droppedPoints = 0;  // point and line primitives left out
  std::uint64_t droppedLines = 0;
  std::uint64_t pointsWritten = 0;
  std::uint64_t trianglesWritten = 0;
  std::uint64_t unusedPointsWritten = 0;  // written points that no written triangle names
  std::uint64_t zeroNormalsWritten = 0;   // in formats that hold vertex normals
  std::uint64_t nonFiniteNormalsWritten = 0;
  std::vector<std::string> sideFiles;  // written beside the output (.mtl, .bin)
  double creaseAngle = 0.0;            // degrees, for meshes whose edges went by the angle
  std::string reader;                  // what read the meshes: "the native reader" or "Assimp"
  // the name the readers were given, whose extension picked the format (io::ChooseReadAs)
  std::string readAs;
  // the scene turned so that up stays up ("+z to +y"); empty when it was not
  std::string upTurned;
  StageTimes ms;
};

// Marks the report failed with `reason` (made one line); a failed file reports no meshes or
// warnings. Returns `report`.
FileReport& Fail(FileReport& report, const Error& reason);

// The sums over a file's meshes.
struct Totals {
  std::uint64_t points = 0;
  std::uint64_t triangles = 0;
  std::uint64_t skipped = 0;
  std::uint64_t withoutNormal = 0;
  std::uint64_t welded = 0;
  std::uint64_t overlayTriangles = 0;
  std::uint64_t removedPoints = 0;  // left out as unused, after the weld or for glTF
  std::uint64_t splitPoints = 0;
  std::uint64_t keptApart = 0;
  std::uint64_t joined = 0;
  std::uint64_t keptNormals = 0;  // meshes that kept the file's normals
};

// What the file's meshes kept their hard edges by, for the summary: "the file's normals",
// "angle 40°", "off", or two of them joined by " and "; empty when no mesh was smoothed. With
// `json`, the plain words ("file normals", "angle", "off").
std::string CreaseSources(const FileReport& report, bool json);
Totals Total(const FileReport& report);

// Why the file's meshes that did not keep their normals had them computed, each reason with its
// count of meshes, in the order of their first mesh.
std::vector<std::pair<std::string, std::uint64_t>> NormalsComputedWhy(const FileReport& report);
// "normals: 1 kept, 2 computed (1 missing, 1 flat)": the summary's account of the meshes' normals.
std::string NormalsPhrase(const FileReport& report);

// "1 point", "3 points": a count and its noun, for messages.
std::string CountOf(std::uint64_t n, const char* what);

// The lines -v prints after the summary (without newlines): one per mesh with its counts, and one
// per stage that ran with its time and what it did.
std::vector<std::string> DetailLines(const FileReport& report);

// The one-line summary (without a newline) and the JSON object of a report.
std::string SummaryLine(const FileReport& report);
std::string JsonLine(const FileReport& report);

}  // namespace modelopt::tool
