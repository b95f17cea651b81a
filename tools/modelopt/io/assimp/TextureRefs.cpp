#include "tools/modelopt/io/assimp/TextureRefs.h"

#include <assimp/material.h>
#include <assimp/scene.h>
#include <assimp/texture.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "tools/modelopt/io/assimp/ConfinedIO.h"

namespace modelopt::io {
namespace {

namespace fs = std::filesystem;

// The path is made absolute first because a bare name such as a.obj would otherwise have an empty
// parent. If that fails, the path is used as given.
fs::path DirectoryOf(const std::string& file) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(file), ec);
  return (ec ? fs::path(file) : absolute).parent_path().lexically_normal();
}

// The bytes of an image file inside one of `roots`, or false; read through the same confined
// mechanism as every other referenced file, so that a link swapped in cannot lead the read out.
bool ReadImage(const fs::path& file, const std::vector<std::string>& roots, std::string& bytes) {
  ConfinedRead read = ReadConfined(file.string(), roots);
  if (read.status != ConfinedRead::kRead) return false;
  bytes.assign(read.bytes.begin(), read.bytes.end());
  return true;
}

// Takes ownership of the image and adds it at the end, so existing "*n" references keep their
// meaning. The larger array is allocated before anything is released or freed; if that throws, the
// scene is unchanged.
void AppendTexture(aiScene& scene, std::unique_ptr<aiTexture> texture) {
  std::unique_ptr<aiTexture*[]> textures(new aiTexture*[scene.mNumTextures + 1]);
  std::copy(scene.mTextures, scene.mTextures + scene.mNumTextures, textures.get());
  textures[scene.mNumTextures] = texture.release();
  delete[] scene.mTextures;
  scene.mTextures = textures.release();
  ++scene.mNumTextures;
}

std::unique_ptr<aiTexture> TextureOf(const std::string& bytes, const fs::path& file) {
  auto texture = std::make_unique<aiTexture>();
  // a compressed image: mHeight 0, mWidth its size in bytes, the hint its file type
  texture->mWidth = static_cast<unsigned>(bytes.size());
  texture->mHeight = 0;
  texture->pcData = reinterpret_cast<aiTexel*>(new char[std::max<std::size_t>(bytes.size(), 1)]);
  std::memcpy(texture->pcData, bytes.data(), bytes.size());
  // The hint is the extension without its dot, in lower case, so ".JPEG" ends as "jpg".
  std::string hint = file.extension().string();
  if (!hint.empty()) hint.erase(0, 1);
  for (char& c : hint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (hint == "jpeg") hint = "jpg";
  std::strncpy(texture->achFormatHint, hint.c_str(), HINTMAXTEXTURELEN - 1);
  texture->mFilename = file.filename().string();
  return texture;
}

// Calls f(path, semantic, index) for every texture file reference of `material`.
template <class F>
void ForEachTextureRef(const aiMaterial& material, F&& f) {
  for (unsigned p = 0; p < material.mNumProperties; ++p) {
    const aiMaterialProperty* property = material.mProperties[p];
    if (property == nullptr || std::strcmp(property->mKey.C_Str(), _AI_MATKEY_TEXTURE_BASE) != 0 ||
        property->mType != aiPTI_String || property->mDataLength < 5) {
      continue;
    }
    // a string property: a 32-bit length, then the characters and a NUL
    std::uint32_t length = 0;
    std::memcpy(&length, property->mData, sizeof length);
    // The length must leave room for the NUL within the property: a path of 3 characters needs at
    // least 4 + 3 + 1 = 8 bytes. Properties that don't fit are passed over.
    if (length + 4 >= property->mDataLength || length >= MAXLEN) continue;
    f(std::string(property->mData + 4, length), property->mSemantic, property->mIndex);
  }
}

struct TextureRef {
  std::string path;
  unsigned semantic, index;
};

// The texture file references of `material`, collected before any is changed: AddProperty may
// reallocate the property list they come from.
std::vector<TextureRef> TextureRefsOf(const aiMaterial& material) {
  std::vector<TextureRef> refs;
  ForEachTextureRef(material, [&](const std::string& path, unsigned semantic, unsigned index) {
    refs.push_back({path, semantic, index});
  });
  return refs;
}

}  // namespace

