#include "tools/modelopt/io/assimp/GltfScene.h"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "tools/modelopt/io/assimp/GltfImages.h"

namespace modelopt::io {
namespace {

std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// --- names ---

bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    // overlong forms and surrogates
    const auto d = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
    if ((n == 2 && c < 0xc2) || (n == 3 && c == 0xe0 && d < 0xa0) || (n == 3 && c == 0xed && d >= 0xa0) ||
        (n == 4 && c == 0xf0 && d < 0x90) || (n == 4 && (c > 0xf4 || (c == 0xf4 && d >= 0x90))))
      return false;
    i += n;
  }
  return true;
}

// Each byte of `s` as the Latin-1 character it stands for.
std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// True when the name was changed.
bool FixName(aiString& name) {
  const std::string s(name.C_Str(), name.length);
  if (ValidUtf8(s)) return false;
  const std::string fixed = Latin1ToUtf8(s);
  // aiString holds at most MAXLEN - 1 bytes; cut at a character boundary
  std::size_t end = std::min<std::size_t>(fixed.size(), MAXLEN - 1);
  while (end > 0 && end < fixed.size() && (static_cast<unsigned char>(fixed[end]) & 0xc0) == 0x80) --end;
  name.Set(fixed.substr(0, end));
  return true;
}

std::size_t FixNodeNames(aiNode* node) {
  if (node == nullptr) return 0;
  std::size_t fixed = FixName(node->mName);
  for (unsigned c = 0; c < node->mNumChildren; ++c) fixed += FixNodeNames(node->mChildren[c]);
  return fixed;
}

// Every string property of every material, texture paths included, and every other name: bones
// and animation channels name nodes, and are changed the same way so that they still match.
std::size_t FixNames(aiScene& scene) {
  std::size_t fixed = FixNodeNames(scene.mRootNode);
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh* mesh = scene.mMeshes[m];
    fixed += FixName(mesh->mName);
    for (unsigned b = 0; b < mesh->mNumBones; ++b) fixed += FixName(mesh->mBones[b]->mName);
  }
  for (unsigned a = 0; a < scene.mNumAnimations; ++a) {
    aiAnimation* anim = scene.mAnimations[a];
    fixed += FixName(anim->mName);
    for (unsigned c = 0; c < anim->mNumChannels; ++c) fixed += FixName(anim->mChannels[c]->mNodeName);
  }
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    aiMaterial* material = scene.mMaterials[m];
    for (unsigned p = 0; p < material->mNumProperties; ++p) {
      aiMaterialProperty* property = material->mProperties[p];
      if (property->mType != aiPTI_String || property->mDataLength < 5) continue;
      std::uint32_t length = 0;
      std::memcpy(&length, property->mData, sizeof length);
      if (length + 4 >= property->mDataLength) continue;
      const std::string s(property->mData + 4, length);
      if (ValidUtf8(s)) continue;
      aiString value;
      value.Set(s);
      FixName(value);
      // copied first: AddProperty frees the property it replaces, key and all
      const std::string key = property->mKey.C_Str();
      material->AddProperty(&value, key.c_str(), property->mSemantic, property->mIndex);
      ++fixed;
    }
  }
  for (unsigned c = 0; c < scene.mNumCameras; ++c) fixed += FixName(scene.mCameras[c]->mName);
  for (unsigned l = 0; l < scene.mNumLights; ++l) fixed += FixName(scene.mLights[l]->mName);
  return fixed;
}

// --- materials ---

// Colours and factors that glTF holds between 0 and 1.
std::size_t ClampMaterialValues(aiScene& scene) {
  static const char* const kKeys[] = {"$clr.diffuse", "$clr.emissive",       "$clr.base",
                                      "$mat.opacity", "$mat.metallicFactor", "$mat.roughnessFactor"};
  std::size_t clamped = 0;
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    aiMaterial* material = scene.mMaterials[m];
    for (unsigned p = 0; p < material->mNumProperties; ++p) {
      aiMaterialProperty* property = material->mProperties[p];
      if (property->mType != aiPTI_Float) continue;
      if (std::none_of(std::begin(kKeys), std::end(kKeys),
                       [&](const char* key) { return std::strcmp(property->mKey.C_Str(), key) == 0; }))
        continue;
      bool changed = false;
      for (unsigned i = 0; i + sizeof(float) <= property->mDataLength; i += sizeof(float)) {
        float v = 0;
        std::memcpy(&v, property->mData + i, sizeof v);
        const float c = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        if (c != v) {
          std::memcpy(property->mData + i, &c, sizeof c);
          changed = true;
        }
      }
      clamped += changed;
    }
  }
  return clamped;
}

