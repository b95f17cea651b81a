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

#include <OgreVector.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "optimizer/ChunkIndex.h"
#include "optimizer/MeshOps.h"
#include "optimizer/WeldGrid.h"
#include "optimizer/WeldTargets.h"

namespace modelopt {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kBlock = 64;  // points converted, hashed and prefetched together
constexpr std::uint32_t kDepth = 2;   // blocks between prefetching a slot and reading it

using Points = detail::ChunkIndex<DataPoint>;

struct Position {
  float x, y, z;
};

// The one test that decides a weld: Ogre's distance between the 32-bit positions, widened and
// compared with the 64-bit setting. A NaN distance is never "not greater".
inline bool Within(const Position& a, const Position& b, double distance) {
  const float d = Ogre::Vector3(a.x, a.y, a.z).distance(Ogre::Vector3(b.x, b.y, b.z));
  return static_cast<double>(d) <= distance;
}

inline bool Finite(const Position& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

inline std::uint32_t Bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline std::uint32_t Log2Ceil(std::uint64_t n) {
  std::uint32_t bits = 0;
  while ((std::uint64_t{1} << bits) < n) ++bits;
  return bits;
}

// Hash of three words; tables take its top bits.
inline std::uint64_t Mix(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= b * 0xC2B2AE3D27D4EB4Full;
  h ^= c * 0x165667B19E3779F9ull;
  return h ^ (h >> 29);
}

inline void Prefetch(const void* p) { __builtin_prefetch(p); }

inline Position PositionOf(const DataPoint& p) {
  return {static_cast<float>(p.position.x), static_cast<float>(p.position.y), static_cast<float>(p.position.z)};
}

// Exact copies: a point whose 32-bit position equals that of an earlier point e (-0 equal to +0)
// has the same distance to every other point as e, and every candidate that exists for e exists
// for it too, so it welds wherever e went (or to e itself when e is a candidate): its target is
// target[e], whichever earlier copy e is. The grid would find the same target; this table finds
// it with one read that stays in the cache.
//
// It is direct-mapped and remembers the last point seen under each hash: in a triangle soup, which
// holds each vertex about six times, the copies of a vertex come within a few hundred points of
// one another (the triangles around it are written together), so nearly all of them are found
// here. Copies that it has forgotten go to the grid like any other point.
class RecentCopies {
 public:
  struct Key {
    std::uint32_t x, y, z;
    std::uint64_t hash;
  };

  // a slot per point up to 2^14 slots (256 KiB)
  explicit RecentCopies(std::uint32_t points) : shift_(64 - Clamp(Log2Ceil(points), 4, 14)) {
    entries_.assign(std::size_t{1} << (64 - shift_), Entry{0, 0, 0, kNone});
  }

  static Key KeyOf(const Position& p) {
    // + 0.0f turns -0 into +0
    const std::uint32_t x = Bits(p.x + 0.0f), y = Bits(p.y + 0.0f), z = Bits(p.z + 0.0f);
    return {x, y, z, Mix(x, y, z)};
  }

  // An earlier point with this position, or kNone; `index` is remembered under the key.
  std::uint32_t FindAndPut(const Key& key, std::uint32_t index) {
    Entry& e = entries_[key.hash >> shift_];
    const std::uint32_t found = e.x == key.x && e.y == key.y && e.z == key.z ? e.index : kNone;
    e = {key.x, key.y, key.z, index};
    return found;
  }

 private:
  struct Entry {
    std::uint32_t x, y, z, index;
  };
  static std::uint32_t Clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
  }

  std::vector<Entry> entries_;
  std::uint32_t shift_;
};

// The grid over candidates, for a finite distance D >= 0, with the cells of WeldGrid.h.
//
// Along each axis a passing partner lies within weldgrid::Reach of a point, and the cells are a
// little over twice that wide: it lies in the point's own cell or in the one neighbour on the side
// of the cell's nearer half, 2 x 2 x 2 cells in all. Candidates are pairwise farther apart than D,
// so a cell holds a bounded number of them.
//
// Where a coordinate is so large against the cell that its cell index would lose precision,
// a partner can only pass with exactly the same coordinate, so that axis is keyed by the value
// itself. This covers distance 0 (where only equal positions, or differences whose squares
// underflow, pass) and distances far below the coordinates' precision.
//
// Candidates sit in an open-addressed table under a 64-bit hash of their cell's keys, each at the
// first free slot from its cell's home slot on. A cell's candidates are then found by reading from
// its home slot up to the next free slot: that run holds every one of them, and maybe candidates
// of other cells, which are tested like the rest (a candidate that passes is a candidate that
// passes, whichever cell it came from, and the smallest index wins). Reading a cell is so one
// prefetched run of slots, with no list to follow. In front of the table, a bitmap with a bit per
// hash (four per slot, small enough to stay in the cache) tells which cells may be occupied, so
// that the empty neighbourhoods of points far apart against the distance cost no table read.
class CandidateGrid {
 public:
  // The cell hashes that a passing partner of a point can have, its own first.
  struct Cells {
    std::uint64_t hash[8];
    int count;
  };

