// Point welding in expected linear time. The result is that of the plain scan over all earlier
// points: point i is welded to the first earlier point, in index order, that is not itself welded
// and whose 32-bit Ogre distance to i is not greater than the setting.
//
// Points that are not welded ("candidates") are pairwise farther apart than the distance, so a
// uniform grid whose cells are about twice the distance holds a bounded number of them per cell.
// Each point then looks at the few cells that a passing partner can lie in and takes the smallest
// candidate index that passes. The grid only narrows the candidates: every weld is decided by the
// same Ogre distance and comparison as the plain scan.

#include <OgreVector.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "optimizer/MeshOps.h"
#include "optimizer/WeldGrid.h"

namespace modelopt {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Position {
  float x, y, z;
};

// The one test that decides a weld: Ogre's distance between the 32-bit positions, compared with
// the 64-bit setting. A NaN distance is never "not greater".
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

// Calls f(index, element) for the elements 0 to count - 1 of a chunked array, in index order,
// reading the chunks directly. Where an irregular array lacks the element for an index, the
// batch's own accessor is asked for it, so the error it raises is the one that passes through.
template <class T, class Accessor, class F>
void ForEachElement(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::uint32_t count,
                    Accessor&& accessor, F&& f) {
  const std::uint64_t size = chunkSize == 0 ? 1u : chunkSize;  // 0 behaves as 1, as in DataBatch
  std::size_t chunk = 0;
  for (std::uint64_t first = 0; first < count; first += size, ++chunk) {
    const auto end = static_cast<std::uint32_t>(first + size < count ? first + size : count);
    T* data = nullptr;
    std::uint64_t available = 0;
    if (chunk < array.chunks.size()) {
      data = array.chunks[chunk].data();
      available = array.chunks[chunk].size();
    }
    for (auto index = static_cast<std::uint32_t>(first); index < end; ++index) {
      const std::uint64_t offset = index - first;
      f(index, offset < available ? data[offset] : accessor(index));
    }
  }
}

// Exact duplicates: every point whose 32-bit position equals that of an earlier one (-0 equal to
// +0) gets the index of its first occurrence; a first occurrence gets its own index. Such a point
// has the same distance to every other point as its first occurrence, and every candidate that
// exists for the first occurrence exists for it too, so it welds wherever the first occurrence
// went (or to the first occurrence itself). Removing them first leaves the grid only the distinct
// positions, which in a triangle soup are a sixth of the points or fewer.
class DuplicateTable {
 public:
  explicit DuplicateTable(std::uint32_t expected) { Resize(Log2Ceil(expected < 8 ? 16 : 2 * std::uint64_t{expected})); }

  // Index of the first point with this position, or kNone after recording `index` as it.
  std::uint32_t FindOrInsert(const Position& p, std::uint32_t index) {
    Entry key{Bits(p.x + 0.0f), Bits(p.y + 0.0f), Bits(p.z + 0.0f), index};  // + 0.0f turns -0 into +0
    for (std::uint64_t slot = Hash(key) >> shift_;; slot = (slot + 1) & mask_) {
      Entry& e = entries_[slot];
      if (e.index == kNone) {
        e = key;
        if (++used_ * 2 > entries_.size()) Grow();
        return kNone;
      }
      if (e.x == key.x && e.y == key.y && e.z == key.z) return e.index;
    }
  }

 private:
  struct Entry {
    std::uint32_t x, y, z, index;
  };

  static std::uint64_t Hash(const Entry& e) {
    std::uint64_t h = e.x * 0x9E3779B97F4A7C15ull;
    h ^= e.y * 0xC2B2AE3D27D4EB4Full;
    h ^= e.z * 0x165667B19E3779F9ull;
    return h ^ (h >> 31);
  }

  void Resize(std::uint32_t bits) {
    entries_.assign(std::size_t{1} << bits, Entry{0, 0, 0, kNone});
    mask_ = (std::uint64_t{1} << bits) - 1;
    shift_ = 64 - bits;
  }

