#include "tools/modelopt/io/assimp/SceneAnimations.h"

#include <assimp/scene.h>

namespace modelopt::io {

bool HasAnimationData(const aiScene& scene) {
  if (scene.mNumAnimations > 0) return true;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m)
    if (scene.mMeshes[m]->mNumAnimMeshes > 0) return true;
  return false;
}

unsigned LeaveOutAnimationData(aiScene& scene) {
  const unsigned animations = scene.mNumAnimations;
  for (unsigned a = 0; a < scene.mNumAnimations; ++a) delete scene.mAnimations[a];
  delete[] scene.mAnimations;
  scene.mAnimations = nullptr;
  scene.mNumAnimations = 0;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh* mesh = scene.mMeshes[m];
    for (unsigned k = 0; k < mesh->mNumAnimMeshes; ++k) delete mesh->mAnimMeshes[k];
    delete[] mesh->mAnimMeshes;
    mesh->mAnimMeshes = nullptr;
    mesh->mNumAnimMeshes = 0;
  }
  return animations;
}

}  // namespace modelopt::io