  CandidateGrid(double distance, std::uint32_t expected) : inverseCell_(1.0 / weldgrid::CellWidth(distance)) {
    Resize(Log2Ceil(expected < 8 ? 16 : 2 * std::uint64_t{expected}));
  }

  Cells CellsOf(const Position& p) const {
    std::int64_t x[2], y[2], z[2];
    int nx, ny, nz;
    AxisKeys(p.x, x, nx);
    AxisKeys(p.y, y, ny);
    AxisKeys(p.z, z, nz);
    Cells c;
    c.count = 0;
    for (int a = 0; a < nx; ++a)
      for (int b = 0; b < ny; ++b)
        for (int k = 0; k < nz; ++k) c.hash[c.count++] = CellHash(x[a], y[b], z[k]);
    return c;
  }

  // Prefetches the table slots that WeldOrAdd will read: those of the cells that may be occupied,
  // and the point's own, where it would be added.
  void Prefetch(const Cells& c) const {
    modelopt::Prefetch(&slots_[c.hash[0] >> shift_]);
    for (int k = 1; k < c.count; ++k)
      if (MayBeOccupied(c.hash[k])) modelopt::Prefetch(&slots_[c.hash[k] >> shift_]);
  }

  // Smallest candidate index that passes the distance test with p, or kNone. When there is none,
  // p becomes a candidate with `index` (larger than every candidate's so far).
  std::uint32_t WeldOrAdd(const Position& p, const Cells& c, std::uint32_t index, double distance) {
    std::uint32_t best = kNone;
    for (int k = 0; k < c.count; ++k) {
      if (!MayBeOccupied(c.hash[k])) continue;
      for (std::uint64_t at = c.hash[k] >> shift_;; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        if (slot.index == kNone) break;
        if (slot.index < best && Within(p, slot.position, distance)) best = slot.index;
      }
    }
    if (best == kNone) {
      Insert(Slot{p, index}, c.hash[0]);
      if (++count_ * 2 > slots_.size()) Grow();
    }
    return best;
  }

 private:
  struct Slot {
    Position position;
    std::uint32_t index;  // kNone: free
  };

  static std::uint64_t CellHash(std::int64_t x, std::int64_t y, std::int64_t z) {
    return Mix(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), static_cast<std::uint64_t>(z));
  }

  void AxisKeys(float v, std::int64_t* keys, int& count) const {
    const double s = static_cast<double>(v) * inverseCell_;
    if (std::fabs(s) < weldgrid::kExactAxisLimit) {
      const double cell = std::floor(s);
      keys[0] = static_cast<std::int64_t>(cell);
      keys[1] = s - cell < 0.5 ? keys[0] - 1 : keys[0] + 1;
      count = 2;
    } else {
      // outside every cell index: the value's own bits (v is not 0 here, so no -0)
      keys[0] = (std::int64_t{1} << 40) + Bits(v);
      count = 1;
    }
  }

  bool MayBeOccupied(std::uint64_t hash) const {
    const std::uint64_t bit = hash >> (shift_ - 2);
    return (bitmap_[bit >> 6] >> (bit & 63)) & 1;
  }

  void Insert(const Slot& candidate, std::uint64_t hash) {
    const std::uint64_t bit = hash >> (shift_ - 2);
    bitmap_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    std::uint64_t at = hash >> shift_;
    while (slots_[at].index != kNone) at = (at + 1) & mask_;
    slots_[at] = candidate;
  }

