// The smoothing pass on several threads, with the result of the single-threaded pass to the bit.
//
// A vertex's normal depends only on the corner normals offered to it and their order (triangle
// order), and a corner normal only on its triangle's positions. So each thread owns a range of
// vertices and walks all triangles in order, computing the corner normals of the triangles that
// name one of its vertices and offering those to its own groups: every group sees exactly the
// offers of the single-threaded pass, in the same order, and no two threads write one group. The
// ranges are cut where the corners, not the vertices, are evenly shared. A triangle with corners in
// several ranges is computed by each of those threads: cheaper than handing normals between them.
//
// Steps, each split over the threads: corners per vertex (each thread counting its own vertices),
// the room's prefix sums, the offers and the unit sums. A batch that no part can refuse has each
// block of a part's vertices written as soon as the part's triangles are past the block's, while
// its groups and points are still in the cache; otherwise the unit sums wait for every part.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "optimizer/ChunkIndex.h"
#include "optimizer/CornerNormals.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalGroupGathering.h"
#include "optimizer/NormalsEqual.h"
#include "optimizer/Parallel.h"
#include "optimizer/TriangleWindows.h"
#include "optimizer/UnitSums.h"

namespace modelopt {

using detail::ChunkIndex;
using detail::kMaxParts;
using detail::PartBegin;
using detail::RunParts;
using detail::ThrowSubscript;
using detail::Window;
using Gathering = detail::NormalGroupGathering;

constexpr std::uint32_t kPartsPerThread = 4;

bool SmoothNormals(DataBatch& batch, double equalAngle, NormalGroupMap& groups, SmoothReport* report,
                   const Executor& executor, std::uint32_t* threadsUsed) {
  const std::uint32_t n = batch.GetPointCount();
  const std::uint32_t m = batch.GetFaceCount();
  const std::uint32_t threads = detail::PartsFor(executor, std::uint64_t{n} + m);
  if (threadsUsed) *threadsUsed = threads;
  if (threads <= 1) return SmoothNormals(batch, equalAngle, groups, report);
  // a few parts per thread: the executor hands them out as threads come free, which evens out
  // parts whose vertices keep more normals than others
  const std::uint32_t parts = std::min(kMaxParts, threads * kPartsPerThread);

  const ChunkIndex<DataPoint> points(batch.m_points, batch.m_pointChunkSize, n);
  if (points.Valid() < n) {
    Gathering::ReserveNone(groups, points.Valid());
    ThrowSubscript();
  }
  const ChunkIndex<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, m);

  // The triangles of each block of vertices. Without one that names a point beyond the count, no
  // part can refuse the batch.
  constexpr std::uint32_t kShift = detail::kWindowShift, kNone = detail::kNoTriangle;
  const std::uint32_t blocks = detail::WindowBlocks(n);
  const std::uint32_t valid = faces.Valid();
  std::vector<std::uint32_t> windows;
  const bool outsiders = detail::FindWindows(
      executor, parts, faces, n, [](std::uint32_t v) { return v; }, windows);
  auto windowOf = [&](std::uint32_t lo, std::uint32_t hi) { return detail::WindowOf(windows, n, lo, hi); };

  // corners per vertex: each part counts those of its own vertices, so no count is shared, and
  // sums its vertices' room (room[v] = room[v - 1] + corners(v - 1) - 1 for a vertex with corners);
  // then each part adds the sums of the parts before it
  std::vector<std::uint64_t> room = Gathering::TakeRoomKeepingHeads(groups, n);
  std::uint64_t sums[kMaxParts + 1] = {};
  RunParts(executor, parts, [&](std::uint32_t part) {
    const std::uint32_t lo = PartBegin(n, parts, part), hi = PartBegin(n, parts, part + 1), width = hi - lo;
    std::uint64_t* const count = room.data() + 1;
    std::fill(count + lo, count + hi, 0);
    const Window w = windowOf(lo, hi);
    faces.ForEachRunInWhile(w.begin, w.end, 4096, [&](std::uint32_t, const DataFace* run, std::uint32_t length) {
      for (std::uint32_t k = 0; k < length; ++k) {
        const DataFace face = run[k];
        if (face.i0 - lo < width) ++count[face.i0];
        if (face.i1 - lo < width) ++count[face.i1];
        if (face.i2 - lo < width) ++count[face.i2];
      }
      return true;
    });
    std::uint64_t sum = 0;
    for (std::uint32_t v = lo; v < hi; ++v) sum += count[v] - (count[v] != 0);
    sums[part + 1] = sum;
  });
  for (std::uint32_t p = 1; p <= parts; ++p) sums[p] += sums[p - 1];
  RunParts(executor, parts, [&](std::uint32_t part) {
    const std::uint32_t lo = PartBegin(n, parts, part) + 1, hi = PartBegin(n, parts, part + 1) + 1;
    std::uint64_t at = sums[part];
    for (std::uint32_t v = lo; v < hi; ++v) room[v] = at += room[v] - (room[v] != 0);
  });
  const bool clearHeads = Gathering::ResetKeepingHeads(groups, std::move(room));