bool IsTextureFile(const aiMaterialProperty& property) {
  return std::strcmp(property.mKey.C_Str(), _AI_MATKEY_TEXTURE_BASE) == 0 && property.mType == aiPTI_String;
}

bool HasTextures(const aiMaterial& material) {
  for (unsigned p = 0; p < material.mNumProperties; ++p)
    if (IsTextureFile(*material.mProperties[p])) return true;
  return false;
}

// `material` with every texture property left out.
aiMaterial* WithoutTextures(const aiMaterial& material) {
  auto copy = std::make_unique<aiMaterial>();
  for (unsigned p = 0; p < material.mNumProperties; ++p) {
    const aiMaterialProperty& property = *material.mProperties[p];
    if (property.mSemantic != aiTextureType_NONE) continue;
    copy->AddBinaryProperty(property.mData, property.mDataLength, property.mKey.C_Str(), property.mSemantic,
                            property.mIndex, property.mType);
  }
  return copy.release();
}

void AppendMaterial(aiScene& scene, aiMaterial* material) {
  std::unique_ptr<aiMaterial> owned(material);
  std::unique_ptr<aiMaterial*[]> materials(new aiMaterial*[scene.mNumMaterials + 1]);
  std::copy(scene.mMaterials, scene.mMaterials + scene.mNumMaterials, materials.get());
  materials[scene.mNumMaterials] = owned.release();
  delete[] scene.mMaterials;
  scene.mMaterials = materials.release();
  ++scene.mNumMaterials;
}

// The texture coordinate set each texture of `material` reads (0 unless the material says).
unsigned HighestUvSet(const aiMaterial& material) {
  unsigned highest = 0;
  for (unsigned p = 0; p < material.mNumProperties; ++p) {
    const aiMaterialProperty& property = *material.mProperties[p];
    if (std::strcmp(property.mKey.C_Str(), "$tex.uvwsrc") != 0 || property.mDataLength < sizeof(int)) continue;
    int set = 0;
    std::memcpy(&set, property.mData, sizeof set);
    if (set > 0) highest = std::max(highest, unsigned(set));
  }
  return highest;
}

// A mesh without the texture coordinates its material's textures read draws from a copy of the
// material that has no textures. Returns the meshes given one.
std::size_t DetachTexturesFromMeshesWithoutUvs(aiScene& scene) {
  std::map<unsigned, unsigned> plainOf;  // material -> its copy without textures
  std::size_t changed = 0;
  const unsigned materials = scene.mNumMaterials;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh* mesh = scene.mMeshes[m];
    if (mesh->mMaterialIndex >= materials) continue;
    const aiMaterial& material = *scene.mMaterials[mesh->mMaterialIndex];
    if (!HasTextures(material)) continue;
    const unsigned set = HighestUvSet(material);
    if (set < AI_MAX_NUMBER_OF_TEXTURECOORDS && mesh->HasTextureCoords(set)) continue;
    auto known = plainOf.find(mesh->mMaterialIndex);
    if (known == plainOf.end()) {
      AppendMaterial(scene, WithoutTextures(material));
      known = plainOf.emplace(mesh->mMaterialIndex, scene.mNumMaterials - 1).first;
    }
    mesh->mMaterialIndex = known->second;
    ++changed;
  }
  return changed;
}

// --- images ---

struct ImageResult {
  std::size_t converted = 0;
  std::vector<std::string> leftOut;  // texture references left out, each with its reason
};

// A texture file glTF may name: a PNG or JPEG by its extension, found from the output's folder.
bool ExternalImageFits(const std::string& path, const std::string& output) {
  namespace fs = std::filesystem;
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return false;
  const fs::path file(path);
  std::error_code ec;
  return fs::is_regular_file(file.is_absolute() ? file : fs::path(output).parent_path() / file, ec);
}

