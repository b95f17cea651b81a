#include "optimizer/CreaseFans.h"

namespace modelopt::crease {

// True when corners 0 to count - 1 (2 to kRingLimit), with the far ends next and prev, close one
// ring in which each corner's next end is the previous end of exactly one corner, succ[i]. Every
// end value then occurs exactly twice, so the ring's edges (i, succ[i]) are exactly the pairs the
// general matching finds.
bool FanFinder::OneRing(std::uint32_t count, const std::uint32_t* next, const std::uint32_t* prev,
                        std::uint32_t* succ) {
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

// Each point joins the fan of the first earlier point whose normal it agrees with.
std::uint32_t FanFinder::FansByNormals() {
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
std::uint32_t FanFinder::FansByEdges() {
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
std::uint32_t FanFinder::MatchEnds(std::uint32_t count, Pair* pairs) {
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
