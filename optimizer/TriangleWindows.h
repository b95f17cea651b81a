// Windows of triangles for the threaded passes: for every block of 2^kWindowShift slots (vertices,
// or positions), the first and the last triangle that names one. A part that owns a range of slots
// then reads only the triangles of its window: in a mesh laid out with any locality a share of the
// batch, in an unordered one all of it. Internal; not installed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/MeshOps.h"
#include "optimizer/Parallel.h"

namespace modelopt::detail {

constexpr std::uint32_t kWindowShift = 10;
// a block's first and last triangle where none names it
constexpr std::uint32_t kNoTriangle = 0xFFFFFFFFu;

// Blocks of the windows over n slots: part 0's table is windows[0, blocks) for the first triangles
// and windows[blocks, 2 * blocks) for the last.
inline std::uint32_t WindowBlocks(std::uint32_t n) { return n == 0 ? 0 : ((n - 1) >> kWindowShift) + 1; }

struct Window {
  std::uint32_t begin, end;  // the triangles [begin, end)
};

// Fills `windows` (part 0's table, then the others' as scratch) over the triangles of `faces`, each
// read once: each part reads its share into a table of its own, merged into part 0's. A corner
// naming point v < n counts for slot key(v) (below n); a corner at or beyond n is left out, and the
// return value says whether there was one.
template <class Key>
bool FindWindows(const Executor& executor, std::uint32_t parts, const ChunkIndex<Qarn3DViewAPI::DataFace>& faces,
                 std::uint32_t n, const Key& key, std::vector<std::uint32_t>& windows) {
  // the runs of triangles, and the most blocks one run marks as a whole
  constexpr std::uint32_t kMarkRun = 64, kMarkBlocks = 4, kNone = kNoTriangle;
  const std::uint32_t blocks = WindowBlocks(n);
  const std::uint32_t valid = faces.Valid();
  windows.assign(std::size_t{parts} * blocks * 2, kNone);
  bool beyond[kMaxParts] = {};
  RunParts(executor, parts, [&](std::uint32_t part) {
    std::uint32_t* const first = windows.data() + std::size_t{part} * blocks * 2;
    std::uint32_t* const last = first + blocks;
    bool outside = false;
    auto mark = [&](std::uint32_t b, std::uint32_t from, std::uint32_t to) {
      if (first[b] == kNone) first[b] = from;
      last[b] = to;
    };
    // runs of triangles whose corners lie in a few neighbouring blocks (the usual case) mark those
    // blocks with the whole run: a window a little wider, for one pass over the corners
    faces.ForEachRunInWhile(PartBegin(valid, parts, part), PartBegin(valid, parts, part + 1), kMarkRun,
                            [&](std::uint32_t at, const Qarn3DViewAPI::DataFace* run, std::uint32_t length) {
                              std::uint32_t lo = kNone, hi = 0;
                              for (std::uint32_t k = 0; k < length; ++k) {
                                const Qarn3DViewAPI::DataFace face = run[k];
                                const std::uint32_t a = key(face.i0), b = key(face.i1), c = key(face.i2);
                                lo = std::min({lo, a, b, c});
                                hi = std::max({hi, a, b, c});
                              }
                              if (hi < n && (hi >> kWindowShift) - (lo >> kWindowShift) < kMarkBlocks) {
                                for (std::uint32_t b = lo >> kWindowShift; b <= hi >> kWindowShift; ++b)
                                  mark(b, at, at + length - 1);
                                return true;
                              }
                              for (std::uint32_t k = 0; k < length; ++k) {
                                const Qarn3DViewAPI::DataFace face = run[k];
                                for (const std::uint32_t v : {face.i0, face.i1, face.i2}) {
                                  if (v >= n) {
                                    outside = true;
                                    continue;
                                  }
                                  mark(key(v) >> kWindowShift, at + k, at + k);
                                }
                              }
                              return true;
                            });
    beyond[part] = outside;
  });
  // parts read triangles in increasing order, so the first part that saw a block has its first
  // triangle and the last one its last
  for (std::uint32_t p = 1; p < parts; ++p) {
    const std::uint32_t* const first = windows.data() + std::size_t{p} * blocks * 2;
    for (std::uint32_t b = 0; b < blocks; ++b) {
      if (first[b] == kNone) continue;
      if (windows[b] == kNone) windows[b] = first[b];
      windows[blocks + b] = first[blocks + b];
    }
  }
  return std::any_of(beyond, beyond + parts, [](bool b) { return b; });
}

// The triangles that can name a slot in [lo, hi), from the windows FindWindows filled for n slots.
inline Window WindowOf(const std::vector<std::uint32_t>& windows, std::uint32_t n, std::uint32_t lo, std::uint32_t hi) {
  constexpr std::uint32_t kNone = kNoTriangle;
  if (lo >= hi) return {0, 0};
  const std::uint32_t blocks = WindowBlocks(n);
  Window w{kNone, 0};
  for (std::uint32_t b = lo >> kWindowShift; b <= (hi - 1) >> kWindowShift; ++b) {
    if (windows[b] == kNone) continue;
    w.begin = std::min(w.begin, windows[b]);
    w.end = std::max(w.end, windows[blocks + b] + 1);
  }
  return w.begin == kNone ? Window{0, 0} : w;
}

}  // namespace modelopt::detail
