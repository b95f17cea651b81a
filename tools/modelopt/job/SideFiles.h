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
// the set is committed, and returns their names in `sideFiles`. Each material library gets a first
// line that marks it as modelopt's, written for this output, and a glTF output names modelopt as
// its generator, so that a later run can tell them from files of the user's. With --in-place on an
// OBJ, the user's material library stays byte for byte: the exporter's .mtl is dropped and the
// written OBJ names the material libraries the input named.
Error SettleSideFiles(const ToolOptions& options, const FileJob& job, place::OutputSet& outputs,
                      std::vector<std::string>& sideFiles);

// Whether the side files may be put in place, judged under the output set's lock: a side file may
// replace an existing file only with --in-place, or when that file is provably modelopt's earlier
// side file for the same output (a material library with the mark for it; a buffer or image that
// the marked earlier output or its marked library names). Otherwise an error naming it.
Error CheckSideFiles(const ToolOptions& options, const FileJob& job, const std::vector<std::string>& sideFiles);

}  // namespace modelopt::tool
