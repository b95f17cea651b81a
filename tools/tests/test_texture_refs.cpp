// Texture references of a scene about to be written: what a .glb embeds, and what it may not.
#include <assimp/material.h>
#include <assimp/scene.h>
#include <assimp/texture.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/modelopt/io/assimp/ConfinedIO.h"
#include "tools/modelopt/io/assimp/TextureRefs.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/modelopt-texrefs-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A scene of one material whose diffuse texture is `reference`.
std::unique_ptr<aiScene> SceneNaming(const std::string& reference) {
  auto scene = std::make_unique<aiScene>();
  scene->mNumMaterials = 1;
  scene->mMaterials = new aiMaterial* [1] { new aiMaterial };
  const aiString value(reference);
  scene->mMaterials[0]->AddProperty(&value, AI_MATKEY_TEXTURE_DIFFUSE(0));
  return scene;
}

std::string EmbeddedBytes(const aiScene& scene) {
  if (scene.mNumTextures == 0) return {};
  const aiTexture& texture = *scene.mTextures[0];
  return std::string(reinterpret_cast<const char*>(texture.pcData), texture.mWidth);
}

// The model's folder holds tex/, which another process swaps, again and again, for a link to a
// folder outside holding a file of the same name. Whatever the timing, what is embedded is the
// file inside or nothing.
TEST(TextureEmbedding, FolderSwappedForALinkNeverEmbedsTheOutsideFile) {
  TempDir dir;
  const fs::path model = dir.path() / "model", outside = dir.path() / "outside";
  fs::create_directories(model / "real");
  fs::create_directories(outside);
  WriteFile(model / "real" / "img.png", "inside");
  WriteFile(outside / "img.png", "SECRET");
  fs::create_directory_symlink(outside, model / "link");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string tex = (model / "tex").string(), real = (model / "real").string(),
                      link = (model / "link").string();
    while (!stop) {
      std::rename(real.c_str(), tex.c_str());
      std::rename(tex.c_str(), real.c_str());
      std::rename(link.c_str(), tex.c_str());
      std::rename(tex.c_str(), link.c_str());
    }
  });
  int inside = 0, outsideEmbedded = 0;
  for (int run = 0; run < 20000; ++run) {
    std::unique_ptr<aiScene> scene = SceneNaming("tex/img.png");
    modelopt::io::RewriteTextureRefs(*scene, (model / "m.obj").string(), (dir.path() / "m.glb").string(), true);
    const std::string embedded = EmbeddedBytes(*scene);
    inside += embedded == "inside";
    outsideEmbedded += embedded == "SECRET";
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outsideEmbedded, 0) << inside << " runs embedded the file inside";
}

// The mechanism every referenced file is read through judges the file it opened.
TEST(ConfinedRead, JudgesWhatWasOpened) {
  TempDir dir;
  const fs::path model = dir.path() / "model", outside = dir.path() / "outside";
  fs::create_directories(model / "sub");
  fs::create_directories(outside);
  WriteFile(model / "sub" / "a.png", "inside");
  WriteFile(outside / "b.png", "outside");
  fs::create_symlink(outside / "b.png", model / "out.png");
  fs::create_symlink(model / "sub" / "a.png", model / "in.png");
  fs::create_directory_symlink(outside, model / "dirlink");
  ASSERT_EQ(::mkfifo((model / "fifo").c_str(), 0600), 0);
  const std::vector<std::string> roots{modelopt::io::FolderRoot(model.string())};
  const std::vector<std::string> both{roots[0], modelopt::io::FolderRoot(outside.string())};
  using R = modelopt::io::ConfinedRead;
  struct Case {
    const char* name;
    fs::path path;
    const std::vector<std::string>& roots;
    R::Status status;
    std::string bytes;  // when read; otherwise the reason
  } cases[] = {
      {"a file inside", model / "sub" / "a.png", roots, R::kRead, "inside"},
      {"a link that stays inside", model / "in.png", roots, R::kRead, "inside"},
      {"a link that leads out", model / "out.png", roots, R::kRefused, "lies outside the model's folder"},
      {"a path through a linked folder", model / "dirlink" / "b.png", roots, R::kRefused,
       "lies outside the model's folder"},
      {"a climb out by name", model / ".." / "outside" / "b.png", roots, R::kRefused,
       "lies outside the model's folder"},
      {"a further folder allowed", model / "out.png", both, R::kRead, "outside"},
      {"a FIFO", model / "fifo", roots, R::kRefused, "is not a regular file"},
      {"a folder", model / "sub", roots, R::kRefused, "is not a regular file"},
      {"nothing there", model / "none.png", roots, R::kMissing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const R read = modelopt::io::ReadConfined(c.path.string(), c.roots);
    EXPECT_EQ(read.status, c.status);
    if (c.status == R::kRead) {
      EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), c.bytes);
    } else {
      EXPECT_EQ(read.reason, c.bytes);
    }
  }
}

}  // namespace
