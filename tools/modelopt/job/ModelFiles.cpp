#include "tools/modelopt/job/ModelFiles.h"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <filesystem>

#include "tools/modelopt/plan/Plan.h"

namespace modelopt::tool {

std::vector<std::string> TextureFiles(const aiScene& scene, const std::string& input) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  const fs::path folder = fs::path(input).parent_path();
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    const aiMaterial& material = *scene.mMaterials[m];
    for (unsigned p = 0; p < material.mNumProperties; ++p) {
      const aiMaterialProperty& property = *material.mProperties[p];
      if (std::string(property.mKey.C_Str()) != _AI_MATKEY_TEXTURE_BASE) continue;
      aiString path;
      if (material.Get(_AI_MATKEY_TEXTURE_BASE, property.mSemantic, property.mIndex, path) != AI_SUCCESS) continue;
      std::string name(path.C_Str(), path.length);
      if (name.empty() || name[0] == '*') continue;
      std::replace(name.begin(), name.end(), '\\', '/');
      const fs::path file(name);
      files.push_back((file.is_absolute() ? file : folder / file).lexically_normal().string());
    }
  }
  return files;
}

Error RefuseModelFile(const std::string& target, const char* what, const std::vector<std::string>& files) {
  if (target.empty() || target == "-") return {};
  for (const std::string& file : files) {
    if (SameFile(target, file))
      return std::string(what) + " " + target + " is a file the model names (" + file + "); choose another name";
  }
  return {};
}

}  // namespace modelopt::tool
