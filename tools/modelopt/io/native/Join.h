// Joining the elements of equal keys into points, on several threads, with a result that does not
// depend on their number; and the hashing of float keys. Internal to tools/modelopt/io/native.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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
  bool identity = false;  // no element joined another: pointOf[i] == i and first[k] == k
};

// hash(i) -> uint32, alone(i) -> bool, equal(i, j) -> bool. The result does not depend on
// `threads`: each share owns the keys whose hash falls in it and numbers them in element
// order, and the shares are merged by first element. The elements are first sorted into their
// shares (stably, slice by slice), so that each thread reads its share's elements one after the
// other and writes only its own memory; the slices then walk their elements in order again, a
// cursor per share, to number the points and name each element's.
// `distinct`: most elements are expected to stand for points of their own (a PLY's rows, say), so
// the tables start at the size they end at instead of doubling their way there.
//
// JoinWith is Join with `match` for `equal`: match.Share() gives each share an object m that is
// told of every point its share makes, m.Add(i) with the point's first element i, and is asked
// m.Same(point, first, i) whether element i belongs to that point (first: its first element);
// m.Reserve(points) is told how many points the share is expected to make.
//
// A thread owns a few shares (kSharesPerThread), so that the table of the share it works on stays
// in its own cache.
constexpr unsigned kSharesPerThread = 4;

