// The --preview stage of a file's run: the scene drawn as read and as written, staged as a PNG.
#pragma once

#include <assimp/matrix4x4.h>

#include <string>
#include <vector>

#include "tools/modelopt/Error.h"
#include "tools/modelopt/job/SceneJob.h"
#include "tools/preview/raster/Render.h"

struct aiScene;

namespace modelopt::place {
class OutputSet;
}

namespace modelopt::tool {

struct PreviewMeshes {
  std::vector<preview::PreviewMesh> before, after;
  std::vector<preview::PreviewMesh> markers;  // with --overlay, drawn with `after`
};

// Every placed mesh of `scene` in scene coordinates: before as converted (its normals as read,
// none where the file had none) and after as written (a refused mesh as read), and the --overlay
// markers placed like the meshes they mark. `processed` must hold the batches as read (ProcessScene
// with keepAsRead).
PreviewMeshes DrawnMeshes(const aiScene& scene, const ProcessedScene& processed);
// The same with `placements[i]` the placements of mesh i (the meshes' and markers' `mesh` index).
PreviewMeshes DrawnMeshes(const std::vector<std::vector<aiMatrix4x4>>& placements, const ProcessedScene& processed);

// The up axis of the preview: --up, else the file's own (the UpAxis and UpAxisSign of its metadata,
// as Assimp's FBX reader gives them), else z for an .stl file, else y.
preview::UpChoice PreviewUpAxis(const ToolOptions& options, const aiScene& scene, const std::string& input);
// The same for a file whose reader gives no up axis of its own.
preview::UpChoice PreviewUpAxis(const ToolOptions& options, const std::string& input);

// The caption of the result panel: the settings the normals were made with, and with `report`,
// which meshes kept the file's normals instead.
std::string ResultCaption(const ToolOptions& options);
std::string ResultCaption(const ToolOptions& options, const FileReport& report);

// Draws the panels (as read, with --preview-compare the area-weighted normals, as written) at
// --preview-size, or 600 x 600 a panel, and adds the PNG for options.preview to `outputs`, creating
// its missing directories. Triangles with a coordinate that is not finite are left out with a
// warning in `report`; when nothing is left to draw, fails without adding anything. Timed as the
// preview stage of `report`.
Error StagePreview(const ToolOptions& options, const aiScene& scene, const ProcessedScene& processed,
                   place::OutputSet& outputs, FileReport& report);
// The same for meshes read without a scene (the native readers): each mesh where it is, the up axis
// by PreviewUpAxis(options, input).
Error StagePreview(const ToolOptions& options, const ProcessedScene& processed, place::OutputSet& outputs,
                   FileReport& report);

}  // namespace modelopt::tool