ImageResult MakeImagesFit(aiScene& scene, const std::string& output) {
  ImageResult result;
  std::map<unsigned, std::string> failed;  // embedded image -> why it cannot be held
  for (unsigned t = 0; t < scene.mNumTextures; ++t) {
    aiTexture* texture = scene.mTextures[t];
    const bool fits = texture->mHeight == 0 && texture->pcData != nullptr &&
                      IsPngOrJpeg(reinterpret_cast<const unsigned char*>(texture->pcData), texture->mWidth);
    if (fits) continue;
    const std::string error = ConvertToPng(*texture);
    if (error.empty()) {
      ++result.converted;
    } else {
      failed.emplace(t, error);
    }
  }
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    aiMaterial* material = scene.mMaterials[m];
    // collected first: removing a property moves the ones after it
    std::vector<std::pair<std::pair<unsigned, unsigned>, std::string>> drop;
    for (unsigned p = 0; p < material->mNumProperties; ++p) {
      const aiMaterialProperty& property = *material->mProperties[p];
      if (!IsTextureFile(property) || property.mDataLength < 5) continue;
      std::uint32_t length = 0;
      std::memcpy(&length, property.mData, sizeof length);
      if (length + 4 >= property.mDataLength) continue;
      const std::string path(property.mData + 4, length);
      std::string why;
      if (path.empty() || path[0] != '*') {
        if (!ExternalImageFits(path, output)) why = "no PNG or JPEG file of that name";
      } else {
        const int k = scene.GetEmbeddedTextureAndIndex(path.c_str()).second;
        if (k < 0) {
          why = "the file holds no such image";
        } else if (const auto f = failed.find(unsigned(k)); f != failed.end()) {
          why = f->second;
        }
      }
      if (!why.empty()) drop.push_back({{property.mSemantic, property.mIndex}, path + " (" + why + ")"});
    }
    for (const auto& [slot, what] : drop) {
      material->RemoveProperty(_AI_MATKEY_TEXTURE_BASE, slot.first, slot.second);
      result.leftOut.push_back(what);
    }
  }
  return result;
}

// --- meshes ---

// Vertex colours clamped to 0..1 and texture coordinates cut to two components. Returns the
// meshes changed.
std::size_t FitVertexData(aiScene& scene) {
  std::size_t changed = 0;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh* mesh = scene.mMeshes[m];
    bool touched = false;
    for (unsigned c = 0; c < AI_MAX_NUMBER_OF_COLOR_SETS; ++c) {
      if (mesh->mColors[c] == nullptr) continue;
      for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
        aiColor4D& color = mesh->mColors[c][v];
        for (float* x : {&color.r, &color.g, &color.b, &color.a}) {
          const float fit = std::isnan(*x) ? 0.0f : std::clamp(*x, 0.0f, 1.0f);
          touched |= fit != *x;
          *x = fit;
        }
      }
    }
    for (unsigned t = 0; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t) {
      if (mesh->mTextureCoords[t] == nullptr) continue;
      if (mesh->mNumUVComponents[t] != 2) {
        mesh->mNumUVComponents[t] = 2;
        touched = true;
      }
      for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
        aiVector3D& uv = mesh->mTextureCoords[t][v];
        if (!std::isfinite(uv.x) || !std::isfinite(uv.y)) {
          uv = aiVector3D();
          touched = true;
        }
        uv.z = 0;
      }
    }
    changed += touched;
  }
  return changed;
}

std::size_t DropMorphTargets(aiScene& scene) {
  std::size_t dropped = 0;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh* mesh = scene.mMeshes[m];
    if (mesh->mNumAnimMeshes == 0) continue;
    for (unsigned a = 0; a < mesh->mNumAnimMeshes; ++a) delete mesh->mAnimMeshes[a];
    delete[] mesh->mAnimMeshes;
    mesh->mAnimMeshes = nullptr;
    mesh->mNumAnimMeshes = 0;
    ++dropped;
  }
  return dropped;
}

