// The command line of modelopt: what it accepts, bound to one plain struct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace modelopt::tool {

struct ToolOptions {
  std::vector<std::string> inputs;
  std::string output;  // -o, for one input
  std::string outDir;  // --out-dir, for any number of inputs
  std::string format;  // --format: an Assimp export id; empty: from the output's extension
  double angle = 1.0;  // --angle, degrees
  std::optional<double> weld;  // --weld, in the file's units; no weld when empty
  bool overlay = false;

  std::string preview;                // --preview: PNG of the mesh before and after; empty: none
  std::uint32_t previewWidth = 1200;  // --preview-size, pixels, both panels together
  std::uint32_t previewHeight = 600;

  std::uint32_t pointChunk = 65536;
  std::uint32_t faceChunk = 65536;
  bool json = false;
  bool quiet = false;
  bool inPlace = false;
  unsigned jobs = 1;

  // Each file runs in a worker process of its own, within these limits.
  std::optional<std::uint64_t> maxMemory;  // --max-memory, bytes; empty: from the file's size
  double timeout = 600.0;                  // --timeout, seconds of wall-clock and of CPU time; 0: none
};

// Declares every option on `app`, each bound to its field of `options`, with its unit, default and
// range; values out of range make the parse fail. Further options go here too.
void AddOptions(CLI::App& app, ToolOptions& options);

}  // namespace modelopt::tool
