#include "bench/cad_shapes.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>

namespace modelopt_bench {
namespace {

constexpr double kPi = 3.14159265358979323846;

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Unit(const Vec3& v) {
  const double l = std::sqrt(Dot(v, v));
  return {v.x / l, v.y / l, v.z / l};
}

// Builds one shape: every position goes through one table, so that a point computed by two faces
// (with roundings of their own) is the same bits in both.
class Builder {
 public:
  explicit Builder(std::string name) { shape_.name = std::move(name); }

  Vec3 Snap(const Vec3& p) {
    const auto key = std::make_tuple(std::llround(p.x * 1e9), std::llround(p.y * 1e9), std::llround(p.z * 1e9));
    return table_.emplace(key, p).first->second;
  }

  void BeginFace() { shape_.faces.emplace_back(); }

  // Appends the triangle, wound so that its normal points the way of the true normals, unless two
  // of its corners coincide.
  void Triangle(Vec3 a, Vec3 b, Vec3 c, Vec3 na, Vec3 nb, Vec3 nc, const bool* apex = nullptr) {
    a = Snap(a);
    b = Snap(b);
    c = Snap(c);
    auto same = [](const Vec3& u, const Vec3& v) { return u.x == v.x && u.y == v.y && u.z == v.z; };
    if (same(a, b) || same(b, c) || same(a, c)) return;
    CadTriangle t{{a, b, c}, {na, nb, nc}, {}};
    for (int k = 0; k < 3; ++k) t.apex[k] = apex != nullptr && apex[k];
    const Vec3 geometric = Cross(Sub(b, a), Sub(c, a));
    if (Dot(geometric, {na.x + nb.x + nc.x, na.y + nb.y + nc.y, na.z + nb.z + nc.z}) < 0.0) {
      std::swap(t.p[1], t.p[2]);
      std::swap(t.n[1], t.n[2]);
      std::swap(t.apex[1], t.apex[2]);
    }
    shape_.faces.back().triangles.push_back(t);
  }

  // A curved face as a grid of strips: point(u, v) and normal(u, v) over the stations us x vs,
  // two triangles per cell. Where a row of the grid collapses to one point (a pole or a tip), the
  // cell is one triangle, and the normal at the collapsed corner is taken at the middle u of the
  // triangle; `tip` marks such corners as a cone's tip.
  void Grid(const std::vector<double>& us, const std::vector<double>& vs,
            const std::function<Vec3(double, double)>& point, const std::function<Vec3(double, double)>& normal,
            bool tip = false) {
    BeginFace();
    for (std::size_t j = 0; j + 1 < vs.size(); ++j) {
      for (std::size_t i = 0; i + 1 < us.size(); ++i) {
        const double u0 = us[i], u1 = us[i + 1], v0 = vs[j], v1 = vs[j + 1], um = 0.5 * (u0 + u1);
        const bool collapsed[2] = {Collapsed(point, u0, u1, v0), Collapsed(point, u0, u1, v1)};
        const double corners[2][3][2] = {{{u0, v0}, {u1, v0}, {u1, v1}}, {{u0, v0}, {u1, v1}, {u0, v1}}};
        for (const auto& tri : corners) {
          Vec3 p[3], n[3];
          bool apex[3];
          for (int k = 0; k < 3; ++k) {
            const double u = tri[k][0], v = tri[k][1];
            const bool pole = collapsed[v == v1];
            p[k] = point(u, v);
            n[k] = normal(pole ? um : u, v);
            apex[k] = pole && tip;
          }
          Triangle(p[0], p[1], p[2], n[0], n[1], n[2], apex);
        }
      }
    }
  }

  // A flat convex polygon (boundary in order, given as runs of points on its straight sides) as a
  // fan from the first point of the first side, or, when a side has points between its ends (the
  // fan would leave them hanging), from a point inside near that corner: triangles of very
  // different sizes and shapes either way.
  void Fan(const std::vector<std::vector<Vec3>>& sides, const Vec3& n) {
    BeginFace();
    std::vector<Vec3> ring;
    bool inner = false;
    for (const auto& side : sides) {
      inner = inner || side.size() > 2;
      for (std::size_t k = 0; k + 1 < side.size(); ++k) ring.push_back(side[k]);
    }
    if (!inner) {
      for (std::size_t k = 1; k + 1 < ring.size(); ++k) Triangle(ring[0], ring[k], ring[k + 1], n, n, n);
      return;
    }
    Vec3 mid{0, 0, 0};
    for (const Vec3& p : ring) mid = {mid.x + p.x / ring.size(), mid.y + p.y / ring.size(), mid.z + p.z / ring.size()};
    const Vec3 hub{ring[0].x + 0.15 * (mid.x - ring[0].x), ring[0].y + 0.15 * (mid.y - ring[0].y),
                   ring[0].z + 0.15 * (mid.z - ring[0].z)};
    for (std::size_t k = 0; k < ring.size(); ++k) Triangle(hub, ring[k], ring[(k + 1) % ring.size()], n, n, n);
  }

