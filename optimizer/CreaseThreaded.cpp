// SmoothNormalsCreased on several threads, with the result of the single-threaded pass to the bit.
//
// Once the corners are laid out, each position decides alone: its fans, their normals and its
// copies depend only on its own slots, in triangle order. So each step is split over parts:
//
// 1. Positions: the weld's slabs (WeldTargets on threads), or one table of equal positions that
//    all parts fill at once (EqualPositions.cpp), either way the single-threaded answer.
// 2. Layout: each part owns a range of positions and reads only the triangles of its positions'
//    window (for every block of positions, the first and the last triangle that names one), in
//    triangle order: it counts its positions' corners, the parts' counts are summed in part order,
//    and then (in ranges of about equal corners) it lays out their slots. A triangle whose corners
//    lie in several parts is computed by each of them.
// 3. Plan: each part plans the same range of positions with a planner of its own, into per-point
//    arrays that all share (a point belongs to one position, so to one part), its copies numbered
//    from 0.
// 4. Commit: the calling thread makes room for all copies at the end of the points array (the only
//    step that may fail); then each part writes its copies there, its numbers offset by the copies
//    of the parts before it (the parts hold increasing positions, so this is the single-threaded
//    order), its positions' normals, and redirects its corners.
//
// A batch with a triangle that names a point beyond the count, or an irregular face array, takes
// the single-threaded pass: it refuses or raises, and that is rare enough for its time not to
// matter.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "mathlib/Pi.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/CornerNormals.h"
#include "optimizer/CornerWeights.h"
#include "optimizer/CreaseFans.h"
#include "optimizer/CreasePlanner.h"
#include "optimizer/CreaseSteps.h"
#include "optimizer/MeshOps.h"
#include "optimizer/Parallel.h"
#include "optimizer/TriangleWindows.h"
#include "optimizer/WeldTargets.h"