  // vertex ranges of about equal corner counts: before vertex v lie about start[v] + v corners
  const std::uint64_t* const start = Gathering::Starts(groups);
  std::uint32_t cut[kMaxParts + 1];
  cut[0] = 0;
  cut[parts] = n;
  for (std::uint32_t p = 1; p < parts; ++p) {
    const std::uint64_t want = (start[n] + n) * p / parts;
    std::uint32_t a = cut[p - 1], b = n;  // the first v in [a, b] with start[v] + v >= want
    while (a < b) {
      const std::uint32_t mid = a + (b - a) / 2;
      if (start[mid] + mid < want) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    cut[p] = a;
  }

  const AcGeVector3d& outside = batch.GetPoint(n).position;
  const ChunkIndex<DataPoint>::Locator point(points);
  auto position = [&](std::uint32_t index) -> const AcGeVector3d& {
    return index < n ? point(index).position : outside;
  };
  const detail::UnitNormalsEqual equal(equalAngle);
  std::atomic<bool> stopped{false};
  std::uint32_t skipped[kMaxParts] = {};
  std::size_t kept[kMaxParts] = {};
  std::uint32_t zeros[kMaxParts] = {};
  // When no part can refuse the batch or raise, each part writes its vertices' normals as soon as
  // its own groups are complete; otherwise only once every part is done.
  const bool writeEach = !outsiders && valid == m;
  auto write = [&](std::uint32_t part, std::uint32_t lo, std::uint32_t hi) {
    points.ForEachRunInWhile(lo, hi, 1024, [&](std::uint32_t first, DataPoint* run, std::uint32_t length) {
      zeros[part] += detail::WriteUnitSums(groups, first, run, length);
      return true;
    });
  };
  RunParts(executor, parts, [&](std::uint32_t part) {
    const std::uint32_t lo = cut[part], width = cut[part + 1] - lo;
    auto mine = [&](std::uint32_t v) { return v - lo < width; };
    detail::CornerNormalBlock block;
    std::uint32_t slot[detail::CornerNormalBlock::kSize];
    std::uint32_t skips = 0;
    std::size_t total = 0;
    // part 0 reads every triangle when some name a point beyond the count, to refuse the batch
    const Window w = part == 0 && outsiders ? Window{0, valid} : windowOf(lo, lo + width);
    // The part's blocks of vertices, for the heads that are cleared and the normals written
    // block by block as the triangles pass them.
    const std::uint32_t firstBlock = lo >> kShift;
    const std::uint32_t endBlock = width == 0 ? firstBlock : ((lo + width - 1) >> kShift) + 1;
    auto clamp = [&](std::uint64_t v) {
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(v, lo), lo + width));
    };
    auto blockFrom = [&](std::uint32_t b) { return clamp(std::uint64_t{b} << kShift); };
    // A block's heads are cleared just before the triangles reach its window, when its first
    // triangles come in block order (as in a mesh laid out with locality); otherwise all at once.
    std::uint32_t nextClear = firstBlock;
    bool inOrder = true;
    for (std::uint32_t b = firstBlock, seen = 0; b < endBlock; ++b) {
      if (windows[b] == kNone) continue;
      inOrder &= windows[b] >= seen;
      seen = windows[b];
    }
    if (clearHeads && !inOrder) Gathering::ClearHeads(groups, lo, lo + width);
    auto clearBlocksBefore = [&](std::uint64_t reached) {
      for (; nextClear < endBlock && (windows[nextClear] == kNone || windows[nextClear] < reached); ++nextClear)
        Gathering::ClearHeads(groups, blockFrom(nextClear), blockFrom(nextClear + 1));
    };
    const bool clearEach = clearHeads && inOrder;
    // With writeEach, a block of the part's vertices is written as soon as the triangles of its
    // window are behind, while its groups and points are still in the cache; in a mesh laid out
    // with locality that is soon after they were filled.
    std::uint32_t nextWrite = firstBlock;
    auto writeBlocksBefore = [&](std::uint64_t behind) {
      for (; nextWrite < endBlock && (windows[nextWrite] == kNone || windows[blocks + nextWrite] < behind); ++nextWrite)
        write(part, blockFrom(nextWrite), blockFrom(nextWrite + 1));
    };
    faces.ForEachRunInWhile(w.begin, w.end, detail::CornerNormalBlock::kSize,
                            [&](std::uint32_t at, const DataFace* run, std::uint32_t count) {
                              if (stopped.load(std::memory_order_relaxed)) return false;
                              if (clearEach) clearBlocksBefore(std::uint64_t{at} + count);
                              std::uint32_t loaded = 0;
                              for (std::uint32_t k = 0; k < count; ++k) {
                                const DataFace face = run[k];
                                // part 0 also takes the triangles that name a point beyond the count, to refuse them
                                const bool outsider = face.i0 >= n || face.i1 >= n || face.i2 >= n;
                                if (mine(face.i0) || mine(face.i1) || mine(face.i2) || (part == 0 && outsider)) {
                                  block.Load(loaded, position(face.i0), position(face.i1), position(face.i2));
                                  slot[loaded++] = k;
                                }
                              }
                              if (loaded == 0) {
                                if (writeEach) writeBlocksBefore(std::uint64_t{at} + count);
                                return true;
                              }
                              block.Compute(loaded);
                              for (std::uint32_t j = 0; j < loaded; ++j) {
                                const DataFace face = run[slot[j]];
                                if (block.Degenerate(j)) {
                                  // counted once: by the part of its lowest corner, or part 0 when that is beyond the
                                  // count
                                  const std::uint32_t lowest = std::min({face.i0, face.i1, face.i2});
                                  skips += lowest < n ? mine(lowest) : part == 0;
                                  continue;
                                }
                                if (face.i0 >= n || face.i1 >= n || face.i2 >= n) {
                                  stopped.store(true, std::memory_order_relaxed);
                                  return false;
                                }
                                const std::uint32_t corner[3] = {face.i0, face.i1, face.i2};
                                for (int c = 0; c < 3; ++c) {
                                  if (!mine(corner[c])) continue;
                                  const Vexo_VertexXYZType normal = block.Normal(j, c);
                                  Gathering::Offer(
                                      groups, corner[c], normal.x, normal.y, normal.z,
                                      [&](const NormalGroupMap::Normal& k) {
                                        return equal(Vexo_VertexXYZType{k.x, k.y, k.z}, normal);
                                      },
                                      total);
                                }
                              }
                              if (writeEach) writeBlocksBefore(std::uint64_t{at} + count);
                              return true;
                            });
    // blocks that no triangle of the window names (and all, when the part stopped early)
    if (clearEach) clearBlocksBefore(std::uint64_t{1} << 32);
    skipped[part] = skips;
    kept[part] = total;
    if (writeEach) writeBlocksBefore(std::uint64_t{1} << 32);
  });
  std::size_t total = 0;
  SmoothReport found;
  for (std::uint32_t p = 0; p < parts; ++p) {
    total += kept[p];
    found.skippedTriangles += skipped[p];
  }
  Gathering::SetTotal(groups, total);
  // a refused batch: the single-threaded pass again, which stops where a pass in triangle order
  // stops and so leaves the groups as that pass does (refusal is rare; its cost does not matter)
  if (stopped.load()) return SmoothNormals(batch, equalAngle, groups, report);
  if (valid < m) ThrowSubscript();

  // every group is complete: only now are the normals written, so a failure above changes none
  if (!writeEach) {
    RunParts(executor, parts,
             [&](std::uint32_t part) { write(part, PartBegin(n, parts, part), PartBegin(n, parts, part + 1)); });
  }
  for (std::uint32_t p = 0; p < parts; ++p) found.verticesWithoutNormal += zeros[p];
  if (report) *report = found;
  return true;
}

}  // namespace modelopt