// Cuts each vertex's weights to its four largest and scales them to sum to 1; a mesh with a vertex
// that no bone moves loses its bones (glTF asks every vertex of a skinned mesh for weights).
// Returns the meshes whose bones were left out.
std::size_t FitBoneWeights(aiScene& scene) {
  std::size_t dropped = 0;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh* mesh = scene.mMeshes[m];
    if (mesh->mNumBones == 0) continue;
    struct Influence {
      float weight;
      unsigned bone;
    };
    std::vector<std::vector<Influence>> of(mesh->mNumVertices);
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
      const aiBone* bone = mesh->mBones[b];
      for (unsigned w = 0; w < bone->mNumWeights; ++w) {
        const aiVertexWeight& vw = bone->mWeights[w];
        if (vw.mVertexId < mesh->mNumVertices && std::isfinite(vw.mWeight) && vw.mWeight > 0)
          of[vw.mVertexId].push_back({vw.mWeight, b});
      }
    }
    const bool covered = std::all_of(of.begin(), of.end(), [](const auto& list) { return !list.empty(); });
    if (!covered) {
      for (unsigned b = 0; b < mesh->mNumBones; ++b) delete mesh->mBones[b];
      delete[] mesh->mBones;
      mesh->mBones = nullptr;
      mesh->mNumBones = 0;
      ++dropped;
      continue;
    }
    std::vector<std::vector<aiVertexWeight>> weights(mesh->mNumBones);
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      auto& list = of[v];
      std::stable_sort(list.begin(), list.end(),
                       [](const Influence& a, const Influence& b) { return a.weight > b.weight; });
      if (list.size() > 4) list.resize(4);
      float sum = 0;
      for (const Influence& i : list) sum += i.weight;
      for (const Influence& i : list) weights[i.bone].push_back(aiVertexWeight(v, i.weight / sum));
    }
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
      aiBone* bone = mesh->mBones[b];
      delete[] bone->mWeights;
      bone->mNumWeights = static_cast<unsigned>(weights[b].size());
      bone->mWeights = weights[b].empty() ? nullptr : new aiVertexWeight[weights[b].size()];
      std::copy(weights[b].begin(), weights[b].end(), bone->mWeights);
    }
  }
  return dropped;
}

// --- nodes ---

// glTF holds a node's transform as translation, rotation and scale. A last row that is (0, 0, 0, 1)
// but for rounding is made exact; a transform with shear or projection is replaced by its
// translation, rotation and scale. Returns the nodes whose transform changed by more than rounding.
std::size_t FitNodeTransforms(aiNode* node) {
  if (node == nullptr) return 0;
  std::size_t changed = 0;
  aiMatrix4x4& m = node->mTransformation;
  const float kRounding = 1e-5f;
  const bool nearAffine = std::fabs(m.d1) < kRounding && std::fabs(m.d2) < kRounding && std::fabs(m.d3) < kRounding &&
                          std::fabs(m.d4 - 1.0f) < kRounding;
  m.d1 = m.d2 = m.d3 = 0.0f;
  m.d4 = 1.0f;
  aiVector3D scaling, position;
  aiQuaternion rotation;
  m.Decompose(scaling, rotation, position);
  // a sheared matrix decomposes into a rotation that is not unit
  rotation.Normalize();
  // T * R * S, each column of the rotation scaled (aiMatrix4x4's own constructor scales its rows)
  const aiMatrix3x3 r = rotation.GetMatrix();
  aiMatrix4x4 trs;
  for (unsigned row = 0; row < 3; ++row) {
    trs[row][0] = r[row][0] * scaling.x;
    trs[row][1] = r[row][1] * scaling.y;
    trs[row][2] = r[row][2] * scaling.z;
  }
  trs.a4 = position.x;
  trs.b4 = position.y;
  trs.c4 = position.z;
  float off = 0;
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c) off = std::max(off, std::fabs(trs[r][c] - m[r][c]));
  const float size = std::max({std::fabs(scaling.x), std::fabs(scaling.y), std::fabs(scaling.z), 1.0f});
  if (!nearAffine || off > 1e-4f * size) {
    m = trs;
    ++changed;
  }
  for (unsigned c = 0; c < node->mNumChildren; ++c) changed += FitNodeTransforms(node->mChildren[c]);
  return changed;
}

