/*
 * Copies an indexed mesh into OpenMesh's half-edge structure once, so that the normal update can
 * run on it repeatedly without the conversion.
 */
#include "bench/openmesh_normals.h"

#include <OpenMesh/Core/Mesh/TriMesh_ArrayKernelT.hh>
#include <cmath>
#include <vector>

namespace modelopt_bench {

struct OpenMeshNormals::Impl {
  OpenMesh::TriMesh_ArrayKernelT<> mesh;
};

OpenMeshNormals::OpenMeshNormals(const Mesh& mesh) : impl_(std::make_unique<Impl>()) {
  auto& om = impl_->mesh;
  om.request_face_normals();
  om.request_vertex_normals();
  // Entry v is the handle of input vertex v, so triangle indices look it up directly.
  std::vector<OpenMesh::VertexHandle> handles;
  handles.reserve(mesh.VertexCount());
  for (std::size_t v = 0; v < mesh.VertexCount(); ++v)
    handles.push_back(om.add_vertex(
        {float(mesh.positions[3 * v]), float(mesh.positions[3 * v + 1]), float(mesh.positions[3 * v + 2])}));
  for (std::size_t t = 0; t < mesh.TriangleCount(); ++t) {
    const auto f =
        om.add_face(handles[mesh.indices[3 * t]], handles[mesh.indices[3 * t + 1]], handles[mesh.indices[3 * t + 2]]);
    // A refused triangle is missing from the copy and adds nothing to its vertices' normals.
    if (!f.is_valid()) ++refused_;
  }
}

OpenMeshNormals::~OpenMeshNormals() = default;

void OpenMeshNormals::Update() {
  // Vertex normals are built from the stored face normals, which must be current first.
  impl_->mesh.update_face_normals();
  impl_->mesh.update_vertex_normals();
}

double OpenMeshNormals::UnitNormalShare() const {
  const auto& om = impl_->mesh;
  std::size_t unit = 0;
  // Length 0.9995 counts, 0.998 does not, nor does NaN, which fails the comparison.
  for (const auto v : om.vertices())
    if (std::fabs(om.normal(v).norm() - 1.0f) < 1e-3f) ++unit;
  return om.n_vertices() ? double(unit) / double(om.n_vertices()) : 0.0;
}

}  // namespace modelopt_bench
