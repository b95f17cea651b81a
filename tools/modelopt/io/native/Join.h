// Joining the elements of equal keys into points, on several threads, with a result that does not
// depend on their number; and the hashing of float keys. Internal to tools/modelopt/io/native.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tools/modelopt/io/native/Threads.h"

namespace modelopt::io::native::detail {

// A 32-bit float's bits for hashing, with -0 made +0 (they compare equal).
inline std::uint32_t HashBits(float value) {
  if (value == 0.0f) return 0;
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline std::uint32_t Mix(std::uint32_t h, std::uint32_t value) {
  h ^= value;
  h *= 0x9E3779B1u;
  return h ^ (h >> 15);
}

inline std::uint32_t Finish(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h ^ (h >> 16);
}

// The elements of [0, n) grouped by equal keys. Element i belongs to point pointOf[i]; points are
// numbered in the order of their first element, and first[k] is the first element of point k (so
// `first` increases). An element that `alone` marks joins no other (a key holding a NaN).
struct Joined {
  std::vector<std::uint32_t> pointOf;
  std::vector<std::uint32_t> first;
};

// hash(i) -> uint32, alone(i) -> bool, equal(i, j) -> bool. The result does not depend on
// `threads`: each thread owns the keys whose hash falls in its share and numbers them in element
// order, and the shares are merged by first element.
template <class Hash, class Alone, class Equal>
Joined Join(std::uint32_t n, const Hash& hash, const Alone& alone, const Equal& equal, unsigned threads) {
  Joined out;
  out.pointOf.resize(n);
  std::vector<std::uint32_t> hashes(n);
  constexpr std::uint32_t kAlone = std::numeric_limits<std::uint32_t>::max();
  const unsigned parts = static_cast<unsigned>(std::max<std::uint32_t>(1, std::min<std::uint32_t>(threads, n / 4096)));
  ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t i = begin; i < end; ++i) {
      hashes[i] = hash(static_cast<std::uint32_t>(i));
      out.pointOf[i] = alone(static_cast<std::uint32_t>(i)) ? kAlone : 0;
    }
  });
  auto shareOf = [parts](std::uint32_t h) {
    return static_cast<unsigned>((static_cast<std::uint64_t>(h) * parts) >> 32);
  };
  // per share: its points' first elements, in element order
  std::vector<std::vector<std::uint32_t>> firsts(parts);
  ParallelFor(parts, parts, [&](std::size_t share, std::size_t, unsigned) {
    std::uint32_t members = 0;
    for (std::uint32_t i = 0; i < n; ++i) members += shareOf(hashes[i]) == share;
    // a slot holds the hash (high half) and the local point + 1 (low half; 0 is empty), so that a
    // probe reads the element's key only when the hashes match; the table doubles at half full
    std::size_t capacity = 64;
    while (capacity < members / 2) capacity *= 2;
    std::vector<std::uint64_t> slots(capacity, 0);
    std::size_t mask = capacity - 1;
    std::vector<std::uint32_t>& first = firsts[share];
    first.reserve(members / 4 + 16);
    auto grow = [&] {
      std::vector<std::uint64_t> bigger(slots.size() * 2, 0);
      const std::size_t m = bigger.size() - 1;
      for (const std::uint64_t slot : slots) {
        if (slot == 0) continue;
        std::size_t s = static_cast<std::uint32_t>(slot >> 32) & m;
        while (bigger[s] != 0) s = (s + 1) & m;
        bigger[s] = slot;
      }
      slots.swap(bigger);
      mask = m;
    };
    std::size_t used = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t h = hashes[i];
      if (shareOf(h) != share) continue;
      const auto local = static_cast<std::uint32_t>(first.size());
      if (out.pointOf[i] == kAlone) {
        out.pointOf[i] = local;
        first.push_back(i);
        continue;
      }
      if (2 * (used + 1) > slots.size()) grow();
      // the low bits pick the slot; the high ones picked the share
      for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const std::uint64_t slot = slots[s];
        if (slot == 0) {
          slots[s] = static_cast<std::uint64_t>(h) << 32 | (local + 1);
          ++used;
          out.pointOf[i] = local;
          first.push_back(i);
          break;
        }
        if (static_cast<std::uint32_t>(slot >> 32) == h) {
          const auto point = static_cast<std::uint32_t>(slot) - 1;
          if (equal(first[point], i)) {
            out.pointOf[i] = point;
            break;
          }
        }
      }
    }
  });
  // number the points by first element: count the firsts in each slice, then give them their ids
  auto isFirst = [&](std::size_t i) {
    return firsts[shareOf(hashes[i])][out.pointOf[i]] == static_cast<std::uint32_t>(i);
  };
  std::vector<std::size_t> before(parts + 1, 0);
  ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned part) {
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) count += isFirst(i);
    before[part + 1] = count;
  });
  for (unsigned p = 0; p < parts; ++p) before[p + 1] += before[p];
  out.first.resize(before[parts]);
  std::vector<std::vector<std::uint32_t>> global(parts);
  for (unsigned p = 0; p < parts; ++p) global[p].resize(firsts[p].size());
  ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned part) {
    std::size_t id = before[part];
    for (std::size_t i = begin; i < end; ++i) {
      if (!isFirst(i)) continue;
      global[shareOf(hashes[i])][out.pointOf[i]] = static_cast<std::uint32_t>(id);
      out.first[id++] = static_cast<std::uint32_t>(i);
    }
  });
  ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t i = begin; i < end; ++i) out.pointOf[i] = global[shareOf(hashes[i])][out.pointOf[i]];
  });
  return out;
}

}  // namespace modelopt::io::native::detail
