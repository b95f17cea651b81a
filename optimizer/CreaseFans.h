// The fans of SmoothNormalsCreased at one position: which of the corners there are smoothed
// together, by the triangles' shared edges and the crease angle or by the batch's own normals.
// Internal; not installed.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/DirectionGrid.h"
#include "optimizer/NormalsEqual.h"
#include "optimizer/SimdUnit.h"

namespace modelopt::crease {

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;
using Points = detail::ChunkIndex<DataPoint>;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// One corner of a triangle, laid out with the others at its position.
struct Slot {
  float x, y, z;         // the corner normal
  std::uint32_t corner;  // 3 f + c
};

// Incoming normals agree when a . b >= |a| |b| cos(tolerance), in double.
inline bool Agree(const AcGeVector3d& a, const AcGeVector3d& b, double cosTolerance) {
  const double dot = a.x * b.x + a.y * b.y + a.z * b.z;
  const double aa = a.x * a.x + a.y * a.y + a.z * a.z;
  const double bb = b.x * b.x + b.y * b.y + b.z * b.z;
  return dot >= cosTolerance * std::sqrt(aa * bb);
}

// Corners at one position: up to kCompareLimit have their edge ends compared all against all,
// more are matched in a table; up to kPairwiseLimit are joined in bit sets, more by union-find.
constexpr std::uint32_t kCompareLimit = 4;
constexpr std::uint32_t kPairwiseLimit = 24;
// Positions of up to kRingLimit corners are first tried as one closed ring.
constexpr std::uint32_t kRingLimit = 8;
// From this many corners (or points) on, a fan's distinct normals (or a position's leading
// normals) are looked up in a DirectionGrid rather than scanned, for thresholds up to
// kGridDegrees: the same answers, without the time quadratic in the distinct normals.
constexpr std::uint32_t kGridFrom = 64;
constexpr double kGridDegrees = 60.0;

struct Pair {
  std::uint32_t first, second;
};
static_assert(kPairwiseLimit < 32, "the fans of a position are found in 32-bit sets");

// Bit a set for each of ends[0] to ends[4 * kRegisters - 1] equal to `value`.
template <std::uint32_t kRegisters>
inline std::uint64_t EqualEnds(const std::uint32_t* ends, std::uint32_t value) {
  std::uint64_t mask = 0;
#if defined(MODELOPT_SIMD_SSE2)
  const __m128i v = _mm_set1_epi32(static_cast<int>(value));
  for (std::uint32_t r = 0; r < kRegisters; ++r) {
    const __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(ends + 4 * r));
    mask |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, e)))) << (4 * r);
  }
#else
  for (std::uint32_t r = 0; r < 4 * kRegisters; ++r) mask |= static_cast<std::uint64_t>(ends[r] == value) << r;
#endif
  return mask;
}

// The pairs of corners (the earlier first) that share an edge of exactly two triangles, from the
// edge ends `ends` (next and prev of each corner, `used` of them, padded with kNone to
// 4 * kRegisters). Gathered without a branch on the data.
template <std::uint32_t kRegisters>
inline std::uint32_t EdgePairs(const std::uint32_t* ends, std::uint32_t used, Pair* pairs) {
  std::uint32_t found = 0;
  for (std::uint32_t a = 0; a < used; ++a) {
    const std::uint64_t mask = EqualEnds<kRegisters>(ends, ends[a]) & ~(std::uint64_t{1} << a);
    const auto b = static_cast<std::uint32_t>(__builtin_ctzll(mask | (std::uint64_t{1} << 63)));
    const std::uint32_t ja = a >> 1, jb = b >> 1;
    pairs[found] = {ja, jb};
    // one other end with the same position, of a later corner
    found += static_cast<std::uint32_t>((mask != 0) & ((mask & (mask - 1)) == 0) & (jb > ja));
  }
  return found;
}

// EdgePairs with the register count chosen at run time (1 to kRegisters).
template <std::uint32_t kRegisters>
inline std::uint32_t PairsOf(std::uint32_t registers, const std::uint32_t* ends, std::uint32_t used, Pair* pairs) {
  if constexpr (kRegisters > 1) {
    if (registers < kRegisters) return PairsOf<kRegisters - 1>(registers, ends, used, pairs);
  }
  return EdgePairs<kRegisters>(ends, used, pairs);
}

