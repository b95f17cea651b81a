// Baking node transforms into the meshes, for output formats that keep no node hierarchy.
#pragma once

#include <assimp/matrix4x4.h>
#include <assimp/vector3.h>

#include <utility>
#include <vector>

struct aiScene;

namespace modelopt::io {

struct BakeReport {
  unsigned moved = 0;     // mesh instances under a transform other than the identity
  unsigned copies = 0;    // meshes added because a node tree names one mesh more than once
  unsigned mirrored = 0;  // instances under a mirroring transform, their winding turned around
};

// Puts every mesh into scene coordinates: each place the node tree names a mesh gets a mesh of its
// own (the first keeps the original) whose positions went through the node's world matrix and whose
// normals, tangents and bitangents went through the inverse transpose of its linear part and were
// made unit again (a zero vector where that matrix is singular). Where the matrix mirrors, each face's
// corners are reversed, so the outside stays the front. Every node's transform becomes the identity;
// meshes that no node names are left as they are. `above` goes before the root (a change of axes
// that the file format needs), and meshes no node names go through it too. Throws std::bad_alloc
// when memory runs out (the scene is then valid, but only partly baked).
BakeReport BakeTransforms(aiScene& scene, const aiMatrix4x4& above = aiMatrix4x4());

// The turn from a scene's +Y up to a file's +Z up: (x, y, z) becomes (x, -z, y).
aiMatrix4x4 YUpToZUp();

// Directions under `m`: the cofactor matrix of its linear part is the inverse transpose times the
// determinant, and stays defined when the matrix is singular; the sign keeps the direction of the
// inverse transpose when the matrix mirrors (det < 0).
struct NormalMatrix {
  explicit NormalMatrix(const aiMatrix4x4& m);
  // `n` turned, not made unit
  aiVector3D Turn(const aiVector3D& n) const;
  aiVector3D c0, c1, c2;
  ai_real det;
};

// Calls visit(node, world) for every node under `root` (itself included, null children skipped),
// depth first in the order of the children, with `world` the root's `rootWorld` times the
// transforms below it down to the node's own. Iterative, for deep trees. `Node` is aiNode or const
// aiNode; nothing for a null root.
template <class Node, class Visit>
void WalkNodes(Node* root, const aiMatrix4x4& rootWorld, const Visit& visit) {
  if (root == nullptr) return;
  std::vector<std::pair<Node*, aiMatrix4x4>> pending{{root, rootWorld}};
  while (!pending.empty()) {
    const auto [node, world] = pending.back();
    pending.pop_back();
    visit(node, world);
    for (unsigned c = node->mNumChildren; c-- > 0;) {
      Node* child = node->mChildren[c];
      if (child != nullptr) pending.emplace_back(child, world * child->mTransformation);
    }
  }
}

}  // namespace modelopt::io
