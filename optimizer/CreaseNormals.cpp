// Crease-aware smoothing (SmoothNormalsCreased). Nothing of the batch changes until every decision
// is made; then the copies are appended (undone if an append fails) and the normals and redirected
// corners written, which cannot fail.
//
// 1. Positions: each point gets the first point at its position (an exact-match table, or the
//    weld's own decision when a weld distance is set).
// 2. The corners of every triangle are laid out position by position, in triangle order, each with
//    its corner normal (the pass's own kernel, from the positions' first points).
// 3. Position by position: the kept corners split into fans (by shared edges and the crease
//    angle, or by the batch's own normals), each fan's normal is the pass's rule over its corners
//    in triangle order, and the points whose corners fall in several fans are planned as copies.
//    Most positions inside a surface close one small ring of corners, which is one fan and is
//    planned straight from its slots (SmallRing); the rest take the general matching.
// 4. Commit.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mathlib/VexoKernels.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/CornerNormals.h"
#include "optimizer/DirectionGrid.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalsEqual.h"
#include "optimizer/SimdUnit.h"
#include "optimizer/UnitSums.h"
#include "optimizer/WeldGrid.h"
#include "optimizer/WeldTargets.h"

namespace modelopt {
namespace {

using detail::ChunkIndex;
using detail::ThrowSubscript;
using Points = ChunkIndex<DataPoint>;
using Faces = ChunkIndex<DataFace>;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// corners are numbered 3 f + c in 32 bits, with kNone left free
constexpr std::uint32_t kMaxFaces = 0xFFFFFFFEu / 3;

// the weld's own hashing of 32-bit positions
using weld::Bits;
using weld::Mix;

// --- 1. positions ---

struct PositionKey {
  std::uint32_t x, y, z;
  bool comparable;  // false with a NaN coordinate, which equals nothing
};

inline PositionKey KeyOf(const AcGeVector3d& p) {
  const float x = static_cast<float>(p.x), y = static_cast<float>(p.y), z = static_cast<float>(p.z);
  // + 0.0f turns -0 into +0
  return {Bits(x + 0.0f), Bits(y + 0.0f), Bits(z + 0.0f), !(std::isnan(x) || std::isnan(y) || std::isnan(z))};
}

// rep[i] = the first point whose 32-bit position equals that of point i. Open addressing over
// point indices with 32 bits of the hash beside each; points are hashed a block at a time and
// their slots prefetched before any is probed, so that the cache misses of a block overlap.
void EqualPositions(const Points& points, std::uint32_t n, std::uint32_t* rep, std::vector<std::uint64_t>& table) {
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

// --- 2. corners by position ---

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

inline bool Given(const AcGeVector3d& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && !(v.x == 0.0 && v.y == 0.0 && v.z == 0.0);
}

// The weight of each corner of the triangle p0, p1, p2 (not degenerate) in its fans' normals:
// its angle in radians, or Max's sin(angle) / (|e1| |e2|), in double from the positions and
// rounded to float. Max's weight is kept within the normal floats, so that a very small or very
// large mesh neither loses its triangles nor overflows; a NaN weight (a non-finite coordinate)
// counts as 0.
inline void CornerWeights(FaceWeights rule, const AcGeVector3d& p0, const AcGeVector3d& p1, const AcGeVector3d& p2,
                          float* weight) {
  const AcGeVector3d* p[3] = {&p0, &p1, &p2};
  for (int c = 0; c < 3; ++c) {
    const AcGeVector3d& o = *p[c];
    const AcGeVector3d& a = *p[(c + 1) % 3];
    const AcGeVector3d& b = *p[(c + 2) % 3];
    const double ax = a.x - o.x, ay = a.y - o.y, az = a.z - o.z;
    const double bx = b.x - o.x, by = b.y - o.y, bz = b.z - o.z;
    const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
    const double cross = std::sqrt(cx * cx + cy * cy + cz * cz);
    double w;
    if (rule == FaceWeights::kMax) {
      w = cross / ((ax * ax + ay * ay + az * az) * (bx * bx + by * by + bz * bz));
      w = std::min(std::max(w, double{FLT_MIN}), double{FLT_MAX});
    } else {
      w = std::atan2(cross, ax * bx + ay * by + az * bz);
    }
    weight[c] = w == w ? static_cast<float>(w) : 0.0f;
  }
}

// --- 3. fans, position by position ---

using Normal = NormalGroupMap::Normal;

struct Copy {
  std::uint32_t source;
  Normal normal;
};

struct Redirect {
  std::uint32_t corner;
  std::uint32_t point;
};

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

class Planner {
 public:
  // Sets up a call on n points; the storage of earlier calls is kept and reused.
  void Start(const Points& points, const Faces& faces, const std::uint32_t* rep, const Slot* slots,
             const float* weights, std::uint32_t n, FanSource source, const CreaseOptions& options) {
    points_ = &points;
    faces_ = &faces;
    rep_ = rep;
    slots_ = slots;
    weights_ = weights;
    source_ = source;
    weighted_ = options.weights != FaceWeights::kEqualNormals;
    apex_ = weighted_ && source == FanSource::kAngle && options.apexAngle < 90.0;
    cosApex_ = std::cos(std::max(0.0, options.apexAngle) * (M_PI / 180.0));
    equal_ = detail::UnitNormalsEqual(options.equalAngle);
    equalAngle_ = options.equalAngle;
    toleranceDegrees_ = std::fabs(options.normalTolerance);
    crease_ = detail::UnitNormalsEqual(options.creaseAngle);
    cosTolerance_ = std::cos(options.normalTolerance * (M_PI / 180.0));
    zero_ = ToNormal(vexo::Unit({0.0f, 0.0f, 0.0f}));
    n_ = n;
    if (normalsSize_ < n) {
      normals_.reset();
      normals_.reset(new Normal[n]);
      normalsSize_ = n;
    }
    written_.assign((std::size_t{n} + 63) / 64, 0);
    copyOf_.assign(n, kNone);
    copies_.clear();
    redirects_.clear();
    fans_ = 0;
    apexCorners_ = 0;
  }

  // Gives back the memory that grows with the batch.
  void Release() { *this = Planner(); }

  // Plans the position `here` (its first point), whose slots are begin to end.
  void Position(std::uint32_t here, std::uint32_t begin, std::uint32_t end) {
    const std::uint32_t size = end - begin;
    if (source_ == FanSource::kAngle && size - 2 <= kRingLimit - 2 && SmallRing(here, begin, size)) return;
    if (corners_.size() < size) corners_.resize(size);
    skipped_.clear();
    // local copies, which the stores below cannot alias
    const Faces::Locator face(*faces_);
    const std::uint32_t* const rep = rep_;
    Corner* const corners = corners_.data();
    const bool angle = source_ == FanSource::kAngle;
    std::uint32_t count = 0;
    for (std::uint32_t j = begin; j < end; ++j) {
      const Slot& slot = slots_[j];
      if (slot.corner == kNone) {
        std::uint32_t p;
        std::memcpy(&p, &slot.x, sizeof p);
        skipped_.push_back(p);
        continue;
      }
      const std::uint32_t f = slot.corner / 3, c = slot.corner - 3 * f;
      const DataFace& triangle = face(f);
      const std::uint32_t index[3] = {triangle.i0, triangle.i1, triangle.i2};
      Corner& corner = corners[count++];
      corner.slot = j;
      corner.point = index[c];
      if (angle) EdgeEnds(index, c, rep, here, corner.next, corner.prev);
    }
    count_ = count;
    if (count_ == 0) {
      for (std::uint32_t p : skipped_) Write(p, zero_, false);
      return;
    }
    localCount_ = 0;
    std::uint32_t fans = 1;
    if (source_ == FanSource::kFileNormals) {
      FindLocals();
      fans = FansByNormals();
    } else if (source_ == FanSource::kAngle && count_ > 1) {
      fans = FansByEdges();
    }
    fans_ += fans;
    if (weighted_) {
      PlanWeighted(fans);
      return;
    }
    if (fans == 1) {
      // the common case: every corner and point at the position in one fan
      const Normal normal = FanNormal(nullptr, count_);
      for (std::uint32_t k = 0; k < count_; ++k) Write(corners_[k].point, normal, true);
      for (std::uint32_t p : skipped_) Write(p, normal, false);
      for (std::uint32_t l = 0; l < localCount_; ++l) copyOf_[locals_[l].point] = kNone;
      return;
    }
    if (localCount_ == 0) FindLocals();
    Split(fans, false);
  }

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

  // The common position inside a surface, planned straight from its slots: 2 to kRingLimit
  // corners, none skipped, closing one ring (OneRing) with at most one edge beyond the crease
  // angle. Such a ring is one fan, as the general planning would find: a ring cut once is still
  // connected. Answers false, having planned nothing, for any other position.
  bool SmallRing(std::uint32_t here, std::uint32_t begin, std::uint32_t count) {
    const Faces::Locator face(*faces_);
    const Slot* const slots = slots_ + begin;
    std::uint32_t point[kRingLimit], next[kRingLimit] = {}, prev[kRingLimit] = {};
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint32_t id = slots[j].corner;
      if (id == kNone) return false;
      const std::uint32_t f = id / 3, c = id - 3 * f;
      const DataFace& triangle = face(f);
      const std::uint32_t index[3] = {triangle.i0, triangle.i1, triangle.i2};
      point[j] = index[c];
      EdgeEnds(index, c, rep_, here, next[j], prev[j]);
    }
    std::uint32_t succ[kRingLimit] = {};
    if (!OneRing(count, next, prev, succ)) return false;
    std::uint32_t sharp = 0;
    for (std::uint32_t i = 0; i < count; ++i)
      sharp += !WithinCrease(slots[i < succ[i] ? i : succ[i]], slots[i < succ[i] ? succ[i] : i]);
    if (sharp > 1) return false;
    Normal normal;
    if (weighted_) {
      Sum sum;
      for (std::uint32_t j = 0; j < count; ++j) Add(sum, begin + j);
      if (IsApex(sum)) return false;  // planned corner by corner
      normal = UnitOf(sum);
    } else {
      normal = UnitOfDistinct(count, [&](std::uint32_t k) -> const Slot& { return slots[k]; });
    }
    for (std::uint32_t j = 0; j < count; ++j) Write(point[j], normal, true);
    ++fans_;
    return true;
  }

  // True when corners 0 to count - 1 (2 to kRingLimit), with the far ends next and prev, close one
  // ring in which each corner's next end is the previous end of exactly one corner, succ[i]. Every
  // end value then occurs exactly twice, so the ring's edges (i, succ[i]) are exactly the pairs the
  // general matching finds.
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

  const Normal* Normals() const { return normals_.get(); }
  bool Written(std::uint32_t p) const { return (written_[p >> 6] >> (p & 63)) & 1; }
  const std::vector<Copy>& Copies() const { return copies_; }
  const std::vector<Redirect>& Redirects() const { return redirects_; }
  std::uint32_t Fans() const { return fans_; }
  std::uint32_t ApexCorners() const { return apexCorners_; }

 private:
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

  static Normal ToNormal(const Vexo_VertexXYZType& v) { return {v.x, v.y, v.z}; }

  // Sets the normal that point p gets; without `overwrite` only when it has none yet (a point that
  // only skipped triangles name takes its position's first fan).
  void Write(std::uint32_t p, const Normal& normal, bool overwrite) {
    std::uint64_t& word = written_[p >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (p & 63);
    if ((word & bit) != 0 && !overwrite) return;
    word |= bit;
    normals_[p] = normal;
  }

  // The distinct points of the position's kept corners, in the order of their first corner;
  // copyOf_ holds a point's local index meanwhile.
  void FindLocals() {
    if (locals_.size() < count_) locals_.resize(count_);
    for (std::uint32_t k = 0; k < count_; ++k) {
      const std::uint32_t p = corners_[k].point;
      if (copyOf_[p] == kNone) {
        copyOf_[p] = localCount_;
        locals_[localCount_++] = {p, k, 0, 0, kNone};
      }
    }
  }

  // The unit sum of the distinct corner normals of the corners listed in `order` (all corners in
  // order when null), offered in that order: the pass's own rule.
  Normal FanNormal(const std::uint32_t* order, std::uint32_t count) {
    return UnitOfDistinct(count,
                          [&](std::uint32_t k) -> const Slot& { return slots_[corners_[order ? order[k] : k].slot]; });
  }

  // The same for the slots slotAt(0) to slotAt(count - 1).
  template <class SlotAt>
  Normal UnitOfDistinct(std::uint32_t count, SlotAt&& slotAt) {
    if (kept_.size() < count) kept_.resize(count);
    Normal* const kept = kept_.data();
    std::uint32_t keptCount = 0;
    // Beyond kGridDegrees the kept normals lie so far apart that only a few fit on the sphere, and
    // the scan below is short.
    if (count >= kGridFrom && !(equalAngle_ > kGridDegrees) && equalAngle_ == equalAngle_) {
      // (a NaN normal equals every other, which no grid knows: such fans take the scan below)
      bool finite = true;
      for (std::uint32_t k = 0; k < count && finite; ++k) {
        const Slot& s = slotAt(k);
        finite = std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z);
      }
      if (finite) {
        // below 0 no two finite normals are equal; otherwise only those in neighbouring cubes can be
        const bool none = equalAngle_ < 0.0;
        if (!none) grid_.Reset(equalAngle_, count);
        for (std::uint32_t k = 0; k < count; ++k) {
          const Slot& s = slotAt(k);
          const Vexo_VertexXYZType normal{s.x, s.y, s.z};
          bool equal = false;
          if (!none) {
            grid_.ForNear(s.x, s.y, s.z, [&](std::uint32_t e) {
              equal = equal_(Vexo_VertexXYZType{kept[e].x, kept[e].y, kept[e].z}, normal);
              return !equal;
            });
          }
          if (equal) continue;
          kept[keptCount++] = {s.x, s.y, s.z};
          if (!none) grid_.Insert(s.x, s.y, s.z);
        }
        return ToNormal(detail::UnitOfSum(keptCount, [&](std::uint32_t k) -> const Normal& { return kept[k]; }));
      }
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      const Slot& s = slotAt(k);
      const Vexo_VertexXYZType normal{s.x, s.y, s.z};
      std::uint32_t e = 0;
      while (e < keptCount && !equal_(Vexo_VertexXYZType{kept[e].x, kept[e].y, kept[e].z}, normal)) ++e;
      // written either way, counted only when no kept normal equals it
      kept[keptCount] = {s.x, s.y, s.z};
      keptCount += e == keptCount;
    }
    return ToNormal(detail::UnitOfSum(keptCount, [&](std::uint32_t k) -> const Normal& { return kept[k]; }));
  }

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

  // Each point joins the fan of the first earlier point whose normal it agrees with.
  std::uint32_t FansByNormals() {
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
  std::uint32_t FansByEdges() {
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
  std::uint32_t MatchEnds(std::uint32_t count, Pair* pairs) {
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

  // Several fans: each point keeps the fan of its first corner, and gets a copy for each other.
  // With `given`, fanNormals_ holds each fan's normal; otherwise the pass's rule gives them.
  void Split(std::uint32_t fans, bool given) {
    // corners grouped by fan, each fan's in triangle order
    fanStart_.assign(fans + 1, 0);
    for (std::uint32_t k = 0; k < count_; ++k) ++fanStart_[corners_[k].fan + 1];
    for (std::uint32_t f = 0; f < fans; ++f) fanStart_[f + 1] += fanStart_[f];
    if (order_.size() < count_) order_.resize(count_);
    fill_.assign(fanStart_.begin(), fanStart_.end() - 1);
    for (std::uint32_t k = 0; k < count_; ++k) order_[fill_[corners_[k].fan]++] = k;
    for (std::uint32_t l = 0; l < localCount_; ++l) locals_[l].fan = corners_[locals_[l].firstCorner].fan;

    if (fanNormals_.size() < fans) fanNormals_.resize(fans);
    for (std::uint32_t fan = 0; fan < fans; ++fan) {
      const std::uint32_t* order = order_.data() + fanStart_[fan];
      const std::uint32_t length = fanStart_[fan + 1] - fanStart_[fan];
      if (!given) fanNormals_[fan] = FanNormal(order, length);
      const Normal normal = fanNormals_[fan];
      for (std::uint32_t k = 0; k < length; ++k) {
        const Corner& c = corners_[order[k]];
        Local& local = locals_[copyOf_[c.point]];
        if (local.fan == fan) continue;
        if (local.copyFan != fan) {
          local.copyFan = fan;
          local.copy = n_ + static_cast<std::uint32_t>(copies_.size());
          copies_.push_back({c.point, normal});
        }
        redirects_.push_back({slots_[c.slot].corner, local.copy});
      }
    }
    for (std::uint32_t l = 0; l < localCount_; ++l) {
      Write(locals_[l].point, fanNormals_[locals_[l].fan], true);
      copyOf_[locals_[l].point] = kNone;
    }
    for (std::uint32_t p : skipped_) Write(p, fanNormals_[0], false);
  }

  // A weighted sum of corner normals and the sum of the weights, in double.
  struct Sum {
    double x = 0.0, y = 0.0, z = 0.0, w = 0.0;
  };
  void Add(Sum& sum, std::uint32_t slot) const {
    const double w = weights_[slot];
    const Slot& s = slots_[slot];
    sum.x += w * s.x;
    sum.y += w * s.y;
    sum.z += w * s.z;
    sum.w += w;
  }
  // The sum scaled to length 1 in double and rounded: no float overflow on the way; (0, 0, 0) for
  // a zero sum.
  static Normal UnitOf(const Sum& sum) {
    const double squared = sum.x * sum.x + sum.y * sum.y + sum.z * sum.z;
    const double scale = squared > 0.0 ? 1.0 / std::sqrt(squared) : 0.0;
    return {static_cast<float>(sum.x * scale), static_cast<float>(sum.y * scale), static_cast<float>(sum.z * scale)};
  }
  // Normals spread so widely that their weighted mean is shorter than cos(apexAngle).
  bool IsApex(const Sum& sum) const {
    return apex_ && sum.x * sum.x + sum.y * sum.y + sum.z * sum.z < cosApex_ * cosApex_ * (sum.w * sum.w);
  }

  // The weighted normal of every fan; at an apex fan, each corner takes its own triangle and the
  // fan's triangles across its two edges, and is a fan of its own.
  void PlanWeighted(std::uint32_t fans) {
    fanSums_.assign(fans, Sum{});
    for (std::uint32_t k = 0; k < count_; ++k) Add(fanSums_[corners_[k].fan], corners_[k].slot);
    bool anyApex = false;
    if (apex_ && count_ > 1) {
      apexFan_.assign(fans, 0);
      for (std::uint32_t f = 0; f < fans; ++f) {
        apexFan_[f] = IsApex(fanSums_[f]);
        anyApex = anyApex || apexFan_[f];
      }
    }
    if (fanNormals_.size() < count_) fanNormals_.resize(count_);
    if (!anyApex) {
      for (std::uint32_t f = 0; f < fans; ++f) fanNormals_[f] = UnitOf(fanSums_[f]);
      if (fans == 1) {
        const Normal normal = fanNormals_[0];
        for (std::uint32_t k = 0; k < count_; ++k) Write(corners_[k].point, normal, true);
        for (std::uint32_t p : skipped_) Write(p, normal, false);
        for (std::uint32_t l = 0; l < localCount_; ++l) copyOf_[locals_[l].point] = kNone;
        return;
      }
    } else {
      // a corner's neighbours across its two edges (at most one across each), added after its own
      // triangle in corner order, whichever order the pairs were found in
      across_.assign(count_, Across{});
      for (std::uint32_t k = 0; k < pairCount_; ++k) {
        const std::uint32_t a = pairs_[k].first, b = pairs_[k].second;
        if (!apexFan_[corners_[a].fan] || corners_[a].fan != corners_[b].fan || !WithinCrease(a, b)) continue;
        across_[a].Add(b);
        across_[b].Add(a);
      }
      cornerSums_.assign(count_, Sum{});
      for (std::uint32_t k = 0; k < count_; ++k) {
        Add(cornerSums_[k], corners_[k].slot);
        const Across& n = across_[k];
        const bool swap = n.count == 2 && n.corner[1] < n.corner[0];
        for (std::uint32_t e = 0; e < n.count; ++e) Add(cornerSums_[k], corners_[n.corner[swap ? 1 - e : e]].slot);
      }
      // renumbered in the order of their first corners, each apex corner a fan of its own
      remap_.assign(fans, kNone);
      std::uint32_t planned = 0;
      for (std::uint32_t k = 0; k < count_; ++k) {
        const std::uint32_t f = corners_[k].fan;
        if (apexFan_[f]) {
          fanNormals_[planned] = UnitOf(cornerSums_[k]);
          corners_[k].fan = planned++;
          ++apexCorners_;
          continue;
        }
        if (remap_[f] == kNone) {
          remap_[f] = planned;
          fanNormals_[planned++] = UnitOf(fanSums_[f]);
        }
        corners_[k].fan = remap_[f];
      }
      fans_ += planned - fans;
      fans = planned;
    }
    if (localCount_ == 0) FindLocals();
    Split(fans, true);
  }

  const Points* points_ = nullptr;
  const Faces* faces_ = nullptr;
  const std::uint32_t* rep_ = nullptr;
  const Slot* slots_ = nullptr;
  const float* weights_ = nullptr;  // per slot, with weights other than kEqualNormals
  FanSource source_ = FanSource::kNone;
  bool weighted_ = false;
  bool apex_ = false;
  double cosApex_ = 1.0;
  detail::UnitNormalsEqual equal_{0.0};
  detail::UnitNormalsEqual crease_{0.0};
  double cosTolerance_ = 1.0;
  double equalAngle_ = 0.0, toleranceDegrees_ = 0.0;
  detail::DirectionGrid grid_;
  Normal zero_{};
  std::uint32_t n_ = 0;  // the point count: copies are numbered from it

  std::unique_ptr<Normal[]> normals_;  // per point, the normal it gets
  std::uint32_t normalsSize_ = 0;
  std::vector<std::uint64_t> written_;  // per point, whether it gets one
  std::vector<std::uint32_t> copyOf_;   // per point: its local index while its position is planned
  std::vector<Copy> copies_;
  std::vector<Redirect> redirects_;
  std::uint32_t fans_ = 0;

  std::vector<Corner> corners_;
  std::uint32_t count_ = 0;
  std::vector<Local> locals_;
  std::uint32_t localCount_ = 0;
  std::vector<std::uint32_t> skipped_, leaders_, fanStart_, fill_, order_;
  std::vector<Pair> pairs_;
  std::vector<EndEntry> table_;
  std::vector<std::uint32_t> used_;
  std::uint32_t stamp_ = 0;
  std::vector<Normal> kept_, fanNormals_;
  std::uint32_t pairCount_ = 0;  // the pairs FansByEdges found
  struct Across {
    std::uint32_t corner[2] = {0, 0};
    std::uint32_t count = 0;
    void Add(std::uint32_t c) {
      if (count < 2) corner[count++] = c;
    }
  };
  std::vector<Sum> fanSums_, cornerSums_;
  std::vector<Across> across_;
  std::vector<std::uint8_t> apexFan_;
  std::vector<std::uint32_t> remap_;
  std::uint32_t apexCorners_ = 0;
};

// Puts the points array back to `chunks` chunks with `last` elements in the last: undoes appends.
void TruncatePoints(DataBatch& batch, std::size_t chunks, std::size_t last) {
  auto& list = batch.m_points.chunks;
  while (list.size() > chunks) list.pop_back();
  if (!list.empty() && list.back().size() > last) list.back().erase(list.back().begin() + last, list.back().end());
}

// An array of uninitialised elements that grows and never shrinks until released.
template <class T>
class Buffer {
 public:
  T* Get(std::size_t size) {
    if (size > size_) {
      data_.reset();
      data_.reset(new T[size]);
      size_ = size;
    }
    return data_.get();
  }
  void Release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

// Direct access to a batch's points or faces for one call, its table of chunks borrowed from the
// workspace and given back however the call ends.
template <class T>
class Borrowed : public ChunkIndex<T> {
 public:
  Borrowed(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::uint32_t count, std::vector<T*>& home)
      : ChunkIndex<T>(array, chunkSize, count, std::move(home)), home_(home) {}
  ~Borrowed() { home_ = this->TakeStorage(); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

 private:
  std::vector<T*>& home_;
};

}  // namespace

struct CreaseWorkspace::State {
  std::vector<DataPoint*> pointChunks;
  std::vector<DataFace*> faceChunks;
  std::vector<std::uint32_t> rep;    // per point, the first point at its position
  std::vector<std::uint32_t> begin;  // per position, its first slot
  std::vector<std::uint64_t> positionTable;
  Buffer<Slot> slots;
  Buffer<float> weights;  // per slot, with weights other than kEqualNormals
  Planner planner;

  // What only the planning needs: a call that keeps no workspace gives it back before the batch
  // grows by its copies.
  void ReleasePlanning() {
    slots.Release();
    weights.Release();
    std::vector<std::uint32_t>().swap(begin);
    std::vector<std::uint32_t>().swap(rep);
  }
};

CreaseWorkspace::CreaseWorkspace() : state_(new State) {}
CreaseWorkspace::~CreaseWorkspace() { delete state_; }
CreaseWorkspace::CreaseWorkspace(CreaseWorkspace&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
CreaseWorkspace& CreaseWorkspace::operator=(CreaseWorkspace&& other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}
void CreaseWorkspace::Release() {
  delete state_;
  state_ = new State;
}

namespace {

using State = CreaseWorkspace::State;

// What the corners' layout found out about the batch.
struct Layout {
  std::uint32_t skippedTriangles = 0;
  FanSource source = FanSource::kNone;
};

// 1. Each point's position: the first point at it, by exact match or by the weld's decision.
void FindPositions(const Points& points, std::uint32_t n, const CreaseOptions& options, State& state, bool keep) {
  state.rep.resize(n);
  if (options.weldDistance >= 0.0) {
    detail::WeldTargets(points, n, options.weldDistance, state.rep.data());
  } else {
    EqualPositions(points, n, state.rep.data(), state.positionTable);
    if (!keep) std::vector<std::uint64_t>().swap(state.positionTable);
  }
}

// 2. The corners (below the count) of every face, position by position, each with its corner
// normal and weight; and what the fans go by. False when a kept triangle names a point at or
// beyond the count.
bool LayOutCorners(DataBatch& batch, const Points& points, const Faces& faces, std::uint32_t n,
                   const CreaseOptions& options, State& state, Layout& layout) {
  const std::uint32_t* const rep = state.rep.data();
  // begin[P] counts, then the first slot of P; the fill moves it to the first slot of P + 1
  state.begin.assign(std::size_t{n} + 1, 0);
  std::uint32_t* const begin = state.begin.data();
  faces.ForEach([&](std::uint32_t, const DataFace& face) {
    if (face.i0 < n) ++begin[rep[face.i0] + std::size_t{1}];
    if (face.i1 < n) ++begin[rep[face.i1] + std::size_t{1}];
    if (face.i2 < n) ++begin[rep[face.i2] + std::size_t{1}];
  });
  for (std::size_t p = 1; p <= n; ++p) begin[p] += begin[p - 1];
  Slot* const slots = state.slots.Get(begin[n]);
  const bool weighted = options.weights != FaceWeights::kEqualNormals;
  float* const weights = weighted ? state.weights.Get(begin[n]) : nullptr;

  const bool creaseOff = !(options.creaseAngle < 180.0);
  const bool readHint = !creaseOff && options.source == CreaseSource::kAuto;
  bool allGiven = true, varies = false, anyKept = false;
  const double cosTolerance = std::cos(options.normalTolerance * (M_PI / 180.0));
  std::uint32_t skippedTriangles = 0;

  const AcGeVector3d& outside = batch.GetPoint(n).position;
  const Points::Locator point(points);
  auto position = [&](std::uint32_t index) -> const AcGeVector3d& {
    return index < n ? point(rep[index]).position : outside;
  };
  detail::CornerNormalBlock block;
  const bool complete = faces.ForEachRunWhile(
      detail::CornerNormalBlock::kSize, [&](std::uint32_t first, const DataFace* run, std::uint32_t count) {
        for (std::uint32_t k = 0; k < count; ++k) {
          const DataFace face = run[k];
          block.Load(k, position(face.i0), position(face.i1), position(face.i2));
        }
        block.Compute(count);
        for (std::uint32_t k = 0; k < count; ++k) {
          const DataFace face = run[k];
          const std::uint32_t f = first + k;
          const std::uint32_t corner[3] = {face.i0, face.i1, face.i2};
          if (block.Degenerate(k)) {
            ++skippedTriangles;
            // a skipped corner's slot holds its point
            for (std::uint32_t c = 0; c < 3; ++c) {
              if (corner[c] >= n) continue;
              Slot& slot = slots[begin[rep[corner[c]]]++];
              std::memcpy(&slot.x, &corner[c], sizeof slot.x);
              slot.corner = kNone;
            }
            continue;
          }
          if (corner[0] >= n || corner[1] >= n || corner[2] >= n) return false;
          float w[3];
          if (weighted) CornerWeights(options.weights, position(face.i0), position(face.i1), position(face.i2), w);
          for (std::uint32_t c = 0; c < 3; ++c) {
            const Vexo_VertexXYZType normal = block.Normal(k, static_cast<int>(c));
            const std::uint32_t at = begin[rep[corner[c]]]++;
            slots[at] = {normal.x, normal.y, normal.z, 3 * f + c};
            if (weighted) weights[at] = w[c];
          }
          if (readHint && allGiven) {
            anyKept = true;
            const AcGeVector3d& a = point(corner[0]).normal;
            const AcGeVector3d& b = point(corner[1]).normal;
            const AcGeVector3d& c = point(corner[2]).normal;
            allGiven = Given(a) && Given(b) && Given(c);
            varies = varies || (allGiven && !(Agree(a, b, cosTolerance) && Agree(a, c, cosTolerance)));
          }
        }
        return true;
      });
  if (!complete) return false;
  // an irregular face array: the first face it lacks is where a pass in index order stops
  if (faces.Valid() < batch.GetFaceCount()) ThrowSubscript();
  layout.skippedTriangles = skippedTriangles;
  layout.source = creaseOff                                     ? FanSource::kOff
                  : (readHint && anyKept && allGiven && varies) ? FanSource::kFileNormals
                                                                : FanSource::kAngle;
  return true;
}

// 3. Position by position, the fans, their normals and the copies they need.
void PlanFans(const Points& points, const Faces& faces, std::uint32_t n, FanSource source, const CreaseOptions& options,
              State& state) {
  const std::uint32_t* const begin = state.begin.data();
  const float* const weights = options.weights != FaceWeights::kEqualNormals ? state.weights.Get(0) : nullptr;
  state.planner.Start(points, faces, state.rep.data(), state.slots.Get(0), weights, n, source, options);
  for (std::uint32_t p = 0; p < n; ++p) {
    const std::uint32_t from = p == 0 ? 0 : begin[p - 1];
    if (from != begin[p]) state.planner.Position(p, from, begin[p]);
  }
}

// 4. Commit: the copies first, which may fail and are then taken back (false); then the normals
// and redirected corners, which cannot fail. Counts the points left without a normal.
bool Commit(DataBatch& batch, const Faces& faces, std::uint32_t n, const Planner& planner, CreaseReport* report,
            std::uint32_t& withoutNormal) {
  const std::vector<Copy>& copies = planner.Copies();
  if (n + std::uint64_t{copies.size()} > 0xFFFFFFFFu) throw std::length_error("SmoothNormalsCreased: too many points");
  if (report) {
    report->copiedFrom.reserve(copies.size());
    for (const Copy& copy : copies) report->copiedFrom.push_back(copy.source);
  }
  const std::size_t chunks = batch.m_points.chunks.size();
  const std::size_t last = chunks == 0 ? 0 : batch.m_points.chunks.back().size();
  for (const Copy& copy : copies) {
    // read through the batch: an append may have moved a chunk that the host filled without room
    DataPoint point = batch.GetPoint(copy.source);
    point.normal = {copy.normal.x, copy.normal.y, copy.normal.z};
    if (!batch.AddPoint(point)) {
      TruncatePoints(batch, chunks, last);
      if (report) report->copiedFrom.clear();
      return false;
    }
  }
  // nothing below allocates or fails; the chunks are walked afresh, since an append may have moved
  // the last one
  const Normal* normals = planner.Normals();
  const std::uint32_t chunkSize = batch.m_pointChunkSize == 0 ? 1u : batch.m_pointChunkSize;
  auto zero = [](const Normal& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; };
  withoutNormal = 0;
  std::uint32_t at = 0;
  for (auto& chunk : batch.m_points.chunks) {
    if (at >= n) break;
    const std::uint32_t length = std::min<std::uint64_t>({chunkSize, chunk.size(), n - at});
    DataPoint* run = chunk.data();
    for (std::uint32_t k = 0; k < length; ++k) {
      if (!planner.Written(at + k)) {
        const AcGeVector3d& kept = run[k].normal;
        withoutNormal += kept.x == 0.0 && kept.y == 0.0 && kept.z == 0.0;
        continue;
      }
      const Normal& normal = normals[at + k];
      run[k].normal = {normal.x, normal.y, normal.z};
      withoutNormal += zero(normal);
    }
    at += chunkSize < n - at ? chunkSize : n - at;
  }
  for (const Copy& copy : copies) withoutNormal += zero(copy.normal);
  for (const Redirect& r : planner.Redirects()) {
    DataFace& face = faces[r.corner / 3];
    switch (r.corner % 3) {
      case 0:
        face.i0 = r.point;
        break;
      case 1:
        face.i1 = r.point;
        break;
      default:
        face.i2 = r.point;
        break;
    }
  }
  return true;
}

// A fresh report that keeps the storage of copiedFrom.
void ResetReport(CreaseReport& report) {
  std::vector<std::uint32_t> copiedFrom = std::move(report.copiedFrom);
  copiedFrom.clear();
  report = CreaseReport{};
  report.copiedFrom = std::move(copiedFrom);
}

// `keep`: the host keeps the workspace for its next batch; otherwise its memory is given back as
// soon as each step is done with it.
bool Crease(DataBatch& batch, const CreaseOptions& options, State& state, bool keep, CreaseReport* report) {
  if (report) ResetReport(*report);
  const std::uint32_t n = batch.GetPointCount();
  const Borrowed<DataPoint> points(batch.m_points, batch.m_pointChunkSize, n, state.pointChunks);
  if (points.Valid() < n) ThrowSubscript();
  const Borrowed<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, batch.GetFaceCount(), state.faceChunks);
  // (an irregular array may claim more faces than it holds: the faces it reaches count)
  if (faces.Valid() > kMaxFaces) throw std::length_error("SmoothNormalsCreased: more than 1431655764 triangles");

  FindPositions(points, n, options, state, keep);
  Layout layout;
  if (!LayOutCorners(batch, points, faces, n, options, state, layout)) return false;
  PlanFans(points, faces, n, layout.source, options, state);
  if (!keep) state.ReleasePlanning();
  std::uint32_t withoutNormal = 0;
  if (!Commit(batch, faces, n, state.planner, report, withoutNormal)) return false;
  if (report) {
    report->source = layout.source;
    report->splitPoints = static_cast<std::uint32_t>(state.planner.Copies().size());
    report->fans = state.planner.Fans();
    report->skippedTriangles = layout.skippedTriangles;
    report->verticesWithoutNormal = withoutNormal;
    report->apexCorners = state.planner.ApexCorners();
  }
  return true;
}

}  // namespace

bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options, CreaseReport* report) {
  State state;
  return Crease(batch, options, state, false, report);
}

bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options, CreaseWorkspace& workspace,
                          CreaseReport* report) {
  if (workspace.state_ == nullptr) workspace.state_ = new State;  // moved from
  return Crease(batch, options, *workspace.state_, true, report);
}

}  // namespace modelopt
