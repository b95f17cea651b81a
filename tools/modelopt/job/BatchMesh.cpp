#include "tools/modelopt/job/BatchMesh.h"

#include <limits>
#include <stdexcept>

namespace modelopt::tool {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

preview::PreviewMesh MeshFromBatch(const DataBatch& batch, bool withNormals) {
  preview::PreviewMesh mesh;
  const std::uint32_t points = batch.GetPointCount();
  if (points == std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("MeshFromBatch: too many points for a preview");
  // GetPoint and GetFace only read for an index below the count; they are not const because the
  // index beyond it hands out the shared, writable default
  DataBatch& source = const_cast<DataBatch&>(batch);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  mesh.positions.reserve(std::size_t(points) * 3);
  if (withNormals) mesh.normals.reserve(std::size_t(points) * 3);
  for (std::uint32_t k = 0; k < points; ++k) {
    try {
      const DataPoint& p = source.GetPoint(k);
      mesh.positions.insert(mesh.positions.end(), {float(p.position.x), float(p.position.y), float(p.position.z)});
      if (withNormals)
        mesh.normals.insert(mesh.normals.end(), {float(p.normal.x), float(p.normal.y), float(p.normal.z)});
    } catch (const std::out_of_range&) {  // missing in an irregular batch
      mesh.positions.insert(mesh.positions.end(), {nan, nan, nan});
      if (withNormals) mesh.normals.insert(mesh.normals.end(), {0.0f, 0.0f, 0.0f});
    }
  }

  const std::uint32_t faces = batch.GetFaceCount();
  mesh.triangles.reserve(std::size_t(faces) * 3);
  for (std::uint32_t k = 0; k < faces; ++k) {
    try {
      const DataFace& f = source.GetFace(k);
      mesh.triangles.insert(mesh.triangles.end(), {f.i0, f.i1, f.i2});
    } catch (const std::out_of_range&) {  // missing in an irregular batch: left out
    }
  }
  return mesh;
}

}  // namespace modelopt::tool
