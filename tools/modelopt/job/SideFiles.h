// The files an exporter writes beside the output (an OBJ's .mtl, a glTF's .bin): named in the
// report, and kept from replacing files of the user's.
#pragma once

#include <string>
#include <vector>

#include "tools/modelopt/Error.h"
#include "tools/modelopt/cli/Options.h"
#include "tools/modelopt/place/OutputSet.h"
#include "tools/modelopt/plan/Plan.h"

namespace modelopt::tool {

// Settles the side files staged in `outputs` (every file but the output and the preview) before
// the set is committed, and returns their names in `sideFiles`. A side file may replace an existing
// file only with --in-place or when the output itself replaces a file (a run over an earlier
// output replaces that output's whole set); otherwise the file fails, naming the side file. With
// --in-place on an OBJ, the user's material library stays byte for byte: the exporter's .mtl is
// dropped and the written OBJ names the material libraries the input named.
Error SettleSideFiles(const ToolOptions& options, const FileJob& job, bool outputExisted, place::OutputSet& outputs,
                      std::vector<std::string>& sideFiles);

}  // namespace modelopt::tool
