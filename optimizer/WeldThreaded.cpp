// The point weld on several threads, with the welds of the single-threaded weld to the bit.
//
// Whether point i welds, and where, depends only on the earlier points within reach of it (and,
// through whether those are candidates, on the points within reach of them, and so on). When no
// pair within reach straddles a plane across one axis, the points on either side therefore weld
// exactly as they would alone, each side in index order. So the points are cut into slabs along
// their longest axis at gaps wider than the reach (found from a histogram of that coordinate:
// each bin's lowest and highest value) near the quantiles that share the points evenly, and each
// slab is welded by one thread with the single-threaded scan over its own points. Points with a
// coordinate that is not finite weld with nothing; they go to the first slab.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "optimizer/ChunkIndex.h"
#include "optimizer/MeshOps.h"
#include "optimizer/Parallel.h"
#include "optimizer/WeldGrid.h"
#include "optimizer/WeldTargets.h"

namespace modelopt {
namespace {

using Points = detail::ChunkIndex<DataPoint>;
using detail::kMaxParts;
using detail::PartBegin;
using detail::RunParts;

// a slab number is a byte
constexpr std::uint32_t kMaxSlabs = 255;

inline bool FinitePosition(const DataPoint& p, float (&v)[3]) {
  v[0] = static_cast<float>(p.position.x);
  v[1] = static_cast<float>(p.position.y);
  v[2] = static_cast<float>(p.position.z);
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

template <class F>
void ForEachInPart(const Points& points, std::uint32_t n, std::uint32_t parts, std::uint32_t part, F&& f) {
  points.ForEachRunInWhile(PartBegin(n, parts, part), PartBegin(n, parts, part + 1), 1024,
                           [&](std::uint32_t first, const DataPoint* run, std::uint32_t length) {
                             for (std::uint32_t k = 0; k < length; ++k) f(first + k, run[k]);
                             return true;
                           });
}

// A plane across the chosen axis between two bins of the histogram: the points of the bins from
// `bin` on lie above it, `below` finite points below it.
struct Cut {
  std::uint64_t below;
  std::uint32_t bin;
};

// What FindCuts leaves for the split: the planes, the number of finite points in each bin and the
// number of points that are not finite (in no bin).
struct Split {
  std::vector<Cut> cuts;
  std::vector<std::uint32_t> counts;  // [bin]
  std::uint32_t notFinite = 0;
};

// a point with a coordinate that is not finite lies in no bin
constexpr std::uint32_t kNoBin = 0xFFFFFFFFu;

// Planes that no pair within `reach` straddles, at most `slabs` - 1 of them, chosen near the
// quantiles of the finite points along the longest axis; none when the points offer no such gap.
// Sets bin[i] to point i's bin of the histogram along that axis (kNoBin when it is not finite).
Split FindCuts(const Executor& executor, const Points& points, std::uint32_t n, std::uint32_t parts,
               std::uint32_t slabs, double reach, std::uint32_t* bin) {
  // The axis and the histogram's range from a sample of the points, on this thread: a pass over
  // all of them would cost a third of the weld. Points outside the sample's range fall into the
  // first or last bin; every bin keeps the lowest and highest value it holds, so the gaps found
  // are gaps of the points whatever the range.
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  const Points::Locator point(points);
  for (std::uint32_t i = 0, stride = std::max<std::uint32_t>(1, n / 2048); i < n; i += stride) {
    float v[3];
    if (!FinitePosition(point(i), v)) continue;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], v[a]);
      hi[a] = std::max(hi[a], v[a]);
    }
  }
  Split split;
  int axis = 0;
  double extent[3];
  for (int a = 0; a < 3; ++a) extent[a] = static_cast<double>(hi[a]) - lo[a];
  for (int a = 1; a < 3; ++a)
    if (extent[a] > extent[axis]) axis = a;
  // no finite point sampled (NaN extents), or too close together to cut
  if (!(extent[axis] > 2.0 * reach)) return split;

