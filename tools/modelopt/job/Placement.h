// Where the meshes of a scene are: the world transform of every node that names a mesh, and the
// move of a mesh into scene coordinates.
#pragma once

#include <assimp/matrix4x4.h>

#include <vector>

#include "tools/preview/raster/Render.h"

struct aiScene;

namespace modelopt::tool {

// For each mesh of the scene, the accumulated transform of every node that names it, in no fixed
// order; the identity alone for a mesh that no node names (it is processed all the same).
std::vector<std::vector<aiMatrix4x4>> Placements(const aiScene& scene);

// Moves `mesh` into scene coordinates: positions through `m`, normals through the cofactor matrix
// of its linear part (the inverse transpose up to scale, defined for a singular one too), turned
// around with the winding where `m` mirrors, so the outside stays the front.
void Place(preview::PreviewMesh& mesh, const aiMatrix4x4& m);

// Appends `mesh` to `out` once per placement, each placed.
void AddPlaced(std::vector<preview::PreviewMesh>& out, preview::PreviewMesh mesh,
               const std::vector<aiMatrix4x4>& placements);

}  // namespace modelopt::tool