Error WriteEmbeddedTextures(aiScene& scene, const std::string& output, place::OutputSet& files, TextureReport& report) {
  std::map<int, std::string> written;  // image index -> the file name references get
  const fs::path out(output);
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    aiMaterial* material = scene.mMaterials[m];
    if (material == nullptr) continue;
    for (const TextureRef& ref : TextureRefsOf(*material)) {
      if (ref.path.empty() || ref.path[0] != '*') continue;
      const auto [texture, k] = scene.GetEmbeddedTextureAndIndex(ref.path.c_str());
      if (texture == nullptr || k < 0) continue;
      auto known = written.find(k);
      if (known == written.end()) {
        if (texture->mHeight != 0 || texture->pcData == nullptr) {
          report.warnings.push_back("the image " + ref.path + " is held as raw texels, which cannot be written " +
                                    "beside the output; its reference is kept");
          // An empty name marks the image as not writable, so that later references to it are
          // skipped without a second warning.
          written.emplace(k, std::string());
          continue;
        }
        std::string hint(texture->achFormatHint, strnlen(texture->achFormatHint, HINTMAXTEXTURELEN));
        // The hint becomes part of a file name, so anything but lower-case letters and digits is
        // replaced.
        if (hint.empty() || hint.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
          hint = "bin";
        // For out/a.obj, image 2 with hint png becomes out/a_2.png. The reference holds only
        // a_2.png, as both files share a directory.
        const std::string name = out.stem().string() + "_" + std::to_string(k) + "." + hint;
        const std::string path = (out.parent_path() / name).string();
        place::OutputSet::File* file = nullptr;
        Error error = files.Open(path, file);
        // Returning here leaves the references already handled with their new names.
        if (!error.empty()) return error;
        file->Write(texture->pcData, texture->mWidth);
        error = file->Close();
        if (!error.empty()) return error;
        known = written.emplace(k, name).first;
      }
      if (known->second.empty()) continue;
      const aiString value(known->second);
      // AddProperty replaces the property that has the same key, semantic and index, so the
      // material doesn't gain a second reference.
      material->AddProperty(&value, _AI_MATKEY_TEXTURE_BASE, ref.semantic, ref.index);
    }
  }
  return {};
}

TextureReport RewriteTextureRefs(aiScene& scene, const std::string& input, const std::string& output, bool embed,
                                 const std::vector<std::string>& moreFolders) {
  TextureReport report;
  const fs::path from = DirectoryOf(input);
  const fs::path to = DirectoryOf(output);
  std::vector<std::string> roots{FolderRoot(from.string())};
  for (const std::string& dir : moreFolders) roots.push_back(FolderRoot(dir));
  std::map<fs::path, int> embeddedAs;  // one image per file, however many materials name it
  std::set<std::string> warned;        // one warning per reference outside
  auto cannotEmbed = [&report](const std::string& ref) {
    report.warnings.push_back("cannot embed the texture " + ref +
                              ": no readable file of that name in the model's folder; the reference is kept");
  };
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    aiMaterial* material = scene.mMaterials[m];
    if (material == nullptr) continue;
    for (const TextureRef& ref : TextureRefsOf(*material)) {
      if (ref.path.empty() || ref.path[0] == '*' || ref.path.compare(0, 5, "data:") == 0) continue;
      std::string path = ref.path;
      std::replace(path.begin(), path.end(), '\\', '/');
      const fs::path given(path);
      const fs::path file = (given.is_relative() ? from / given : given).lexically_normal();
      std::error_code ec;
      const bool present = fs::exists(file, ec);
      const bool inside = present && InsideRoots(fs::weakly_canonical(file, ec).string(), roots);
      if (present && !inside && warned.insert(ref.path).second) {
        report.warnings.push_back("the texture " + ref.path + " lies outside the model's folder and is not read" +
                                  (embed ? " or embedded" : "") +
                                  "; the output names it from where it is written (--texture-dir allows a folder)");
      }
      std::string written = path;
      if (embed && inside) {
        auto known = embeddedAs.find(file);
        if (known == embeddedAs.end()) {
          std::string bytes;
          if (ReadImage(file, roots, bytes)) {
            AppendTexture(scene, TextureOf(bytes, file));
            known = embeddedAs.emplace(file, static_cast<int>(scene.mNumTextures) - 1).first;
            ++report.embedded;
          } else {
            cannotEmbed(ref.path);
            known = embeddedAs.emplace(file, -1).first;
          }
        }
        if (known->second >= 0) written = "*" + std::to_string(known->second);
      } else if (embed && given.is_relative() && !present && embeddedAs.emplace(file, -1).second) {
        cannotEmbed(ref.path);
      }
      if (written == path && given.is_relative()) {
        written = file.lexically_relative(to).generic_string();
        if (written.empty()) written = path;
      }
      if (written == ref.path) continue;
      const aiString value(written);
      material->AddProperty(&value, _AI_MATKEY_TEXTURE_BASE, ref.semantic, ref.index);
      ++report.rewritten;
    }
  }
  return report;
}

}  // namespace modelopt::io
