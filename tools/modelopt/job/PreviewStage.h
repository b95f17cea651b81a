// The --preview stage of a file's run: the scene drawn as read and as written, staged as a PNG.
#pragma once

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
};

// Every placed mesh of `scene` twice, in scene coordinates: before as converted (flat where the
// file had no normals) and after as written (a refused mesh as read, with --overlay its markers).
// `processed` must hold the batches as read (ProcessScene with keepAsRead).
PreviewMeshes DrawnMeshes(const aiScene& scene, const ProcessedScene& processed);

// Draws the meshes at options.previewWidth x previewHeight and adds the PNG for options.preview to
// `outputs`, creating its missing directories. Timed as the preview stage of `report`.
Error StagePreview(const ToolOptions& options, const aiScene& scene, const ProcessedScene& processed,
                   place::OutputSet& outputs, FileReport& report);

}  // namespace modelopt::tool
