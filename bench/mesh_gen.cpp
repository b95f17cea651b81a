#include "bench/mesh_gen.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "mathlib/Pi.h"

namespace modelopt_bench {
namespace {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

struct Vec {
  double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// The vector must not be zero, as its length is the divisor.
Vec Normalised(Vec a) { return (1.0 / std::sqrt(Dot(a, a))) * a; }

// Builds a mesh vertex by vertex; triangles are wound so that they face `outward`, which keeps
// every generator free of hand-worked winding rules.
class Builder {
 public:
  // Holds a reference, so the mesh must outlive the builder.
  explicit Builder(Mesh& mesh) : mesh_(mesh) {}

  // Appends without looking for an equal point and returns the new index; to share a vertex, the
  // caller keeps that index.
  std::uint32_t Vertex(Vec p) {
    mesh_.positions.insert(mesh_.positions.end(), {p.x, p.y, p.z});
    return static_cast<std::uint32_t>(mesh_.positions.size() / 3 - 1);
  }
  Vec At(std::uint32_t v) const {
    return {mesh_.positions[3 * v], mesh_.positions[3 * v + 1], mesh_.positions[3 * v + 2]};
  }

  void Triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c, Vec outward) {
    // The cross product is the normal of the order a, b, c. If it points against `outward`,
    // swapping b and c reverses it. Only the sign counts, so `outward` may have any length and
    // need only lie on the correct side.
    const Vec n = Cross(At(b) - At(a), At(c) - At(a));
    if (Dot(n, outward) < 0.0) std::swap(b, c);
    mesh_.indices.insert(mesh_.indices.end(), {a, b, c});
  }

  // The quad a, b, c, d (in order around it) as two triangles along the diagonal a-c.
  void Quad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, Vec outward) {
    Triangle(a, b, c, outward);
    Triangle(a, c, d, outward);
  }

  // A fan from the first vertex of the convex polygon `ring`.
  void Fan(const std::vector<std::uint32_t>& ring, Vec outward) {
    // A ring of m vertices gives m - 2 triangles. Writing k + 1 < size() instead of subtracting
    // from the size also makes rings of fewer than three vertices, even an empty one, give none.
    for (std::size_t k = 1; k + 1 < ring.size(); ++k) Triangle(ring[0], ring[k], ring[k + 1], outward);
  }

