// Point welding in expected linear time. The result is that of the plain scan over all earlier
// points: point i is welded to the first earlier point, in index order, that is not itself welded
// and whose 32-bit Ogre distance to i is not greater than the setting.
//
// Points that are not welded ("candidates") are pairwise farther apart than the distance, so a
// uniform grid whose cells are about twice the distance holds a bounded number of them per cell.
// Each point then looks at the few cells that a passing partner can lie in and takes the smallest
// candidate index that passes. The grid only narrows the candidates: every weld is decided by the
// same Ogre distance and comparison as the plain scan.
//
// The points are read once, in blocks: a block's positions are converted and hashed, and the
// table slots they need are prefetched before any of them is looked up, so that the cache misses
// of a block overlap instead of following one another.
//
// The grid is in WeldGrid.h and the table of recent exact copies, asked first, in WeldCopies.h;
// this file runs them over the points, handles the infinite distance apart, and rewrites the
// corners.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "optimizer/ChunkIndex.h"
#include "optimizer/MeshOps.h"
#include "optimizer/WeldCopies.h"
#include "optimizer/WeldGrid.h"
#include "optimizer/WeldTargets.h"

namespace modelopt {
namespace {

constexpr std::uint32_t kBlock = 64;  // points converted, hashed and prefetched together
constexpr std::uint32_t kDepth = 2;   // blocks between prefetching a slot and reading it

using Points = detail::ChunkIndex<DataPoint>;
using weld::CandidateGrid;
using weld::kNone;
using weld::Position;
using weld::RecentCopies;

inline bool Finite(const Position& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

inline Position PositionOf(const DataPoint& p) {
  return {static_cast<float>(p.position.x), static_cast<float>(p.position.y), static_cast<float>(p.position.z)};
}

// The next indices i from `from` on, below n, with slab[i] == which, at most kBlock of them, into
// `out`; returns how many, and moves `from` past the last index read. Eight bytes at a time where
// none of them is `which`: a slab's points come in runs, and a thread reads every slab byte.
inline std::uint32_t NextOfSlab(const std::uint8_t* slab, std::uint32_t n, std::uint8_t which, std::uint32_t& from,
                                std::uint32_t* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const std::uint64_t pattern = kOnes * which;
  std::uint32_t got = 0, i = from;
  while (got < kBlock && i < n) {
    if ((i & 7) == 0 && n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, slab + i, sizeof word);
      const std::uint64_t x = word ^ pattern;
      if (((x - kOnes) & ~x & kHighs) == 0) {  // no zero byte in x
        i += 8;
        continue;
      }
    }
    if (slab[i] == which) out[got++] = i;
    ++i;
  }
  from = i;
  return got;
}

// Fills target[0, n) for a finite distance >= 0; returns the number of welded points. A point with
// a NaN or infinite coordinate has a NaN or infinite distance to every point, so it never welds and
// nothing welds to it. Without kAll, only the points i below n with slab[i] == which (`size` of
// them) are visited, in index order, and have their target set: a part of the points that no
// point outside it can weld with, welded alone. With kAll, all `size` points and no slab.
template <bool kAll>
std::uint32_t WeldAtFiniteDistance(const Points& points, std::uint32_t size, double distance, std::uint32_t* target,
                                   const std::uint8_t* slab, std::uint8_t which, std::uint32_t n) {
  // a slab's copies come closer together in its own order than in the batch's: a smaller table
  // keeps the threads' tables together about as large as the one of a single thread
  RecentCopies copies(kAll ? size : size / 8);
  // a triangle soup has a sixth of its points distinct; the grid grows when there are more
  CandidateGrid grid(distance, size / 4);
  std::uint32_t welded = 0;

  // Two stages, the second kDepth blocks behind, so that the table slots that the first prefetches
  // have that much work to arrive: read the positions, find recent copies, prefetch the grid cells
  // of the rest (A); weld, in index order (B).
  struct Block {
    std::uint32_t first, length;  // with kAll, the points first to first + length - 1
    std::uint32_t index[kBlock];  // without, the points' numbers
    Position position[kBlock];
    CandidateGrid::Cells cells[kBlock];
    std::uint32_t copyOf[kBlock];
    bool finite[kBlock];
  };
  Block ring[kDepth + 1];
  // point k of the block is `point`, number `index`
  auto stageA = [&](Block& b, std::uint32_t k, std::uint32_t index, const DataPoint& point) {
    if (!kAll) b.index[k] = index;
    b.position[k] = PositionOf(point);
    b.finite[k] = Finite(b.position[k]);
    if (!b.finite[k]) return;
    b.copyOf[k] = copies.FindAndPut(RecentCopies::KeyOf(b.position[k]), index);
    if (b.copyOf[k] == kNone) {
      b.cells[k] = grid.CellsOf(b.position[k]);
      grid.Prefetch(b.cells[k]);
    }
  };
  auto stageB = [&](Block& b) {
    // a copy's earlier point lies in this block or an earlier one: its target is known
    for (std::uint32_t k = 0; k < b.length; ++k) {
      const std::uint32_t i = kAll ? b.first + k : b.index[k];
      std::uint32_t to = kNone;  // a point that is not finite welds to none
      if (b.finite[k] && b.copyOf[k] != kNone) {
        to = target[b.copyOf[k]];
      } else if (b.finite[k]) {
        to = grid.WeldOrAdd(b.position[k], b.cells[k], i, distance);
      }
      target[i] = to == kNone ? i : to;
      welded += to != kNone;
    }
  };
  std::uint64_t blocks = 0;
  auto next = [&](std::uint32_t first, std::uint32_t length) -> Block& {
    Block& b = ring[blocks % (kDepth + 1)];
    b.first = first;
    b.length = length;
    return b;
  };
  auto advance = [&] {
    if (blocks >= kDepth) stageB(ring[(blocks - kDepth) % (kDepth + 1)]);
    ++blocks;
  };
  if (kAll) {
    points.ForEachRun(kBlock, [&](std::uint32_t first, const DataPoint* run, std::uint32_t length) {
      Block& b = next(first, length);
      for (std::uint32_t k = 0; k < length; ++k) stageA(b, k, first + k, run[k]);
      advance();
    });
  } else {
    const Points::Locator point(points);
    std::uint32_t index[kBlock];
    for (std::uint32_t from = 0, length; (length = NextOfSlab(slab, n, which, from, index)) != 0;) {
      Block& b = next(0, length);
      for (std::uint32_t k = 0; k < length; ++k) stageA(b, k, index[k], point(index[k]));
      advance();
    }
  }
  for (std::uint64_t b = blocks > kDepth ? blocks - kDepth : 0; b < blocks; ++b) stageB(ring[b % (kDepth + 1)]);
  return welded;
}

// Distance +infinity: every pair passes whose distance is not NaN, however far apart (an
// overflowing distance is +inf, which passes). The distance is NaN exactly when a coordinate is
// NaN or both points have the same infinity on one axis. So whether two points pass depends only
// on each axis being finite, +inf or -inf: 27 classes, and the first candidate of each class is
// the only one that a later point can weld to.
std::uint32_t WeldAtInfiniteDistance(const Points& points, std::uint32_t* target) {
  auto axisClass = [](float v) { return std::isinf(v) ? (v > 0 ? 1 : 2) : 0; };
  std::uint32_t firstOf[27];
  for (std::uint32_t& f : firstOf) f = kNone;
  std::uint32_t welded = 0;
  points.ForEachRun(kBlock, [&](std::uint32_t first, const DataPoint* run, std::uint32_t length) {
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t i = first + k;
      const Position p = PositionOf(run[k]);
      target[i] = i;
      if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) continue;
      const int cx = axisClass(p.x), cy = axisClass(p.y), cz = axisClass(p.z);
      std::uint32_t best = kNone;
      for (int ox = 0; ox < 3; ++ox) {
        if (ox != 0 && ox == cx) continue;  // the same infinity on this axis gives NaN
        for (int oy = 0; oy < 3; ++oy) {
          if (oy != 0 && oy == cy) continue;
          for (int oz = 0; oz < 3; ++oz) {
            if (oz != 0 && oz == cz) continue;
            const std::uint32_t f = firstOf[ox * 9 + oy * 3 + oz];
            if (f < best) best = f;
          }
        }
      }
      if (best != kNone) {
        target[i] = best;
        ++welded;
      } else if (firstOf[cx * 9 + cy * 3 + cz] == kNone) {
        firstOf[cx * 9 + cy * 3 + cz] = i;
      }
    }
  });
  return welded;
}

}  // namespace

std::uint32_t detail::WeldTargets(const Points& points, std::uint32_t n, double distance, std::uint32_t* target) {
  if (!(distance >= 0.0)) {
    for (std::uint32_t i = 0; i < n; ++i) target[i] = i;
    return 0;
  }
  return distance == std::numeric_limits<double>::infinity()
             ? WeldAtInfiniteDistance(points, target)
             : WeldAtFiniteDistance<true>(points, n, distance, target, nullptr, 0, n);
}

std::uint32_t detail::WeldSlab(const Points& points, std::uint32_t n, const std::uint8_t* slab, std::uint8_t which,
                               std::uint32_t size, double distance, std::uint32_t* target) {
  return WeldAtFiniteDistance<false>(points, size, distance, target, slab, which, n);
}

// the same steps, each on the calling thread (WeldThreaded.cpp)
bool WeldPoints(DataBatch& batch, double distance, std::uint32_t* welded) {
  return WeldPoints(batch, distance, welded, Executor{});
}

}  // namespace modelopt