template <class Hash, class Alone, class Match>
Joined JoinWith(std::uint32_t n, const Hash& hash, const Alone& alone, const Match& match, unsigned threads,
                bool distinct) {
  Joined out;
  const unsigned parts = static_cast<unsigned>(std::max<std::uint32_t>(1, std::min<std::uint32_t>(threads, n / 4096)));
  // a few shares a thread, so that each share's table stays in the thread's own cache
  const unsigned shares = parts > 1 ? parts * kSharesPerThread : 1;
  auto shareOf = [shares](std::uint32_t h) {
    return static_cast<unsigned>((static_cast<std::uint64_t>(h) * shares) >> 32);
  };
  auto slice = [n, parts](unsigned p) {
    return static_cast<std::uint32_t>(std::uint64_t{n} / parts * p + std::min<std::uint32_t>(p, n % parts));
  };
  // the hashes, and per slice how many of its elements fall in each share; an element that joins
  // no other is marked in `lone`
  // (the arrays of one entry an element are left uninitialised: the passes that fill them touch
  // their pages first, on every thread, instead of the calling thread zeroing them)
  const std::unique_ptr<std::uint32_t[]> hashes(new std::uint32_t[n]);
  std::unique_ptr<unsigned char[]> lone(new unsigned char[n]);
  std::vector<std::uint32_t> counts(std::size_t{parts} * shares, 0);  // [slice * shares + share]
  ParallelFor(parts, parts, [&](std::size_t p, std::size_t, unsigned) {
    // (counted apart, stored once: the slices' counts meet in a cache line)
    std::vector<std::uint32_t> count(shares, 0);
    for (std::uint32_t i = slice(static_cast<unsigned>(p)); i < slice(static_cast<unsigned>(p) + 1); ++i) {
      const std::uint32_t h = hash(i);
      hashes[i] = h;
      lone[i] = alone(i) ? 1 : 0;
      ++count[shareOf(h)];
    }
    std::copy(count.begin(), count.end(), counts.begin() + static_cast<std::ptrdiff_t>(p * shares));
  });
  // where each slice's elements of each share start in `members`, which holds the shares one after
  // the other, each in element order
  std::vector<std::uint32_t> cursor(std::size_t{parts} * shares);  // [slice * shares + share]
  std::vector<std::uint32_t> shareStart(shares + 1, 0);
  {
    std::uint32_t at = 0;
    for (unsigned share = 0; share < shares; ++share) {
      shareStart[share] = at;
      for (unsigned p = 0; p < parts; ++p) {
        cursor[std::size_t{p} * shares + share] = at;
        at += counts[std::size_t{p} * shares + share];
      }
    }
    shareStart[shares] = at;
  }
  const std::unique_ptr<std::uint32_t[]> members(new std::uint32_t[n]);
  ParallelFor(parts, parts, [&](std::size_t p, std::size_t, unsigned) {
    std::vector<std::uint32_t> next(cursor.begin() + static_cast<std::ptrdiff_t>(p * shares),
                                    cursor.begin() + static_cast<std::ptrdiff_t>((p + 1) * shares));
    for (std::uint32_t i = slice(static_cast<unsigned>(p)); i < slice(static_cast<unsigned>(p) + 1); ++i)
      members[next[shareOf(hashes[i])]++] = i;
  });
  // per share: its points' first elements, in element order; members[j] is replaced by the local
  // point of the element it held, and isFirst[j] says whether that element is its point's first
  std::vector<std::vector<std::uint32_t>> firsts(shares);
  std::unique_ptr<unsigned char[]> isFirst(new unsigned char[n]);
  auto tableOf = [&](std::size_t share) {
    const std::uint32_t begin = shareStart[share], end = shareStart[share + 1];
    const std::uint32_t count = end - begin;
    // a slot holds the hash (high half) and the local point + 1 (low half; 0 is empty), so that a
    // probe reads the element's key only when the hashes match; the table doubles at half full
    std::size_t capacity = 64;
    while (capacity < (distinct ? 2 * std::size_t{count} : count / 2)) capacity *= 2;
    std::vector<std::uint64_t> slots(capacity, 0);
    std::size_t mask = capacity - 1;
    std::vector<std::uint32_t>& first = firsts[share];
    // room for the points the share is expected to make, so that they are not copied as they grow
    const std::size_t expected = distinct ? count : count / 4 + 16;
    first.reserve(expected);
    auto points = match.Share();
    points.Reserve(expected);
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
    for (std::uint32_t j = begin; j < end; ++j) {
      const std::uint32_t i = members[j];
      const std::uint32_t h = hashes[i];
      const auto local = static_cast<std::uint32_t>(first.size());
      if (lone[i]) {
        members[j] = local;
        isFirst[j] = 1;
        first.push_back(i);
        points.Add(i);
        continue;
      }
      if (2 * (used + 1) > slots.size()) grow();
      // the low bits pick the slot; the high ones picked the share
      for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const std::uint64_t slot = slots[s];
        if (slot == 0) {
          slots[s] = static_cast<std::uint64_t>(h) << 32 | (local + 1);
          ++used;
          members[j] = local;
          isFirst[j] = 1;
          first.push_back(i);
          points.Add(i);
          break;
        }
        if (static_cast<std::uint32_t>(slot >> 32) == h) {
          const auto point = static_cast<std::uint32_t>(slot) - 1;
          if (points.Same(point, first[point], i)) {
            members[j] = point;
            isFirst[j] = 0;
            break;
          }
        }
      }
    }
  };
  ParallelFor(shares, parts, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t share = begin; share < end; ++share) tableOf(share);
  });
  lone.reset();
  // every element its own point (a PLY's rows, mostly): point k is element k
  std::size_t points = 0;
  for (const std::vector<std::uint32_t>& first : firsts) points += first.size();
  if (points == n) {
    out.first.resize(n);
    out.pointOf.resize(n);
    ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned) {
      for (std::size_t i = begin; i < end; ++i) out.first[i] = out.pointOf[i] = static_cast<std::uint32_t>(i);
    });
    out.identity = true;
    return out;
  }
  // number the points by first element: count the firsts in each slice, then give them their ids
  std::vector<std::size_t> before(parts + 1, 0);
  ParallelFor(parts, parts, [&](std::size_t p, std::size_t, unsigned) {
    std::vector<std::uint32_t> next(cursor.begin() + static_cast<std::ptrdiff_t>(p * shares),
                                    cursor.begin() + static_cast<std::ptrdiff_t>((p + 1) * shares));
    std::size_t found = 0;
    for (std::uint32_t i = slice(static_cast<unsigned>(p)); i < slice(static_cast<unsigned>(p) + 1); ++i)
      found += isFirst[next[shareOf(hashes[i])]++];
    before[p + 1] = found;
  });
  for (unsigned p = 0; p < parts; ++p) before[p + 1] += before[p];
  out.first.resize(before[parts]);
  std::vector<std::vector<std::uint32_t>> global(shares);
  for (unsigned share = 0; share < shares; ++share) global[share].resize(firsts[share].size());
  ParallelFor(parts, parts, [&](std::size_t p, std::size_t, unsigned) {
    std::vector<std::uint32_t> next(cursor.begin() + static_cast<std::ptrdiff_t>(p * shares),
                                    cursor.begin() + static_cast<std::ptrdiff_t>((p + 1) * shares));
    std::size_t id = before[p];
    for (std::uint32_t i = slice(static_cast<unsigned>(p)); i < slice(static_cast<unsigned>(p) + 1); ++i) {
      const unsigned share = shareOf(hashes[i]);
      const std::uint32_t j = next[share]++;
      if (!isFirst[j]) continue;
      global[share][members[j]] = static_cast<std::uint32_t>(id);
      out.first[id++] = i;
    }
  });
  std::vector<std::vector<std::uint32_t>>().swap(firsts);
  isFirst.reset();
  out.pointOf.resize(n);
  ParallelFor(parts, parts, [&](std::size_t p, std::size_t, unsigned) {
    std::vector<std::uint32_t> next(cursor.begin() + static_cast<std::ptrdiff_t>(p * shares),
                                    cursor.begin() + static_cast<std::ptrdiff_t>((p + 1) * shares));
    for (std::uint32_t i = slice(static_cast<unsigned>(p)); i < slice(static_cast<unsigned>(p) + 1); ++i) {
      const unsigned share = shareOf(hashes[i]);
      out.pointOf[i] = global[share][members[next[share]++]];
    }
  });
  return out;
}

