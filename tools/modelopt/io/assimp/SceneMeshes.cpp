/*
 * Compacts the scene's mesh array in place, then walks the node tree with an explicit stack
 * instead of recursion, so that the indices the nodes hold follow the move.
 */
#include "tools/modelopt/io/assimp/SceneMeshes.h"

#include <assimp/scene.h>

namespace modelopt::io {

unsigned RemoveMeshes(aiScene& scene, const std::vector<bool>& keep) {
  const unsigned before = scene.mNumMeshes;
  std::vector<unsigned> newIndex(before, 0);
  unsigned kept = 0;
  for (unsigned m = 0; m < before; ++m) {
    if (m < keep.size() && keep[m]) {
      newIndex[m] = kept;
      // kept never exceeds m, so this slot was already read. With keep {1, 0, 1}, mesh 2 moves to
      // slot 1 and newIndex[2] is 1.
      scene.mMeshes[kept++] = scene.mMeshes[m];
    } else {
      delete scene.mMeshes[m];
    }
  }
  if (kept == before) return 0;
  scene.mNumMeshes = kept;
  std::vector<aiNode*> pending{scene.mRootNode};
  while (!pending.empty()) {
    aiNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    unsigned out = 0;
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      const unsigned m = node->mMeshes[k];
      if (m < before && m < keep.size() && keep[m]) node->mMeshes[out++] = newIndex[m];
    }
    node->mNumMeshes = out;
    pending.insert(pending.end(), node->mChildren, node->mChildren + node->mNumChildren);
  }
  return before - kept;
}

}  // namespace modelopt::io
