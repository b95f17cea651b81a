#include "tools/modelopt/job/SceneJob.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "optimizer/MeshOps.h"
#include "tools/modelopt/io/native/Threads.h"
#include "tools/modelopt/job/FileNormals.h"
#include "tools/modelopt/job/JointSmoothing.h"
#include "tools/modelopt/job/NativeStage.h"

namespace modelopt::tool {
namespace {

// How each mesh gets its normals, decided on the normals as read, before any weld.
struct NormalsPlan {
  bool keep = false;            // the file's own, made unit
  bool creaseFromFile = false;  // computed, hard edges where the file's normals part
  // after smoothing, for the join that follows, when the points lay at distinct positions before
  // it (joined by position as read, or welded with none kept apart): the crease pass's copies,
  // the only points that can have come out equal to another
  std::vector<std::uint32_t> copiedFrom;
  bool copiesOnly = false;
};

// The crease rule's room for the rounding of text formats, degrees.
const double kNormalTolerance = modelopt::CreaseOptions{}.normalTolerance;

std::vector<NormalsPlan> PlanNormals(const ToolOptions& options, const std::vector<io::MeshBatch>& meshes,
                                     FileReport& report) {
  std::vector<NormalsPlan> plans(meshes.size());
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    const NormalsCheck check = CheckNormals(meshes[k], kNormalTolerance);
    NormalsPlan& plan = plans[k];
    plan.keep = !options.computeNormals && check.found == FileNormals::kPlausible;
    plan.creaseFromFile = options.crease.mode == CreaseSetting::Mode::kAuto && check.smooth;
    report.meshes[k].normals =
        plan.keep || check.found != FileNormals::kPlausible ? FileNormalsName(check.found) : "--normals compute";
  }
  return plans;
}

Error Weld(std::vector<io::MeshBatch>& meshes, const std::vector<NormalsPlan>& plans, double distance,
           const SameExtras& sameExtras, const modelopt::Executor& threads, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kWeld);
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    MeshReport& mr = report.meshes[k];
    // points whose normals the output keeps, or whose normals part hard edges, merge only when
    // those agree
    const bool normalsMatter = plans[k].keep || plans[k].creaseFromFile;
    WeldCounts counts;
    std::uint32_t used = 1;
    if (Error error = WeldKeepingAttributes(meshes[k], distance, normalsMatter, kNormalTolerance, sameExtras, counts,
                                            threads, &used);
        !error.empty())
      return error;
    report.ms.UsedThreads(Stage::kWeld, used);
    mr.welded = counts.merged;
    mr.keptApart = counts.keptApart;
    // of two points at one position the later welds, and is merged unless kept apart
    meshes[k].distinctPositions = counts.keptApart == 0;
    mr.removedPoints = counts.removed;
  }
  return {};
}