// A clearcoat normal texture needs a tangent space, which glTF takes from the mesh's tangents or
// makes from a normal texture. Returns the meshes whose material lost it.
std::size_t DropClearcoatNormalsWithoutTangents(aiScene& scene) {
  std::size_t changed = 0;
  const unsigned materials = scene.mNumMaterials;
  std::map<unsigned, unsigned> plainOf;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh* mesh = scene.mMeshes[m];
    if (mesh->mMaterialIndex >= materials || mesh->HasTangentsAndBitangents()) continue;
    const aiMaterial& material = *scene.mMaterials[mesh->mMaterialIndex];
    aiString path;
    if (material.GetTextureCount(aiTextureType_NORMALS) > 0 ||
        material.Get(_AI_MATKEY_TEXTURE_BASE, aiTextureType_CLEARCOAT, 2, path) != AI_SUCCESS)
      continue;
    auto known = plainOf.find(mesh->mMaterialIndex);
    if (known == plainOf.end()) {
      auto copy = std::make_unique<aiMaterial>();
      aiMaterial::CopyPropertyList(copy.get(), &material);
      copy->RemoveProperty(_AI_MATKEY_TEXTURE_BASE, aiTextureType_CLEARCOAT, 2);
      AppendMaterial(scene, copy.release());
      known = plainOf.emplace(mesh->mMaterialIndex, scene.mNumMaterials - 1).first;
    }
    mesh->mMaterialIndex = known->second;
    ++changed;
  }
  return changed;
}

// --- animations ---

// The exporter writes each key time in seconds as a float: the times must stay finite, not negative
// and strictly increasing after that division and rounding.
template <class Key>
bool KeysFit(const Key* keys, unsigned count, double ticksPerSecond) {
  float last = 0;
  for (unsigned k = 0; k < count; ++k) {
    const auto t = static_cast<float>(keys[k].mTime / ticksPerSecond);
    if (!std::isfinite(t) || t < 0 || (k > 0 && !(t > last))) return false;
    last = t;
  }
  return true;
}

bool ValuesFinite(const aiVectorKey* keys, unsigned count) {
  for (unsigned k = 0; k < count; ++k) {
    const aiVector3D& v = keys[k].mValue;
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return false;
  }
  return true;
}

bool ValuesFinite(const aiQuatKey* keys, unsigned count) {
  for (unsigned k = 0; k < count; ++k) {
    const aiQuaternion& q = keys[k].mValue;
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w)) return false;
  }
  return true;
}

bool ChannelFits(const aiNodeAnim& c, double tps) {
  if (c.mNumPositionKeys + c.mNumRotationKeys + c.mNumScalingKeys == 0) return false;
  return KeysFit(c.mPositionKeys, c.mNumPositionKeys, tps) && KeysFit(c.mRotationKeys, c.mNumRotationKeys, tps) &&
         KeysFit(c.mScalingKeys, c.mNumScalingKeys, tps) && ValuesFinite(c.mPositionKeys, c.mNumPositionKeys) &&
         ValuesFinite(c.mRotationKeys, c.mNumRotationKeys) && ValuesFinite(c.mScalingKeys, c.mNumScalingKeys);
}

