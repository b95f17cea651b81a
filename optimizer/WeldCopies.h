// The table of recent exact copies that the point weld (WeldPoints.cpp) asks before its grid.
// Internal; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "optimizer/WeldGrid.h"

namespace modelopt::weld {
namespace {  // internal linkage, as in WeldGrid.h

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

}  // namespace
}  // namespace modelopt::weld
