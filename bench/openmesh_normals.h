// OpenMesh's vertex-normal update on a copy of a benchmark mesh. Kept in its own file so that
// OpenMesh's headers are compiled only here.
#pragma once

#include <cstddef>
#include <memory>

#include "bench/mesh_gen.h"

namespace modelopt_bench {

class OpenMeshNormals {
 public:
  // Copies the mesh into an OpenMesh TriMesh (float positions) with face and vertex normals.
  explicit OpenMeshNormals(const Mesh& mesh);
  ~OpenMeshNormals();

  // Number of triangles OpenMesh refused (non-manifold input); 0 for every generated mesh.
  std::size_t RefusedFaces() const { return refused_; }
  // update_face_normals, then update_vertex_normals (unit face normals summed per vertex).
  void Update();
  // Share of vertex normals of unit length after Update().
  double UnitNormalShare() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t refused_ = 0;
};

}  // namespace modelopt_bench