// The state of the position being planned and the fan finding over it. The planner (in
// CreaseNormals.cpp) fills corners_ (and locals_ for the batch's normals) and reads each corner's
// fan back.
class FanFinder {
 public:
  // The positions at the far ends of the two edges of corner c of the triangle `index`: after c
  // and before it. A triangle with two corners at one position (kept only when a coordinate is not
  // finite) shares no edge: both are then kNone, which matches no position.
  static void EdgeEnds(const std::uint32_t* index, std::uint32_t c, const std::uint32_t* rep, std::uint32_t here,
                       std::uint32_t& next, std::uint32_t& prev) {
    // (c + 1) % 3 and (c + 2) % 3 from two-bit tables, without a branch on c
    const std::uint32_t after = rep[index[(0x09u >> (2 * c)) & 3]];
    const std::uint32_t before = rep[index[(0x12u >> (2 * c)) & 3]];
    const bool alone = after == here || before == here || after == before;
    next = alone ? kNone : after;
    prev = alone ? kNone : before;
  }

  // True when corners 0 to count - 1 (2 to kRingLimit), with the far ends next and prev, close one
  // ring in which each corner's next end is the previous end of exactly one corner, succ[i]. Every
  // end value then occurs exactly twice, so the ring's edges (i, succ[i]) are exactly the pairs the
  // general matching finds. Inline: the ring is the common path.
  static bool OneRing(std::uint32_t count, const std::uint32_t* next, const std::uint32_t* prev, std::uint32_t* succ) {
    alignas(16) std::uint32_t ends[kRingLimit];
    for (std::uint32_t j = 0; j < kRingLimit; ++j) ends[j] = j < count ? prev[j] : kNone;
    // every corner's successor at once, rather than one step of the walk after another
    bool single = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto m = static_cast<std::uint32_t>(EqualEnds<kRingLimit / 4>(ends, next[i]));
      // a corner alone has kNone ends, which the padding matches
      single &= (next[i] != kNone) & (m != 0) & ((m & (m - 1)) == 0);
      succ[i] = static_cast<std::uint32_t>(__builtin_ctz(m | (1u << kRingLimit))) & (kRingLimit - 1);
    }
    if (!single) return false;
    // one ring through all: the walk from corner 0 first comes back to it after `count` steps
    std::uint32_t j = succ[0];
    for (std::uint32_t t = 1; t < count; ++t) {
      single &= j != 0;
      j = succ[j];
    }
    return single && j == 0;
  }

 protected:
  struct Corner {
    std::uint32_t slot;
    std::uint32_t point;
    std::uint32_t next, prev;  // positions at the other ends of the corner's two edges
    std::uint32_t fan;         // union-find parent while fans are found, then the fan
  };
  struct Local {
    std::uint32_t point;
    std::uint32_t firstCorner;
    std::uint32_t fan;
    std::uint32_t copy;     // its copy for copyFan
    std::uint32_t copyFan;  // kNone: none yet
  };
  struct EndEntry {
    std::uint32_t position;
    std::uint32_t stamp;
    std::uint32_t first;  // the first corner with this far end
    std::uint32_t count;
    std::uint32_t second = 0;
  };

  std::uint32_t Find(std::uint32_t j) {
    while (corners_[j].fan != j) {
      corners_[j].fan = corners_[corners_[j].fan].fan;
      j = corners_[j].fan;
    }
    return j;
  }
  // the smaller root wins, so a fan's root is its first corner
  void Union(std::uint32_t a, std::uint32_t b) {
    a = Find(a);
    b = Find(b);
    if (a < b) corners_[b].fan = a;
    if (b < a) corners_[a].fan = b;
  }

  // the angle between the two triangles' normals at this position, the earlier triangle's first
  bool WithinCrease(std::uint32_t a, std::uint32_t b) const {
    return WithinCrease(slots_[corners_[a < b ? a : b].slot], slots_[corners_[a < b ? b : a].slot]);
  }
  bool WithinCrease(const Slot& earlier, const Slot& later) const {
    return crease_(Vexo_VertexXYZType{earlier.x, earlier.y, earlier.z}, Vexo_VertexXYZType{later.x, later.y, later.z});
  }

  // Each point joins the fan of the first earlier point whose normal it agrees with (locals_ and
  // copyOf_ filled); returns the number of fans.
  std::uint32_t FansByNormals();
  // Triangles across an edge of exactly two are in one fan unless the crease angle parts them;
  // returns the number of fans and leaves the pairs found in pairs_ (pairCount_ of them).
  std::uint32_t FansByEdges();
  std::uint32_t MatchEnds(std::uint32_t count, Pair* pairs);

  const Points* points_ = nullptr;
  const Slot* slots_ = nullptr;
  detail::UnitNormalsEqual crease_{0.0};
  double cosTolerance_ = 1.0;
  double toleranceDegrees_ = 0.0;
  detail::DirectionGrid grid_;

  std::vector<Corner> corners_;
  std::uint32_t count_ = 0;
  std::vector<Local> locals_;
  std::uint32_t localCount_ = 0;
  // per point: its local index while its position is planned (copyOfStore_, or the array that the
  // planners of one call on threads share: each writes the points of its own positions only)
  std::uint32_t* copyOf_ = nullptr;
  std::vector<std::uint32_t> copyOfStore_;
  std::vector<std::uint32_t> leaders_;
  std::vector<Pair> pairs_;
  std::uint32_t pairCount_ = 0;  // the pairs FansByEdges found
  std::vector<EndEntry> table_;
  std::vector<std::uint32_t> used_;
  std::uint32_t stamp_ = 0;
};