namespace modelopt {
namespace {

using crease::Borrowed;
using crease::Copy;
using crease::kNone;
using crease::Planner;
using crease::Redirect;
using crease::Slot;
using detail::kMaxParts;
using detail::PartBegin;
using detail::RunParts;
using detail::ThrowSubscript;
using detail::Window;
using detail::WindowOf;
using State = CreaseWorkspace::State;
using Normal = NormalGroupMap::Normal;

// a few parts per thread: the executor hands them out as threads come free, which evens out parts
// whose positions take longer than others
constexpr std::uint32_t kPartsPerThread = 4;
enum class Outcome { kTrue, kFalse, kOneThread };

// What a part of the layout found, combined over the parts afterwards.
struct LayoutPart {
  std::uint32_t skipped = 0;  // degenerate triangles whose lowest position is the part's
  // over the kept triangles the part read: what the fans go by (true for all, or for any, is the
  // same however the triangles are shared out)
  bool anyKept = false, allGiven = true, varies = false;
};

// Positions [cut[k], cut[k + 1]) for part k of `parts`, of about equal corners and positions, from
// the first slots of the positions (before position p lie begin[p] slots and p positions).
void CutBySlots(const std::uint32_t* begin, std::uint32_t n, std::uint32_t parts, std::uint32_t* cut) {
  auto before = [&](std::uint32_t p) { return std::uint64_t{begin[p]} + p; };
  cut[0] = 0;
  cut[parts] = n;
  const std::uint64_t whole = before(n);
  for (std::uint32_t k = 1; k < parts; ++k) {
    const std::uint64_t want = whole * k / parts;
    std::uint32_t a = cut[k - 1], b = n;  // the first p in [a, b] with before(p) >= want
    while (a < b) {
      const std::uint32_t mid = a + (b - a) / 2;
      if (before(mid) < want) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    cut[k] = a;
  }
}

// 2. The corners of every face, each part laying out those of its positions; false when a
// triangle names a point at or beyond the count (the single-threaded pass then decides).
bool LayOutCorners(const Executor& executor, std::uint32_t parts, const detail::ChunkIndex<DataPoint>& points,
                   const detail::ChunkIndex<DataFace>& faces, std::uint32_t n, const CreaseOptions& options,
                   State& state, crease::Layout& layout, std::uint32_t* cut) {
  const std::uint32_t* const rep = state.rep.data();
  // (a point at or beyond the count has no position: such a batch is left to one thread)
  auto positionOf = [rep, n](std::uint32_t v) { return v < n ? rep[v] : kNone; };
  if (detail::FindWindows(executor, parts, faces, n, positionOf, state.windows)) return false;
  const std::vector<std::uint32_t>& windows = state.windows;

  // begin[P + 1] counts the corners of P, each part those of its own positions; then each part
  // turns its counts into first slots, after the slots of the parts before it
  state.begin.resize(std::size_t{n} + 1);
  std::uint32_t* const begin = state.begin.data();
  begin[0] = 0;
  std::uint64_t sums[kMaxParts + 1] = {};
  RunParts(executor, parts, [&](std::uint32_t part) {
    const std::uint32_t lo = PartBegin(n, parts, part), hi = PartBegin(n, parts, part + 1), width = hi - lo;
    std::uint32_t* const count = begin + 1;
    std::fill(count + lo, count + hi, 0u);
    const Window w = WindowOf(windows, n, lo, hi);
    faces.ForEachRunInWhile(w.begin, w.end, 4096, [&](std::uint32_t, const DataFace* run, std::uint32_t length) {
      for (std::uint32_t k = 0; k < length; ++k) {
        const DataFace face = run[k];
        const std::uint32_t r0 = rep[face.i0], r1 = rep[face.i1], r2 = rep[face.i2];
        if (r0 - lo < width) ++count[r0];
        if (r1 - lo < width) ++count[r1];
        if (r2 - lo < width) ++count[r2];
      }
      return true;
    });
    std::uint64_t sum = 0;
    for (std::uint32_t p = lo; p < hi; ++p) sum += count[p];
    sums[part + 1] = sum;
  });
  for (std::uint32_t p = 1; p <= parts; ++p) sums[p] += sums[p - 1];
  RunParts(executor, parts, [&](std::uint32_t part) {
    const std::uint32_t lo = PartBegin(n, parts, part), hi = PartBegin(n, parts, part + 1);
    auto at = static_cast<std::uint32_t>(sums[part]);
    for (std::uint32_t p = lo + 1; p <= hi; ++p) begin[p] = at += begin[p];
  });

  const std::uint64_t total = sums[parts];
  Slot* const slots = state.slots.Get(total);
  const bool weighted = options.weights != FaceWeights::kEqualNormals;
  const bool byAngle = crease::ByAngle(options.weights);
  float* const weights = weighted && !byAngle ? state.weights.Get(total) : nullptr;
  std::uint16_t* const angles = byAngle ? state.angles.Get(total) : nullptr;
  const bool creaseOff = !(options.creaseAngle < 180.0);
  const bool readHint = !creaseOff && options.source == CreaseSource::kAuto;
  const double cosTolerance = std::cos(options.normalTolerance * (vexo::kPiDouble / 180.0));

  // the slots are written by parts of about equal corners: any split of the positions gives each
  // position's slots in triangle order
  CutBySlots(begin, n, parts, cut);
  LayoutPart found[kMaxParts];
  const detail::ChunkIndex<DataPoint>::Locator point(points);
  auto position = [&](std::uint32_t index) -> const AcGeVector3d& { return point(rep[index]).position; };
  RunParts(executor, parts, [&](std::uint32_t part) {
    const std::uint32_t lo = cut[part], width = cut[part + 1] - lo;
    auto mine = [&](std::uint32_t r) { return r - lo < width; };
    LayoutPart& own = found[part];
    detail::CornerNormalBlock block;
    crease::CornerWeightBlock weightBlock;
    std::uint32_t loadedAt[detail::CornerNormalBlock::kSize];
    const Window w = WindowOf(windows, n, lo, lo + width);
    faces.ForEachRunInWhile(
        w.begin, w.end, detail::CornerNormalBlock::kSize,
        [&](std::uint32_t first, const DataFace* run, std::uint32_t count) {
          std::uint32_t loaded = 0;
          for (std::uint32_t k = 0; k < count; ++k) {
            const DataFace face = run[k];
            if (!mine(rep[face.i0]) && !mine(rep[face.i1]) && !mine(rep[face.i2])) continue;
            const AcGeVector3d &p0 = position(face.i0), &p1 = position(face.i1), &p2 = position(face.i2);
            block.Load(loaded, p0, p1, p2);
            if (weighted) weightBlock.Load(loaded, p0, p1, p2);
            loadedAt[loaded++] = k;
          }
          if (loaded == 0) return true;
          block.Compute(loaded);
          if (weighted) weightBlock.Compute(options.weights, loaded);
          for (std::uint32_t j = 0; j < loaded; ++j) {
            const DataFace face = run[loadedAt[j]];
            const std::uint32_t f = first + loadedAt[j];
            const std::uint32_t corner[3] = {face.i0, face.i1, face.i2};
            const std::uint32_t at[3] = {rep[face.i0], rep[face.i1], rep[face.i2]};
            if (block.Degenerate(j)) {
              // counted by the part of its lowest position; a skipped corner's slot holds its point
              own.skipped += mine(std::min({at[0], at[1], at[2]}));
              for (std::uint32_t c = 0; c < 3; ++c) {
                if (!mine(at[c])) continue;
                Slot& slot = slots[begin[at[c]]++];
                std::memcpy(&slot.x, &corner[c], sizeof slot.x);
                slot.corner = kNone;
              }
              continue;
            }
            const float* const wt = weightBlock.Weights(j);
            for (std::uint32_t c = 0; c < 3; ++c) {
              if (!mine(at[c])) continue;
              const Vexo_VertexXYZType normal = block.Normal(j, static_cast<int>(c));
              const std::uint32_t s = begin[at[c]]++;
              slots[s] = {normal.x, normal.y, normal.z, 3 * f + c};
              if (weights) weights[s] = wt[c];
              if (angles) angles[s] = crease::AngleSteps(wt[c]);
            }
            if (readHint && own.allGiven) {
              own.anyKept = true;
              const AcGeVector3d& a = point(corner[0]).normal;
              const AcGeVector3d& b = point(corner[1]).normal;
              const AcGeVector3d& c = point(corner[2]).normal;
              own.allGiven = crease::Given(a) && crease::Given(b) && crease::Given(c);
              own.varies = own.varies ||
                           (own.allGiven && !(crease::Agree(a, b, cosTolerance) && crease::Agree(a, c, cosTolerance)));
            }
          }
          return true;
        });
  });
  LayoutPart all;
  for (std::uint32_t p = 0; p < parts; ++p) {
    all.skipped += found[p].skipped;
    all.anyKept = all.anyKept || found[p].anyKept;
    all.allGiven = all.allGiven && found[p].allGiven;
    all.varies = all.varies || found[p].varies;
  }
  layout.skippedTriangles = all.skipped;
  layout.source = creaseOff                                                 ? FanSource::kOff
                  : (readHint && all.anyKept && all.allGiven && all.varies) ? FanSource::kFileNormals
                                                                            : FanSource::kAngle;
  return true;
}

// 3. The positions planned by the parts of the layout.
void PlanFans(const Executor& executor, std::uint32_t parts, const detail::ChunkIndex<DataPoint>& points,
              const detail::ChunkIndex<DataFace>& faces, std::uint32_t n, FanSource source,
              const CreaseOptions& options, State& state, const std::uint32_t* cut) {
  const std::uint32_t* const begin = state.begin.data();
  const bool byAngle = crease::ByAngle(options.weights);
  const float* const weights = options.weights == FaceWeights::kMax ? state.weights.Get(0) : nullptr;
  const std::uint16_t* const angles = byAngle ? state.angles.Get(0) : nullptr;
  const Slot* const slots = state.slots.Get(0);
  Planner& shared = state.planner;
  shared.Start(points, faces, state.rep.data(), begin, slots, weights, angles, n, source, options, nullptr, false);
  shared.ShareWithParts();
  if (shared.WantsPlanes()) {
    // the flat faces' points inside a plane, for all parts to read
    bool inPlane[kMaxParts] = {};
    RunParts(executor, parts,
             [&](std::uint32_t part) { inPlane[part] = shared.MarkInPlane(cut[part], cut[part + 1]); });
    shared.PlanesFound(std::any_of(inPlane, inPlane + parts, [](bool b) { return b; }));
  }
  if (state.parts.size() < parts) state.parts.resize(parts);
  RunParts(executor, parts, [&](std::uint32_t part) {
    Planner& planner = state.parts[part];
    planner.Start(points, faces, state.rep.data(), begin, slots, weights, angles, n, source, options, &state.planner);
    for (std::uint32_t p = cut[part]; p < cut[part + 1]; ++p) {
      const std::uint32_t from = p == 0 ? 0 : begin[p - 1];
      if (from != begin[p]) planner.Position(p, from, begin[p]);
    }
  });
}

// 4. Commit: room for the copies on this thread, which may fail and is then taken back (false);
// then the copies, the normals and the redirected corners by parts, which cannot fail.
bool Commit(const Executor& executor, std::uint32_t parts, DataBatch& batch, const detail::ChunkIndex<DataFace>& faces,
            std::uint32_t n, State& state, CreaseReport* report, std::uint32_t& withoutNormal) {
  std::uint64_t copyBase[kMaxParts + 1];
  copyBase[0] = 0;
  for (std::uint32_t p = 0; p < parts; ++p) copyBase[p + 1] = copyBase[p] + state.parts[p].Copies().size();
  const std::uint64_t copies = copyBase[parts];
  if (n + copies > 0xFFFFFFFFu) throw std::length_error("SmoothNormalsCreased: too many points");
  if (report) report->copiedFrom.resize(copies);
  // the copies' room, on this thread: the last chunk filled up to the chunk size, then new chunks
  // of that capacity, as appending them one by one lays them out; the only step that may fail
  auto& list = batch.m_points.chunks;
  const std::size_t chunks = list.size();
  const std::size_t last = chunks == 0 ? 0 : list.back().size();
  const std::uint32_t chunkSize = batch.m_pointChunkSize == 0 ? 1u : batch.m_pointChunkSize;
  const std::uint64_t room = chunks == 0 || last >= chunkSize ? 0 : chunkSize - last;
  const std::uint64_t added = copies > room ? (copies - room + chunkSize - 1) / chunkSize : 0;
  // (room for the table of chunks walked afresh below, where nothing may allocate)
  state.commitChunks.reserve(chunks + added);
  const auto grown = static_cast<std::uint32_t>(copies == 0 ? 0 : added + (room > 0));  // from the last chunk on
  try {
    list.reserve(chunks + added);
    if (room > 0 && copies > 0) list.back().reserve(last + std::min(room, copies));
    for (std::uint64_t c = 0; c < added; ++c) {
      list.emplace_back();
      list.back().reserve(chunkSize);
    }
  } catch (...) {
    crease::TruncatePoints(batch, chunks, last);
    if (report) report->copiedFrom.clear();
    return false;
  }
  // nothing below allocates or fails: the grown chunks take their length (within their capacity),
  // then each part writes its copies where the appends would have put them
  RunParts(executor, std::min(grown, parts), [&](std::uint32_t part) {
    for (std::uint32_t k = part; k < grown; k += std::min(grown, parts)) {
      const std::size_t c = list.size() - grown + k;
      const std::uint64_t first = std::uint64_t{c} * chunkSize;
      list[c].resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, n + copies - first)));
    }
  });
  const Borrowed<DataPoint> points(batch.m_points, batch.m_pointChunkSize, static_cast<std::uint32_t>(n + copies),
                                   state.commitChunks);
  const Planner& shared = state.planner;
  std::uint32_t zeros[kMaxParts] = {};
  RunParts(executor, parts, [&](std::uint32_t part) {
    std::uint32_t count = 0;
    points.ForEachRunInWhile(PartBegin(n, parts, part), PartBegin(n, parts, part + 1), 1024,
                             [&](std::uint32_t first, DataPoint* run, std::uint32_t length) {
                               count += crease::WriteNormals(shared, first, run, length);
                               return true;
                             });
    const Planner& planner = state.parts[part];
    const std::vector<Copy>& own = planner.Copies();
    for (std::size_t k = 0; k < own.size(); ++k) {
      const Copy& copy = own[k];
      const auto at = static_cast<std::uint32_t>(n + copyBase[part] + k);
      DataPoint point = points[copy.source];
      point.normal = {copy.normal.x, copy.normal.y, copy.normal.z};
      points[at] = point;
      if (report) report->copiedFrom[at - n] = copy.source;
      count += crease::IsZero(copy.normal);
    }
    // the part's copies are numbered from 0; a face's corners are fields of their own, so parts
    // that redirect corners of one face write apart
    const auto base = static_cast<std::uint32_t>(n + copyBase[part]);
    for (const Redirect& r : planner.Redirects()) crease::SetCorner(faces[r.corner / 3], r.corner, base + r.point);
    zeros[part] = count;
  });
  withoutNormal = 0;
  for (std::uint32_t p = 0; p < parts; ++p) withoutNormal += zeros[p];
  return true;
}

