#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "tools/modelopt/io/InputBytes.h"
#include "tools/modelopt/io/assimp/ConfinedIO.h"
#include "tools/modelopt/io/assimp/ProgressBridge.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/io/assimp/SceneMeshes.h"
#include "tools/modelopt/io/limits/PreCheck.h"

namespace modelopt::io {
namespace {

Error ImporterError(const Assimp::Importer& importer) {
  const char* error = importer.GetErrorString();
  std::string text = error != nullptr && *error != '\0' ? error : "Assimp could not read the file";
  // some readers quote the rest of the file in their message ("Cannot parse string ... as a real
  // number"): its start and its end say what went wrong
  constexpr std::size_t kHead = 100, kTail = 100;
  if (text.size() > kHead + kTail + 5) text = text.substr(0, kHead) + " ... " + text.substr(text.size() - kTail);
  return text;
}

// Assimp's triangulation reads the positions of every corner of a polygon, and the later steps
// index the arrays without bounds checks: a scene that breaks these rules is refused before any
// step runs on it. Triangles, lines and points may still name missing vertices: the conversion
// keeps them, so that the smoothing pass can refuse the mesh.
Error CheckScene(const aiScene& scene) {
  if (scene.mNumMeshes > 0 && scene.mMeshes == nullptr) return "malformed scene: mesh list missing";
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh* mesh = scene.mMeshes[m];
    if (mesh == nullptr) return "malformed scene: mesh " + std::to_string(m) + " missing";
    if (mesh->mNumVertices > 0 && mesh->mVertices == nullptr) return "mesh " + std::to_string(m) + " has no positions";
    if (mesh->mNumFaces > 0 && mesh->mFaces == nullptr) return "mesh " + std::to_string(m) + " has no faces";
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices > 0 && face.mIndices == nullptr)
        return "mesh " + std::to_string(m) + ", face " + std::to_string(f) + " has no corners";
      if (face.mNumIndices <= 3) continue;
      if (face.mNumIndices > kMaxPolygonCorners) {
        return "mesh " + std::to_string(m) + ", polygon " + std::to_string(f) + " has " +
               std::to_string(face.mNumIndices) + " corners; more than " + std::to_string(kMaxPolygonCorners) +
               " are refused";
      }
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

// Where Assimp's PLY reader differs, the native one is right, and Assimp is given a copy of the
// bytes that it reads the same way; empty when the file needs none:
// - Assimp ends an element's properties at a comment line: those after it are lost and the rows
//   are read short of them. A comment means nothing to the reading, so the comment and obj_info
//   lines after the header's first element line are left out;
// - Assimp takes a line feed right after the line feed of end_header for part of that line, so a
//   binary body whose first byte is 10 (in little-endian files the low byte of the first value:
//   one file in 256) is read one byte late, every value and face list shifted. Ended by a carriage
//   return and a line feed, the line is read whole and the body from its first byte.
// The header has passed CheckPly: it ends.
std::string NormalisedPly(const char* data, std::size_t size) {
  std::string kept;
  bool element = false, changed = false, binary = false;
  for (std::size_t at = 0; at < size;) {
    const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t next = nl == nullptr ? size : static_cast<std::size_t>(nl - data) + 1;
    std::string_view line(data + at, next - at);
    const std::size_t start = std::min(line.find_first_not_of(" \t"), line.size());
    const std::string_view word = line.substr(start, line.find_first_of(" \t\r\n", start) - start);
    const bool late = element && (word == "comment" || word == "obj_info");
    element = element || word == "element";
    if (word == "format") {
      const std::size_t encoding = std::min(line.find_first_not_of(" \t", start + word.size()), line.size());
      binary = line.compare(encoding, 7, "binary_") == 0;
    }
    at = next;
    if (late) {
      changed = true;
      continue;
    }
    const bool lateBody = word == "end_header" && binary && nl != nullptr && at < size && data[at] == '\n' &&
                          (line.size() < 2 || line[line.size() - 2] != '\r');
    if (lateBody) {
      line.remove_suffix(1);
      kept.append(line).append("\r\n");
      changed = true;
    } else {
      kept.append(line);
    }
    if (word == "end_header") {
      if (!changed) return {};
      kept.append(data + at, size - at);
      return kept;
    }
  }
  return {};
}

// Where the OBJ readers differ, the native one is right, and Assimp's is given a copy of the bytes
// that it reads the same way; empty when the file needs none:
// - Assimp takes an index with a plus sign or leading zeros for more than one ("f 01 2 3" makes
//   two triangles, "f +1 +2 +3" four): such indices are written plainly (in f, l and p lines);
// - Assimp starts a mesh at a group or object line that names the one already open ("o a", then
//   "g a"), which goes on with the same mesh: such lines are left out;
// - Assimp reads no number that starts with its point (".5") in v, vt and vn lines, and wraps one
//   of 20 digits or more before its point: such a number is written in the fewest digits that
//   give the same 32-bit value;
// - Assimp keeps a tab around a group, object or material name in the name: such a line is written
//   as its keyword, a space and the name;
// - Assimp misreads a line that starts with a space or a tab (" vn" makes no normal): they go.
std::string NormalisedObj(const char* data, std::size_t size) {
  std::string out;
  bool changed = false;
  std::string_view open;      // the name of the last group or object line
  const char* copied = data;  // bytes before this are in `out` (or need no copy yet)
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = 0; at < size;) {
    const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t next = nl == nullptr ? size : static_cast<std::size_t>(nl - data) + 1;
    const std::string_view line(data + at, next - at);
    const std::size_t start = std::min(line.find_first_not_of(" \t"), line.size());
    const std::size_t wordEnd = std::min(line.find_first_of(" \t\r\n", start), line.size());
    const std::string_view word = line.substr(start, wordEnd - start);
    std::string_view rest = line.substr(wordEnd);
    while (!rest.empty() && std::strchr(" \t\r\n", rest.front()) != nullptr) rest.remove_prefix(1);
    while (!rest.empty() && std::strchr(" \t\r\n", rest.back()) != nullptr) rest.remove_suffix(1);
    bool handled = false;  // the line is left out or written anew
    auto flush = [&] {
      out.append(copied, data + at);
      copied = data + next;
      changed = handled = true;
    };
    const bool name = word == "g" || word == "o" || word == "usemtl";
    const bool oneWord = !rest.empty() && rest.find_first_of(" \t") == std::string_view::npos;
    if ((word == "g" || word == "o") && oneWord && rest == open) {
      flush();  // the line is left out
    } else if (name && oneWord && line.substr(start) != std::string(word) + " " + std::string(rest) + "\n") {
      // a name with a tab or spaces around it, which Assimp keeps in the name
      flush();
      out.append(word).append(" ").append(rest).append("\n");
    }
    if (word == "g" || word == "o") open = rest;
    if (name) {
      // done with the line
    } else if (word == "v" || word == "vt" || word == "vn") {
      // a number Assimp misreads is written again in the fewest digits that give the same float
      auto misread = [&](std::string_view token) {
        const std::size_t sign = !token.empty() && (token[0] == '-' || token[0] == '+') ? 1 : 0;
        std::size_t digits = sign;
        while (digits < token.size() && isDigit(token[digits])) ++digits;
        return (token.size() > sign && token[sign] == '.') || digits - sign >= 20;
      };
      std::vector<std::string_view> tokens;
      for (std::size_t k = wordEnd; k < line.size();) {
        while (k < line.size() && std::strchr(" \t\r\n", line[k]) != nullptr) ++k;
        const std::size_t begin = k;
        while (k < line.size() && std::strchr(" \t\r\n", line[k]) == nullptr) ++k;
        if (k > begin) tokens.push_back(line.substr(begin, k - begin));
      }
      if (std::any_of(tokens.begin(), tokens.end(), misread)) {
        flush();
        out.append(word);
        for (const std::string_view token : tokens) {
          float value = 0;
          const char* first = token.data() + (token[0] == '+' ? 1 : 0);
          const std::from_chars_result read = std::from_chars(first, token.data() + token.size(), value);
          char text[32];
          out += ' ';
          if (misread(token) && read.ec == std::errc() && read.ptr == token.data() + token.size()) {
            out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
          } else {
            out.append(token);
          }
        }
        out += '\n';
      }
    } else if (word == "f" || word == "l" || word == "p") {
      // a number starts after a space or a slash; '+' and leading zeros before a digit go
      bool plain = true;
      for (std::size_t k = wordEnd; k + 1 < line.size() && plain; ++k) {
        const char before = line[k - 1];
        if (before != ' ' && before != '\t' && before != '/' && before != '-') continue;
        if ((line[k] == '+' || line[k] == '0') && isDigit(line[k + 1])) plain = false;
      }
      if (!plain) {
        flush();
        std::string fixed(line.substr(start, wordEnd - start));
        for (std::size_t k = wordEnd; k < line.size(); ++k) {
          const char before = line[k - 1];
          const bool numberStart = before == ' ' || before == '\t' || before == '/' || before == '-';
          if (numberStart && k + 1 < line.size() && (line[k] == '+' || line[k] == '0') && isDigit(line[k + 1])) {
            if (line[k] == '+') ++k;  // the '+', then its zeros
            while (k + 1 < line.size() && line[k] == '0' && isDigit(line[k + 1])) ++k;
          }
          fixed += line[k];
        }
        out += fixed;
      }
    }
    if (!handled && start > 0 && start < line.size() && line[start] != '\r' && line[start] != '\n') {
      flush();
      out.append(line.substr(start));
    }
    at = next;
  }
  if (!changed) return {};
  out.append(copied, data + size);
  return out;
}

// Assimp names an ASCII STL solid after the first word of its line; the native reader, rightly,
// after all of it ("solid my part"). The scene's meshes are the solids with facets, in file order:
// when their numbers agree, each mesh gets its solid's whole name.
void NameSolids(aiScene& scene, const char* data, std::size_t size) {
  std::vector<std::string> names;
  bool facets = false;
  for (std::size_t at = 0; at < size;) {
    const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t next = nl == nullptr ? size : static_cast<std::size_t>(nl - data) + 1;
    std::string_view line(data + at, next - at);
    at = next;
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    if (line.rfind("facet", 0) == 0 && (line.size() == 5 || space(line[5]))) {
      if (!facets && !names.empty()) facets = true;
    } else if (line.rfind("solid", 0) == 0 && (line.size() == 5 || space(line[5]))) {
      if (!facets && !names.empty()) names.pop_back();  // a solid without facets makes no mesh
      std::string_view name = line.substr(5);
      while (!name.empty() && space(name.front())) name.remove_prefix(1);
      names.emplace_back(name);
      facets = false;
    }
  }
  if (!facets && !names.empty()) names.pop_back();
  if (names.size() != scene.mNumMeshes) return;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    if (names[m].size() < MAXLEN) scene.mMeshes[m]->mName = aiString(names[m]);
  }
}

