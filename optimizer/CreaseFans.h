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
  // general matching finds.
  static bool OneRing(std::uint32_t count, const std::uint32_t* next, const std::uint32_t* prev, std::uint32_t* succ);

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
  std::vector<std::uint32_t> copyOf_;  // per point: its local index while its position is planned
  std::vector<std::uint32_t> leaders_;
  std::vector<Pair> pairs_;
  std::uint32_t pairCount_ = 0;  // the pairs FansByEdges found
  std::vector<EndEntry> table_;
  std::vector<std::uint32_t> used_;
  std::uint32_t stamp_ = 0;
};

}  // namespace modelopt::crease