  void Resize(std::uint32_t bits) {
    slots_.assign(std::size_t{1} << bits, Slot{{0, 0, 0}, kNone});
    bitmap_.assign(std::size_t{1} << (bits + 2 > 6 ? bits + 2 - 6 : 0), 0);
    mask_ = (std::uint64_t{1} << bits) - 1;
    shift_ = 64 - bits;
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    Resize(64 - shift_ + 1);
    for (const Slot& slot : old) {
      if (slot.index == kNone) continue;
      std::int64_t x[2], y[2], z[2];
      int nx, ny, nz;
      AxisKeys(slot.position.x, x, nx);
      AxisKeys(slot.position.y, y, ny);
      AxisKeys(slot.position.z, z, nz);
      Insert(slot, CellHash(x[0], y[0], z[0]));
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> bitmap_;
  double inverseCell_;
  std::uint64_t mask_ = 0;
  std::uint32_t shift_ = 64;
  std::size_t count_ = 0;
};

// Fills target[0, n) for a finite distance >= 0; returns the number of welded points. A point with
// a NaN or infinite coordinate has a NaN or infinite distance to every point, so it never welds and
// nothing welds to it.
std::uint32_t WeldAtFiniteDistance(const Points& points, std::uint32_t n, double distance, std::uint32_t* target) {
  RecentCopies copies(n);
  // a triangle soup has a sixth of its points distinct; the grid grows when there are more
  CandidateGrid grid(distance, n / 4);
  std::uint32_t welded = 0;

  // Two stages, the second kDepth blocks behind, so that the table slots that the first prefetches
  // have that much work to arrive: read the positions, find recent copies, prefetch the grid cells
  // of the rest (A); weld, in index order (B).
  struct Block {
    std::uint32_t first, length;
    Position position[kBlock];
    CandidateGrid::Cells cells[kBlock];
    std::uint32_t copyOf[kBlock];
    bool finite[kBlock];
  };
  Block ring[kDepth + 1];
  auto stageA = [&](Block& b, std::uint32_t first, const DataPoint* points, std::uint32_t length) {
    b.first = first;
    b.length = length;
    for (std::uint32_t k = 0; k < length; ++k) {
      b.position[k] = PositionOf(points[k]);
      b.finite[k] = Finite(b.position[k]);
      if (!b.finite[k]) continue;
      b.copyOf[k] = copies.FindAndPut(RecentCopies::KeyOf(b.position[k]), first + k);
      if (b.copyOf[k] == kNone) {
        b.cells[k] = grid.CellsOf(b.position[k]);
        grid.Prefetch(b.cells[k]);
      }
    }
  };
  auto stageB = [&](Block& b) {
    // a copy's earlier point lies in this block or an earlier one: its target is known
    for (std::uint32_t k = 0; k < b.length; ++k) {
      const std::uint32_t i = b.first + k;
      std::uint32_t to = kNone;
      if (!b.finite[k]) {
      } else if (b.copyOf[k] != kNone) {
        to = target[b.copyOf[k]];
      } else {
        to = grid.WeldOrAdd(b.position[k], b.cells[k], i, distance);
      }
      target[i] = to == kNone ? i : to;
      welded += to != kNone;
    }
  };
  std::uint64_t blocks = 0;
  points.ForEachRun(kBlock, [&](std::uint32_t first, const DataPoint* run, std::uint32_t length) {
    stageA(ring[blocks % (kDepth + 1)], first, run, length);
    if (blocks >= kDepth) stageB(ring[(blocks - kDepth) % (kDepth + 1)]);
    ++blocks;
  });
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
  return distance == std::numeric_limits<double>::infinity() ? WeldAtInfiniteDistance(points, target)
                                                             : WeldAtFiniteDistance(points, n, distance, target);
}

bool WeldPoints(DataBatch& batch, double distance, std::uint32_t* welded) {
  if (welded) *welded = 0;
  const std::uint32_t n = batch.GetPointCount();
  const std::uint32_t m = batch.GetFaceCount();
  // every error is raised before any face is written
  const Points points(batch.m_points, batch.m_pointChunkSize, n);
  if (points.Valid() < n) detail::ThrowSubscript();
  const detail::ChunkIndex<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, m);
  if (faces.Valid() < m) detail::ThrowSubscript();
  // negative or NaN: no distance is "not greater"
  if (!(distance >= 0.0) || n == 0) return true;

  std::vector<std::uint32_t> target(n);
  const std::uint32_t count = detail::WeldTargets(points, n, distance, target.data());
  if (count != 0) {
    faces.ForEach([&](std::uint32_t, DataFace& f) {
      if (f.i0 < n) f.i0 = target[f.i0];
      if (f.i1 < n) f.i1 = target[f.i1];
      if (f.i2 < n) f.i2 = target[f.i2];
    });
  }
  if (welded) *welded = count;
  return true;
}

}  // namespace modelopt