// Assimp takes the first bytes of a binary STL header that happen to be a text byte order mark for
// one and converts the file as text, which then has the wrong size for a binary one: such a header
// (free text) gets spaces there in a copy for Assimp; empty when it needs none.
std::string WithoutByteOrderMark(const char* data, std::size_t size) {
  if (!IsBinaryStl(data, size)) return {};
  const auto byte = [data](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  std::size_t mark = 0;
  if ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0xFF && byte(1) == 0xFE)) mark = 2;
  if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) mark = 3;
  if (mark == 0) return {};
  std::string copy(data, size);
  copy.replace(0, mark, mark, ' ');
  return copy;
}

// The mesh Assimp's skeleton builder draws from the node tree of a scene that has none (each node
// a small pyramid): BVH and CSM motion, and the readers that take garbage for an empty scene (ASE,
// COLLADA with empty nodes), give one. Its material has this name.
bool HasInventedMesh(const aiScene& scene) {
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const unsigned index = scene.mMeshes[m]->mMaterialIndex;
    if (scene.mMaterials == nullptr || index >= scene.mNumMaterials || scene.mMaterials[index] == nullptr) continue;
    aiString name;
    if (scene.mMaterials[index]->Get(AI_MATKEY_NAME, name) == aiReturn_SUCCESS &&
        std::strcmp(name.C_Str(), "SkeletonMaterial") == 0) {
      return true;
    }
  }
  return false;
}