  // each part's histogram: a count and the lowest and highest value per bin; each point's bin
  // noted for the split
  struct Bin {
    std::uint32_t count;
    float lo, hi;
  };
  const std::uint32_t bins = std::clamp<std::uint32_t>(n / (16 * parts), 64, 4096);
  std::vector<Bin> histogram(std::size_t{parts} * bins, Bin{0, INFINITY, -INFINITY});
  const double low = lo[axis], scale = bins / extent[axis];
  std::uint32_t notFinite[kMaxParts];
  RunParts(executor, parts, [&](std::uint32_t part) {
    Bin* const own = histogram.data() + std::size_t{part} * bins;
    std::uint32_t none = 0;
    ForEachInPart(points, n, parts, part, [&](std::uint32_t i, const DataPoint& p) {
      float v[3];
      if (!FinitePosition(p, v)) {
        bin[i] = kNoBin;
        ++none;
        return;
      }
      const double at = (v[axis] - low) * scale;
      const std::uint32_t k = !(at > 0.0) ? 0 : at < bins - 1 ? static_cast<std::uint32_t>(at) : bins - 1;
      bin[i] = k;
      Bin& b = own[k];
      ++b.count;
      b.lo = std::min(b.lo, v[axis]);
      b.hi = std::max(b.hi, v[axis]);
    });
    notFinite[part] = none;
  });
  for (std::uint32_t p = 0; p < parts; ++p) split.notFinite += notFinite[p];
  // summed into the first part's
  for (std::uint32_t p = 1; p < parts; ++p) {
    for (std::uint32_t k = 0; k < bins; ++k) {
      const Bin& from = histogram[std::size_t{p} * bins + k];
      Bin& to = histogram[k];
      to.count += from.count;
      to.lo = std::min(to.lo, from.lo);
      to.hi = std::max(to.hi, from.hi);
    }
  }
  split.counts.resize(bins);
  for (std::uint32_t k = 0; k < bins; ++k) split.counts[k] = histogram[k].count;
  std::uint64_t finite = 0;
  for (std::uint32_t k = 0; k < bins; ++k) finite += histogram[k].count;
  // the gaps between bins wider than the reach, each a possible cut
  std::vector<Cut> gaps;
  std::uint64_t below = 0;
  double highest = -INFINITY;
  for (std::uint32_t k = 0; k < bins; ++k) {
    const Bin& b = histogram[k];
    if (b.count == 0) continue;
    if (below > 0 && static_cast<double>(b.lo) - highest > reach) gaps.push_back({below, k});
    below += b.count;
    highest = std::max(highest, static_cast<double>(b.hi));
  }
  // the gap nearest each quantile, each gap used once
  std::size_t next = 0;
  for (std::uint32_t s = 1; s < slabs && next < gaps.size(); ++s) {
    const std::uint64_t want = finite * s / slabs;
    std::size_t k = next;
    while (k + 1 < gaps.size() && gaps[k + 1].below <= want) ++k;
    if (k + 1 < gaps.size() && gaps[k + 1].below - want < want - std::min(want, gaps[k].below)) ++k;
    if (!split.cuts.empty() && gaps[k].below <= split.cuts.back().below) continue;
    split.cuts.push_back(gaps[k]);
    next = k + 1;
  }
  return split;
}

}  // namespace

std::uint32_t detail::WeldTargets(const Points& points, std::uint32_t n, double distance, std::uint32_t* target,
                                  const Executor& executor, std::uint32_t* slabCount) {
  if (slabCount) *slabCount = 1;
  const std::uint32_t parts = PartsFor(executor, n);
  if (parts <= 1 || !(distance >= 0.0) || distance == std::numeric_limits<double>::infinity())
    return WeldTargets(points, n, distance, target);
  // the bins are noted in `target` until the slabs' welds set it
  const Split split = FindCuts(executor, points, n, parts, std::min(parts, kMaxSlabs), weld::Reach(distance), target);
  if (split.cuts.empty()) return WeldTargets(points, n, distance, target);

  // Each point's slab is that of its bin: every cut lies between two bins.
  const auto slabs = static_cast<std::uint32_t>(split.cuts.size() + 1);
  if (slabCount) *slabCount = slabs;
  const auto bins = static_cast<std::uint32_t>(split.counts.size());
  std::vector<std::uint8_t> slabOfBin(bins);
  std::uint32_t size[kMaxSlabs] = {split.notFinite};
  for (std::uint32_t k = 0, s = 0; k < bins; ++k) {
    while (s < split.cuts.size() && split.cuts[s].bin <= k) ++s;
    slabOfBin[k] = static_cast<std::uint8_t>(s);
    size[s] += split.counts[k];
  }
  std::vector<std::uint8_t> slab(n);
  RunParts(executor, parts, [&](std::uint32_t part) {
    for (std::uint32_t i = PartBegin(n, parts, part), end = PartBegin(n, parts, part + 1); i < end; ++i) {
      const std::uint32_t b = target[i];
      slab[i] = b == kNoBin ? 0 : slabOfBin[b];
    }
  });
  std::uint32_t welded[kMaxParts] = {};
  RunParts(executor, slabs, [&](std::uint32_t s) {
    welded[s] = WeldSlab(points, n, slab.data(), static_cast<std::uint8_t>(s), size[s], distance, target);
  });
  std::uint32_t count = 0;
  for (std::uint32_t s = 0; s < slabs; ++s) count += welded[s];
  return count;
}

bool WeldPoints(DataBatch& batch, double distance, std::uint32_t* welded, const Executor& executor,
                std::uint32_t* threadsUsed) {
  if (threadsUsed) *threadsUsed = 1;
  if (welded) *welded = 0;
  const std::uint32_t n = batch.GetPointCount();
  const std::uint32_t m = batch.GetFaceCount();
  const std::uint32_t parts = detail::PartsFor(executor, std::uint64_t{n} + m);
  // every error is raised before any face is written
  const Points points(batch.m_points, batch.m_pointChunkSize, n);
  if (points.Valid() < n) detail::ThrowSubscript();
  const detail::ChunkIndex<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, m);
  if (faces.Valid() < m) detail::ThrowSubscript();
  // negative or NaN: no distance is "not greater"
  if (!(distance >= 0.0) || n == 0) return true;

  std::vector<std::uint32_t> target(n);
  const std::uint32_t count = detail::WeldTargets(points, n, distance, target.data(), executor, threadsUsed);
  if (count != 0) {
    RunParts(executor, parts, [&](std::uint32_t part) {
      faces.ForEachRunInWhile(PartBegin(m, parts, part), PartBegin(m, parts, part + 1), 4096,
                              [&](std::uint32_t, DataFace* run, std::uint32_t length) {
                                for (std::uint32_t k = 0; k < length; ++k) {
                                  DataFace& f = run[k];
                                  if (f.i0 < n) f.i0 = target[f.i0];
                                  if (f.i1 < n) f.i1 = target[f.i1];
                                  if (f.i2 < n) f.i2 = target[f.i2];
                                }
                                return true;
                              });
    });
  }
  if (welded) *welded = count;
  return true;
}

}  // namespace modelopt
