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
// 4. Commit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mathlib/VexoKernels.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/CornerNormals.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalCompare.h"
#include "optimizer/UnitSums.h"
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
constexpr std::uint32_t kZeroFan = 0;  // the fan of points that only skipped triangles name, alone at a position

inline std::uint32_t Bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline std::uint64_t Mix(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= b * 0xC2B2AE3D27D4EB4Full;
  h ^= c * 0x165667B19E3779F9ull;
  return h ^ (h >> 29);
}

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
void EqualPositions(const Points& points, std::uint32_t n, std::uint32_t* rep) {
  constexpr std::uint32_t kBlock = 64;
  std::uint32_t bits = 4;
  while ((std::uint64_t{1} << bits) < 2 * std::uint64_t{n}) ++bits;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  constexpr std::uint64_t kFree = ~std::uint64_t{0};
  std::vector<std::uint64_t> table(std::size_t{1} << bits, kFree);  // tag << 32 | point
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

// --- 3. fans, position by position ---

struct Copy {
  std::uint32_t source;
  std::uint32_t fan;
};

struct Redirect {
  std::uint32_t corner;
  std::uint32_t point;
};

// Corners at one position with more than this many kept corners have their edges matched by a
// sort rather than pair by pair.
constexpr std::uint32_t kPairwiseLimit = 24;

class Planner {
 public:
  Planner(DataBatch& batch, const Points& points, const Faces& faces, const std::uint32_t* rep, const Slot* slots,
          const std::uint64_t* keptBits, FanSource source, const CreaseOptions& options)
      : points_(points),
        faces_(faces),
        rep_(rep),
        slots_(slots),
        kept_(keptBits),
        source_(source),
        equal_(options.equalAngle),
        crease_(options.creaseAngle),
        cosTolerance_(std::cos(options.normalTolerance * (M_PI / 180.0))),
        n_(batch.GetPointCount()) {
    first_.assign(n_, kNone);
    copyOf_.assign(n_, kNone);
    fanNormals_.push_back(vexo::Unit({0.0f, 0.0f, 0.0f}));  // kZeroFan
  }

  // The slots begin to end of one position.
  void Position(std::uint32_t begin, std::uint32_t end) {
    corners_.clear();
    skipped_.clear();
    locals_.clear();
    for (std::uint32_t j = begin; j < end; ++j) {
      const Slot& slot = slots_[j];
      const std::uint32_t f = slot.corner / 3, c = slot.corner - 3 * f;
      const DataFace& face = faces_[f];
      const std::uint32_t index[3] = {face.i0, face.i1, face.i2};
      const std::uint32_t p = index[c];
      if (((kept_[f >> 6] >> (f & 63)) & 1) == 0) {
        skipped_.push_back(p);
        continue;
      }
      Corner corner{j, p, 0, 0, 0, 0};
      if (source_ == FanSource::kAngle) {
        corner.next = rep_[index[c == 2 ? 0 : c + 1]];
        corner.prev = rep_[index[c == 0 ? 2 : c - 1]];
      }
      // copyOf_ holds a point's local index while its position is planned
      if (copyOf_[p] == kNone) {
        copyOf_[p] = static_cast<std::uint32_t>(locals_.size());
        locals_.push_back({p, static_cast<std::uint32_t>(corners_.size()), 0});
      }
      corner.local = copyOf_[p];
      corners_.push_back(corner);
    }
    const auto count = static_cast<std::uint32_t>(corners_.size());
    const std::uint32_t fanBase = static_cast<std::uint32_t>(fanNormals_.size());
    std::uint32_t fans = 0;
    if (count > 0) {
      FindFans();
      fans = NumberFans();
      for (Local& l : locals_) {
        l.fan = corners_[l.firstCorner].fan;
        copyOf_[l.point] = kNone;
        first_[l.point] = fanBase + l.fan;
      }
      FanNormalsAndCopies(fans, fanBase);
    }
    for (std::uint32_t p : skipped_)
      if (first_[p] == kNone) first_[p] = fans > 0 ? fanBase : kZeroFan;
  }

  std::vector<std::uint32_t>& First() { return first_; }
  const std::vector<Vexo_VertexXYZType>& FanNormals() const { return fanNormals_; }
  const std::vector<Copy>& Copies() const { return copies_; }
  const std::vector<Redirect>& Redirects() const { return redirects_; }

 private:
  struct Corner {
    std::uint32_t slot;
    std::uint32_t point;
    std::uint32_t next, prev;  // positions at the other ends of the corner's two edges
    std::uint32_t local;       // index into locals_
    std::uint32_t fan;         // local fan; union-find parent while fans are found
  };
  struct Local {
    std::uint32_t point;
    std::uint32_t firstCorner;
    std::uint32_t fan;
  };
  struct EdgeEnd {
    std::uint32_t position;
    std::uint32_t corner;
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

  bool WithinCrease(std::uint32_t a, std::uint32_t b) const {
    const Slot& sa = slots_[corners_[a < b ? a : b].slot];
    const Slot& sb = slots_[corners_[a < b ? b : a].slot];
    return crease_(Vexo_VertexXYZType{sa.x, sa.y, sa.z}, Vexo_VertexXYZType{sb.x, sb.y, sb.z});
  }

  void FindFans() {
    const auto count = static_cast<std::uint32_t>(corners_.size());
    for (std::uint32_t j = 0; j < count; ++j) corners_[j].fan = j;
    if (source_ == FanSource::kOff) {
      for (std::uint32_t j = 1; j < count; ++j) corners_[j].fan = 0;
    } else if (source_ == FanSource::kFileNormals) {
      // each point joins the first earlier point whose normal it agrees with
      leaders_.clear();
      for (Local& l : locals_) {
        const AcGeVector3d& normal = points_[l.point].normal;
        std::uint32_t joined = kNone;
        for (std::uint32_t leader : leaders_) {
          if (Agree(points_[locals_[leader].point].normal, normal, cosTolerance_)) {
            joined = leader;
            break;
          }
        }
        if (joined == kNone) {
          leaders_.push_back(static_cast<std::uint32_t>(&l - locals_.data()));
          l.fan = l.firstCorner;
        } else {
          l.fan = locals_[joined].fan;
        }
      }
      for (Corner& c : corners_) c.fan = locals_[c.local].fan;
    } else if (count <= kPairwiseLimit) {
      // an edge end of one corner matched by exactly one other corner is an edge of two triangles
      std::uint32_t matches[kPairwiseLimit][2] = {};
      std::uint32_t partner[kPairwiseLimit][2];
      for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint32_t ends[2] = {corners_[j].next, corners_[j].prev};
        for (std::uint32_t i = j + 1; i < count; ++i) {
          for (int e = 0; e < 2; ++e) {
            const int other = corners_[i].next == ends[e] ? 0 : corners_[i].prev == ends[e] ? 1 : -1;
            if (other < 0) continue;
            ++matches[j][e];
            partner[j][e] = i;
            ++matches[i][other];
            partner[i][other] = j;
          }
        }
      }
      for (std::uint32_t j = 0; j < count; ++j)
        for (int e = 0; e < 2; ++e)
          if (matches[j][e] == 1 && partner[j][e] > j && WithinCrease(j, partner[j][e])) Union(j, partner[j][e]);
    } else {
      ends_.clear();
      for (std::uint32_t j = 0; j < count; ++j) {
        ends_.push_back({corners_[j].next, j});
        ends_.push_back({corners_[j].prev, j});
      }
      std::sort(ends_.begin(), ends_.end(), [](const EdgeEnd& a, const EdgeEnd& b) {
        return a.position != b.position ? a.position < b.position : a.corner < b.corner;
      });
      for (std::size_t r = 0; r < ends_.size();) {
        std::size_t e = r + 1;
        while (e < ends_.size() && ends_[e].position == ends_[r].position) ++e;
        if (e - r == 2 && WithinCrease(ends_[r].corner, ends_[r + 1].corner))
          Union(ends_[r].corner, ends_[r + 1].corner);
        r = e;
      }
    }
  }

  // Turns roots into fan numbers 0, 1, ... in the order of the fans' first corners.
  std::uint32_t NumberFans() {
    const auto count = static_cast<std::uint32_t>(corners_.size());
    for (std::uint32_t j = 0; j < count; ++j) corners_[j].fan = Find(j);
    // a root comes before the rest of its fan, so it is numbered before they read its number
    std::uint32_t fans = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint32_t root = corners_[j].fan;
      corners_[j].fan = root == j ? fans++ : corners_[root].fan;
    }
    return fans;
  }

  void FanNormalsAndCopies(std::uint32_t fans, std::uint32_t fanBase) {
    // corners grouped by fan, each fan's in triangle order
    fanStart_.assign(fans + 1, 0);
    for (const Corner& c : corners_) ++fanStart_[c.fan + 1];
    for (std::uint32_t f = 0; f < fans; ++f) fanStart_[f + 1] += fanStart_[f];
    order_.resize(corners_.size());
    {
      fill_.assign(fanStart_.begin(), fanStart_.end() - 1);
      for (std::uint32_t j = 0; j < corners_.size(); ++j) order_[fill_[corners_[j].fan]++] = j;
    }
    for (std::uint32_t fan = 0; fan < fans; ++fan) {
      kept_normals_.clear();
      touched_.clear();
      for (std::uint32_t k = fanStart_[fan]; k < fanStart_[fan + 1]; ++k) {
        const Corner& c = corners_[order_[k]];
        const Slot& s = slots_[c.slot];
        const Vexo_VertexXYZType normal{s.x, s.y, s.z};
        bool equal = false;
        for (const NormalGroupMap::Normal& kept : kept_normals_)
          if ((equal = equal_(Vexo_VertexXYZType{kept.x, kept.y, kept.z}, normal))) break;
        if (!equal) kept_normals_.push_back({s.x, s.y, s.z});

        if (locals_[c.local].fan == fan) continue;
        if (copyOf_[c.point] == kNone) {
          copyOf_[c.point] = n_ + static_cast<std::uint32_t>(copies_.size());
          copies_.push_back({c.point, fanBase + fan});
          touched_.push_back(c.point);
        }
        redirects_.push_back({s.corner, copyOf_[c.point]});
      }
      for (std::uint32_t p : touched_) copyOf_[p] = kNone;
      fanNormals_.push_back(
          detail::UnitOfSum(static_cast<std::uint32_t>(kept_normals_.size()),
                            [&](std::uint32_t k) -> const NormalGroupMap::Normal& { return kept_normals_[k]; }));
    }
  }

  const Points& points_;
  const Faces& faces_;
  const std::uint32_t* rep_;
  const Slot* slots_;
  const std::uint64_t* kept_;
  FanSource source_;
  detail::EqualNormalTest equal_;
  detail::EqualNormalTest crease_;
  double cosTolerance_;
  std::uint32_t n_;

  std::vector<std::uint32_t> first_;   // per point: its fan (global), kNone while untouched
  std::vector<std::uint32_t> copyOf_;  // per point: scratch, kNone between uses
  std::vector<Vexo_VertexXYZType> fanNormals_;
  std::vector<Copy> copies_;
  std::vector<Redirect> redirects_;

  std::vector<Corner> corners_;
  std::vector<Local> locals_;
  std::vector<std::uint32_t> skipped_, leaders_, fanStart_, fill_, order_, touched_;
  std::vector<EdgeEnd> ends_;
  std::vector<NormalGroupMap::Normal> kept_normals_;
};