 private:
  Mesh& mesh_;
};

// One point of the profile of a surface of revolution: radius, height and the outward normal in
// the (radial, z) plane.
struct ProfilePoint {
  double r, z, nr, nz;
};

// Makes a closed box whose side faces reuse the lattice vertices along the top edges, so there are
// no cracks. With grid = 32 that is 2 * 32 * 32 top, 4 * 33 side and 2 bottom triangles, 2,182 in
// all.
void AddBox(Builder& b, Vec origin, double width, double height, std::uint32_t grid) {
  // top face: a (grid + 1)^2 lattice in strips of quads
  std::vector<std::uint32_t> top((grid + 1) * (grid + 1));
  // Returns a reference, so the same lambda stores the indices while the lattice is made and reads
  // them later.
  auto T = [&](std::uint32_t i, std::uint32_t j) -> std::uint32_t& { return top[j * (grid + 1) + i]; };
  for (std::uint32_t j = 0; j <= grid; ++j)
    for (std::uint32_t i = 0; i <= grid; ++i)
      T(i, j) = b.Vertex(origin + Vec{width * i / grid, width * j / grid, height});
  const Vec up{0, 0, 1};
  for (std::uint32_t j = 0; j < grid; ++j)
    for (std::uint32_t i = 0; i < grid; ++i) b.Quad(T(i, j), T(i + 1, j), T(i + 1, j + 1), T(i, j + 1), up);

  // bottom corners; each side face is a fan from a bottom corner over the top edge's vertices,
  // the long slivers that CAD tessellators emit for planar faces
  const std::uint32_t b00 = b.Vertex(origin);
  const std::uint32_t b10 = b.Vertex(origin + Vec{width, 0, 0});
  const std::uint32_t b11 = b.Vertex(origin + Vec{width, width, 0});
  const std::uint32_t b01 = b.Vertex(origin + Vec{0, width, 0});
  std::vector<std::uint32_t> ring;
  // topVertex(k) must run from above c0 at k = 0 to above c1 at k = grid. The ring goes c0, c1 and
  // then back along the top edge, which is why it is filled with grid - k; the other direction
  // would make the polygon cross itself.
  auto side = [&](std::uint32_t c0, std::uint32_t c1, auto topVertex, Vec outward) {
    ring = {c0, c1};
    for (std::uint32_t k = 0; k <= grid; ++k) ring.push_back(topVertex(grid - k));
    b.Fan(ring, outward);
  };
  side(
      b00, b10, [&](std::uint32_t k) { return T(k, 0); }, Vec{0, -1, 0});
  side(
      b10, b11, [&](std::uint32_t k) { return T(grid, k); }, Vec{1, 0, 0});
  side(
      b11, b01, [&](std::uint32_t k) { return T(grid - k, grid); }, Vec{0, 1, 0});
  side(
      b01, b00, [&](std::uint32_t k) { return T(0, grid - k); }, Vec{-1, 0, 0});
  b.Fan({b00, b01, b11, b10}, Vec{0, 0, -1});
}

// A surface of revolution about the vertical axis through `centre`, from the profile's first point
// to its last, closed at the top by a fan around the axis.
void AddRevolved(Builder& b, Vec centre, const std::vector<ProfilePoint>& profile, std::uint32_t segments) {
  std::vector<std::vector<std::uint32_t>> rows;
  for (const ProfilePoint& p : profile) {
    std::vector<std::uint32_t>& row = rows.emplace_back();
    for (std::uint32_t s = 0; s < segments; ++s) {
      const double a = 2.0 * vexo::kPiDouble * s / segments;
      row.push_back(b.Vertex(centre + Vec{p.r * std::cos(a), p.r * std::sin(a), p.z}));
    }
  }
  for (std::size_t k = 0; k + 1 < profile.size(); ++k) {
    const double nr = profile[k].nr + profile[k + 1].nr, nz = profile[k].nz + profile[k + 1].nz;
    for (std::uint32_t s = 0; s < segments; ++s) {
      const std::uint32_t t = (s + 1) % segments;
      const double a = 2.0 * vexo::kPiDouble * (s + 0.5) / segments;
      b.Quad(rows[k][s], rows[k][t], rows[k + 1][t], rows[k + 1][s], Vec{nr * std::cos(a), nr * std::sin(a), nz});
    }
  }
  const std::uint32_t apex = b.Vertex(centre + Vec{0, 0, profile.back().z});
  for (std::uint32_t s = 0; s < segments; ++s)
    b.Triangle(apex, rows.back()[s], rows.back()[(s + 1) % segments], Vec{0, 0, 1});
}

void AddCadUnit(Builder& b, Vec origin) {
  const double width = 10.0, height = 4.0;
  AddBox(b, origin, width, height, 32);

  // the boss: a flat flange, a quarter-circle concave fillet and the wall, standing on the box
  const double radius = 2.0, fillet = 0.5, flange = 0.75, wall = 3.0;
  const std::uint32_t filletSteps = 8, wallSteps = 16, segments = 64;
  std::vector<ProfilePoint> profile;
  profile.push_back({radius + fillet + flange, 0.0, 0.0, 1.0});
  for (std::uint32_t k = 0; k <= filletSteps; ++k) {
    const double phi = 0.5 * vexo::kPiDouble * k / filletSteps;
    profile.push_back(
        {radius + fillet - fillet * std::sin(phi), fillet - fillet * std::cos(phi), std::sin(phi), std::cos(phi)});
  }
  for (std::uint32_t k = 1; k <= wallSteps; ++k) profile.push_back({radius, fillet + wall * k / wallSteps, 1.0, 0.0});
  AddRevolved(b, origin + Vec{0.5 * width, 0.5 * width, height}, profile, segments);
}

// splitmix64: a fixed, portable sequence
std::uint64_t NextRandom(std::uint64_t& state) {
  // The caller's state advances with every call, which is what moves the sequence on. Unsigned
  // arithmetic wraps by definition, so the overflow here is well defined.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

Mesh MakeCadPart(std::uint32_t units) {
  Mesh mesh;
  Builder b(mesh);
  // The smallest square grid that holds all units: 61 units give 8 columns, with 5 units in the
  // last row. For 0 units `side` is 0, but the loop that divides by it does not run.
  const auto side = static_cast<std::uint32_t>(std::ceil(std::sqrt(double(units))));
  // A pitch of 12 against a box width of 10 leaves a gap of 2 between neighbours.
  for (std::uint32_t u = 0; u < units; ++u) AddCadUnit(b, Vec{12.0 * (u % side), 12.0 * (u / side), 0.0});
  return mesh;
}

Mesh MakeSphereField(std::uint32_t count, std::uint32_t frequency) {
  // The golden ratio; with it the twelve corners form a regular icosahedron around the origin.
  // They are not at distance 1, which the Normalised call below takes care of.
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  const Vec corners[12] = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                           {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
  const std::uint32_t faces[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                      {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                      {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                      {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  // Each icosahedron face is split into n * n triangles, so a sphere has 20 * n * n. The keys
  // below give a weight 16 bits, so n must stay below 65536.
  const std::uint32_t n = frequency;

  // one sphere; a lattice point is keyed by the icosahedron vertices it lies between and its
  // weights, so points on shared edges and corners are made once and computed the same way
  Mesh sphere;
  Builder b(sphere);
  std::unordered_map<std::uint64_t, std::uint32_t> made;
  auto point = [&](std::uint32_t face, std::uint32_t i, std::uint32_t j) {
    std::pair<std::uint32_t, std::uint32_t> w[3] = {
        {faces[face][0], n - i - j}, {faces[face][1], i}, {faces[face][2], j}};
    // Two faces list a shared edge's corners in different orders. Sorting by corner index gives
    // both the same key and the same order of summation, hence the same rounding.
    std::sort(std::begin(w), std::end(w));
    std::uint64_t key;
    const int nonzero = (w[0].second > 0) + (w[1].second > 0) + (w[2].second > 0);
    if (nonzero == 3) {
      // A point inside a face belongs to that face alone, so face, i and j identify it. The count
      // in the top bits keeps these keys apart from those of edge and corner points.
      key = (3ull << 60) | (std::uint64_t{face} << 32) | (std::uint64_t{i} << 16) | j;
    } else {
      // Corners with weight 0 are left out, because they differ between the faces that share the
      // point. Each remaining one takes 24 bits, so an edge point uses 48, clear of the count at
      // bit 60.
      std::uint64_t packed = 0;
      for (const auto& [v, weight] : w)
        if (weight > 0) packed = (packed << 24) | (std::uint64_t{v} << 16) | weight;
      key = (std::uint64_t(nonzero) << 60) | packed;
    }
    // The 0 is a placeholder, replaced below when the point is new; a known point returns its
    // stored index at once.
    auto [it, inserted] = made.try_emplace(key, 0);
    if (inserted) {
      Vec p{0, 0, 0};
      for (const auto& [v, weight] : w) p = p + (double(weight) / n) * corners[v];
      it->second = b.Vertex(Normalised(p));
    }
    return it->second;
  };
  // The sphere is centred on the origin, so the sum of the three corners points outwards. Dividing
  // by three would not change its sign.
  auto centre = [&](std::uint32_t a, std::uint32_t c, std::uint32_t d) { return b.At(a) + b.At(c) + b.At(d); };
  for (std::uint32_t f = 0; f < 20; ++f) {
    for (std::uint32_t j = 0; j < n; ++j) {
      for (std::uint32_t i = 0; i + j < n; ++i) {
        const std::uint32_t a = point(f, i, j), c = point(f, i + 1, j), d = point(f, i, j + 1);
        b.Triangle(a, c, d, centre(a, c, d));
        // The second, inverted triangle of a cell exists only away from the slanted edge. For n =
        // 2 there are 3 upright and 1 inverted, 4 = n * n.
        if (i + j + 1 < n) {
          const std::uint32_t e = point(f, i + 1, j + 1);
          b.Triangle(c, e, d, centre(c, e, d));
        }
      }
    }
  }

  Mesh mesh;
  const std::size_t side = static_cast<std::size_t>(std::ceil(std::sqrt(double(count))));
  for (std::uint32_t s = 0; s < count; ++s) {
    // Taken before the copy's vertices are appended, so it is the offset that turns the sphere's
    // indices into indices of the whole mesh.
    const auto base = static_cast<std::uint32_t>(mesh.VertexCount());
    // Unit spheres are 2 across, so a pitch of 2.5 leaves a gap of 0.5.
    const double dx = 2.5 * double(s % side), dy = 2.5 * double(s / side);
    for (std::size_t v = 0; v < sphere.VertexCount(); ++v)
      mesh.positions.insert(mesh.positions.end(), {sphere.positions[3 * v] + dx, sphere.positions[3 * v + 1] + dy,
                                                   sphere.positions[3 * v + 2]});
    for (std::uint32_t index : sphere.indices) mesh.indices.push_back(base + index);
  }
  return mesh;
}

Mesh MakeHeightField(std::uint32_t cells, double noise, std::uint64_t seed) {
  Mesh mesh;
  const std::uint32_t side = cells + 1;
  // The cast makes the product 64-bit on a 64-bit platform; with side = 40,000 it is 4.8e9, too
  // large for 32 bits.
  mesh.positions.reserve(3 * std::size_t{side} * side);
  for (std::uint32_t j = 0; j < side; ++j) {
    for (std::uint32_t i = 0; i < side; ++i) {
      // The upper 53 bits, scaled by 2^-53, give a value in [0, 1), which is mapped to [-1, 1) and
      // multiplied by `noise`: 0.75 becomes 0.5 * noise. `seed` is a by-value copy that serves as
      // the running state.
      const double jitter = (double(NextRandom(seed) >> 11) * 0x1.0p-53 * 2.0 - 1.0) * noise;
      const double z = 3.0 * std::sin(i * 0.02) * std::cos(j * 0.031) + jitter;
      mesh.positions.insert(mesh.positions.end(), {double(i), double(j), z});
    }
  }
  mesh.indices.reserve(6 * std::size_t{cells} * cells);
  for (std::uint32_t j = 0; j < cells; ++j) {
    for (std::uint32_t i = 0; i < cells; ++i) {
      // With cells = 2, side is 3 and the cell i = j = 1 has v00 = 4, v10 = 5, v01 = 7 and v11 =
      // 8. Both triangles run counter-clockwise seen from above.
      const std::uint32_t v00 = j * side + i, v10 = v00 + 1, v01 = v00 + side, v11 = v01 + 1;
      mesh.indices.insert(mesh.indices.end(), {v00, v10, v11, v00, v11, v01});
    }
  }
  return mesh;
}

DataBatch FillBatch(const Mesh& mesh, std::uint32_t chunkSize) {
  DataBatch batch;
  batch.m_pointChunkSize = chunkSize;
  batch.m_faceChunkSize = chunkSize;
  DataPoint point;
  // Every point gets this same normal, whatever the surface direction.
  point.normal = {0.0, 0.0, 1.0};
  // Points go in unmerged and in mesh order, so the mesh's indices hold for the batch unchanged.
  for (std::size_t v = 0; v < mesh.VertexCount(); ++v) {
    point.position = {mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
    if (!batch.AddPoint(point)) throw std::runtime_error("AddPoint failed");
  }
  for (std::size_t f = 0; f < mesh.TriangleCount(); ++f) {
    const DataFace face{mesh.indices[3 * f], mesh.indices[3 * f + 1], mesh.indices[3 * f + 2]};
    if (!batch.AddFace(face)) throw std::runtime_error("AddFace failed");
  }
  return batch;
}

std::size_t BatchBytes(const DataBatch& batch) {
  std::size_t bytes = 0;
  // Capacity rather than size, so reserved but unused room counts too; the vectors that hold the
  // chunks are not included.
  for (const auto& chunk : batch.m_points.chunks) bytes += chunk.capacity() * sizeof(DataPoint);
  for (const auto& chunk : batch.m_faces.chunks) bytes += chunk.capacity() * sizeof(DataFace);
  return bytes;
}

}  // namespace modelopt_bench