// Defined here rather than in a source file of their own: called once a position, they are worth
// inlining into the planning loop.

// True when corners 0 to count - 1 (2 to kRingLimit), with the far ends next and prev, close one
// ring in which each corner's next end is the previous end of exactly one corner, succ[i]. Every
// end value then occurs exactly twice, so the ring's edges (i, succ[i]) are exactly the pairs the
// general matching finds.

// Each point joins the fan of the first earlier point whose normal it agrees with.
inline std::uint32_t FanFinder::FansByNormals() {
  std::uint32_t fans = 0;
  leaders_.clear();
  if (cosTolerance_ != cosTolerance_) {
    // a NaN tolerance: no two normals agree
    for (std::uint32_t l = 0; l < localCount_; ++l) locals_[l].fan = fans++;
    for (std::uint32_t k = 0; k < count_; ++k) corners_[k].fan = locals_[copyOf_[corners_[k].point]].fan;
    return fans;
  }
  // Beyond kGridDegrees the leaders lie so far apart that only a few fit on the sphere, and the
  // scan below is short.
  if (localCount_ >= kGridFrom && !(toleranceDegrees_ > kGridDegrees)) {
    // the first leader that agrees is the one of lowest number among those that agree nearby;
    // the batch's normals are finite and non-zero here (FanSource::kFileNormals)
    grid_.Reset(toleranceDegrees_, localCount_);
    for (std::uint32_t l = 0; l < localCount_; ++l) {
      const AcGeVector3d& normal = (*points_)[locals_[l].point].normal;
      std::uint32_t joined = kNone;
      grid_.ForNear(normal.x, normal.y, normal.z, [&](std::uint32_t e) {
        if (e < joined && Agree((*points_)[locals_[leaders_[e]].point].normal, normal, cosTolerance_)) joined = e;
        return true;
      });
      if (joined == kNone) {
        leaders_.push_back(l);
        grid_.Insert(normal.x, normal.y, normal.z);
        locals_[l].fan = fans++;
      } else {
        locals_[l].fan = locals_[leaders_[joined]].fan;
      }
    }
    for (std::uint32_t k = 0; k < count_; ++k) corners_[k].fan = locals_[copyOf_[corners_[k].point]].fan;
    return fans;
  }
  for (std::uint32_t l = 0; l < localCount_; ++l) {
    const AcGeVector3d& normal = (*points_)[locals_[l].point].normal;
    std::uint32_t joined = kNone;
    for (std::uint32_t leader : leaders_) {
      if (Agree((*points_)[locals_[leader].point].normal, normal, cosTolerance_)) {
        joined = leader;
        break;
      }
    }
    if (joined == kNone) {
      leaders_.push_back(l);
      locals_[l].fan = fans++;
    } else {
      locals_[l].fan = locals_[joined].fan;
    }
  }
  for (std::uint32_t k = 0; k < count_; ++k) corners_[k].fan = locals_[copyOf_[corners_[k].point]].fan;
  return fans;
}