// Meshes that keep their normals get them made unit. The others: with creases, through
// SmoothNormalsCreased (the copies it appends for points on hard edges stand for the same file
// vertex as the point they copy), their hard edges from the file's normals where the plan says so
// and from the crease angle otherwise; with --crease off, the pass alone, mesh by mesh. The meshes
// whose edges go by the angle and that lie in one frame are smoothed together (JointSmoothing.h):
// a file that cuts one surface into meshes (a group per CAD face) smooths across their edges as
// within a mesh.
void Smooth(std::vector<io::MeshBatch>& meshes, std::vector<NormalsPlan>& plans, double angle,
            const CreaseSetting& crease, modelopt::FaceWeights weights, const modelopt::Executor& threads,
            FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kSmooth);
  report.creaseAngle = crease.angle;
  // one map and one workspace for the file, reused for its meshes: each pass starts afresh on its
  // own batch
  modelopt::NormalGroupMap groups;
  modelopt::CreaseWorkspace workspace;
  const auto creasePass = [&](Qarn3DViewAPI::DataBatch& batch, bool fromFile, modelopt::CreaseReport& found) {
    modelopt::CreaseOptions creaseOptions;
    creaseOptions.weights = weights;
    creaseOptions.equalAngle = angle;
    creaseOptions.creaseAngle = crease.angle;
    creaseOptions.source = fromFile ? modelopt::CreaseSource::kAuto : modelopt::CreaseSource::kAngle;
    std::uint32_t used = 1;
    const bool ok = modelopt::SmoothNormalsCreased(batch, creaseOptions, workspace, &found, threads, &used);
    report.ms.UsedThreads(Stage::kSmooth, used);
    return ok;
  };
  // what a mesh's copies leave for the join after smoothing
  const auto keepCopies = [&](std::size_t k, std::vector<std::uint32_t>& copiedFrom) {
    if (meshes[k].distinctPositions) {
      plans[k].copiedFrom = std::move(copiedFrom);
      plans[k].copiesOnly = true;
    }
  };
  const auto refuse = [&](std::size_t k) {
    report.meshes[k].refused = true;
    meshes[k].writeOriginal = true;
    report.status = kRefused;
  };

  std::vector<bool> smoothed(meshes.size(), false);
  if (crease.mode != CreaseSetting::Mode::kOff) {
    std::vector<bool> joint(meshes.size());
    for (std::size_t k = 0; k < meshes.size(); ++k)
      joint[k] = !plans[k].keep && !plans[k].creaseFromFile && !NamesMissingPoint(meshes[k].batch, threads.threads);
    for (const std::vector<std::size_t>& group : JointGroups(meshes, joint)) {
      JointResult joined =
          SmoothJointly(meshes, group, [&](Qarn3DViewAPI::DataBatch& batch, modelopt::CreaseReport& found) {
            return creasePass(batch, false, found);
          });
      for (std::size_t i = 0; i < group.size(); ++i) {
        const std::size_t k = group[i];
        smoothed[k] = true;
        if (!joined.ok) {
          refuse(k);
          continue;
        }
        MeshReport& mr = report.meshes[k];
        JointCounts& counts = joined.counts[i];
        mr.skipped = counts.skipped;
        mr.splitPoints = counts.splitPoints;
        mr.crease = joined.source;
        mr.withoutNormal = counts.withoutNormal;
        mr.smoothedWith = static_cast<std::uint32_t>(group.size() - 1);
        keepCopies(k, counts.copiedFrom);
      }
    }
  }

  for (std::size_t k = 0; k < meshes.size(); ++k) {
    if (smoothed[k]) continue;
    MeshReport& mr = report.meshes[k];
    io::MeshBatch& mesh = meshes[k];
    bool ok = false;
    if (NamesMissingPoint(mesh.batch, threads.threads)) {
      // refused as the pass refuses it, whatever the coordinates, and whether or not it keeps its
      // own normals
    } else if (plans[k].keep) {
      MakeNormalsUnit(mesh.batch);
      mr.withoutNormal = CountZeroNormals(mesh.batch);
      // for the report and the warning of a mesh gone mostly degenerate (after an over-large weld)
      mr.skipped = CountDegenerate(mesh.batch);
      continue;
    } else if (crease.mode == CreaseSetting::Mode::kOff) {
      modelopt::SmoothReport found;
      std::uint32_t used = 1;
      ok = modelopt::SmoothNormals(mesh.batch, angle, groups, &found, threads, &used);
      report.ms.UsedThreads(Stage::kSmooth, used);
      // no copies: points at distinct positions stay distinct
      plans[k].copiesOnly = mesh.distinctPositions;
      if (ok) {
        mr.skipped = found.skippedTriangles;
        mr.withoutNormal = found.verticesWithoutNormal;
        mr.crease = modelopt::FanSource::kOff;
      }
    } else {
      modelopt::CreaseReport found;
      ok = creasePass(mesh.batch, plans[k].creaseFromFile, found);
      if (ok) {
        // the source of every copy
        for (const std::uint32_t from : found.copiedFrom) mesh.source.push_back(mesh.source[from]);
        keepCopies(k, found.copiedFrom);
        mr.skipped = found.skippedTriangles;
        mr.splitPoints = found.splitPoints;
        mr.crease = found.source;
        mr.withoutNormal = found.verticesWithoutNormal;
      }
    }
    if (!ok) refuse(k);
  }
}

// After smoothing, the points of each computed mesh that came out equal in everything are one: a
// soup read a point per corner (or per corner and facet normal) is written a point per position and
// normal. Timed as part of the smoothing.
Error JoinEqual(std::vector<io::MeshBatch>& meshes, const std::vector<NormalsPlan>& plans, const SameExtras& sameExtras,
                unsigned threads, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kSmooth);
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    MeshReport& mr = report.meshes[k];
    if (plans[k].keep || mr.refused || (plans[k].copiesOnly && plans[k].copiedFrom.empty())) continue;
    const JoinCount joined =
        JoinEqualPoints(meshes[k], sameExtras, threads, plans[k].copiesOnly ? &plans[k].copiedFrom : nullptr);
    if (!joined.error.empty()) return joined.error;
    mr.joined = joined.joined;
  }
  return {};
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
    // An unnamed mesh with index 2 gets markers named "mesh2_normals".
    m.name = (meshes[k].name.empty() ? "mesh" + std::to_string(meshes[k].mesh) : meshes[k].name) + "_normals";
    m.hadNormals = true;
    m.batch.m_pointChunkSize = meshes[k].batch.m_pointChunkSize;
    m.batch.m_faceChunkSize = meshes[k].batch.m_faceChunkSize;
    for (const auto& chunk : meshes[k].batch.m_points.chunks)
      for (const Qarn3DViewAPI::DataPoint& p : chunk)
        if (!m.batch.AddPoint(p)) throw std::bad_alloc();
    // a tenth of the length wide at the foot: thin, yet with an area a renderer draws
    mr.overlayTriangles = modelopt::AddNormalOverlay(m.batch, length, length / 10.0);
    // The returned count must be a third of the points now in the batch: 24 points go with 8
    // marker triangles.
    if (mr.overlayTriangles != m.batch.GetPointCount() / 3) throw std::bad_alloc();  // an append failed
    // Each point gets a source entry, but all are 0: the sources of the mesh are not carried over
    // to its markers.
    m.source.assign(m.batch.GetPointCount(), 0);
    markers.push_back(std::move(m));
  }
  return markers;
}

}  // namespace