// Puts the points array back to `chunks` chunks with `last` elements in the last: undoes appends.
void TruncatePoints(DataBatch& batch, std::size_t chunks, std::size_t last) {
  auto& list = batch.m_points.chunks;
  while (list.size() > chunks) list.pop_back();
  if (!list.empty() && list.back().size() > last) list.back().erase(list.back().begin() + last, list.back().end());
}

}  // namespace

bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options, CreaseReport* report) {
  if (report) *report = CreaseReport{};
  const std::uint32_t n = batch.GetPointCount();
  const Points points(batch.m_points, batch.m_pointChunkSize, n);
  if (points.Valid() < n) ThrowSubscript();
  const std::uint32_t m = batch.GetFaceCount();
  const Faces faces(batch.m_faces, batch.m_faceChunkSize, m);
  if (m > kMaxFaces) throw std::length_error("SmoothNormalsCreased: more than 1431655764 triangles");

  // 1. positions
  std::vector<std::uint32_t> rep(n);
  if (options.weldDistance >= 0.0)
    detail::WeldTargets(points, n, options.weldDistance, rep.data());
  else
    EqualPositions(points, n, rep.data());

  // 2. the corners (below the count) of every face, position by position: begin[P] counts, then
  // the first slot of P; the fill moves it to the first slot of P + 1
  std::vector<std::uint32_t> begin(std::size_t{n} + 1, 0);
  faces.ForEach([&](std::uint32_t, const DataFace& face) {
    if (face.i0 < n) ++begin[rep[face.i0] + std::size_t{1}];
    if (face.i1 < n) ++begin[rep[face.i1] + std::size_t{1}];
    if (face.i2 < n) ++begin[rep[face.i2] + std::size_t{1}];
  });
  for (std::size_t p = 1; p <= n; ++p) begin[p] += begin[p - 1];
  std::unique_ptr<Slot[]> slots(new Slot[begin[n]]);
  std::vector<std::uint64_t> keptBits((std::size_t{faces.Valid()} + 63) / 64, 0);

  const bool creaseOff = !(options.creaseAngle < 180.0);
  const bool readHint = !creaseOff && options.source == CreaseSource::kAuto;
  bool allGiven = true, varies = false, anyKept = false;
  const double cosTolerance = std::cos(options.normalTolerance * (M_PI / 180.0));
  std::uint32_t skippedTriangles = 0;

  const AcGeVector3d& outside = batch.GetPoint(n).position;
  {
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
              for (std::uint32_t c = 0; c < 3; ++c)
                if (corner[c] < n) slots[begin[rep[corner[c]]]++] = {0.0f, 0.0f, 0.0f, 3 * f + c};
              continue;
            }
            if (corner[0] >= n || corner[1] >= n || corner[2] >= n) return false;
            keptBits[f >> 6] |= std::uint64_t{1} << (f & 63);
            for (std::uint32_t c = 0; c < 3; ++c) {
              const Vexo_VertexXYZType normal = block.Normal(k, static_cast<int>(c));
              slots[begin[rep[corner[c]]]++] = {normal.x, normal.y, normal.z, 3 * f + c};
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
  }
  // an irregular face array: the first face it lacks is where a pass in index order stops
  if (faces.Valid() < m) ThrowSubscript();

  const FanSource source = creaseOff                                     ? FanSource::kOff
                           : (readHint && anyKept && allGiven && varies) ? FanSource::kFileNormals
                                                                         : FanSource::kAngle;

  // 3. fans and the plan
  Planner planner(batch, points, faces, rep.data(), slots.get(), keptBits.data(), source, options);
  for (std::uint32_t p = 0; p < n; ++p) {
    const std::uint32_t from = p == 0 ? 0 : begin[p - 1];
    if (from != begin[p]) planner.Position(from, begin[p]);
  }
  slots.reset();
  std::vector<std::uint32_t>().swap(begin);
  std::vector<std::uint32_t>().swap(rep);

  // 4. commit: the copies first, which may fail and are then taken back
  const std::vector<Vexo_VertexXYZType>& fanNormals = planner.FanNormals();
  const std::vector<Copy>& copies = planner.Copies();
  if (n + std::uint64_t{copies.size()} > 0xFFFFFFFFu) throw std::length_error("SmoothNormalsCreased: too many points");
  const std::size_t chunks = batch.m_points.chunks.size();
  const std::size_t last = chunks == 0 ? 0 : batch.m_points.chunks.back().size();
  for (const Copy& copy : copies) {
    // read through the batch: an append may have moved a chunk that the host filled without room
    DataPoint point = batch.GetPoint(copy.source);
    const Vexo_VertexXYZType& normal = fanNormals[copy.fan];
    point.normal = {normal.x, normal.y, normal.z};
    if (!batch.AddPoint(point)) {
      TruncatePoints(batch, chunks, last);
      return false;
    }
  }
  // nothing below allocates or fails; the chunks are walked afresh, since an append may have moved
  // the last one
  const std::vector<std::uint32_t>& first = planner.First();
  const std::uint32_t chunkSize = batch.m_pointChunkSize == 0 ? 1u : batch.m_pointChunkSize;
  std::uint32_t at = 0;
  for (auto& chunk : batch.m_points.chunks) {
    if (at >= n) break;
    const std::uint32_t length = std::min<std::uint64_t>({chunkSize, chunk.size(), n - at});
    DataPoint* run = chunk.data();
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t fan = first[at + k];
      if (fan == kNone) continue;
      const Vexo_VertexXYZType& normal = fanNormals[fan];
      run[k].normal = {normal.x, normal.y, normal.z};
    }
    at += chunkSize < n - at ? chunkSize : n - at;
  }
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
  if (report) {
    report->source = source;
    report->splitPoints = static_cast<std::uint32_t>(copies.size());
    report->fans = static_cast<std::uint32_t>(fanNormals.size() - 1);
    report->skippedTriangles = skippedTriangles;
  }
  return true;
}

}  // namespace modelopt