// Meshes without faces (an STL solid with no facets, an OBJ object of vertices only) hold nothing
// the tool uses, and the validation takes them for malformed: they are taken out of the scene and
// of the nodes that name them.
void RemoveEmptyMeshes(aiScene& scene) {
  std::vector<bool> keep(scene.mNumMeshes);
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) keep[m] = scene.mMeshes[m]->mNumFaces > 0;
  RemoveMeshes(scene, keep);
}

// Assimp's structure validation. The corners that name missing vertices point at vertex 0 while it
// runs, since the conversion keeps such triangles for the smoothing pass to refuse. On failure the
// importer frees the scene (and the stand-in corners with it).
bool Validate(Assimp::Importer& importer, aiScene& scene) {
  struct Moved {
    aiFace* face;
    unsigned* corners;
  };
  std::vector<Moved> moved;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh& mesh = *scene.mMeshes[m];
    if (mesh.mNumVertices == 0) continue;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      aiFace& face = mesh.mFaces[f];
      const bool missing = std::any_of(face.mIndices, face.mIndices + face.mNumIndices,
                                       [&](unsigned v) { return v >= mesh.mNumVertices; });
      if (!missing) continue;
      moved.push_back({&face, face.mIndices});
      face.mIndices = new unsigned[face.mNumIndices]();
    }
  }
  const bool valid = importer.ApplyPostProcessing(aiProcess_ValidateDataStructure) != nullptr;
  for (Moved& m : moved) {
    if (valid) std::swap(m.face->mIndices, m.corners);
    delete[] m.corners;
  }
  return valid;
}