// Leaves out the channels glTF cannot hold (morph and mesh channels, whose targets are left out,
// and node channels with bad keys), then the animations left without a channel. Returns the
// animations left out and those that lost a channel.
std::pair<std::size_t, std::size_t> FitAnimations(aiScene& scene) {
  std::size_t droppedAnimations = 0, trimmed = 0;
  std::vector<aiAnimation*> kept;
  for (unsigned a = 0; a < scene.mNumAnimations; ++a) {
    aiAnimation* anim = scene.mAnimations[a];
    bool lost = anim->mNumMeshChannels + anim->mNumMorphMeshChannels > 0;
    for (unsigned c = 0; c < anim->mNumMeshChannels; ++c) delete anim->mMeshChannels[c];
    delete[] anim->mMeshChannels;
    anim->mMeshChannels = nullptr;
    anim->mNumMeshChannels = 0;
    for (unsigned c = 0; c < anim->mNumMorphMeshChannels; ++c) delete anim->mMorphMeshChannels[c];
    delete[] anim->mMorphMeshChannels;
    anim->mMorphMeshChannels = nullptr;
    anim->mNumMorphMeshChannels = 0;
    // a file that gives no rate: its key times are taken as seconds (the exporter divides by it)
    if (!(anim->mTicksPerSecond > 0) || !std::isfinite(anim->mTicksPerSecond)) anim->mTicksPerSecond = 1.0;
    unsigned n = 0;
    for (unsigned c = 0; c < anim->mNumChannels; ++c) {
      if (ChannelFits(*anim->mChannels[c], anim->mTicksPerSecond)) {
        anim->mChannels[n++] = anim->mChannels[c];
      } else {
        delete anim->mChannels[c];
        lost = true;
      }
    }
    anim->mNumChannels = n;
    if (n == 0) {
      // the destructor frees the channel array only when it counts channels
      delete[] anim->mChannels;
      anim->mChannels = nullptr;
      delete anim;
      ++droppedAnimations;
      continue;
    }
    trimmed += lost;
    kept.push_back(anim);
  }
  std::copy(kept.begin(), kept.end(), scene.mAnimations);
  scene.mNumAnimations = static_cast<unsigned>(kept.size());
  if (kept.empty()) {
    delete[] scene.mAnimations;
    scene.mAnimations = nullptr;
  }
  return {droppedAnimations, trimmed};
}

}  // namespace

std::vector<std::string> PrepareForGltf(aiScene& scene, const std::string& output) {
  std::vector<std::string> warnings;
  const ImageResult images = MakeImagesFit(scene, output);
  if (images.converted > 0)
    warnings.push_back(Count(images.converted, "image", "images") + " converted to PNG, which glTF can hold");
  if (!images.leftOut.empty()) {
    std::string line = "left out " + Count(images.leftOut.size(), "texture reference", "texture references") +
                       " that a glTF file cannot hold: ";
    for (std::size_t i = 0; i < images.leftOut.size(); ++i) line += (i ? ", " : "") + images.leftOut[i];
    warnings.push_back(line);
  }
  if (const std::size_t n = FixNames(scene))
    warnings.push_back(Count(n, "name", "names") + " not valid UTF-8, read as Latin-1");
  if (const std::size_t n = ClampMaterialValues(scene))
    warnings.push_back(Count(n, "material colour or factor", "material colours or factors") +
                       " clamped to 0..1, as glTF holds them");
  if (const std::size_t n = DetachTexturesFromMeshesWithoutUvs(scene))
    warnings.push_back(Count(n, "mesh", "meshes") +
                       " without the texture coordinates of its material written with no textures");
  FitVertexData(scene);
  if (const std::size_t n = FitNodeTransforms(scene.mRootNode))
    warnings.push_back(Count(n, "node transform", "node transforms") +
                       " with shear or projection written as translation, rotation and scale, all glTF holds");
  if (const std::size_t n = DropClearcoatNormalsWithoutTangents(scene))
    warnings.push_back(Count(n, "mesh", "meshes") +
                       " without tangents written without the clearcoat normal texture, which needs them");
  if (const std::size_t n = DropMorphTargets(scene))
    warnings.push_back("left out the morph targets of " + Count(n, "mesh", "meshes") +
                       ": modelopt does not read them back");
  if (const std::size_t n = FitBoneWeights(scene))
    warnings.push_back("left out the bones of " + Count(n, "mesh", "meshes") +
                       " with vertices that no bone moves, which glTF cannot hold");
  const auto [dropped, trimmed] = FitAnimations(scene);
  if (dropped > 0)
    warnings.push_back("left out " + Count(dropped, "animation", "animations") +
                       " with no channel glTF can hold (empty, morph targets, or key times not increasing)");
  if (trimmed > 0)
    warnings.push_back("left out channels of " + Count(trimmed, "animation", "animations") +
                       " that glTF cannot hold (morph targets, or key times not increasing)");
  return warnings;
}

}  // namespace modelopt::io
