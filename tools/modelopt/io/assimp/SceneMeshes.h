// Editing the mesh list of an Assimp scene.
#pragma once

#include <vector>

struct aiScene;

namespace modelopt::io {

// Deletes the meshes of `scene` whose entry in `keep` is false (or missing), moves the others
// down in their order, and renumbers every node's mesh list to match, dropping the entries of
// removed meshes and any index beyond the old count. Null nodes are passed over. Returns the
// number of meshes removed.
unsigned RemoveMeshes(aiScene& scene, const std::vector<bool>& keep);

}  // namespace modelopt::io