  void Grow() {
    std::vector<Entry> old;
    old.swap(entries_);
    Resize(64 - shift_ + 1);
    for (const Entry& e : old) {
      if (e.index == kNone) continue;
      std::uint64_t slot = Hash(e) >> shift_;
      while (entries_[slot].index != kNone) slot = (slot + 1) & mask_;
      entries_[slot] = e;
    }
  }

  std::vector<Entry> entries_;
  std::uint64_t mask_ = 0;
  std::uint32_t shift_ = 64;
  std::size_t used_ = 0;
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
// Cells are hashed into buckets without storing their keys: cells that share a bucket only add
// candidates that fail the distance test, and a bucket's list stays in index order.
class CandidateGrid {
 public:
  CandidateGrid(double distance, std::uint32_t expected) {
    inverseCell_ = 1.0 / weldgrid::CellWidth(distance);
    const std::uint32_t bits = Log2Ceil(expected < 8 ? 16 : 2 * std::uint64_t{expected});
    heads_.assign(std::size_t{1} << bits, kNone);
    shift_ = 64 - bits;
    candidates_.reserve(expected);
  }

  // Smallest candidate index that passes the distance test with p, or kNone. When there is none,
  // p becomes a candidate with `index` (larger than every candidate's so far).
  std::uint32_t WeldOrAdd(const Position& p, std::uint32_t index, double distance) {
    std::int64_t keys[3][2];
    int counts[3];
    AxisKeys(p.x, keys[0], counts[0]);
    AxisKeys(p.y, keys[1], counts[1]);
    AxisKeys(p.z, keys[2], counts[2]);

    std::uint32_t best = kNone;
    for (int a = 0; a < counts[0]; ++a)
      for (int b = 0; b < counts[1]; ++b)
        for (int c = 0; c < counts[2]; ++c) {
          for (std::uint32_t k = heads_[Bucket(keys[0][a], keys[1][b], keys[2][c])]; k != kNone;) {
            const Candidate& cand = candidates_[k];
            if (cand.index >= best) break;  // the list is in index order
            if (Within(p, cand.position, distance)) {
              best = cand.index;
              break;
            }
            k = cand.next;
          }
        }
    if (best == kNone) Add(p, index, Bucket(keys[0][0], keys[1][0], keys[2][0]));
    return best;
  }

 private:
  struct Candidate {
    Position position;
    std::uint32_t index;
    std::uint32_t next;
  };

  // The cell keys along one axis that a passing partner of coordinate v can have: its own first.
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

  std::uint64_t Bucket(std::int64_t x, std::int64_t y, std::int64_t z) const {
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull;
    return (h ^ (h >> 29)) >> shift_;
  }

  void Add(const Position& p, std::uint32_t index, std::uint64_t bucket) {
    // appended at the tail, so that each list stays in index order
    const auto k = static_cast<std::uint32_t>(candidates_.size());
    candidates_.push_back(Candidate{p, index, kNone});
    if (heads_[bucket] == kNone) {
      heads_[bucket] = k;
    } else {
      std::uint32_t last = heads_[bucket];
      while (candidates_[last].next != kNone) last = candidates_[last].next;
      candidates_[last].next = k;
    }
  }

