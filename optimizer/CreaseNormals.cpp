// Crease-aware smoothing (SmoothNormalsCreased). Nothing of the batch changes until every decision
// is made; then the copies are appended (undone if an append fails) and the normals and redirected
// corners written, which cannot fail. The operation is four steps, run by Crease at the bottom:
//
// 1. FindPositions: each point gets the first point at its position (EqualPositions beside the
//    weld, or the weld's own decision when a weld distance is set).
// 2. LayOutCorners: the corners of every triangle are laid out position by position, in triangle
//    order, each with its corner normal (the pass's own kernel, from the positions' first points)
//    and, for weights other than the equal-normal rule, its weight; and what the fans go by.
// 3. PlanFans: position by position (crease::Planner, CreasePlanner.h), the kept corners split
//    into fans (crease::FanFinder, CreaseFans.h: by shared edges and the crease angle, or by the
//    batch's own normals), each fan gets its normal (the pass's rule, or the weighted sum, corner
//    by corner at an apex), and the points whose corners fall in several fans are planned as
//    copies. Most positions inside a surface close one small ring of corners, which is one fan and
//    is planned straight from its slots (SmallRing); the rest take the general matching.
// 4. Commit.
//
// The working memory lives in a CreaseWorkspace::State (CreaseSteps.h): the host's, kept from call
// to call, or one of the call's own, given back step by step. CreaseThreaded.cpp splits the same
// steps over an executor's threads.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "mathlib/Pi.h"
#include "mathlib/VexoKernels.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/CornerNormals.h"
#include "optimizer/CornerWeights.h"
#include "optimizer/CreaseFans.h"
#include "optimizer/CreasePlanner.h"
#include "optimizer/CreaseSteps.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalsEqual.h"
#include "optimizer/SimdUnit.h"
#include "optimizer/UnitSums.h"
#include "optimizer/WeldTargets.h"

