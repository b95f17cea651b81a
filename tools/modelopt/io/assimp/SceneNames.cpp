#include "tools/modelopt/io/assimp/SceneNames.h"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tools/modelopt/io/TextNames.h"

namespace modelopt::io {
namespace {

void Sanitise(aiString& name) {
  const std::string safe = SafeName(std::string(name.data, name.length));
  std::memcpy(name.data, safe.data(), safe.size());
}

void SanitiseNodes(aiNode* node, unsigned depth) {
  // a tree deeper than this was refused when it was read
  if (node == nullptr || depth > 100000) return;
  Sanitise(node->mName);
  for (unsigned k = 0; k < node->mNumChildren; ++k) SanitiseNodes(node->mChildren[k], depth + 1);
}

}  // namespace

void SanitiseNames(aiScene& scene) {
  SanitiseNodes(scene.mRootNode, 0);
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    if (scene.mMeshes[m] != nullptr) Sanitise(scene.mMeshes[m]->mName);
  }
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    const aiMaterial* material = scene.mMaterials[m];
    if (material == nullptr) continue;
    for (unsigned p = 0; p < material->mNumProperties; ++p) {
      aiMaterialProperty* property = material->mProperties[p];
      if (property == nullptr || property->mType != aiPTI_String || property->mDataLength < 5) continue;
      // a string property: a 32-bit length, then the characters and a NUL
      std::uint32_t length = 0;
      std::memcpy(&length, property->mData, sizeof length);
      if (length + 4 >= property->mDataLength) continue;
      const std::string safe = SafeName(std::string(property->mData + 4, length));
      std::memcpy(property->mData + 4, safe.data(), safe.size());
    }
  }
}

}  // namespace modelopt::io
