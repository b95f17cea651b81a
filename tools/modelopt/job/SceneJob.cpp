#include "tools/modelopt/job/SceneJob.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "optimizer/MeshOps.h"

namespace modelopt::tool {
namespace {

Error Weld(std::vector<io::MeshBatch>& meshes, double distance, const modelopt::Executor& threads,
           FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kWeld);
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    MeshReport& mr = report.meshes[k];
    std::uint32_t used = 1;
    modelopt::WeldPoints(meshes[k].batch, distance, &mr.welded, threads, &used);
    report.ms.UsedThreads(Stage::kWeld, used);
    const io::RemoveResult removed = io::RemoveUnreferencedPoints(meshes[k]);
    if (!removed.error.empty()) return removed.error;
    mr.removedPoints = removed.removed;
  }
  return {};
}

// With creases, each mesh through SmoothNormalsCreased: the copies it appends for points on hard
// edges stand for the same file vertex as the point they copy. With --crease off, the pass alone.
void Smooth(std::vector<io::MeshBatch>& meshes, double angle, const CreaseSetting& crease,
            const modelopt::Executor& threads, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kSmooth);
  report.creaseAngle = crease.angle;
  // one map for the file, reused for its meshes: each pass starts afresh on its own batch
  modelopt::NormalGroupMap groups;
  modelopt::CreaseOptions creaseOptions;
  creaseOptions.equalAngle = angle;
  creaseOptions.creaseAngle = crease.angle;
  creaseOptions.source =
      crease.mode == CreaseSetting::Mode::kAngle ? modelopt::CreaseSource::kAngle : modelopt::CreaseSource::kAuto;
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    MeshReport& mr = report.meshes[k];
    io::MeshBatch& mesh = meshes[k];
    bool ok = false;
    if (crease.mode == CreaseSetting::Mode::kOff) {
      modelopt::SmoothReport found;
      std::uint32_t used = 1;
      ok = modelopt::SmoothNormals(mesh.batch, angle, groups, &found, threads, &used);
      report.ms.UsedThreads(Stage::kSmooth, used);
      if (ok) {
        mr.skipped = found.skippedTriangles;
        mr.withoutNormal = found.verticesWithoutNormal;
        mr.crease = modelopt::FanSource::kOff;
      }
    } else {
      modelopt::CreaseReport found;
      ok = modelopt::SmoothNormalsCreased(mesh.batch, creaseOptions, &found);
      report.ms.UsedThreads(Stage::kSmooth, 1);
      if (ok) {
        // the source of every copy, then the points left without a normal
        for (const std::uint32_t from : found.copiedFrom) mesh.source.push_back(mesh.source[from]);
        mr.skipped = found.skippedTriangles;
        mr.splitPoints = found.splitPoints;
        mr.crease = found.source;
        mr.withoutNormal = 0;
        for (const auto& chunk : mesh.batch.m_points.chunks)
          for (const Qarn3DViewAPI::DataPoint& p : chunk)
            mr.withoutNormal += p.normal.x == 0.0 && p.normal.y == 0.0 && p.normal.z == 0.0;
      }
    }
    if (!ok) {
      mr.refused = true;
      mesh.writeOriginal = true;
      report.status = kRefused;
    }
  }
}

// The markers of each mesh that was not refused, in a batch of their own: a copy of its points,
// which the marker triangles start from, and the markers.
std::vector<io::MeshBatch> Overlay(const std::vector<io::MeshBatch>& meshes, double length, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kOverlay);
  std::vector<io::MeshBatch> markers;
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    MeshReport& mr = report.meshes[k];
    if (mr.refused) continue;
    io::MeshBatch m;
    m.mesh = meshes[k].mesh;
    m.name = (meshes[k].name.empty() ? "mesh" + std::to_string(meshes[k].mesh) : meshes[k].name) + "_normals";
    m.hadNormals = true;
    m.batch.m_pointChunkSize = meshes[k].batch.m_pointChunkSize;
    m.batch.m_faceChunkSize = meshes[k].batch.m_faceChunkSize;
    for (const auto& chunk : meshes[k].batch.m_points.chunks)
      for (const Qarn3DViewAPI::DataPoint& p : chunk)
        if (!m.batch.AddPoint(p)) throw std::bad_alloc();
    // a tenth of the length wide at the foot: thin, yet with an area a renderer draws
    mr.overlayTriangles = modelopt::AddNormalOverlay(m.batch, length, length / 10.0);
    if (mr.overlayTriangles != m.batch.GetPointCount() / 3) throw std::bad_alloc();  // an append failed
    m.source.assign(m.batch.GetPointCount(), 0);
    markers.push_back(std::move(m));
  }
  return markers;
}

}  // namespace

double OverlayLength(const ToolOptions& options, const std::vector<io::MeshBatch>& meshes) {
  if (options.overlayLength) return *options.overlayLength;
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (const io::MeshBatch& mesh : meshes) {
    for (const auto& chunk : mesh.batch.m_points.chunks) {
      for (const Qarn3DViewAPI::DataPoint& p : chunk) {
        const double c[3] = {p.position.x, p.position.y, p.position.z};
        if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) continue;
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], c[a]);
          hi[a] = std::max(hi[a], c[a]);
        }
      }
    }
  }
  const double diagonal = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                    (hi[2] - lo[2]) * (hi[2] - lo[2]));
  return diagonal > 0.0 && std::isfinite(diagonal) ? 0.04 * diagonal : 0.5;
}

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
  return ProcessBatches(options, std::move(converted.meshes), report, keepAsRead);
}

ProcessedScene ProcessBatches(const ToolOptions& options, std::vector<io::MeshBatch> meshes, FileReport& report,
                              bool keepAsRead, const std::vector<std::uint32_t>* weldedOnRead) {
  io::ConvertResult converted;
  converted.meshes = std::move(meshes);
  ProcessedScene processed;
  // the weld and the smoothing get the cores that the other files of the run leave
  const modelopt::Executor threads = modelopt::ThreadExecutor(ThreadsPerJob(options));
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
  if (weldedOnRead != nullptr) {
    // the time went into the load
    report.ms.Add(Stage::kWeld, 0.0);
    for (std::size_t k = 0; k < converted.meshes.size(); ++k) {
      MeshReport& mr = report.meshes[k];
      const std::uint32_t before = k < weldedOnRead->size() ? (*weldedOnRead)[k] : mr.points;
      mr.welded = mr.removedPoints = before - mr.points;
      mr.points = before;
    }
  } else if (options.weld) {
    const Error error = Weld(converted.meshes, *options.weld, threads, report);
    if (!error.empty()) {
      Fail(report, error);
      return {};
    }
  }
  Smooth(converted.meshes, options.angle, options.crease, threads, report);
  if (options.overlay) processed.markers = Overlay(converted.meshes, OverlayLength(options, converted.meshes), report);
  processed.meshes = std::move(converted.meshes);
  return processed;
}

}  // namespace modelopt::tool
