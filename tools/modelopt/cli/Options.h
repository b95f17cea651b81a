// The command line of modelopt: what it accepts, bound to one plain struct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "optimizer/MeshOps.h"
#include "tools/preview/UpAxis.h"

namespace CLI {
class App;
}

namespace modelopt::tool {

// --crease: which corners at a position are smoothed together.
struct CreaseSetting {
  enum class Mode { kAuto, kAngle, kOff };
  Mode mode = Mode::kAuto;
  double angle = 40.0;  // degrees: the angle of kAngle, and of kAuto where a file gives no normals
};

// The crease angle that --crease auto uses where a file has no smooth normals of its own.
inline constexpr double kAutoCreaseAngle = 40.0;

// "auto", "off" or an angle in degrees from 0 to 180; false (and `setting` unchanged) otherwise.
bool ParseCrease(const std::string& text, CreaseSetting& setting);

// --weights: "angle", "max" or "equal"; false (and `weights` unchanged) otherwise.
bool ParseWeights(const std::string& text, modelopt::FaceWeights& weights);

struct ToolOptions {
  std::vector<std::string> inputs;
  std::string output;       // -o, for one input
  std::string outDir;       // --out-dir, for any number of inputs
  std::string format;       // --format: an Assimp export id; empty: from the output's extension
  std::string inputFormat;  // --input-format: the input's extension; empty: its own, or its content's
  double angle = 1.0;       // --angle, degrees
  CreaseSetting crease;     // --crease
  // --weights: how the triangles around a corner are weighed where creases are on
  modelopt::FaceWeights weights = modelopt::FaceWeights::kCornerAngle;
  // --normals compute: every mesh smoothed; otherwise (auto) a mesh keeps plausible normals of its own
  bool computeNormals = false;
  std::optional<double> weld;  // --weld, in the file's units; no weld when empty
  bool overlay = false;
  std::optional<double> overlayLength;  // --overlay-length, file units; empty: 4% of the model's size

  std::string preview;             // --preview: PNG of the mesh before and after; empty: none
  std::uint32_t previewWidth = 0;  // --preview-size, pixels, all panels together; 0: 600 a panel
  std::uint32_t previewHeight = 600;
  bool previewCompare = false;               // --preview-compare: a middle panel, area-weighted
  std::optional<preview::UpAxis> previewUp;  // --up; empty: the file's, z for STL, else y

  std::uint32_t pointChunk = 65536;
  std::uint32_t faceChunk = 65536;
  bool json = false;
  bool quiet = false;
  bool verbose = false;  // -v: a line per mesh and per stage besides the summary
  bool inPlace = false;
  bool force = false;  // --force: replace read-only files too
  bool ascii = false;  // --ascii: the text form of a format picked by the extension (.ply, .stl)
  // --texture-dir, repeatable: folders besides the model's own whose files its references may read
  std::vector<std::string> textureDirs;
  unsigned jobs = 1;

  // Each file runs in a worker process of its own, within these limits.
  std::optional<std::uint64_t> maxMemory;  // --max-memory, bytes; empty: from the file's size
  double timeout = 600.0;                  // --timeout, seconds of wall-clock and of CPU time; 0: none
};

// Declares every option on `app`, each bound to its field of `options`, with its unit, default and
// range; values out of range make the parse fail. Further options go here too.
void AddOptions(CLI::App& app, ToolOptions& options);

}  // namespace modelopt::tool
