#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "tools/modelopt/ProgressBridge.h"
#include "tools/modelopt/SceneIO.h"

namespace modelopt::io {
namespace {

std::string ImporterError(const Assimp::Importer& importer) {
  const char* error = importer.GetErrorString();
  return error != nullptr && *error != '\0' ? error : "Assimp could not read the file";
}

// Assimp's triangulation reads the positions of every corner of a polygon, and the later steps
// index the arrays without bounds checks: a scene that breaks these rules is refused before any
// step runs on it. Triangles, lines and points may still name missing vertices: the conversion
// keeps them, so that the smoothing pass can refuse the mesh.
std::string CheckScene(const aiScene& scene) {
  if (scene.mNumMeshes > 0 && scene.mMeshes == nullptr) return "malformed scene: mesh list missing";
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh* mesh = scene.mMeshes[m];
    if (mesh == nullptr) return "malformed scene: mesh " + std::to_string(m) + " missing";
    if (mesh->mNumVertices > 0 && mesh->mVertices == nullptr)
      return "mesh " + std::to_string(m) + " has no positions";
    if (mesh->mNumFaces > 0 && mesh->mFaces == nullptr) return "mesh " + std::to_string(m) + " has no faces";
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices > 0 && face.mIndices == nullptr)
        return "mesh " + std::to_string(m) + ", face " + std::to_string(f) + " has no corners";
      if (face.mNumIndices <= 3) continue;
      for (unsigned k = 0; k < face.mNumIndices; ++k) {
        if (face.mIndices[k] >= mesh->mNumVertices) {
          return "mesh " + std::to_string(m) + ", polygon " + std::to_string(f) + " names vertex " +
                 std::to_string(face.mIndices[k]) + " of " + std::to_string(mesh->mNumVertices);
        }
      }
    }
  }
  if (scene.mRootNode == nullptr) return "malformed scene: no root node";
  // iterative, so that a deep node tree cannot exhaust the stack
  std::vector<const aiNode*> pending{scene.mRootNode};
  while (!pending.empty()) {
    const aiNode* node = pending.back();
    pending.pop_back();
    if (node->mNumMeshes > 0 && node->mMeshes == nullptr) return "malformed scene: node without its mesh list";
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      if (node->mMeshes[k] >= scene.mNumMeshes) return "malformed scene: a node names a missing mesh";
    }
    if (node->mNumChildren > 0 && node->mChildren == nullptr) return "malformed scene: node without its children";
    for (unsigned k = 0; k < node->mNumChildren; ++k) {
      if (node->mChildren[k] == nullptr) return "malformed scene: missing child node";
      pending.push_back(node->mChildren[k]);
    }
  }
  return {};
}

// Assimp's triangulation asserts (an abort in Debian's build) that a mesh it finds marked as holding
// polygons, or not marked at all, has a face of more than three corners. Assimp marks a face without
// corners (a PLY face whose list has length 0) as a polygon, so a mesh of triangles and such faces
// stops the program. Empty faces hold nothing and no later step uses them: they are dropped here,
// and the marks are set anew from the faces that remain.
void DropEmptyFaces(aiScene& scene) {
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh& mesh = *scene.mMeshes[m];
    unsigned kept = 0;
    unsigned types = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices == 0) continue;
      types |= face.mNumIndices == 1   ? aiPrimitiveType_POINT
               : face.mNumIndices == 2 ? aiPrimitiveType_LINE
               : face.mNumIndices == 3 ? aiPrimitiveType_TRIANGLE
                                       : aiPrimitiveType_POLYGON;
      // the dropped faces move to the end of the array, which still frees them all
      if (kept != f) {
        std::swap(mesh.mFaces[kept].mIndices, face.mIndices);
        std::swap(mesh.mFaces[kept].mNumIndices, face.mNumIndices);
      }
      ++kept;
    }
    mesh.mNumFaces = kept;
    mesh.mPrimitiveTypes = types;
  }
}

// The file is read without any post-processing so that it can be checked first; triangulation
// follows on the checked scene.
LoadResult Finish(Assimp::Importer& importer, const aiScene* read) {
  LoadResult result;
  if (read == nullptr) {
    result.error = ImporterError(importer);
    return result;
  }
  result.error = CheckScene(*read);
  if (!result.error.empty()) return result;
  DropEmptyFaces(*const_cast<aiScene*>(read));  // the importer's own scene, not yet handed out
  if (importer.ApplyPostProcessing(aiProcess_Triangulate) == nullptr) {
    result.error = ImporterError(importer);
    return result;
  }
  result.scene.reset(importer.GetOrphanedScene());
  if (!result.scene) result.error = "Assimp returned no scene";
  return result;
}

void SetProgress(Assimp::Importer& importer, const ProgressFn& progress) {
  if (progress) importer.SetProgressHandler(new ProgressBridge(progress));  // the importer owns it
}

}  // namespace

LoadResult LoadScene(const std::string& path, const ProgressFn& progress) {
  LoadResult result;
  // Assimp says only "Unable to open file" for these; the system's words are more use
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    result.error = "is a directory";
    return result;
  }
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
  } else {
    result.error = std::strerror(errno);
    return result;
  }
  try {
    Assimp::Importer importer;
    SetProgress(importer, progress);
    return Finish(importer, importer.ReadFile(path, 0));
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

LoadResult LoadSceneFromMemory(const void* data, std::size_t size, const std::string& hint,
                               const ProgressFn& progress) {
  LoadResult result;
  if (data == nullptr || size == 0) {
    result.error = "empty file";
    return result;
  }
  try {
    Assimp::Importer importer;
    SetProgress(importer, progress);
    return Finish(importer, importer.ReadFileFromMemory(data, size, 0, hint.c_str()));
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace modelopt::io
