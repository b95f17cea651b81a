// SmoothNormalsCreased read plainly, for the tests and the fuzz target: every access through the
// batch operations, every vector operation through the math library object, every search a scan
// over all points or triangles (quadratic). Only the weld's own decision is taken from WeldPoints,
// run on a batch of one-point triangles (its own tests and fuzz target hold it to the plain scan).
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "hostapi/DataBatch.h"
#include "mathlib/Pi.h"
#include "mathlib/VexoMathLib.h"
#include "optimizer/MeshOps.h"
#include "tests/reference/FaceNormal.h"

namespace reference {

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

class Crease {
 public:
  enum class Outcome { kTrue, kFalse, kThrow };

  // Runs on `batch` (a copy), which then holds what the operation should leave when the outcome is
  // kTrue. `source` and `splits` are what the report should say.
  Outcome Run(DataBatch& batch, const modelopt::CreaseOptions& options) {
    options_ = options;
    // Only std::out_of_range becomes kThrow; the std::bad_alloc of a failed AddPoint passes
    // through to the caller.
    try {
      return RunUnchecked(batch) ? Outcome::kTrue : Outcome::kFalse;
    } catch (const std::out_of_range&) {
      return Outcome::kThrow;
    }
  }

  modelopt::FanSource source = modelopt::FanSource::kNone;
  std::uint32_t splits = 0;
  std::uint32_t fans = 0;
  std::uint32_t apexCorners = 0;
  std::uint32_t withoutNormal = 0;  // points with the normal (0, 0, 0) afterwards

 private:
  struct Corner {
    std::uint32_t face;
    int c;
  };

  Vexo_VertexXYZType FaceNormal(const AcGeVector3d& p1, const AcGeVector3d& p2, const AcGeVector3d& p3) {
    return reference::FaceNormal(math_, p1, p2, p3);
  }

  // Written as "not greater", so a NaN angle counts as within.
  bool Within(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b, double angle) {
    const float radians = math_.VectorAngle(a, b);
    const double degrees = (180.0 / static_cast<double>(CVexo_MathLib::PI())) * static_cast<double>(radians);
    return !(degrees > angle);
  }

  // Compares cosines without normalising: a = (2, 0, 0) and b = (3, 3, 0) give dot 6 and a length
  // product of sqrt(4 * 18), about 8.49, so they agree at a tolerance of 46 degrees (0.695 * 8.49
  // = 5.9) but not at 40 (0.766 * 8.49 = 6.5). A NaN component makes the test false.
  static bool Agree(const AcGeVector3d& a, const AcGeVector3d& b, double cosTolerance) {
    const double dot = a.x * b.x + a.y * b.y + a.z * b.z;
    const double aa = a.x * a.x + a.y * a.y + a.z * a.z;
    const double bb = b.x * b.x + b.y * b.y + b.z * b.z;
    return dot >= cosTolerance * std::sqrt(aa * bb);
  }