// Triangles across an edge of exactly two are in one fan unless the crease angle parts them.
inline std::uint32_t FanFinder::FansByEdges() {
  const std::uint32_t count = count_;
  // the pair finders write one past the last pair they keep
  if (pairs_.size() <= 2 * std::size_t{count}) pairs_.resize(2 * std::size_t{count} + 1);
  Pair* pairs = pairs_.data();
  if (count <= kPairwiseLimit) {
    std::uint32_t found;
    if (count <= kCompareLimit) {
      // the edge ends (next, prev of each corner) compared all against all, without a branch
      // on the data
      alignas(16) std::uint32_t ends[2 * kCompareLimit + 4];
      for (std::uint32_t j = 0; j < count; ++j) {
        ends[2 * j] = corners_[j].next;
        ends[2 * j + 1] = corners_[j].prev;
      }
      const std::uint32_t used = 2 * count, padded = (used + 3) & ~3u;
      for (std::uint32_t a = used; a < padded; ++a) ends[a] = kNone;  // never a position
      found = PairsOf<(2 * kCompareLimit + 3) / 4>(padded / 4, ends, used, pairs);
    } else {
      found = MatchEnds(count, pairs);
    }
    pairCount_ = found;
    // the fans are the components of the joins, a bit set of neighbours per corner; taking the
    // lowest corner left as each fan's seed numbers them in the order of their first corners
    std::uint32_t joined[kPairwiseLimit] = {};
    for (std::uint32_t k = 0; k < found; ++k) {
      const std::uint32_t a = pairs[k].first, b = pairs[k].second;
      if (WithinCrease(a, b)) {
        joined[a] |= 1u << b;
        joined[b] |= 1u << a;
      }
    }
    std::uint32_t fans = 0;
    for (std::uint32_t left = (1u << count) - 1; left != 0; ++fans) {
      std::uint32_t fan = left & (0u - left), frontier = fan;
      while (frontier != 0) {
        const std::uint32_t j = static_cast<std::uint32_t>(__builtin_ctz(frontier));
        frontier &= frontier - 1;
        const std::uint32_t fresh = joined[j] & ~fan;
        fan |= fresh;
        frontier |= fresh;
      }
      left &= ~fan;
      for (; fan != 0; fan &= fan - 1) corners_[static_cast<std::uint32_t>(__builtin_ctz(fan))].fan = fans;
    }
    return fans;
  }
  for (std::uint32_t j = 0; j < count; ++j) corners_[j].fan = j;
  const std::uint32_t found = MatchEnds(count, pairs);
  pairCount_ = found;
  for (std::uint32_t k = 0; k < found; ++k)
    if (WithinCrease(pairs[k].first, pairs[k].second)) Union(pairs[k].first, pairs[k].second);
  // numbered in the order of their first corners; a root comes before the rest of its fan
  for (std::uint32_t j = 0; j < count; ++j) corners_[j].fan = Find(j);
  std::uint32_t fans = 0;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint32_t root = corners_[j].fan;
    corners_[j].fan = root == j ? fans++ : corners_[root].fan;
  }
  return fans;
}

// The pairs of corners that share an edge of exactly two triangles, the earlier first: the far
// ends go into a small table of their own, linear in the corners. Entries of earlier positions
// are told apart by their stamp, so the table is never cleared.
inline std::uint32_t FanFinder::MatchEnds(std::uint32_t count, Pair* pairs) {
  std::uint32_t bits = 4;
  while ((std::uint32_t{1} << bits) < 4 * count) ++bits;
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  if (table_.size() <= mask) table_.resize(std::size_t{mask} + 1, EndEntry{0, 0, 0, 0});
  if (used_.size() < 2 * std::size_t{count}) used_.resize(2 * std::size_t{count});
  if (++stamp_ == 0) {
    for (EndEntry& e : table_) e.stamp = 0;
    stamp_ = 1;
  }
  EndEntry* table = table_.data();
  std::uint32_t* used = used_.data();
  std::uint32_t entries = 0;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint32_t two[2] = {corners_[j].next, corners_[j].prev};
    for (std::uint32_t v : two) {
      if (v == kNone) continue;
      std::uint32_t at = (v * 0x9E3779B1u) >> (32 - bits);
      while (table[at].stamp == stamp_ && table[at].position != v) at = (at + 1) & mask;
      EndEntry& e = table[at];
      if (e.stamp != stamp_) {
        e = {v, stamp_, j, 1};
        used[entries++] = at;
      } else {
        if (e.count == 1) e.second = j;
        ++e.count;
      }
    }
  }
  std::uint32_t found = 0;
  for (std::uint32_t k = 0; k < entries; ++k) {
    const EndEntry& e = table[used[k]];
    pairs[found] = {e.first, e.second};
    found += e.count == 2;
  }
  return found;
}

}  // namespace modelopt::crease
