#include "tools/modelopt/job/Placement.h"

#include <assimp/scene.h>

#include <utility>

#include "tools/modelopt/io/assimp/BakeTransforms.h"

namespace modelopt::tool {

std::vector<std::vector<aiMatrix4x4>> Placements(const aiScene& scene) {
  std::vector<std::vector<aiMatrix4x4>> placements(scene.mNumMeshes);
  const aiNode* root = scene.mRootNode;
  io::WalkNodes(root, root != nullptr ? root->mTransformation : aiMatrix4x4(),
                [&](const aiNode* node, const aiMatrix4x4& world) {
                  for (unsigned k = 0; k < node->mNumMeshes; ++k) {
                    if (node->mMeshes[k] < scene.mNumMeshes) placements[node->mMeshes[k]].push_back(world);
                  }
                });
  for (std::vector<aiMatrix4x4>& p : placements) {
    if (p.empty()) p.emplace_back();
  }
  return placements;
}

void Place(preview::PreviewMesh& mesh, const aiMatrix4x4& m) {
  if (m.IsIdentity()) return;
  for (std::size_t i = 0; i + 2 < mesh.positions.size(); i += 3) {
    const aiVector3D p = m * aiVector3D(mesh.positions[i], mesh.positions[i + 1], mesh.positions[i + 2]);
    mesh.positions[i] = p.x;
    mesh.positions[i + 1] = p.y;
    mesh.positions[i + 2] = p.z;
  }
  const io::NormalMatrix turn(m);
  for (std::size_t i = 0; i + 2 < mesh.normals.size(); i += 3) {
    const aiVector3D n = turn.Turn({mesh.normals[i], mesh.normals[i + 1], mesh.normals[i + 2]});
    mesh.normals[i] = n.x;
    mesh.normals[i + 1] = n.y;
    mesh.normals[i + 2] = n.z;
  }
  if (turn.det < 0) {
    for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3)
      std::swap(mesh.triangles[t + 1], mesh.triangles[t + 2]);
  }
}

void AddPlaced(std::vector<preview::PreviewMesh>& out, preview::PreviewMesh mesh,
               const std::vector<aiMatrix4x4>& placements) {
  for (std::size_t k = 0; k < placements.size(); ++k) {
    // The last placement takes the mesh by move, once the earlier ones have copied it.
    preview::PreviewMesh placed = k + 1 < placements.size() ? mesh : std::move(mesh);
    Place(placed, placements[k]);
    out.push_back(std::move(placed));
  }
}

}  // namespace modelopt::tool
