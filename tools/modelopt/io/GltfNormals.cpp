/*
 * Finds points whose position is not finite and repairs normals in place until they have length 1.
 * The repair first scales the usable normals and flags the points that have none, then walks the
 * faces to fill the flagged ones, and last falls back to a fixed direction. A running count of
 * flagged points lets the later passes stop early.
 */
#include "tools/modelopt/io/GltfNormals.h"

#include <cmath>
#include <vector>

#include "optimizer/MeshOps.h"

namespace modelopt::io {
namespace {

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

bool Finite(const AcGeVector3d& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Unit in the 32-bit floats that the file holds, to well within what glTF readers accept.
bool Unit(const AcGeVector3d& v) {
  const float x = static_cast<float>(v.x), y = static_cast<float>(v.y), z = static_cast<float>(v.z);
  return std::fabs(std::sqrt(x * x + y * y + z * z) - 1.0f) <= 1e-6f;
}

}  // namespace

// The index runs on across chunks: with chunks of 4 points, a bad second point in the second chunk
// gives 5.
std::optional<std::uint32_t> FirstNonFinitePoint(const DataBatch& batch) {
  std::uint32_t index = 0;
  for (const auto& chunk : batch.m_points.chunks) {
    for (const DataPoint& point : chunk) {
      if (!Finite(point.position)) return index;
      ++index;
    }
  }
  return std::nullopt;
}

GltfNormalReport GiveUnitNormals(DataBatch& batch) {
  GltfNormalReport report;
  const std::uint32_t n = batch.GetPointCount();
  std::vector<bool> missing(n, false);
  std::uint32_t without = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    AcGeVector3d& normal = batch.GetPoint(i).normal;
    const double length = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
    // The length is tested too, because finite components can still overflow or underflow when
    // squared: (1e200, 0, 0) gives an infinite length and (1e-200, 0, 0) gives zero, so both count
    // as missing.
    if (!Finite(normal) || !(length > 0.0) || !std::isfinite(length)) {
      missing[i] = true;
      ++without;
    } else if (!Unit(normal)) {
      normal = {normal.x / length, normal.y / length, normal.z / length};
      ++report.madeUnit;
    }
  }
  if (without == 0) return report;
  // the first face with a direction that names each point without a normal
  const std::uint32_t faces = batch.GetFaceCount();
  for (std::uint32_t f = 0; f < faces && without > 0; ++f) {
    const DataFace face = batch.GetFace(f);
    if (face.i0 >= n || face.i1 >= n || face.i2 >= n) continue;
    if (!missing[face.i0] && !missing[face.i1] && !missing[face.i2]) continue;
    const Vexo_VertexXYZType facet = FaceNormal(batch.GetPoint(face.i0).position, batch.GetPoint(face.i1).position,
                                                batch.GetPoint(face.i2).position, true);
    // A zero facet has no direction to give; its points stay flagged for a later face.
    if (facet.x == 0.0f && facet.y == 0.0f && facet.z == 0.0f) continue;
    for (const std::uint32_t i : {face.i0, face.i1, face.i2}) {
      if (!missing[i]) continue;
      batch.GetPoint(i).normal = {facet.x, facet.y, facet.z};
      missing[i] = false;
      --without;
      ++report.fromFace;
    }
  }
  for (std::uint32_t i = 0; i < n && without > 0; ++i) {
    if (!missing[i]) continue;
    batch.GetPoint(i).normal = {0.0, 0.0, 1.0};
    --without;
    ++report.fromFace;
  }
  return report;
}

}  // namespace modelopt::io