template <class Hash, class Alone, class Equal>
Joined Join(std::uint32_t n, const Hash& hash, const Alone& alone, const Equal& equal, unsigned threads,
            bool distinct = false) {
  struct Match {
    const Equal& equal;
    struct Points {
      const Equal& equal;
      void Reserve(std::size_t) {}
      void Add(std::uint32_t) {}
      bool Same(std::uint32_t, std::uint32_t first, std::uint32_t i) const { return equal(first, i); }
    };
    Points Share() const { return {equal}; }
  };
  return JoinWith(n, hash, alone, Match{equal}, threads, distinct);
}

// Join of elements whose keys are `width` 32-bit floats (at most W), values(i, key) filling element
// i's: equal when every float is (-0 equal to +0), alone when one is a NaN. Each thread keeps the
// keys of its share's points beside its table, so that an element is held against a key at hand
// rather than against its point's first element, wherever that lies.
template <unsigned W, class Values>
Joined JoinFloats(std::uint32_t n, unsigned width, const Values& values, unsigned threads, bool distinct = false) {
  struct Key {
    float v[W];
  };
  auto keyOf = [&values](std::uint32_t i) {
    Key key{};
    values(i, key.v);
    return key;
  };
  auto hash = [&](std::uint32_t i) {
    const Key key = keyOf(i);
    std::uint32_t h = 0x1B873593u;
    for (unsigned k = 0; k < width; ++k) h = Mix(h, HashBits(key.v[k]));
    return Finish(h);
  };
  auto alone = [&](std::uint32_t i) {
    const Key key = keyOf(i);
    for (unsigned k = 0; k < width; ++k)
      if (key.v[k] != key.v[k]) return true;
    return false;
  };
  using KeyOf = decltype(keyOf);
  struct Match {
    const KeyOf& key;
    unsigned width;
    struct Points {
      const KeyOf& key;
      unsigned width;
      std::vector<Key> keys;
      void Reserve(std::size_t points) { keys.reserve(points); }
      void Add(std::uint32_t i) { keys.push_back(key(i)); }
      bool Same(std::uint32_t point, std::uint32_t, std::uint32_t i) const {
        const Key other = key(i);
        for (unsigned k = 0; k < width; ++k)
          if (!(keys[point].v[k] == other.v[k])) return false;
        return true;
      }
    };
    Points Share() const { return {key, width, {}}; }
  };
  return JoinWith(n, hash, alone, Match{keyOf, width}, threads, distinct);
}

}  // namespace modelopt::io::native::detail
