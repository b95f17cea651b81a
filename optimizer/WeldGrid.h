// The candidate grid of the point weld (WeldPoints.cpp): the one distance test that decides a
// weld, the geometry of the cells, and the hash table of candidates. The tests place points on the
// cell boundaries that these functions give. Internal; not installed.
#pragma once

#include <OgreVector.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace modelopt::weld {
// Internal linkage, as if written in WeldPoints.cpp itself: with names the linker can see, the
// compiler lays out the weld's loop differently, which measured a few percent slower.
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// A position rounded to 32-bit, as the weld compares it.
struct Position {
  float x, y, z;
};

// The one test that decides a weld: Ogre's distance between the 32-bit positions, widened and
// compared with the 64-bit setting. A NaN distance is never "not greater".
inline bool Within(const Position& a, const Position& b, double distance) {
  const float d = Ogre::Vector3(a.x, a.y, a.z).distance(Ogre::Vector3(b.x, b.y, b.z));
  return static_cast<double>(d) <= distance;
}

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

// The largest finite distance that Ogre::Vector3::distance returns between 32-bit positions:
// sqrt(FLT_MAX) rounds to just below 2^64, and larger squared sums overflow to +inf. A finite
// setting at or above it passes exactly the pairs whose distance is finite.
constexpr double kLargestDistance = 0x1p64;

// Along one axis, a pair that passes a setting D (<= kLargestDistance) lies at most
// D (1 + 2^-21) + 2^-74 apart: the 32-bit differences, squares, sums and square root each round
// by at most 2^-24 relative, and a difference below 2^-75 may square to 0 (so even distance 0
// passes such pairs). Reach bounds that with room to spare.
inline double Reach(double distance) {
  const double capped = distance < kLargestDistance ? distance : kLargestDistance;
  return (capped + 0x1p-72) * (1.0 + 0x1p-16);
}

// Cells a little over twice the reach wide: a passing partner of a point lies, along each axis,
// in the point's own cell or in the neighbour on the side of the half the point is in. For a
// finite distance >= 0 (negative and NaN settings weld nothing and never reach the grid).
inline double CellWidth(double distance) { return 2.0 * Reach(distance) * (1.0 + 0x1p-8); }

// Where |coordinate / cell width| reaches this, neighbouring 32-bit values lie thousands of cells
// apart, so a partner can pass only with the very same coordinate: the axis is keyed by the
// value's bits instead of a cell index (which would lose precision or overflow).
constexpr double kExactAxisLimit = 0x1p36;

// The grid over candidates, for a finite distance D >= 0, with the cells above.
//
// Along each axis a passing partner lies within Reach of a point, and the cells are a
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

  CandidateGrid(double distance, std::uint32_t expected) : inverseCell_(1.0 / CellWidth(distance)) {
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
    weld::Prefetch(&slots_[c.hash[0] >> shift_]);
    for (int k = 1; k < c.count; ++k)
      if (MayBeOccupied(c.hash[k])) weld::Prefetch(&slots_[c.hash[k] >> shift_]);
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
    if (std::fabs(s) < kExactAxisLimit) {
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

}  // namespace
}  // namespace modelopt::weld