  // The weights of the corners of the triangle p[0], p[1], p[2]: their angles (rounded to float,
  // then to steps of pi / 65535), the last one what the other two leave of pi, or sin(angle) /
  // (|e1| |e2|) kept within the normal floats (rounded to float), both
  // with sin(angle) |e1| |e2| taken as the length of the cross product of the edges at p[0]; a NaN
  // weight is 0.
  static std::vector<double> Weights(modelopt::FaceWeights rule, const AcGeVector3d* p) {
    auto edge = [&](int from, int to) {
      return AcGeVector3d{p[to].x - p[from].x, p[to].y - p[from].y, p[to].z - p[from].z};
    };
    auto dot = [](const AcGeVector3d& a, const AcGeVector3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
    const AcGeVector3d u = edge(0, 1), v = edge(0, 2), w = edge(1, 2);
    const AcGeVector3d cross{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
    const double area2 = std::sqrt(dot(cross, cross));
    double out[3];
    if (rule == modelopt::FaceWeights::kMax) {
      out[0] = area2 / (dot(u, u) * dot(v, v));
      out[1] = area2 / (dot(u, u) * dot(w, w));
      out[2] = area2 / (dot(v, v) * dot(w, w));
      for (double& x : out) {
        if (x < FLT_MIN) x = FLT_MIN;
        if (x > FLT_MAX) x = FLT_MAX;
      }
    } else {
      out[0] = std::atan2(area2, dot(u, v));
      out[1] = std::atan2(area2, -dot(u, w));
      out[2] = vexo::kPiDouble - out[0] - out[1];
      if (out[2] < 0.0) out[2] = 0.0;
    }
    std::vector<double> weights;
    for (double x : out) {
      const float w = std::isnan(x) ? 0.0f : static_cast<float>(x);
      if (rule == modelopt::FaceWeights::kMax) {
        weights.push_back(w);
      } else {
        // kept in steps of pi / 65535, rounded to the nearest (ties to even)
        const double step = vexo::kPiDouble / 65535.0;
        double steps = std::nearbyint(static_cast<double>(w) / step);
        if (steps < 0.0) steps = 0.0;
        if (steps > 65535.0) steps = 65535.0;
        weights.push_back(steps * step);
      }
    }
    return weights;
  }

  struct Sum {
    double x = 0.0, y = 0.0, z = 0.0, w = 0.0;
    void Add(const Vexo_VertexXYZType& n, double weight) {
      x += weight * n.x;
      y += weight * n.y;
      z += weight * n.z;
      w += weight;
    }
    double Squared() const { return x * x + y * y + z * z; }
    Vexo_VertexXYZType Unit() const {
      const double scale = Squared() > 0.0 ? 1.0 / std::sqrt(Squared()) : 0.0;
      return {static_cast<float>(x * scale), static_cast<float>(y * scale), static_cast<float>(z * scale)};
    }
  };

  // Unit normals whose cross product is at most 1e-5 long and which point the same way.
  static bool SamePlane(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) {
    const double x = double{a.y} * b.z - double{a.z} * b.y, y = double{a.z} * b.x - double{a.x} * b.z,
                 z = double{a.x} * b.y - double{a.y} * b.x;
    return x * x + y * y + z * z <= 1e-5 * 1e-5 && double{a.x} * b.x + double{a.y} * b.y + double{a.z} * b.z > 0.0;
  }

  static bool Given(const AcGeVector3d& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && !(v.x == 0.0 && v.y == 0.0 && v.z == 0.0);
  }

  // Adding +0.0f turns -0 into +0, so that equal values have equal bits.
  static std::uint32_t FloatBits(double v) {
    const float f = static_cast<float>(v) + 0.0f;
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  }

  // Testing a alone for NaN is enough: if only b has one, the bits differ anyway. Positions are
  // compared after rounding to float, so doubles that differ only below float precision are the
  // same position.
  static bool SamePosition(const AcGeVector3d& a, const AcGeVector3d& b) {
    if (std::isnan(static_cast<float>(a.x)) || std::isnan(static_cast<float>(a.y)) ||
        std::isnan(static_cast<float>(a.z)))
      return false;
    return FloatBits(a.x) == FloatBits(b.x) && FloatBits(a.y) == FloatBits(b.y) && FloatBits(a.z) == FloatBits(b.z);
  }

  std::uint32_t Index(std::uint32_t f, int c) {
    const DataFace face = batch_->GetFace(f);
    return c == 0 ? face.i0 : c == 1 ? face.i1 : face.i2;
  }

  bool RunUnchecked(DataBatch& batch) {
    batch_ = &batch;
    const std::uint32_t n = batch.GetPointCount();
    for (std::uint32_t i = 0; i < n; ++i) batch.GetPoint(i);  // the subscript error of an irregular array
    const std::uint32_t m = batch.GetFaceCount();

    // positions
    std::vector<std::uint32_t> rep(n);
    if (options_.weldDistance >= 0.0) {
      DataBatch singles;
      singles.m_pointChunkSize = 64;
      singles.m_faceChunkSize = 64;
      for (std::uint32_t i = 0; i < n; ++i) {
        singles.AddPoint(batch.GetPoint(i));
        singles.AddFace({i, i, i});
      }
      modelopt::WeldPoints(singles, options_.weldDistance);
      for (std::uint32_t i = 0; i < n; ++i) rep[i] = singles.GetFace(i).i0;
    } else {
      for (std::uint32_t i = 0; i < n; ++i) {
        rep[i] = i;
        for (std::uint32_t j = 0; j < i; ++j) {
          if (SamePosition(batch.GetPoint(i).position, batch.GetPoint(j).position)) {
            rep[i] = j;
            break;
          }
        }
      }
    }

    // corner normals from the positions' first points
    // grown face by face: an irregular batch may claim far more faces than it holds
    std::vector<bool> kept;
    std::vector<std::vector<Vexo_VertexXYZType>> normal;
    std::vector<std::vector<double>> weight;
    const double cosTolerance = std::cos(options_.normalTolerance * (vexo::kPiDouble / 180.0));
    const bool creaseOff = !(options_.creaseAngle < 180.0);
    bool allGiven = true, varies = false, anyKept = false;
    for (std::uint32_t f = 0; f < m; ++f) {
      batch.GetFace(f);  // the subscript error of an irregular array, where a pass in order meets it
      kept.push_back(false);
      normal.emplace_back();
      AcGeVector3d p[3];
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t i = Index(f, c);
        p[c] = batch.GetPoint(i < n ? rep[i] : i).position;
      }
      normal[f] = {FaceNormal(p[0], p[1], p[2]), FaceNormal(p[1], p[2], p[0]), FaceNormal(p[2], p[0], p[1])};
      weight.push_back(Weights(options_.weights, p));
      if (IsZero(normal[f][0]) || IsZero(normal[f][1]) || IsZero(normal[f][2])) continue;
      for (int c = 0; c < 3; ++c)
        if (Index(f, c) >= n) return false;
      kept[f] = true;
      anyKept = true;
      const AcGeVector3d a = batch.GetPoint(Index(f, 0)).normal;
      const AcGeVector3d b = batch.GetPoint(Index(f, 1)).normal;
      const AcGeVector3d c = batch.GetPoint(Index(f, 2)).normal;
      if (!(Given(a) && Given(b) && Given(c))) allGiven = false;
      if (allGiven && !(Agree(a, b, cosTolerance) && Agree(a, c, cosTolerance))) varies = true;
    }
    if (creaseOff) {
      source = modelopt::FanSource::kOff;
    } else if (options_.source == modelopt::CreaseSource::kAuto && anyKept && allGiven && varies) {
      source = modelopt::FanSource::kFileNormals;
    } else {
      source = modelopt::FanSource::kAngle;
    }
    // the incoming normals, before any is rewritten
    std::vector<AcGeVector3d> incoming(n);
    for (std::uint32_t i = 0; i < n; ++i) incoming[i] = batch.GetPoint(i).normal;

    const Vexo_VertexXYZType zero = math_.VectorUnit({0.0f, 0.0f, 0.0f});
    std::vector<Vexo_VertexXYZType> result(n);
    std::vector<bool> written(n, false);
    struct Planned {
      std::uint32_t source;
      Vexo_VertexXYZType normal;
    };
    std::vector<Planned> copies;
    struct Redirect {
      std::uint32_t face;
      int c;
      std::uint32_t point;
    };
    std::vector<Redirect> redirects;

    for (std::uint32_t P = 0; P < n; ++P) {
      if (rep[P] != P) continue;
      std::vector<Corner> corners;
      std::vector<std::uint32_t> skippedPoints;
      for (std::uint32_t f = 0; f < m; ++f) {
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t i = Index(f, c);
          if (i >= n || rep[i] != P) continue;
          if (kept[f])
            corners.push_back({f, c});
          else
            skippedPoints.push_back(i);
        }
      }
      const std::size_t k = corners.size();
      // fan of each corner, as the index of the fan's first corner
      std::vector<std::size_t> fanOf(k);
      for (std::size_t j = 0; j < k; ++j) fanOf[j] = j;
      auto find = [&](std::size_t j) {
        while (fanOf[j] != j) j = fanOf[j];
        return j;
      };
      auto join = [&](std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        if (a < b) fanOf[b] = a;
        if (b < a) fanOf[a] = b;
      };
      if (source == modelopt::FanSource::kOff) {
        for (std::size_t j = 0; j < k; ++j) join(0, j);
      } else if (source == modelopt::FanSource::kFileNormals) {
        std::vector<std::uint32_t> points;  // in the order of their first corner
        std::vector<std::size_t> firstCorner;
        for (std::size_t j = 0; j < k; ++j) {
          const std::uint32_t p = Index(corners[j].face, corners[j].c);
          bool seen = false;
          for (std::uint32_t q : points) seen = seen || q == p;
          if (!seen) {
            points.push_back(p);
            firstCorner.push_back(j);
          }
        }
        std::vector<std::size_t> fanOfPoint(points.size());
        std::vector<std::size_t> leaders;
        for (std::size_t a = 0; a < points.size(); ++a) {
          fanOfPoint[a] = a;
          for (std::size_t leader : leaders) {
            if (Agree(incoming[points[leader]], incoming[points[a]], cosTolerance)) {
              fanOfPoint[a] = leader;
              break;
            }
          }
          if (fanOfPoint[a] == a) leaders.push_back(a);
        }
        for (std::size_t j = 0; j < k; ++j) {
          const std::uint32_t p = Index(corners[j].face, corners[j].c);
          for (std::size_t a = 0; a < points.size(); ++a)
            if (points[a] == p) join(firstCorner[fanOfPoint[a]], j);
        }
      }
      // a triangle with two corners at one position shares no edge
      auto distinct = [&](std::uint32_t f) {
        const std::uint32_t p0 = rep[Index(f, 0)], p1 = rep[Index(f, 1)], p2 = rep[Index(f, 2)];
        return p0 != p1 && p0 != p2 && p1 != p2;
      };
      // whether corner b's triangle lies across edge ea (1: to the next corner, 2: to the one
      // before) of corner a's, an edge of exactly two triangles, within the crease angle
      auto across = [&](std::size_t a, int ea, std::size_t b) {
        if (!distinct(corners[a].face) || !distinct(corners[b].face)) return false;
        const std::uint32_t q = rep[Index(corners[a].face, (corners[a].c + ea) % 3)];
        bool shares = false;
        for (int eb = 1; eb <= 2; ++eb) shares = shares || rep[Index(corners[b].face, (corners[b].c + eb) % 3)] == q;
        if (!shares) return false;
        // triangles that are not skipped with an edge from P to q
        int triangles = 0;
        for (std::uint32_t f = 0; f < m; ++f) {
          if (!kept[f] || !distinct(f)) continue;
          bool hasP = false, hasQ = false;
          for (int c = 0; c < 3; ++c) {
            hasP = hasP || rep[Index(f, c)] == P;
            hasQ = hasQ || rep[Index(f, c)] == q;
          }
          triangles += hasP && hasQ;
        }
        const std::size_t first = a < b ? a : b, second = a < b ? b : a;
        return triangles == 2 && Within(normal[corners[first].face][corners[first].c],
                                        normal[corners[second].face][corners[second].c], options_.creaseAngle);
      };
      if (source == modelopt::FanSource::kAngle) {
        for (std::size_t a = 0; a < k; ++a)
          for (std::size_t b = a + 1; b < k; ++b)
            for (int ea = 1; ea <= 2; ++ea)
              if (across(a, ea, b)) join(a, b);
      }
      // fans in the order of their first corners, each normal by the pass's rule or the weighted
      // sum; at an apex fan each corner is a fan of its own, its normal the weighted sum of its
      // triangle and those across its edges
      std::vector<std::size_t> roots;
      for (std::size_t j = 0; j < k; ++j)
        if (find(j) == j) roots.push_back(j);
      std::vector<Vexo_VertexXYZType> fanNormal;
      std::vector<std::size_t> groupOf(k);
      const bool weighted = options_.weights != modelopt::FaceWeights::kEqualNormals;
      if (weighted) {
        const bool apexRule = source == modelopt::FanSource::kAngle && options_.apexAngle < 90.0 && k > 1;
        const double cosApex =
            std::cos((options_.apexAngle > 0.0 ? options_.apexAngle : 0.0) * (vexo::kPiDouble / 180.0));
        auto cornerNormal = [&](std::size_t j) { return normal[corners[j].face][corners[j].c]; };
        // kCornerAngleFlat: a position lies inside a plane when three or more triangles, none
        // skipped, have a corner there, all in one plane, their angles there closing 360 degrees
        const bool flatRule =
            options_.weights == modelopt::FaceWeights::kCornerAngleFlat && source == modelopt::FanSource::kAngle;
        auto inPlane = [&](std::uint32_t Q) {
          std::size_t count = 0;
          bool inside = true;
          double angle = 0.0;
          Vexo_VertexXYZType first{};
          for (std::uint32_t f = 0; f < m; ++f)
            for (int c = 0; c < 3; ++c) {
              const std::uint32_t i = Index(f, c);
              if (i >= n || rep[i] != Q) continue;
              if (!kept[f]) {
                inside = false;
                continue;
              }
              if (count++ == 0) first = normal[f][c];
              inside = inside && SamePlane(first, normal[f][c]);
              angle += weight[f][c];
            }
          return inside && count >= 3 && std::fabs(angle - 2.0 * vexo::kPiDouble) <= 1e-3;
        };
        auto cornerWeight = [&](std::size_t j) { return weight[corners[j].face][corners[j].c]; };
        std::vector<std::size_t> rootGroup(k, SIZE_MAX);
        for (std::size_t j = 0; j < k; ++j) {
          const std::size_t r = find(j);
          Sum fan;
          for (std::size_t i = 0; i < k; ++i)
            if (find(i) == r) fan.Add(cornerNormal(i), cornerWeight(i));
          if (flatRule) {
            // the triangles of one plane (a corner inside it) and all others within 20 degrees:
            // the plane's normal
            Sum plane;
            bool first = true, one = true, within = true, others = false;
            Vexo_VertexXYZType planeNormal{};
            for (std::size_t i = 0; i < k; ++i) {
              if (find(i) != r) continue;
              if (!distinct(corners[i].face)) {
                others = true;  // shares no edge, and so no plane's corner
                continue;
              }
              const std::uint32_t f = corners[i].face;
              if (!inPlane(rep[Index(f, (corners[i].c + 1) % 3)]) && !inPlane(rep[Index(f, (corners[i].c + 2) % 3)])) {
                others = true;
                continue;
              }
              if (first) planeNormal = cornerNormal(i);
              first = false;
              one = one && SamePlane(planeNormal, cornerNormal(i));
              plane.Add(cornerNormal(i), cornerWeight(i));
            }
            const Vexo_VertexXYZType u = plane.Unit();
            for (std::size_t i = 0; i < k; ++i) {
              const Vexo_VertexXYZType& c = cornerNormal(i);
              if (find(i) == r)
                within = within && double{c.x} * u.x + double{c.y} * u.y + double{c.z} * u.z >=
                                       std::cos(20.0 * (vexo::kPiDouble / 180.0));
            }
            if (!first && others && one && within) {
              fan.x = u.x * fan.w;
              fan.y = u.y * fan.w;
              fan.z = u.z * fan.w;
            }
          }
          if (apexRule && fan.Squared() < cosApex * cosApex * (fan.w * fan.w)) {
            Sum own;
            own.Add(cornerNormal(j), cornerWeight(j));
            for (std::size_t b = 0; b < k; ++b)
              for (int e = 1; e <= 2; ++e)
                if (b != j && find(b) == r && across(j, e, b)) own.Add(cornerNormal(b), cornerWeight(b));
            groupOf[j] = fanNormal.size();
            fanNormal.push_back(own.Unit());
            ++apexCorners;
            continue;
          }
          if (rootGroup[r] == SIZE_MAX) {
            rootGroup[r] = fanNormal.size();
            fanNormal.push_back(fan.Unit());
          }
          groupOf[j] = rootGroup[r];
        }
      }
      for (std::size_t root : roots) {
        if (weighted) break;
        std::vector<Vexo_VertexXYZType> keptNormals;
        for (std::size_t j = 0; j < k; ++j) {
          if (find(j) != root) continue;
          const Vexo_VertexXYZType& offered = normal[corners[j].face][corners[j].c];
          bool equal = false;
          for (const Vexo_VertexXYZType& s : keptNormals) equal = equal || Within(s, offered, options_.equalAngle);
          if (!equal) keptNormals.push_back(offered);
        }
        double x = 0.0, y = 0.0, z = 0.0;
        for (const Vexo_VertexXYZType& s : keptNormals) {
          x += s.x;
          y += s.y;
          z += s.z;
        }
        fanNormal.push_back(math_.VectorUnit({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)}));
      }
      if (!weighted)
        for (std::size_t j = 0; j < k; ++j)
          for (std::size_t r = 0; r < roots.size(); ++r)
            if (roots[r] == find(j)) groupOf[j] = r;
      fans += static_cast<std::uint32_t>(fanNormal.size());
      // each point keeps the fan of its first corner; a copy for each further fan
      auto fanIndex = [&](std::size_t j) { return groupOf[j]; };
      std::vector<std::size_t> pointFan(n, SIZE_MAX);
      for (std::size_t j = 0; j < k; ++j) {
        const std::uint32_t p = Index(corners[j].face, corners[j].c);
        if (pointFan[p] == SIZE_MAX) {
          pointFan[p] = fanIndex(j);
          result[p] = fanNormal[pointFan[p]];
          written[p] = true;
        }
      }
      for (std::size_t r = 0; r < fanNormal.size(); ++r) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> made;  // point, copy
        for (std::size_t j = 0; j < k; ++j) {
          if (fanIndex(j) != r) continue;
          const std::uint32_t p = Index(corners[j].face, corners[j].c);
          if (pointFan[p] == r) continue;
          std::uint32_t copy = 0xFFFFFFFFu;
          for (const auto& e : made)
            if (e.first == p) copy = e.second;
          if (copy == 0xFFFFFFFFu) {
            copy = n + static_cast<std::uint32_t>(copies.size());
            copies.push_back({p, fanNormal[r]});
            made.push_back({p, copy});
          }
          redirects.push_back({corners[j].face, corners[j].c, copy});
        }
      }
      for (std::uint32_t p : skippedPoints) {
        if (written[p]) continue;
        result[p] = fanNormal.empty() ? zero : fanNormal[0];
        written[p] = true;
      }
    }

    splits = static_cast<std::uint32_t>(copies.size());
    for (const Planned& copy : copies) {
      DataPoint point = batch.GetPoint(copy.source);
      point.normal = {copy.normal.x, copy.normal.y, copy.normal.z};
      if (!batch.AddPoint(point)) throw std::bad_alloc();
    }
    for (std::uint32_t i = 0; i < n; ++i)
      if (written[i]) batch.GetPoint(i).normal = {result[i].x, result[i].y, result[i].z};
    for (const Redirect& r : redirects) {
      DataFace& face = batch.GetFace(r.face);
      (r.c == 0 ? face.i0 : r.c == 1 ? face.i1 : face.i2) = r.point;
    }
    for (std::uint32_t i = 0; i < batch.GetPointCount(); ++i) {
      const AcGeVector3d& v = batch.GetPoint(i).normal;
      withoutNormal += v.x == 0.0 && v.y == 0.0 && v.z == 0.0;
    }
    return true;
  }

  CVexo_MathLib math_;
  modelopt::CreaseOptions options_;
  DataBatch* batch_ = nullptr;
};

}  // namespace reference