  CadShape Take() { return std::move(shape_); }

 private:
  bool Collapsed(const std::function<Vec3(double, double)>& point, double u0, double u1, double v) {
    const Vec3 a = Snap(point(u0, v)), b = Snap(point(u1, v));
    return a.x == b.x && a.y == b.y && a.z == b.z;
  }

  CadShape shape_;
  std::map<std::tuple<long long, long long, long long>, Vec3> table_;
};

std::vector<double> Even(double from, double to, int steps) {
  std::vector<double> out;
  for (int k = 0; k <= steps; ++k) out.push_back(from + (to - from) * k / steps);
  return out;
}

// Stations from `from` to `to` whose spacing varies `ratio`:1 and back, smoothly.
std::vector<double> Uneven(double from, double to, int steps, double ratio) {
  const double a = (ratio - 1.0) / (ratio + 1.0);
  std::vector<double> out;
  for (int k = 0; k <= steps; ++k) {
    const double t = double(k) / steps;
    out.push_back(from + (to - from) * (t + a * std::sin(2.0 * kPi * t) / (2.0 * kPi)));
  }
  return out;
}

// A circle's boundary as one side per station pair (so the fan sees every point as a corner).
std::vector<std::vector<Vec3>> Circle(double r, double z, int segments, bool down) {
  std::vector<std::vector<Vec3>> sides;
  for (int k = 0; k < segments; ++k) {
    const double a0 = 2.0 * kPi * k / segments * (down ? -1 : 1), a1 = 2.0 * kPi * (k + 1) / segments * (down ? -1 : 1);
    sides.push_back({{r * std::cos(a0), r * std::sin(a0), z}, {r * std::cos(a1), r * std::sin(a1), z}});
  }
  return sides;
}

CadShape Cylinder() {
  Builder b("cylinder");
  const double r = 1.0, h = 2.0;
  const int n = 64;
  b.Grid(
      Even(0.0, 2.0 * kPi, n), {0.0, h},
      [&](double u, double v) {
        return Vec3{r * std::cos(u), r * std::sin(u), v};
      },
      [](double u, double) {
        return Vec3{std::cos(u), std::sin(u), 0.0};
      });
  b.Fan(Circle(r, h, n, false), {0, 0, 1});
  b.Fan(Circle(r, 0.0, n, true), {0, 0, -1});
  return b.Take();
}

CadShape Sphere() {
  Builder b("sphere");
  auto point = [](double u, double v) {
    return Vec3{std::cos(v) * std::cos(u), std::cos(v) * std::sin(u), std::sin(v)};
  };
  b.Grid(Even(0.0, 2.0 * kPi, 48), Even(-kPi / 2, kPi / 2, 24), point, point);
  return b.Take();
}

CadShape Torus() {
  Builder b("torus");
  const double big = 3.0, small = 1.0;
  b.Grid(
      Even(0.0, 2.0 * kPi, 64), Uneven(0.0, 2.0 * kPi, 32, 3.0),
      [&](double u, double v) {
        return Vec3{(big + small * std::cos(v)) * std::cos(u), (big + small * std::cos(v)) * std::sin(u),
                    small * std::sin(v)};
      },
      [](double u, double v) {
        return Vec3{std::cos(v) * std::cos(u), std::cos(v) * std::sin(u), std::sin(v)};
      });
  return b.Take();
}

CadShape Cone() {
  Builder b("cone");
  const double r = 1.0, h = 2.0;
  const int n = 64;
  b.Grid(
      Even(0.0, 2.0 * kPi, n), {0.0, 0.3, 0.7, 1.0},
      [&](double u, double v) {
        return Vec3{r * (1 - v) * std::cos(u), r * (1 - v) * std::sin(u), h * v};
      },
      [&](double u, double) {
        return Unit({h * std::cos(u), h * std::sin(u), r});
      },
      true);
  b.Fan(Circle(r, 0.0, n, true), {0, 0, -1});
  return b.Take();
}

// A box of half sizes a, b, c whose edges are rounded with radius r: six flat faces, twelve
// quarter-cylinder fillets and eight sphere octants, every patch a face of its own.
CadShape FilletBox() {
  Builder bl("filleted box");
  const double h[3] = {2.0, 1.5, 1.0}, r = 0.3;
  const int arc = 6;
  const double in[3] = {h[0] - r, h[1] - r, h[2] - r};
  // stations along each straight edge, uneven, as a CAD exporter places them for other features
  auto along = [&](int axis) {
    std::vector<double> s;
    for (double t : {0.0, 0.08, 0.3, 0.55, 0.62, 1.0}) s.push_back(-in[axis] + 2.0 * in[axis] * t);
    return s;
  };
  auto axisVec = [](int axis, double value) {
    Vec3 v{0, 0, 0};
    (axis == 0 ? v.x : axis == 1 ? v.y : v.z) = value;
    return v;
  };
  auto add = [](Vec3 a, Vec3 b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; };
  // fillets along each axis: the other two axes p, q, at signs sp, sq
  for (int axis = 0; axis < 3; ++axis) {
    const int p = (axis + 1) % 3, q = (axis + 2) % 3;
    for (int sp : {-1, 1})
      for (int sq : {-1, 1}) {
        auto dir = [=](double t) { return add(axisVec(p, sp * std::cos(t)), axisVec(q, sq * std::sin(t))); };
        bl.Grid(
            Even(0.0, kPi / 2, arc), along(axis),
            [=](double t, double s) {
              const Vec3 d = dir(t);
              return add(add(axisVec(p, sp * in[p]), axisVec(q, sq * in[q])),
                         add(axisVec(axis, s), {r * d.x, r * d.y, r * d.z}));
            },
            [=](double t, double) { return dir(t); });
      }
  }
  // corners: octants, longitude from the x axis to the y axis, latitude up to the z axis
  for (int sx : {-1, 1})
    for (int sy : {-1, 1})
      for (int sz : {-1, 1}) {
        const Vec3 c{sx * in[0], sy * in[1], sz * in[2]};
        auto dir = [=](double t, double f) {
          return Vec3{sx * std::cos(f) * std::cos(t), sy * std::cos(f) * std::sin(t), sz * std::sin(f)};
        };
        bl.Grid(
            Even(0.0, kPi / 2, arc), Even(0.0, kPi / 2, arc),
            [=](double t, double f) {
              const Vec3 d = dir(t, f);
              return Vec3{c.x + r * d.x, c.y + r * d.y, c.z + r * d.z};
            },
            dir);
      }
  // flat faces: the rectangle inside the fillets, its sides the fillets' stations
  for (int axis = 0; axis < 3; ++axis) {
    const int p = (axis + 1) % 3, q = (axis + 2) % 3;
    for (int s : {-1, 1}) {
      const std::vector<double> sp = along(p), sq = along(q);
      auto at = [&](double u, double v) { return add(axisVec(axis, s * h[axis]), add(axisVec(p, u), axisVec(q, v))); };
      std::vector<std::vector<Vec3>> sides(4);
      for (double u : sp) sides[0].push_back(at(u, -in[q]));
      for (double v : sq) sides[1].push_back(at(in[p], v));
      for (auto it = sp.rbegin(); it != sp.rend(); ++it) sides[2].push_back(at(*it, in[q]));
      for (auto it = sq.rbegin(); it != sq.rend(); ++it) sides[3].push_back(at(-in[p], *it));
      bl.Fan(sides, axisVec(axis, s));
    }
  }
  return bl.Take();
}

}  // namespace

std::vector<CadShape> MakeCadShapes() { return {Cylinder(), Sphere(), Torus(), FilletBox(), Cone()}; }

Qarn3DViewAPI::DataBatch CadBatch(const CadShape& shape, bool soup) {
  Qarn3DViewAPI::DataBatch batch;
  batch.m_pointChunkSize = 4096;
  batch.m_faceChunkSize = 4096;
  auto point = [&](const Vec3& p) {
    Qarn3DViewAPI::DataPoint dp;
    dp.position = {p.x, p.y, p.z};
    dp.normal = {0.0, 0.0, 0.0};
    if (!batch.AddPoint(dp)) throw std::runtime_error("AddPoint failed");
    return batch.GetPointCount() - 1;
  };
  for (const CadFace& face : shape.faces) {
    std::map<std::tuple<double, double, double>, std::uint32_t> own;
    for (const CadTriangle& t : face.triangles) {
      std::uint32_t index[3];
      for (int c = 0; c < 3; ++c) {
        if (soup) {
          index[c] = point(t.p[c]);
          continue;
        }
        const auto key = std::make_tuple(t.p[c].x, t.p[c].y, t.p[c].z);
        const auto found = own.find(key);
        index[c] = found != own.end() ? found->second : own[key] = point(t.p[c]);
      }
      Qarn3DViewAPI::DataFace f;
      f.i0 = index[0];
      f.i1 = index[1];
      f.i2 = index[2];
      if (!batch.AddFace(f)) throw std::runtime_error("AddFace failed");
    }
  }
  return batch;
}

}  // namespace modelopt_bench
