// Baking node transforms into the meshes, for output formats that keep no node hierarchy.
#pragma once

#include <assimp/matrix4x4.h>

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

}  // namespace modelopt::io
