#include "tools/modelopt/job/PreviewStage.h"

#include <assimp/scene.h>

#include <filesystem>

#include "tools/modelopt/job/BatchMesh.h"
#include "tools/modelopt/job/Placement.h"
#include "tools/modelopt/place/OutputSet.h"
#include "tools/preview/png/Png.h"

namespace modelopt::tool {

PreviewMeshes DrawnMeshes(const aiScene& scene, const ProcessedScene& processed) {
  const std::vector<std::vector<aiMatrix4x4>> placements = Placements(scene);
  PreviewMeshes drawn;
  for (std::size_t k = 0; k < processed.meshes.size(); ++k) {
    const io::MeshBatch& mesh = processed.meshes[k];
    const std::vector<aiMatrix4x4>& placed = placements[mesh.mesh];
    preview::PreviewMesh asRead = MeshFromBatch(processed.asRead[k], mesh.hadNormals);
    // a refused mesh is written as it was read
    preview::PreviewMesh written = mesh.writeOriginal ? asRead : MeshFromBatch(mesh.batch, true);
    AddPlaced(drawn.before, std::move(asRead), placed);
    AddPlaced(drawn.after, std::move(written), placed);
  }
  return drawn;
}

Error StagePreview(const ToolOptions& options, const aiScene& scene, const ProcessedScene& processed,
                   place::OutputSet& outputs, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kPreview);
  preview::Image image;
  {
    const PreviewMeshes drawn = DrawnMeshes(scene, processed);
    image = preview::RenderPreview(drawn.before, drawn.after, {options.previewWidth, options.previewHeight});
  }
  const std::filesystem::path parent = std::filesystem::path(options.preview).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);  // a failure shows when the file is made
  return preview::StagePng(image, options.preview, outputs);
}

}  // namespace modelopt::tool