Outcome CreaseParts(DataBatch& batch, const CreaseOptions& options, State& state, bool keep, CreaseReport* report,
                    const Executor& executor, std::uint32_t threads) {
  if (report) crease::ResetReport(*report);
  const std::uint32_t n = batch.GetPointCount();
  const std::uint32_t m = batch.GetFaceCount();
  const Borrowed<DataPoint> points(batch.m_points, batch.m_pointChunkSize, n, state.pointChunks);
  if (points.Valid() < n) ThrowSubscript();
  const Borrowed<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, m, state.faceChunks);
  if (faces.Valid() > crease::kMaxFaces)
    throw std::length_error("SmoothNormalsCreased: more than 1431655764 triangles");
  if (faces.Valid() < m || n == 0) return Outcome::kOneThread;
  const std::uint32_t parts = std::min(kMaxParts, threads * kPartsPerThread);

  // 1. positions
  state.rep.resize(n);
  if (options.weldDistance >= 0.0) {
    detail::WeldTargets(points, n, options.weldDistance, state.rep.data(), executor);
  } else if (n <= detail::kMaxSharedPositions) {
    detail::EqualPositions(points, n, state.rep.data(), state.sharedTable.Get(detail::EqualPositionsTableSize(n)),
                           parts, executor);
    if (!keep) state.sharedTable.Release();
  } else {
    detail::EqualPositions(points, n, state.rep.data(), state.positionTable);
    if (!keep) std::vector<std::uint64_t>().swap(state.positionTable);
  }
  crease::Layout layout;
  // the parts of the layout and the planning: positions of about equal corners
  std::uint32_t cut[kMaxParts + 1];
  if (!LayOutCorners(executor, parts, points, faces, n, options, state, layout, cut)) return Outcome::kOneThread;
  PlanFans(executor, parts, points, faces, n, layout.source, options, state, cut);
  if (!keep) state.ReleasePlanning();
  std::uint32_t withoutNormal = 0;
  if (!Commit(executor, parts, batch, faces, n, state, report, withoutNormal)) return Outcome::kFalse;
  if (report) {
    report->source = layout.source;
    report->splitPoints = static_cast<std::uint32_t>(report->copiedFrom.size());
    report->skippedTriangles = layout.skippedTriangles;
    report->verticesWithoutNormal = withoutNormal;
    for (std::uint32_t p = 0; p < parts; ++p) {
      report->fans += state.parts[p].Fans();
      report->apexCorners += state.parts[p].ApexCorners();
    }
  }
  return Outcome::kTrue;
}

