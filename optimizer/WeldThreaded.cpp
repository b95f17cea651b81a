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

// A plane x = at along the chosen axis, with `below` finite points on its lower side.
struct Cut {
  std::uint64_t below;
  double at;
};

// Planes that no pair within `reach` straddles, at most `slabs` - 1 of them, chosen near the
// quantiles of the finite points along `axis`; empty when the points offer no such gap.
std::vector<Cut> FindCuts(const Executor& executor, const Points& points, std::uint32_t n, std::uint32_t parts,
                          std::uint32_t slabs, double reach, int& axis) {
  struct Bounds {
    float lo[3], hi[3];
    std::uint64_t finite;
  };
  Bounds bounds[kMaxParts];
  RunParts(executor, parts, [&](std::uint32_t part) {
    Bounds b{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}, 0};
    ForEachInPart(points, n, parts, part, [&](std::uint32_t, const DataPoint& p) {
      float v[3];
      if (!FinitePosition(p, v)) return;
      ++b.finite;
      for (int a = 0; a < 3; ++a) {
        b.lo[a] = std::min(b.lo[a], v[a]);
        b.hi[a] = std::max(b.hi[a], v[a]);
      }
    });
    bounds[part] = b;
  });
  Bounds all = bounds[0];
  for (std::uint32_t p = 1; p < parts; ++p) {
    all.finite += bounds[p].finite;
    for (int a = 0; a < 3; ++a) {
      all.lo[a] = std::min(all.lo[a], bounds[p].lo[a]);
      all.hi[a] = std::max(all.hi[a], bounds[p].hi[a]);
    }
  }
  if (all.finite == 0) return {};
  axis = 0;
  double extent[3];
  for (int a = 0; a < 3; ++a) extent[a] = static_cast<double>(all.hi[a]) - all.lo[a];
  for (int a = 1; a < 3; ++a)
    if (extent[a] > extent[axis]) axis = a;
  if (!(extent[axis] > 2.0 * reach)) return {};

  // each part's histogram, then their sum in the first: a count and the lowest and highest value
  // per bin
  struct Bin {
    std::uint32_t count;
    float lo, hi;
  };
  const std::uint32_t bins = std::clamp<std::uint32_t>(n / (4 * parts), 64, 4096);
  std::vector<Bin> histogram(std::size_t{parts} * bins, Bin{0, INFINITY, -INFINITY});
  const double lo = all.lo[axis], scale = bins / extent[axis];
  RunParts(executor, parts, [&](std::uint32_t part) {
    Bin* const own = histogram.data() + std::size_t{part} * bins;
    ForEachInPart(points, n, parts, part, [&](std::uint32_t, const DataPoint& p) {
      float v[3];
      if (!FinitePosition(p, v)) return;
      const double at = (v[axis] - lo) * scale;
      Bin& b = own[at < bins - 1 ? static_cast<std::uint32_t>(at) : bins - 1];
      ++b.count;
      b.lo = std::min(b.lo, v[axis]);
      b.hi = std::max(b.hi, v[axis]);
    });
  });
  for (std::uint32_t p = 1; p < parts; ++p) {
    for (std::uint32_t k = 0; k < bins; ++k) {
      const Bin& from = histogram[std::size_t{p} * bins + k];
      Bin& to = histogram[k];
      to.count += from.count;
      to.lo = std::min(to.lo, from.lo);
      to.hi = std::max(to.hi, from.hi);
    }
  }
  // the gaps between bins wider than the reach, each a possible cut
  std::vector<Cut> gaps;
  std::uint64_t below = 0;
  double highest = -INFINITY;
  for (std::uint32_t k = 0; k < bins; ++k) {
    const Bin& b = histogram[k];
    if (b.count == 0) continue;
    if (below > 0 && static_cast<double>(b.lo) - highest > reach) gaps.push_back({below, (highest + b.lo) / 2.0});
    below += b.count;
    highest = std::max(highest, static_cast<double>(b.hi));
  }
  // the gap nearest each quantile, each gap used once
  std::vector<Cut> cuts;
  std::size_t next = 0;
  for (std::uint32_t s = 1; s < slabs && next < gaps.size(); ++s) {
    const std::uint64_t want = all.finite * s / slabs;
    std::size_t k = next;
    while (k + 1 < gaps.size() && gaps[k + 1].below <= want) ++k;
    if (k + 1 < gaps.size() && gaps[k + 1].below - want < want - std::min(want, gaps[k].below)) ++k;
    if (!cuts.empty() && gaps[k].below <= cuts.back().below) continue;
    cuts.push_back(gaps[k]);
    next = k + 1;
  }
  return cuts;
}

}  // namespace

std::uint32_t detail::WeldTargets(const Points& points, std::uint32_t n, double distance, std::uint32_t* target,
                                  const Executor& executor, std::uint32_t* slabCount) {
  if (slabCount) *slabCount = 1;
  const std::uint32_t parts = PartsFor(executor, n);
  if (parts <= 1 || !(distance >= 0.0) || distance == std::numeric_limits<double>::infinity())
    return WeldTargets(points, n, distance, target);
  int axis = 0;
  const std::vector<Cut> cuts =
      FindCuts(executor, points, n, parts, std::min(parts, kMaxSlabs), weld::Reach(distance), axis);
  if (cuts.empty()) return WeldTargets(points, n, distance, target);

  const auto slabs = static_cast<std::uint32_t>(cuts.size() + 1);
  if (slabCount) *slabCount = slabs;
  std::vector<std::uint8_t> slab(n);
  RunParts(executor, parts, [&](std::uint32_t part) {
    ForEachInPart(points, n, parts, part, [&](std::uint32_t i, const DataPoint& p) {
      float v[3];
      std::uint8_t s = 0;
      if (FinitePosition(p, v)) {
        const double x = v[axis];
        while (s < cuts.size() && cuts[s].at < x) ++s;
      }
      slab[i] = s;
    });
  });
  std::uint32_t welded[kMaxParts] = {};
  RunParts(executor, slabs, [&](std::uint32_t s) {
    const std::uint64_t from = s == 0 ? 0 : cuts[s - 1].below;
    const std::uint64_t to = s + 1 < slabs ? cuts[s].below : n;
    welded[s] = WeldSlab(points, static_cast<std::uint32_t>(to - from), distance, target, slab.data(),
                         static_cast<std::uint8_t>(s));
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