bool NamesMissingPoint(const Qarn3DViewAPI::DataBatch& batch, unsigned threads) {
  const std::uint32_t points = batch.GetPointCount();
  const auto& chunks = batch.m_faces.chunks;
  // a thread for each 65,536 faces at most, so that a small mesh stays on the calling thread
  const std::size_t wanted = std::min<std::size_t>(batch.GetFaceCount() / 65536 + 1, chunks.size());
  const unsigned parts = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, wanted)));
  std::vector<unsigned char> missing(parts, 0);
  io::native::detail::ParallelFor(chunks.size(), parts, [&](std::size_t begin, std::size_t end, unsigned part) {
    for (std::size_t c = begin; c < end && !missing[part]; ++c)
      for (const Qarn3DViewAPI::DataFace& f : chunks[c])
        if (f.i0 >= points || f.i1 >= points || f.i2 >= points) {
          missing[part] = 1;
          break;
        }
  });
  return std::find(missing.begin(), missing.end(), 1) != missing.end();
}

double OverlayLength(const ToolOptions& options, const std::vector<io::MeshBatch>& meshes) {
  if (options.overlayLength) return *options.overlayLength;
  // The box starts inside out. If no finite point narrows it, the differences are infinite, so is
  // the diagonal, and the last line falls back to 0.5.
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (const io::MeshBatch& mesh : meshes) {
    for (const auto& chunk : mesh.batch.m_points.chunks) {
      for (const Qarn3DViewAPI::DataPoint& p : chunk) {
        const double c[3] = {p.position.x, p.position.y, p.position.z};
        // A point with one bad coordinate is skipped whole; a single infinity would otherwise
        // stretch the box and force the fallback for the entire file.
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
  // A box of 3 by 4 by 0 has a diagonal of 5 and gives 0.2. Coinciding points give 0 and very
  // large coordinates can overflow to infinity; both end at 0.5.
  return diagonal > 0.0 && std::isfinite(diagonal) ? 0.04 * diagonal : 0.5;
}

std::vector<io::MeshBatch> ConvertScene(const ToolOptions& options, const aiScene& scene, FileReport& report) {
  io::ConvertResult converted;
  {
    StageTimes::Scope timed(report.ms, Stage::kLoad);
    converted = io::SceneToBatches(scene, {options.pointChunk, options.faceChunk});
    NumberFrames(scene, converted.meshes);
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
    // a count of zero is left unsaid
    std::string what;
    if (converted.droppedPoints > 0) what = CountOf(converted.droppedPoints, "point");
    if (converted.droppedLines > 0) what += (what.empty() ? "" : " and ") + CountOf(converted.droppedLines, "line");
    report.warnings.push_back("left out " + what + ": only triangles are processed");
  }
  return std::move(converted.meshes);
}

ProcessedScene ProcessScene(const ToolOptions& options, const aiScene& scene, FileReport& report, bool keepAsRead) {
  std::vector<io::MeshBatch> meshes = ConvertScene(options, scene, report);
  if (report.status == kFailed) return {};
  return ProcessBatches(options, std::move(meshes), report, keepAsRead, SameExtrasOf(scene));
}

ProcessedScene ProcessBatches(const ToolOptions& options, std::vector<io::MeshBatch> meshes, FileReport& report,
                              bool keepAsRead, const SameExtras& sameExtras) {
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
  std::vector<NormalsPlan> plans;
  {
    StageTimes::Scope timed(report.ms, Stage::kSmooth);
    plans = PlanNormals(options, converted.meshes, report);
  }
  if (options.weld) {
    const Error error = Weld(converted.meshes, plans, *options.weld, sameExtras, threads, report);
    if (!error.empty()) {
      Fail(report, error);
      return {};
    }
  }
  Smooth(converted.meshes, plans, options.angle, options.crease, options.weights, threads, report);
  if (const Error error = JoinEqual(converted.meshes, plans, sameExtras, ThreadsPerJob(options), report);
      !error.empty()) {
    Fail(report, error);
    return {};
  }
  if (options.overlay) processed.markers = Overlay(converted.meshes, OverlayLength(options, converted.meshes), report);
  processed.meshes = std::move(converted.meshes);
  return processed;
}

}  // namespace modelopt::tool
