#include "tools/modelopt/job/SceneJob.h"

#include "optimizer/MeshOps.h"

namespace modelopt::tool {
namespace {

Error Weld(std::vector<io::MeshBatch>& meshes, double distance, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kWeld);
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    MeshReport& mr = report.meshes[k];
    modelopt::WeldPoints(meshes[k].batch, distance, &mr.welded);
    const io::RemoveResult removed = io::RemoveUnreferencedPoints(meshes[k]);
    if (!removed.error.empty()) return removed.error;
    mr.removedPoints = removed.removed;
  }
  return {};
}

void Smooth(std::vector<io::MeshBatch>& meshes, double angle, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kSmooth);
  // one map for the file, reused for its meshes: each pass starts afresh on its own batch
  modelopt::NormalGroupMap groups;
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    MeshReport& mr = report.meshes[k];
    modelopt::SmoothReport found;
    if (modelopt::SmoothNormals(meshes[k].batch, angle, groups, &found)) {
      mr.skipped = found.skippedTriangles;
      mr.withoutNormal = found.isolatedVertices;
    } else {
      mr.refused = true;
      meshes[k].writeOriginal = true;
      report.status = kRefused;
    }
  }
}

void Overlay(std::vector<io::MeshBatch>& meshes, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kOverlay);
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    MeshReport& mr = report.meshes[k];
    if (mr.refused) continue;
    const std::uint32_t firstNew = meshes[k].batch.GetFaceCount();
    mr.overlayTriangles = modelopt::AddNormalOverlay(meshes[k].batch);
    io::ExtendSourcesAfterOverlay(meshes[k], firstNew);
  }
}

}  // namespace

ProcessedScene ProcessScene(const ToolOptions& options, const aiScene& scene, FileReport& report, bool keepAsRead) {
  io::ConvertResult converted;
  {
    StageTimes::Scope timed(report.ms, Stage::kLoad);
    converted = io::SceneToBatches(scene, {options.pointChunk, options.faceChunk});
  }
  if (!converted.error.empty()) {
    Fail(report, converted.error);
    return {};
  }
  if (converted.meshes.empty()) {
    Fail(report, "the file holds no triangles");
    return {};
  }
  report.droppedPoints = converted.droppedPoints;
  report.droppedLines = converted.droppedLines;
  if (converted.droppedPoints + converted.droppedLines > 0) {
    report.warnings.push_back("left out " + CountOf(converted.droppedPoints, "point") + " and " +
                              CountOf(converted.droppedLines, "line") + ": only triangles are processed");
  }

  ProcessedScene processed;
  if (keepAsRead) {
    StageTimes::Scope timed(report.ms, Stage::kPreview);
    processed.asRead.reserve(converted.meshes.size());
    for (const io::MeshBatch& mesh : converted.meshes) processed.asRead.push_back(mesh.batch);
  }
  for (const io::MeshBatch& mesh : converted.meshes) {
    MeshReport mr;
    mr.index = mesh.mesh;
    mr.name = mesh.name;
    mr.points = mesh.batch.GetPointCount();
    mr.triangles = mesh.batch.GetFaceCount();
    report.meshes.push_back(mr);
  }
  if (options.weld) {
    const Error error = Weld(converted.meshes, *options.weld, report);
    if (!error.empty()) {
      Fail(report, error);
      return {};
    }
  }
  Smooth(converted.meshes, options.angle, report);
  if (options.overlay) Overlay(converted.meshes, report);
  processed.meshes = std::move(converted.meshes);
  return processed;
}

}  // namespace modelopt::tool
