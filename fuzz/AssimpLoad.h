// Shared by the fuzz targets that read files through Assimp: the read with Assimp's own leaks kept
// apart (see below), and which bytes are a binary file.
#pragma once

#include <assimp/scene.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#define MODELOPT_FUZZ_LSAN 1
#endif
#endif

#include "tools/modelopt/io/assimp/SceneIO.h"

namespace fuzz {

// Assimp's readers leak on some files: what they had built when they give up on one (the STL
// reader's mesh and root node on a bad number, for one), and, on files they read, blocks the scene
// does not hold (the PLY reader's index arrays of faces without corners). That is Assimp's to fix,
// not ours. While a file is read every allocation and free is logged. When the read fails, what it
// allocated and did not free is handed to LeakSanitizer as not a leak. When it succeeds, only what
// the scene does not hold is: the scene itself, its meshes with their arrays, faces and bones, and
// the node tree, which our code reads, replaces and frees, stay checked.
#if defined(MODELOPT_FUZZ_LSAN)
struct HeapEvent {
  const volatile void* p;
  std::size_t size;
  bool allocated;
};
constexpr std::size_t kMaxEvents = 1u << 22;
inline HeapEvent g_events[kMaxEvents];
inline std::size_t g_eventCount = 0;
inline bool g_eventsLost = false;
inline thread_local bool t_logging = false;

inline void LogHeapEvent(const volatile void* p, std::size_t size, bool allocated) {
  if (!t_logging) return;
  if (g_eventCount == kMaxEvents) {
    g_eventsLost = true;
    return;
  }
  g_events[g_eventCount++] = {p, size, allocated};
}
inline void LogMalloc(const volatile void* p, std::size_t size) { LogHeapEvent(p, size, true); }
inline void LogFree(const volatile void* p) { LogHeapEvent(p, 0, false); }

// The blocks of `scene` that our code reads, replaces or frees (see above).
inline std::vector<std::uintptr_t> HeldBlocks(const aiScene& scene) {
  std::vector<std::uintptr_t> held;
  auto add = [&held](const void* p) {
    if (p != nullptr) held.push_back(reinterpret_cast<std::uintptr_t>(p));
  };
  add(&scene);
  add(scene.mMeshes);
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh* mesh = scene.mMeshes[m];
    add(mesh);
    add(mesh->mVertices);
    add(mesh->mNormals);
    add(mesh->mTangents);
    add(mesh->mBitangents);
    for (const auto* coords : mesh->mTextureCoords) add(coords);
    for (const auto* colors : mesh->mColors) add(colors);
    add(mesh->mFaces);
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) add(mesh->mFaces[f].mIndices);
    add(mesh->mBones);
    for (unsigned b = 0; mesh->mBones != nullptr && b < mesh->mNumBones; ++b) {
      add(mesh->mBones[b]);
      if (mesh->mBones[b] != nullptr) add(mesh->mBones[b]->mWeights);
    }
    add(mesh->mAnimMeshes);
    for (unsigned a = 0; mesh->mAnimMeshes != nullptr && a < mesh->mNumAnimMeshes; ++a) {
      const aiAnimMesh* anim = mesh->mAnimMeshes[a];
      add(anim);
      if (anim == nullptr) continue;
      add(anim->mVertices);
      add(anim->mNormals);
      add(anim->mTangents);
      add(anim->mBitangents);
      for (const auto* coords : anim->mTextureCoords) add(coords);
      for (const auto* colors : anim->mColors) add(colors);
    }
  }
  std::vector<const aiNode*> pending{scene.mRootNode};
  while (!pending.empty()) {
    const aiNode* node = pending.back();
    pending.pop_back();
    add(node);
    add(node->mChildren);
    add(node->mMeshes);
    for (unsigned k = 0; k < node->mNumChildren; ++k) pending.push_back(node->mChildren[k]);
  }
  std::sort(held.begin(), held.end());
  return held;
}

// Hands what the read allocated and did not free to LeakSanitizer as not a leak, except the blocks
// that hold one of `held` (a pointer may point past a block's start: new[] of a type with a
// destructor keeps the count before the elements).
inline void IgnoreWhatTheReadLeft(const std::vector<std::uintptr_t>& held) {
  if (g_eventsLost) {
    std::fprintf(stderr, "note: allocation log full, a leak of Assimp's may be reported\n");
    return;
  }
  std::unordered_map<const volatile void*, std::size_t> live;
  for (std::size_t k = 0; k < g_eventCount; ++k) {
    if (g_events[k].allocated) {
      live[g_events[k].p] = g_events[k].size;
    } else {
      live.erase(g_events[k].p);
    }
  }
  for (const auto& [p, size] : live) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const auto first = std::lower_bound(held.begin(), held.end(), start);
    if (first != held.end() && *first < start + (size > 0 ? size : 1)) continue;
    __lsan_ignore_object(const_cast<const void*>(p));
  }
}
#endif

inline modelopt::io::LoadResult Load(const std::uint8_t* data, std::size_t size, const char* hint) {
#if defined(MODELOPT_FUZZ_LSAN)
  g_eventCount = 0;
  g_eventsLost = false;
  t_logging = true;
  modelopt::io::LoadResult loaded = modelopt::io::LoadSceneFromMemory(data, size, hint);
  t_logging = false;
  IgnoreWhatTheReadLeft(loaded.scene ? HeldBlocks(*loaded.scene) : std::vector<std::uintptr_t>{});
  return loaded;
#else
  return modelopt::io::LoadSceneFromMemory(data, size, hint);
#endif
}

// Call from LLVMFuzzerInitialize: the allocation log of Load.
inline void InstallLoadLog() {
#if defined(MODELOPT_FUZZ_LSAN)
  __sanitizer_install_malloc_and_free_hooks(LogMalloc, LogFree);
#endif
}

// True for bytes of `format` (0 OBJ, 1 PLY, 2 STL) that are binary: a PLY whose header says so, an
// STL whose size is what its facet count makes it.
inline bool IsBinary(const std::uint8_t* data, std::size_t size, unsigned format) {
  const std::string head(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64));
  if (format == 1) return head.find("format binary_") != std::string::npos;
  if (format == 2) {
    std::uint32_t facets = 0;
    for (int b = 3; b >= 0 && size >= 84; --b) facets = facets << 8 | data[80 + b];
    return size >= 84 && 84 + 50 * static_cast<std::uint64_t>(facets) == size;
  }
  return false;
}

}  // namespace fuzz