  std::vector<std::uint32_t> heads_;
  std::vector<Candidate> candidates_;
  double inverseCell_ = 0.0;
  std::uint32_t shift_ = 64;
};

// Distance +infinity: every pair passes whose distance is not NaN, however far apart (an
// overflowing distance is +inf, which passes). The distance is NaN exactly when a coordinate is
// NaN or both points have the same infinity on one axis. So whether two points pass depends only
// on each axis being finite, +inf or -inf: 27 classes, and the first candidate of each class is
// the only one that a later point can weld to.
std::uint32_t WeldAtInfiniteDistance(const std::vector<Position>& positions, std::vector<std::uint32_t>& target) {
  auto axisClass = [](float v) { return std::isinf(v) ? (v > 0 ? 1 : 2) : 0; };
  std::uint32_t first[27];
  for (std::uint32_t& f : first) f = kNone;
  std::uint32_t welded = 0;
  for (std::uint32_t i = 0; i < positions.size(); ++i) {
    const Position& p = positions[i];
    if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) continue;
    const int cx = axisClass(p.x), cy = axisClass(p.y), cz = axisClass(p.z);
    std::uint32_t best = kNone;
    for (int ox = 0; ox < 3; ++ox) {
      if (ox != 0 && ox == cx) continue;  // the same infinity on this axis gives NaN
      for (int oy = 0; oy < 3; ++oy) {
        if (oy != 0 && oy == cy) continue;
        for (int oz = 0; oz < 3; ++oz) {
          if (oz != 0 && oz == cz) continue;
          const std::uint32_t f = first[ox * 9 + oy * 3 + oz];
          if (f < best) best = f;
        }
      }
    }
    if (best != kNone) {
      target[i] = best;
      ++welded;
    } else {
      std::uint32_t& own = first[cx * 9 + cy * 3 + cz];
      if (own == kNone) own = i;
    }
  }
  return welded;
}

// Fills target[i] with the point that i is welded to, or i itself; returns the number welded.
std::uint32_t WeldTargets(const std::vector<Position>& positions, double distance, std::vector<std::uint32_t>& target) {
  const auto n = static_cast<std::uint32_t>(positions.size());
  for (std::uint32_t i = 0; i < n; ++i) target[i] = i;
  if (!(distance >= 0.0)) return 0;  // negative or NaN: no distance is "not greater"
  if (distance == std::numeric_limits<double>::infinity()) return WeldAtInfiniteDistance(positions, target);

  // A finite distance: a point with a NaN or infinite coordinate has a NaN or infinite distance
  // to every point, so it never welds and nothing welds to it.
  std::uint32_t distinct = 0;
  {
    DuplicateTable duplicates(n / 4);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!Finite(positions[i])) continue;
      const std::uint32_t first = duplicates.FindOrInsert(positions[i], i);
      if (first == kNone) {
        ++distinct;
      } else {
        target[i] = first;
      }
    }
  }

  CandidateGrid grid(distance, distinct);
  std::uint32_t welded = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!Finite(positions[i])) continue;
    if (target[i] != i) {
      // a later copy of a position: it goes where its first occurrence went
      target[i] = target[target[i]];
      ++welded;
      continue;
    }
    const std::uint32_t to = grid.WeldOrAdd(positions[i], i, distance);
    if (to != kNone) {
      target[i] = to;
      ++welded;
    }
  }
  return welded;
}

}  // namespace

bool WeldPoints(DataBatch& batch, double distance, std::uint32_t* welded) {
  if (welded) *welded = 0;
  const std::uint32_t n = batch.GetPointCount();
  std::vector<Position> positions(n);
  ForEachElement(
      batch.m_points, batch.m_pointChunkSize, n, [&](std::uint32_t i) -> DataPoint& { return batch.GetPoint(i); },
      [&](std::uint32_t i, const DataPoint& p) {
        positions[i] = {static_cast<float>(p.position.x), static_cast<float>(p.position.y),
                        static_cast<float>(p.position.z)};
      });

  std::vector<std::uint32_t> target(n);
  const std::uint32_t count = WeldTargets(positions, distance, target);

  // Every face is reached once before any is written, so that an irregular face array raises its
  // error with the batch untouched.
  const std::uint32_t m = batch.GetFaceCount();
  auto face = [&](std::uint32_t f) -> DataFace& { return batch.GetFace(f); };
  ForEachElement(batch.m_faces, batch.m_faceChunkSize, m, face, [](std::uint32_t, DataFace&) {});
  if (count != 0) {
    auto redirect = [&](std::uint32_t& corner) {
      if (corner < n) corner = target[corner];
    };
    ForEachElement(batch.m_faces, batch.m_faceChunkSize, m, face, [&](std::uint32_t, DataFace& f) {
      redirect(f.i0);
      redirect(f.i1);
      redirect(f.i2);
    });
  }
  if (welded) *welded = count;
  return true;
}

}  // namespace modelopt
