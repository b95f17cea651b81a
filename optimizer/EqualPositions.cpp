// Points at equal 32-bit positions, for the operations that treat such points as one position
// without welding them (SmoothNormalsCreased), beside the weld's own decision (WeldPoints.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "optimizer/WeldGrid.h"
#include "optimizer/WeldTargets.h"

namespace modelopt {
namespace {

using Points = detail::ChunkIndex<Qarn3DViewAPI::DataPoint>;
using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataPoint;
// the weld's own hashing of 32-bit positions
using weld::Bits;
using weld::Mix;

struct PositionKey {
  std::uint32_t x, y, z;
  bool comparable;  // false with a NaN coordinate, which equals nothing
};

inline PositionKey KeyOf(const AcGeVector3d& p) {
  const float x = static_cast<float>(p.x), y = static_cast<float>(p.y), z = static_cast<float>(p.z);
  // + 0.0f turns -0 into +0
  return {Bits(x + 0.0f), Bits(y + 0.0f), Bits(z + 0.0f), !(std::isnan(x) || std::isnan(y) || std::isnan(z))};
}

}  // namespace

// Open addressing over point indices with 32 bits of the hash beside each; points are hashed a
// block at a time and their slots prefetched before any is probed, so that the cache misses of a
// block overlap.
void detail::EqualPositions(const Points& points, std::uint32_t n, std::uint32_t* rep,
                            std::vector<std::uint64_t>& table) {
  constexpr std::uint32_t kBlock = 64;
  const std::uint32_t bits = std::max(4u, weld::Log2Ceil(2 * std::uint64_t{n}));
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  constexpr std::uint64_t kFree = ~std::uint64_t{0};
  table.assign(std::size_t{1} << bits, kFree);  // tag << 32 | point
  const Points::Locator point(points);
  PositionKey keys[kBlock];
  std::uint64_t hashes[kBlock];
  points.ForEachRun(kBlock, [&](std::uint32_t first, const DataPoint* run, std::uint32_t length) {
    for (std::uint32_t k = 0; k < length; ++k) {
      keys[k] = KeyOf(run[k].position);
      hashes[k] = Mix(keys[k].x, keys[k].y, keys[k].z);
      __builtin_prefetch(&table[(hashes[k] >> 20) & mask]);
    }
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t i = first + k;
      rep[i] = i;
      if (!keys[k].comparable) continue;
      const std::uint64_t tag = hashes[k] & 0xFFFFFFFFu;
      for (std::uint64_t at = (hashes[k] >> 20) & mask;; at = (at + 1) & mask) {
        const std::uint64_t entry = table[at];
        if (entry == kFree) {
          table[at] = tag << 32 | i;
          break;
        }
        if ((entry >> 32) != tag) continue;
        const auto other = static_cast<std::uint32_t>(entry);
        const PositionKey o = KeyOf(point(other).position);
        if (o.x == keys[k].x && o.y == keys[k].y && o.z == keys[k].z) {
          rep[i] = other;
          break;
        }
      }
    }
  });
}

}  // namespace modelopt
