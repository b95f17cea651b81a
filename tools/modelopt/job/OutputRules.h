// What the output format asks of the meshes before they are written.
#pragma once

#include <assimp/matrix4x4.h>

#include <optional>
#include <string>

#include "tools/modelopt/Error.h"
#include "tools/modelopt/io/OutputFormats.h"
#include "tools/modelopt/job/SceneJob.h"
#include "tools/modelopt/report/Report.h"
#include "tools/preview/UpAxis.h"

struct aiScene;

namespace modelopt::tool {

// The scene turned from the input's up axis to the one the output format defines.
struct UpTurn {
  preview::UpAxis from = preview::UpAxis::kPlusY;
  preview::UpAxis to = preview::UpAxis::kPlusY;
};

// The up axis the output format defines: +y for glTF, +z for STL; none for the others.
std::optional<preview::UpAxis> OutputUpAxis(const io::OutputFormat& format);

// The input's up axis: --up, else the file's own (FBX's, from `scene`'s metadata when given),
// else +z for STL and +y for glTF by the extension of `readAs`; none for the others.
std::optional<preview::UpAxis> InputUpAxis(const ToolOptions& options, const aiScene* scene, const std::string& readAs);

// The turn that keeps up where it was, when both axes are known and differ; nullopt otherwise.
std::optional<UpTurn> UpTurnFor(const ToolOptions& options, const io::OutputFormat& format, const aiScene* scene,
                                const std::string& readAs);

// The rotation that takes the unit vector of `turn.from` onto that of `turn.to`: a quarter turn
// about their cross product, or a half turn when they are opposite.
aiMatrix4x4 TurnMatrix(const UpTurn& turn);

// Before the meshes are converted: for a format that keeps no hierarchy, bakes every instance's
// world transform into its own mesh (and the format's change of axes), so that the smoothing pass
// sees the scene as assembled and the exporter finds identity nodes. With `turn`, the scene is
// turned first (through the root's transform where the format keeps nodes).
void ArrangeForFormat(const io::OutputFormat& format, aiScene& scene, const std::optional<UpTurn>& turn = {});

// After the smoothing pass: for glTF, refuses a mesh with a position that is not finite, leaves out
// the points no triangle names and gives every point a unit normal; a mesh the pass refused is then
// written from its batch too, with its normals as read made unit. Counts what it changed in
// `report`. Returns the error that fails the file.
Error FinishForFormat(const io::OutputFormat& format, ProcessedScene& processed, FileReport& report);

}  // namespace modelopt::tool
