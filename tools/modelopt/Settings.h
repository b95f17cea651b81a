// The settings of a run of modelopt: what the command line (cli/) parses into and every stage below
// it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "optimizer/MeshOps.h"
#include "tools/preview/UpAxis.h"

namespace modelopt::tool {

// --crease: which corners at a position are smoothed together.
struct CreaseSetting {
  enum class Mode { kAuto, kAngle, kOff };
  Mode mode = Mode::kAuto;
  double angle = 40.0;  // degrees: the angle of kAngle, and of kAuto where a file gives no normals
};

// The crease angle that --crease auto uses where a file has no smooth normals of its own.
inline constexpr double kAutoCreaseAngle = 40.0;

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

}  // namespace modelopt::tool
