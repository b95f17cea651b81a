/*
 * Walks the node tree for each mesh's world transforms and applies them to preview meshes.
 * Placements gives every mesh at least one matrix, so AddPlaced, which emits one copy per matrix,
 * drops none of them. Place changes a single copy in place.
 */
#include "tools/modelopt/job/Placement.h"

#include <assimp/scene.h>

#include <utility>

namespace modelopt::tool {

std::vector<std::vector<aiMatrix4x4>> Placements(const aiScene& scene) {
  std::vector<std::vector<aiMatrix4x4>> placements(scene.mNumMeshes);
  std::vector<std::pair<const aiNode*, aiMatrix4x4>> pending;
  if (scene.mRootNode != nullptr) pending.emplace_back(scene.mRootNode, scene.mRootNode->mTransformation);
  // An explicit stack keeps a deep hierarchy off the call stack; each entry carries the product of
  // its ancestors' transforms.
  while (!pending.empty()) {
    const auto [node, transform] = pending.back();
    pending.pop_back();
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      if (node->mMeshes[k] < scene.mNumMeshes) placements[node->mMeshes[k]].push_back(transform);
    }
    for (unsigned c = node->mNumChildren; c-- > 0;) {
      const aiNode* child = node->mChildren[c];
      if (child != nullptr) pending.emplace_back(child, transform * child->mTransformation);
    }
  }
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
  const aiVector3D r0(m.a1, m.a2, m.a3), r1(m.b1, m.b2, m.b3), r2(m.c1, m.c2, m.c3);
  const float det = r0 * (r1 ^ r2);
  // Crossed rows give det times the inverse transpose, and the sign undoes the flip of a negative
  // det. For a scale of (-2, 1, 1), det is -2 and the rows become (-1,0,0), (0,2,0), (0,0,2).
  // Normals are not made unit again here.
  const float sign = det < 0.0f ? -1.0f : 1.0f;
  const aiVector3D c0 = (r1 ^ r2) * sign, c1 = (r2 ^ r0) * sign, c2 = (r0 ^ r1) * sign;
  for (std::size_t i = 0; i + 2 < mesh.normals.size(); i += 3) {
    const aiVector3D n(mesh.normals[i], mesh.normals[i + 1], mesh.normals[i + 2]);
    mesh.normals[i] = c0 * n;
    mesh.normals[i + 1] = c1 * n;
    mesh.normals[i + 2] = c2 * n;
  }
  if (det < 0.0f) {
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