bool CreaseOnThreads(DataBatch& batch, const CreaseOptions& options, State& state, bool keep, CreaseReport* report,
                     const Executor& executor, std::uint32_t* threadsUsed) {
  const std::uint32_t threads = detail::PartsFor(executor, std::uint64_t{batch.GetPointCount()} + batch.GetFaceCount());
  if (threadsUsed) *threadsUsed = threads;
  const Outcome outcome =
      threads > 1 ? CreaseParts(batch, options, state, keep, report, executor, threads) : Outcome::kOneThread;
  if (outcome != Outcome::kOneThread) return outcome == Outcome::kTrue;
  if (threadsUsed) *threadsUsed = 1;
  return crease::Crease(batch, options, state, keep, report);
}

}  // namespace

bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options, CreaseReport* report,
                          const Executor& executor, std::uint32_t* threadsUsed) {
  State state;
  return CreaseOnThreads(batch, options, state, false, report, executor, threadsUsed);
}

bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options, CreaseWorkspace& workspace,
                          CreaseReport* report, const Executor& executor, std::uint32_t* threadsUsed) {
  if (workspace.state_ == nullptr) workspace.state_ = new State;  // moved from
  return CreaseOnThreads(batch, options, *workspace.state_, true, report, executor, threadsUsed);
}

}  // namespace modelopt