// The file is read without any post-processing so that it can be checked first; validation and
// triangulation follow on the checked scene.
LoadResult Finish(Assimp::Importer& importer, const aiScene* read) {
  LoadResult result;
  if (read == nullptr) {
    result.error = ImporterError(importer);
    return result;
  }
  result.error = CheckScene(*read);
  const bool anyFace = std::any_of(read->mMeshes, read->mMeshes + read->mNumMeshes,
                                   [](const aiMesh* mesh) { return mesh->mNumFaces > 0; });
  // said here in the words the conversion uses, before the validation calls it malformed
  if (result.error.empty() && !anyFace) result.error = "the file holds no triangles";
  if (result.error.empty() && HasInventedMesh(*read))
    result.error = "the file holds no mesh (Assimp would draw one from its node tree)";
  if (!result.error.empty()) return result;
  aiScene& scene = *const_cast<aiScene*>(read);  // the importer's own scene, not yet handed out
  DropEmptyFaces(scene);
  RemoveEmptyMeshes(scene);
  // every face was a list without corners: the validation would only say the scene has no mesh
  if (scene.mNumMeshes == 0) {
    result.error = "the file holds no triangles";
    return result;
  }
  if (!Validate(importer, scene)) {
    result.error = "malformed scene: " + ImporterError(importer);
    return result;
  }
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

// Reads the model held in `data`, which Assimp knows as `name`; the files it refers to must lie in
// the tree of `folder` or of one of `more` (none without a folder).
LoadResult LoadBytes(const std::string& name, const char* data, std::size_t size,
                     const std::optional<std::string>& folder, const ProgressFn& progress,
                     const std::vector<std::string>& more = {}) {
  LoadResult result;
  if (size == 0) {
    result.error = "empty file";
    return result;
  }
  try {
    result.error = PreCheck(name, data, size);
    if (!result.error.empty()) return result;
    const std::string normalised = LooksLikePly(data, size)    ? NormalisedPly(data, size)
                                   : HasExtension(name, "obj") ? NormalisedObj(data, size)
                                   : HasExtension(name, "stl") ? WithoutByteOrderMark(data, size)
                                                               : std::string();
    if (!normalised.empty()) data = normalised.data(), size = normalised.size();
    Assimp::Importer importer;
    auto* io = new ConfinedIO(name, data, size, folder, more);
    importer.SetIOHandler(io);  // the importer owns it
    SetProgress(importer, progress);
    const aiScene* read = importer.ReadFile(name, 0);
    if (!io->Refused().empty()) {
      result.error = io->Refused();
      return result;
    }
    if (read != nullptr && folder) {
      result.error = CheckTextureReferences(*read, *folder, more);
      if (!result.error.empty()) return result;
    }
    LoadResult loaded = Finish(importer, read);
    if (loaded.scene && HasExtension(name, "stl") && !IsBinaryStl(data, size)) NameSolids(*loaded.scene, data, size);
    return loaded;
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace

LoadResult LoadScene(const std::string& path, const ProgressFn& progress) {
  LoadResult result;
  try {
    InputBytes input;
    result.error = input.Read(path);
    if (!result.error.empty()) return result;
    return LoadScene(path, input, progress);
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
  }
  return result;
}

LoadResult LoadScene(const std::string& path, const InputBytes& input, const ProgressFn& progress,
                     const std::vector<std::string>& moreFolders) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return LoadBytes(path, input.Data(), input.Size(), folder.empty() ? "." : folder, progress, moreFolders);
}

LoadResult LoadSceneFromBytes(const std::string& path, const char* data, std::size_t size,
                              const std::vector<std::string>& moreFolders) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return LoadBytes(path, data, size, folder.empty() ? "." : folder, {}, moreFolders);
}

LoadResult LoadSceneFromMemory(const void* data, std::size_t size, const std::string& hint,
                               const ProgressFn& progress) {
  if (data == nullptr) size = 0;
  return LoadBytes("memory." + hint, static_cast<const char*>(data), size, std::nullopt, progress);
}

}  // namespace modelopt::io
