// The plan of SmoothNormalsCreased, position after position: the fans of each position
// (FanFinder), each fan's normal by the chosen weights (the apex rule included), and the copies
// and redirected corners they need, kept until the commit writes them. Internal; not installed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mathlib/Pi.h"
#include "mathlib/VexoKernels.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/CreaseFans.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalsEqual.h"
#include "optimizer/UnitSums.h"

namespace modelopt::crease {

using Faces = detail::ChunkIndex<DataFace>;

// A corner angle (radians, 0 to pi) is kept as a whole number of these steps, rounded: 2.4e-5
// radians, far below what moves a normal that is a mean of angles of the order of a radian.
constexpr double kAngleStep = vexo::kPiDouble / 65535.0;
inline std::uint16_t AngleSteps(float radians) {
  const double steps = static_cast<double>(radians) / kAngleStep;
  if (!(steps > 0.0)) return 0;
  if (steps >= 65535.0) return 65535;
  // below 2^52, adding 2^52 and taking it away rounds to the nearest whole number, ties to even,
  // as nearbyint does in the default rounding mode, without a call into the maths library
  return static_cast<std::uint16_t>((steps + 0x1p52) - 0x1p52);
}

using Normal = NormalGroupMap::Normal;

// kCornerAngleFlat: triangles lie in one plane when their unit normals are within kFlatRadians of
// each other (float normals of a plane's slivers scatter by about 1e-6); a point lies inside a
// plane when its triangles' angles close 360 degrees to within kFlatClose radians (the rounded
// angles of a few dozen triangles); a fan takes its plane's normal when its other triangles lie
// within kFlatReachDegrees of it, the tilt of a coarse fillet's first strip and well below a crease.
constexpr double kFlatRadians = 1e-5;
constexpr double kFlatClose = 1e-3;
constexpr double kFlatReachDegrees = 20.0;

struct Copy {
  std::uint32_t source;
  Normal normal;
};

struct Redirect {
  std::uint32_t corner;
  std::uint32_t point;
};

// Plans position after position: its fans (FanFinder), their normals, and the copies and
// redirected corners they need.
class Planner : private FanFinder {
 public:
  // Sets up a call on n points; the storage of earlier calls is kept and reused.
  // begin[p] is the end of the slots of the position whose first point is p. With `shares` (a
  // planner started on the same call without), this one plans some of the positions on a thread
  // of its own, into the per-point arrays of `shares`, and numbers its copies from 0. Without
  // `findPlanes`, the caller finds the positions inside a plane (MarkInPlane, PlanesFound).
  void Start(const Points& points, const Faces& faces, const std::uint32_t* rep, const std::uint32_t* begin,
             const Slot* slots, const float* weights, const std::uint16_t* angles, std::uint32_t n, FanSource source,
             const CreaseOptions& options, Planner* shares = nullptr, bool findPlanes = true) {
    points_ = &points;
    faces_ = &faces;
    rep_ = rep;
    begin_ = begin;
    slots_ = slots;
    weights_ = weights;
    angles_ = angles;
    source_ = source;
    weighted_ = options.weights != FaceWeights::kEqualNormals;
    apex_ = weighted_ && source == FanSource::kAngle && options.apexAngle < 90.0;
    flat_ = options.weights == FaceWeights::kCornerAngleFlat && angles != nullptr && source == FanSource::kAngle;
    if (shares) {
      flat_ = shares->flat_;
      inPlane_ = shares->inPlane_;
    } else if (flat_ && findPlanes) {
      FindInPlane(n);
    } else if (flat_) {
      inPlaneStore_.assign(n, 0);
      inPlane_ = inPlaneStore_.data();
    }
    cosApex_ = std::cos(std::max(0.0, options.apexAngle) * (vexo::kPiDouble / 180.0));
    equal_ = detail::UnitNormalsEqual(options.equalAngle);
    equalAngle_ = options.equalAngle;
    toleranceDegrees_ = std::fabs(options.normalTolerance);
    crease_ = detail::UnitNormalsEqual(options.creaseAngle);
    cosTolerance_ = std::cos(options.normalTolerance * (vexo::kPiDouble / 180.0));
    zero_ = ToNormal(vexo::Unit({0.0f, 0.0f, 0.0f}));
    n_ = shares ? 0 : n;
    if (shares) {
      normals_ = shares->normals_;
      written_ = shares->written_;
      marks_ = shares->marks_;
      copyOf_ = shares->copyOf_;
    } else {
      marks_ = nullptr;
      if (normalsSize_ < n) {
        normalsStore_.reset();
        normalsStore_.reset(new Normal[n]);
        normalsSize_ = n;
      }
      writtenStore_.assign((std::size_t{n} + 63) / 64, 0);
      copyOfStore_.assign(n, kNone);
      normals_ = normalsStore_.get();
      written_ = writtenStore_.data();
      copyOf_ = copyOfStore_.data();
    }
    copies_.clear();
    redirects_.clear();
    fans_ = 0;
    apexCorners_ = 0;
  }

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
    } else {
      // one fan, though the corners still carry the fans of the last position planned by edges
      for (std::uint32_t k = 0; k < count_; ++k) corners_[k].fan = 0;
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
      if (flat_)
        ToPlane(
            count,
            [&](std::uint32_t k) {
              return Far{begin + k, next[k], prev[k]};
            },
            sum);
      normal = UnitOf(sum);
    } else {
      normal = UnitOfDistinct(count, [&](std::uint32_t k) -> const Slot& { return slots[k]; });
    }
    for (std::uint32_t j = 0; j < count; ++j) Write(point[j], normal, true);
    ++fans_;
    return true;
  }

  // For a call on threads, before the parts plan (a planner started with `findPlanes` false):
  // whether each of the positions [from, to) lies inside a plane, true when any does, each part
  // taking a range of its own; then PlanesFound with whether any does.
  bool MarkInPlane(std::uint32_t from, std::uint32_t to) {
    bool any = false;
    for (std::uint32_t q = from; q < to; ++q) {
      const std::uint32_t first = q == 0 ? 0 : begin_[q - 1], end = begin_[q];
      if (end - first < 3) continue;
      bool inside = true;
      double angle = 0.0;
      for (std::uint32_t j = first; j < end && inside; ++j) {
        // a skipped corner's slot holds its point, and it has no angle
        inside = slots_[j].corner != kNone && SamePlane(slots_[first], slots_[j]);
        if (inside) angle += angles_[j] * kAngleStep;
      }
      inPlaneStore_[q] = inside && std::fabs(angle - 2.0 * vexo::kPiDouble) <= kFlatClose;
      any = any || inPlaneStore_[q] != 0;
    }
    return any;
  }
  void PlanesFound(bool any) { flat_ = flat_ && any; }
  bool WantsPlanes() const { return flat_; }

  const Normal* Normals() const { return normals_; }
  bool Written(std::uint32_t p) const { return marks_ ? marks_[p] != 0 : (written_[p >> 6] >> (p & 63)) & 1; }

  // Before planners started with this one as `shares` plan on threads of their own: whether a
  // point gets a normal is kept in a byte of its own, which no other thread's store can touch.
  void ShareWithParts() {
    marksStore_.assign(n_, 0);
    marks_ = marksStore_.data();
  }
  const std::vector<Copy>& Copies() const { return copies_; }
  const std::vector<Redirect>& Redirects() const { return redirects_; }
  std::uint32_t Fans() const { return fans_; }
  std::uint32_t ApexCorners() const { return apexCorners_; }

 private:
  static Normal ToNormal(const Vexo_VertexXYZType& v) { return {v.x, v.y, v.z}; }

  // Sets the normal that point p gets; without `overwrite` only when it has none yet (a point that
  // only skipped triangles name takes its position's first fan).
  void Write(std::uint32_t p, const Normal& normal, bool overwrite) {
    if (marks_) {
      if (marks_[p] != 0 && !overwrite) return;
      marks_[p] = 1;
    } else {
      std::uint64_t& word = written_[p >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (p & 63);
      if ((word & bit) != 0 && !overwrite) return;
      word |= bit;
    }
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

  // The corners grouped by fan, each fan's in triangle order: fan f's are order_[fanStart_[f]] to
  // order_[fanStart_[f + 1] - 1].
  void GroupByFan(std::uint32_t fans) {
    fanStart_.assign(fans + 1, 0);
    for (std::uint32_t k = 0; k < count_; ++k) ++fanStart_[corners_[k].fan + 1];
    for (std::uint32_t f = 0; f < fans; ++f) fanStart_[f + 1] += fanStart_[f];
    if (order_.size() < count_) order_.resize(count_);
    fill_.assign(fanStart_.begin(), fanStart_.end() - 1);
    for (std::uint32_t k = 0; k < count_; ++k) order_[fill_[corners_[k].fan]++] = k;
  }

  // Several fans: each point keeps the fan of its first corner, and gets a copy for each other.
  // With `given`, fanNormals_ holds each fan's normal; otherwise the pass's rule gives them.
  void Split(std::uint32_t fans, bool given) {
    GroupByFan(fans);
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
    const double w = angles_ ? angles_[slot] * kAngleStep : static_cast<double>(weights_[slot]);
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
    if (flat_) FansToPlanes(fans);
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

  // Unit float normals within kFlatRadians of each other.
  static bool SamePlane(const Slot& a, const Slot& b) {
    const double x = double{a.y} * b.z - double{a.z} * b.y, y = double{a.z} * b.x - double{a.x} * b.z,
                 z = double{a.x} * b.y - double{a.y} * b.x;
    return x * x + y * y + z * z <= kFlatRadians * kFlatRadians &&
           double{a.x} * b.x + double{a.y} * b.y + double{a.z} * b.z > 0.0;
  }

  // Per position's first point, whether it lies inside a plane: three or more kept corners, all
  // in one plane, whose angles close 360 degrees. One pass over the slots, before the planning.
  void FindInPlane(std::uint32_t n) {
    inPlaneStore_.assign(n, 0);
    inPlane_ = inPlaneStore_.data();
    flat_ = MarkInPlane(0, n);  // without a plane no fan changes
  }
  bool InPlane(std::uint32_t q) const { return q != kNone && inPlane_[q] != 0; }

  // A corner of a fan for ToPlane: its slot and the positions at the far ends of its two edges.
  struct Far {
    std::uint32_t slot, next, prev;
  };

  // When the fan of the corners at(0) to at(count - 1) meets a flat face (kCornerAngleFlat), sum
  // becomes its plane's normal times the fan's weight. A fan all in the plane, or with none of it,
  // keeps its sum as it is.
  template <class At>
  void ToPlane(std::uint32_t count, At&& at, Sum& sum) const {
    std::uint32_t plane = kNone;
    bool others = false;
    Sum planeSum;
    for (std::uint32_t k = 0; k < count; ++k) {
      const Far corner = at(k);
      // a triangle of a plane has a corner inside it
      if (!InPlane(corner.next) && !InPlane(corner.prev)) {
        others = true;
        continue;
      }
      if (plane == kNone) plane = corner.slot;
      if (!SamePlane(slots_[plane], slots_[corner.slot])) return;  // two planes
      Add(planeSum, corner.slot);
    }
    if (plane == kNone || !others) return;
    const Normal normal = UnitOf(planeSum);
    const double reach = std::cos(kFlatReachDegrees * (vexo::kPiDouble / 180.0));
    for (std::uint32_t k = 0; k < count; ++k) {
      const Slot& s = slots_[at(k).slot];
      // (a NaN normal is not within reach)
      if (!(double{s.x} * normal.x + double{s.y} * normal.y + double{s.z} * normal.z >= reach)) return;
    }
    sum = {normal.x * sum.w, normal.y * sum.w, normal.z * sum.w, sum.w};
  }

  // ToPlane on every fan of the position, its corners gathered by fan.
  void FansToPlanes(std::uint32_t fans) {
    auto far = [&](std::uint32_t k) { return Far{corners_[k].slot, corners_[k].next, corners_[k].prev}; };
    if (fans == 1) {
      ToPlane(count_, far, fanSums_[0]);
      return;
    }
    GroupByFan(fans);  // (Split groups them again: the apex rule may renumber the fans)
    for (std::uint32_t f = 0; f < fans; ++f) {
      const std::uint32_t* order = order_.data() + fanStart_[f];
      ToPlane(
          fanStart_[f + 1] - fanStart_[f], [&](std::uint32_t k) { return far(order[k]); }, fanSums_[f]);
    }
  }

  const Faces* faces_ = nullptr;
  const std::uint32_t* rep_ = nullptr;
  const std::uint32_t* begin_ = nullptr;
  bool flat_ = false;
  // per position's first point: 1 inside a plane (inPlaneStore_, or the planner's this one shares)
  const std::uint8_t* inPlane_ = nullptr;
  std::vector<std::uint8_t> inPlaneStore_;
  const float* weights_ = nullptr;         // per slot, Max's weights
  const std::uint16_t* angles_ = nullptr;  // per slot, the corner angles in kAngleStep
  FanSource source_ = FanSource::kNone;
  bool weighted_ = false;
  bool apex_ = false;
  double cosApex_ = 1.0;
  detail::UnitNormalsEqual equal_{0.0};
  double equalAngle_ = 0.0;
  Normal zero_{};
  std::uint32_t n_ = 0;  // the point count: copies are numbered from it

  // per point, the normal it gets and whether it gets one: the storage below, or another planner's
  Normal* normals_ = nullptr;
  std::uint64_t* written_ = nullptr;
  std::uint8_t* marks_ = nullptr;  // a byte per point instead, when planned on threads
  std::vector<std::uint8_t> marksStore_;
  std::unique_ptr<Normal[]> normalsStore_;
  std::uint32_t normalsSize_ = 0;
  std::vector<std::uint64_t> writtenStore_;
  std::vector<Copy> copies_;
  std::vector<Redirect> redirects_;
  std::uint32_t fans_ = 0;

  std::vector<std::uint32_t> skipped_, fanStart_, fill_, order_;
  std::vector<Normal> kept_, fanNormals_;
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

}  // namespace modelopt::crease
