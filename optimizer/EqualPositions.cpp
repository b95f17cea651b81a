// Points at equal 32-bit positions, for the operations that treat such points as one position
// without welding them (SmoothNormalsCreased), beside the weld's own decision (WeldPoints.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "optimizer/Parallel.h"
#include "optimizer/WeldGrid.h"
#include "optimizer/WeldTargets.h"

namespace modelopt {
namespace {

using Points = detail::ChunkIndex<Qarn3DViewAPI::DataPoint>;
using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataPoint;
// the weld's own hashing of 32-bit positions
using detail::PartBegin;
using detail::RunParts;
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

inline bool SameKey(const PositionKey& a, const PositionKey& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// the table's size for n points: at least twice as many entries
inline std::uint32_t TableBits(std::uint32_t n) { return std::max(4u, weld::Log2Ceil(2 * std::uint64_t{n})); }

}  // namespace

// Open addressing over point indices with 32 bits of the hash beside each; points are hashed a
// block at a time and their slots prefetched before any is probed, so that the cache misses of a
// block overlap.
void detail::EqualPositions(const Points& points, std::uint32_t n, std::uint32_t* rep,
                            std::vector<std::uint64_t>& table) {
  constexpr std::uint32_t kBlock = 64;
  const std::uint32_t bits = TableBits(n);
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

std::size_t detail::EqualPositionsTableSize(std::uint32_t n) { return std::size_t{1} << TableBits(n); }

// The same table filled by all parts at once: each point claims a free entry or finds its
// position's, with a compare-and-swap, and an entry that names a later point than the one at hand
// is lowered to it. Entries never move or change position, so every position ends with one entry
// naming its lowest point, whatever order the parts ran in; a second walk then reads each point's
// entry, whose index the first left in rep.
void detail::EqualPositions(const Points& points, std::uint32_t n, std::uint32_t* rep, std::uint64_t* entries,
                            std::uint32_t parts, const Executor& executor) {
  const std::size_t size = EqualPositionsTableSize(n);
  const std::uint64_t mask = size - 1;
  constexpr std::uint64_t kFree = ~std::uint64_t{0};
  constexpr std::uint32_t kAlone = 0xFFFFFFFFu;  // a point with a NaN coordinate
  RunParts(executor, parts, [&](std::uint32_t part) {
    std::fill(entries + size * part / parts, entries + size * (part + 1) / parts, kFree);
  });
  const Points::Locator point(points);
  RunParts(executor, parts, [&](std::uint32_t part) {
    constexpr std::uint32_t kBlock = 64;
    PositionKey keys[kBlock];
    std::uint64_t hashes[kBlock];
    points.ForEachRunInWhile(
        PartBegin(n, parts, part), PartBegin(n, parts, part + 1), kBlock,
        [&](std::uint32_t first, const DataPoint* run, std::uint32_t length) {
          for (std::uint32_t k = 0; k < length; ++k) {
            keys[k] = KeyOf(run[k].position);
            hashes[k] = Mix(keys[k].x, keys[k].y, keys[k].z);
            __builtin_prefetch(&entries[(hashes[k] >> 20) & mask]);
          }
          for (std::uint32_t k = 0; k < length; ++k) {
            const std::uint32_t i = first + k;
            if (!keys[k].comparable) {
              rep[i] = kAlone;
              continue;
            }
            const std::uint64_t tag = hashes[k] & 0xFFFFFFFFu, mine = tag << 32 | i;
            for (std::uint64_t at = (hashes[k] >> 20) & mask;; at = (at + 1) & mask) {
              std::uint64_t entry = __atomic_load_n(&entries[at], __ATOMIC_RELAXED);
              if (entry == kFree) {
                if (__atomic_compare_exchange_n(&entries[at], &entry, mine, false, __ATOMIC_RELAXED,
                                                __ATOMIC_RELAXED)) {
                  rep[i] = static_cast<std::uint32_t>(at);
                  break;
                }
                // taken meanwhile: `entry` is now the other point's
              }
              if ((entry >> 32) != tag || !SameKey(KeyOf(point(static_cast<std::uint32_t>(entry)).position), keys[k]))
                continue;
              while (
                  static_cast<std::uint32_t>(entry) > i &&
                  !__atomic_compare_exchange_n(&entries[at], &entry, mine, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
              }
              rep[i] = static_cast<std::uint32_t>(at);
              break;
            }
          }
          return true;
        });
  });
  RunParts(executor, parts, [&](std::uint32_t part) {
    for (std::uint32_t i = PartBegin(n, parts, part), end = PartBegin(n, parts, part + 1); i < end; ++i)
      rep[i] = rep[i] == kAlone ? i : static_cast<std::uint32_t>(entries[rep[i]]);
  });
}

}  // namespace modelopt