namespace modelopt {
namespace {

using crease::Agree;
using crease::ByAngle;
using crease::Copy;
using crease::CornerWeightBlock;
using crease::Given;
using crease::kMaxFaces;
using crease::Planner;
using crease::Redirect;
using Normal = NormalGroupMap::Normal;
using crease::kNone;
using crease::Slot;
using detail::ChunkIndex;
using detail::ThrowSubscript;
using Points = ChunkIndex<DataPoint>;
using Faces = ChunkIndex<DataFace>;

}  // namespace

// --- helpers of the steps ---

// Puts the points array back to `chunks` chunks with `last` elements in the last: undoes appends.
void crease::TruncatePoints(DataBatch& batch, std::size_t chunks, std::size_t last) {
  auto& list = batch.m_points.chunks;
  while (list.size() > chunks) list.pop_back();
  if (!list.empty() && list.back().size() > last) list.back().erase(list.back().begin() + last, list.back().end());
}

CreaseWorkspace::CreaseWorkspace() : state_(new State) {}
CreaseWorkspace::~CreaseWorkspace() { delete state_; }
CreaseWorkspace::CreaseWorkspace(CreaseWorkspace&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
CreaseWorkspace& CreaseWorkspace::operator=(CreaseWorkspace&& other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}
void CreaseWorkspace::Release() {
  delete state_;
  state_ = new State;
}

namespace {

using crease::Layout;
using crease::TruncatePoints;
using State = CreaseWorkspace::State;

// 1. Each point's position: the first point at it, by exact match or by the weld's decision.
void FindPositions(const Points& points, std::uint32_t n, const CreaseOptions& options, State& state, bool keep) {
  state.rep.resize(n);
  if (options.weldDistance >= 0.0) {
    detail::WeldTargets(points, n, options.weldDistance, state.rep.data());
  } else {
    detail::EqualPositions(points, n, state.rep.data(), state.positionTable);
    if (!keep) std::vector<std::uint64_t>().swap(state.positionTable);
  }
}

// 2. The corners (below the count) of every face, position by position, each with its corner
// normal and weight; and what the fans go by. False when a kept triangle names a point at or
// beyond the count.
bool LayOutCorners(DataBatch& batch, const Points& points, const Faces& faces, std::uint32_t n,
                   const CreaseOptions& options, State& state, Layout& layout) {
  const std::uint32_t* const rep = state.rep.data();
  // begin[P] counts, then the first slot of P; the fill moves it to the first slot of P + 1
  state.begin.assign(std::size_t{n} + 1, 0);
  std::uint32_t* const begin = state.begin.data();
  faces.ForEach([&](std::uint32_t, const DataFace& face) {
    if (face.i0 < n) ++begin[rep[face.i0] + std::size_t{1}];
    if (face.i1 < n) ++begin[rep[face.i1] + std::size_t{1}];
    if (face.i2 < n) ++begin[rep[face.i2] + std::size_t{1}];
  });
  for (std::size_t p = 1; p <= n; ++p) begin[p] += begin[p - 1];
  Slot* const slots = state.slots.Get(begin[n]);
  const bool weighted = options.weights != FaceWeights::kEqualNormals;
  const bool byAngle = ByAngle(options.weights);
  float* const weights = weighted && !byAngle ? state.weights.Get(begin[n]) : nullptr;
  std::uint16_t* const angles = byAngle ? state.angles.Get(begin[n]) : nullptr;

  const bool creaseOff = !(options.creaseAngle < 180.0);
  const bool readHint = !creaseOff && options.source == CreaseSource::kAuto;
  bool allGiven = true, varies = false, anyKept = false;
  const double cosTolerance = std::cos(options.normalTolerance * (vexo::kPiDouble / 180.0));
  std::uint32_t skippedTriangles = 0;

  const AcGeVector3d& outside = batch.GetPoint(n).position;
  const Points::Locator point(points);
  auto position = [&](std::uint32_t index) -> const AcGeVector3d& {
    return index < n ? point(rep[index]).position : outside;
  };
  detail::CornerNormalBlock block;
  CornerWeightBlock weightBlock;
  // the equal-normal rule's loop has no trace of the weights
  auto layOut = [&](auto weightedTag) {
    constexpr bool kWeighted = decltype(weightedTag)::value;
    return faces.ForEachRunWhile(
        detail::CornerNormalBlock::kSize, [&](std::uint32_t first, const DataFace* run, std::uint32_t count) {
          for (std::uint32_t k = 0; k < count; ++k) {
            const DataFace face = run[k];
            block.Load(k, position(face.i0), position(face.i1), position(face.i2));
            if constexpr (kWeighted) weightBlock.Load(k, position(face.i0), position(face.i1), position(face.i2));
          }
          block.Compute(count);
          if constexpr (kWeighted) weightBlock.Compute(options.weights, count);
          for (std::uint32_t k = 0; k < count; ++k) {
            const DataFace face = run[k];
            const std::uint32_t f = first + k;
            const std::uint32_t corner[3] = {face.i0, face.i1, face.i2};
            if (block.Degenerate(k)) {
              ++skippedTriangles;
              // a skipped corner's slot holds its point
              for (std::uint32_t c = 0; c < 3; ++c) {
                if (corner[c] >= n) continue;
                Slot& slot = slots[begin[rep[corner[c]]]++];
                std::memcpy(&slot.x, &corner[c], sizeof slot.x);
                slot.corner = kNone;
              }
              continue;
            }
            if (corner[0] >= n || corner[1] >= n || corner[2] >= n) return false;
            const float* const w = weightBlock.Weights(k);
            for (std::uint32_t c = 0; c < 3; ++c) {
              const Vexo_VertexXYZType normal = block.Normal(k, static_cast<int>(c));
              const std::uint32_t at = begin[rep[corner[c]]]++;
              slots[at] = {normal.x, normal.y, normal.z, 3 * f + c};
              if constexpr (kWeighted) {
                if (weights) weights[at] = w[c];
                if (angles) angles[at] = crease::AngleSteps(w[c]);
              }
            }
            if (readHint && allGiven) {
              anyKept = true;
              const AcGeVector3d& a = point(corner[0]).normal;
              const AcGeVector3d& b = point(corner[1]).normal;
              const AcGeVector3d& c = point(corner[2]).normal;
              allGiven = Given(a) && Given(b) && Given(c);
              varies = varies || (allGiven && !(Agree(a, b, cosTolerance) && Agree(a, c, cosTolerance)));
            }
          }
          return true;
        });
  };
  const bool complete = weighted ? layOut(std::true_type{}) : layOut(std::false_type{});
  if (!complete) return false;
  // an irregular face array: the first face it lacks is where a pass in index order stops
  if (faces.Valid() < batch.GetFaceCount()) ThrowSubscript();
  layout.skippedTriangles = skippedTriangles;
  layout.source = creaseOff                                     ? FanSource::kOff
                  : (readHint && anyKept && allGiven && varies) ? FanSource::kFileNormals
                                                                : FanSource::kAngle;
  return true;
}

// 3. Position by position, the fans, their normals and the copies they need.
void PlanFans(const Points& points, const Faces& faces, std::uint32_t n, FanSource source, const CreaseOptions& options,
              State& state) {
  const std::uint32_t* const begin = state.begin.data();
  const bool byAngle = ByAngle(options.weights);
  const float* const weights = options.weights == FaceWeights::kMax ? state.weights.Get(0) : nullptr;
  const std::uint16_t* const angles = byAngle ? state.angles.Get(0) : nullptr;
  state.planner.Start(points, faces, state.rep.data(), begin, state.slots.Get(0), weights, angles, n, source, options);
  for (std::uint32_t p = 0; p < n; ++p) {
    const std::uint32_t from = p == 0 ? 0 : begin[p - 1];
    if (from != begin[p]) state.planner.Position(p, from, begin[p]);
  }
}

// 4. Commit: the copies first, which may fail and are then taken back (false); then the normals
// and redirected corners, which cannot fail. Counts the points left without a normal.
bool Commit(DataBatch& batch, const Faces& faces, std::uint32_t n, const Planner& planner, CreaseReport* report,
            std::uint32_t& withoutNormal) {
  const std::vector<Copy>& copies = planner.Copies();
  if (n + std::uint64_t{copies.size()} > 0xFFFFFFFFu) throw std::length_error("SmoothNormalsCreased: too many points");
  if (report) {
    report->copiedFrom.reserve(copies.size());
    for (const Copy& copy : copies) report->copiedFrom.push_back(copy.source);
  }
  const std::size_t chunks = batch.m_points.chunks.size();
  const std::size_t last = chunks == 0 ? 0 : batch.m_points.chunks.back().size();
  for (const Copy& copy : copies) {
    // read through the batch: an append may have moved a chunk that the host filled without room
    DataPoint point = batch.GetPoint(copy.source);
    point.normal = {copy.normal.x, copy.normal.y, copy.normal.z};
    if (!batch.AddPoint(point)) {
      TruncatePoints(batch, chunks, last);
      if (report) report->copiedFrom.clear();
      return false;
    }
  }
  // nothing below allocates or fails; the chunks are walked afresh, since an append may have moved
  // the last one
  const std::uint32_t chunkSize = batch.m_pointChunkSize == 0 ? 1u : batch.m_pointChunkSize;
  withoutNormal = 0;
  std::uint32_t at = 0;
  for (auto& chunk : batch.m_points.chunks) {
    if (at >= n) break;
    const std::uint32_t length = std::min<std::uint64_t>({chunkSize, chunk.size(), n - at});
    withoutNormal += crease::WriteNormals(planner, at, chunk.data(), length);
    at += chunkSize < n - at ? chunkSize : n - at;
  }
  for (const Copy& copy : copies) withoutNormal += crease::IsZero(copy.normal);
  for (const Redirect& r : planner.Redirects()) crease::SetCorner(faces[r.corner / 3], r.corner, r.point);
  return true;
}

}  // namespace

void crease::ResetReport(CreaseReport& report) {
  std::vector<std::uint32_t> copiedFrom = std::move(report.copiedFrom);
  copiedFrom.clear();
  report = CreaseReport{};
  report.copiedFrom = std::move(copiedFrom);
}

bool crease::Crease(DataBatch& batch, const CreaseOptions& options, State& state, bool keep, CreaseReport* report) {
  if (report) ResetReport(*report);
  const std::uint32_t n = batch.GetPointCount();
  const Borrowed<DataPoint> points(batch.m_points, batch.m_pointChunkSize, n, state.pointChunks);
  if (points.Valid() < n) ThrowSubscript();
  const Borrowed<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, batch.GetFaceCount(), state.faceChunks);
  // (an irregular array may claim more faces than it holds: the faces it reaches count)
  if (faces.Valid() > kMaxFaces) throw std::length_error("SmoothNormalsCreased: more than 1431655764 triangles");

  FindPositions(points, n, options, state, keep);
  Layout layout;
  if (!LayOutCorners(batch, points, faces, n, options, state, layout)) return false;
  PlanFans(points, faces, n, layout.source, options, state);
  if (!keep) state.ReleasePlanning();
  std::uint32_t withoutNormal = 0;
  if (!Commit(batch, faces, n, state.planner, report, withoutNormal)) return false;
  if (report) {
    report->source = layout.source;
    report->splitPoints = static_cast<std::uint32_t>(state.planner.Copies().size());
    report->fans = state.planner.Fans();
    report->skippedTriangles = layout.skippedTriangles;
    report->verticesWithoutNormal = withoutNormal;
    report->apexCorners = state.planner.ApexCorners();
  }
  return true;
}

bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options, CreaseReport* report) {
  State state;
  return crease::Crease(batch, options, state, false, report);
}

bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options, CreaseWorkspace& workspace,
                          CreaseReport* report) {
  if (workspace.state_ == nullptr) workspace.state_ = new State;  // moved from
  return crease::Crease(batch, options, *workspace.state_, true, report);
}

}  // namespace modelopt
