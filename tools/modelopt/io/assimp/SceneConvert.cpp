#include <assimp/scene.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "optimizer/MeshOps.h"
#include "tools/modelopt/io/ChunkSizes.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/io/assimp/SceneMeshes.h"

namespace modelopt::io {
namespace {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

// Vertices of one mesh compared by every attribute a point carries or WriteBack takes from its
// source vertex. Values compare with ==, so -0 and 0 are one value and a NaN joins nothing.
class VertexKey {
 public:
  explicit VertexKey(const aiMesh& mesh) : mesh_(mesh) {}

  // The hash, as the map takes one object for hashing and comparing. Whatever is mixed in here
  // must also be compared below: vertices that compare equal but hash apart would not be joined.
  std::size_t operator()(std::uint32_t v) const {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](ai_real value) {
      if (value == 0) value = 0;  // -0 hashes as 0
      // ai_real is float or double depending on how Assimp is built; zeroed 64 bits take either,
      // with no stray bits left in the hash.
      std::uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof value);
      h = (h ^ bits) * 1099511628211ull;
    };
    auto mix3 = [&](const aiVector3D& a) {
      mix(a.x);
      mix(a.y);
      mix(a.z);
    };
    mix3(mesh_.mVertices[v]);
    if (mesh_.mNormals) mix3(mesh_.mNormals[v]);
    for (unsigned t = 0; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t) {
      if (mesh_.mTextureCoords[t]) mix3(mesh_.mTextureCoords[t][v]);
    }
    for (unsigned c = 0; c < AI_MAX_NUMBER_OF_COLOR_SETS; ++c) {
      if (mesh_.mColors[c]) {
        const aiColor4D& col = mesh_.mColors[c][v];
        mix(col.r);
        mix(col.g);
        mix(col.b);
        mix(col.a);
      }
    }
    // Multiplying carries bits upwards only, so the low bits of h depend on nothing but the low
    // bits of the values. 1.0f and 2.0f (0x3F800000 and 0x40000000) agree in their low 23 bits;
    // the shift brings the differing high bits down to where a small table looks.
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  bool operator()(std::uint32_t a, std::uint32_t b) const {
    // A map key has to equal itself. Without this a vertex holding a NaN would differ even from
    // itself, since NaN == NaN is false.
    if (a == b) return true;
    auto same = [](const aiVector3D& p, const aiVector3D& q) { return p.x == q.x && p.y == q.y && p.z == q.z; };
    if (!same(mesh_.mVertices[a], mesh_.mVertices[b])) return false;
    if (mesh_.mNormals && !same(mesh_.mNormals[a], mesh_.mNormals[b])) return false;
    for (unsigned t = 0; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t) {
      if (mesh_.mTextureCoords[t] && !same(mesh_.mTextureCoords[t][a], mesh_.mTextureCoords[t][b])) return false;
    }
    for (unsigned c = 0; c < AI_MAX_NUMBER_OF_COLOR_SETS; ++c) {
      if (!mesh_.mColors[c]) continue;
      const aiColor4D& p = mesh_.mColors[c][a];
      const aiColor4D& q = mesh_.mColors[c][b];
      if (!(p.r == q.r && p.g == q.g && p.b == q.b && p.a == q.a)) return false;
    }
    return true;
  }

 private:
  // Held by reference: the mesh must stay alive and unchanged as long as a map uses this key.
  const aiMesh& mesh_;
};

// The point of each vertex, and the first vertex of each point.
void JoinVertices(const aiMesh& mesh, std::vector<std::uint32_t>& pointOf, std::vector<std::uint32_t>& source) {
  // Points are numbered in the order their first vertex appears. For vertices A B A C, pointOf
  // becomes 0 1 0 2 and source 0 1 3.
  const std::uint32_t n = mesh.mNumVertices;
  pointOf.resize(n);
  source.clear();
  // bone weights and morph targets are per vertex and not compared: such meshes stay as they are
  if (mesh.mNumBones > 0 || mesh.mNumAnimMeshes > 0) {
    source.resize(n);
    for (std::uint32_t v = 0; v < n; ++v) pointOf[v] = source[v] = v;
    return;
  }
  const VertexKey key(mesh);
  // The map holds vertex indices, not values; the key object looks the values up in the mesh.
  // Starting with n buckets spares rehashing when few vertices join.
  std::unordered_map<std::uint32_t, std::uint32_t, VertexKey, VertexKey> first(n, key, key);
  for (std::uint32_t v = 0; v < n; ++v) {
    // source.size() is the number the next new point will get, so it is read before the push_back
    // below; for a vertex already known, the stored number is kept and this one is ignored.
    const auto [it, added] = first.try_emplace(v, static_cast<std::uint32_t>(source.size()));
    if (added) source.push_back(v);
    pointOf[v] = it->second;
  }
}

Qarn3DViewAPI::AcGeVector3d Widen(const aiVector3D& v) {
  return {static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z)};
}

aiVector3D Narrow(const Qarn3DViewAPI::AcGeVector3d& v) {
  return {static_cast<ai_real>(v.x), static_cast<ai_real>(v.y), static_cast<ai_real>(v.z)};
}

// Calls f(point) for every point of a batch that AddPoint filled, in index order.
template <class F>
void ForEachPoint(const DataBatch& batch, F&& f) {
  for (const auto& chunk : batch.m_points.chunks) {
    for (const DataPoint& point : chunk) f(point);
  }
}

template <class F>
void ForEachFace(const DataBatch& batch, F&& f) {
  for (const auto& chunk : batch.m_faces.chunks) {
    for (const DataFace& face : chunk) f(face);
  }
}

std::uint32_t CountPoints(const DataBatch& batch) {
  std::uint32_t n = 0;
  for (const auto& chunk : batch.m_points.chunks) n += static_cast<std::uint32_t>(chunk.size());
  return n;
}

// A new array with element k taken from old[source[k]]; null when there is no old array.
template <class T>
T* Remap(const T* old, const std::vector<std::uint32_t>& source) {
  // An attribute the mesh lacks stays absent. Otherwise the caller owns the new array, and each
  // entry of source must lie within old.
  if (old == nullptr) return nullptr;
  T* remapped = new T[source.size()];
  for (std::size_t k = 0; k < source.size(); ++k) remapped[k] = old[source[k]];
  return remapped;
}

template <class T>
void Replace(T*& array, T* with) {
  // Callers pass Remap(array, ...) as `with`; arguments are evaluated before the call, so the old
  // array has been read by the time it is freed here.
  delete[] array;
  array = with;
}

// The points that stand for each source vertex, as offsets into one array (first[v] to
// first[v + 1]), for carrying bone weights over.
struct PointsOfVertex {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> points;
  PointsOfVertex(std::uint32_t vertices, const std::vector<std::uint32_t>& source) : first(vertices + 1, 0) {
    // Counts points per vertex one place to the right, so that the running sum turns counts into
    // offsets. With 3 vertices and source 0 2 0, first goes from 0 2 0 1 to 0 2 2 3 and points
    // becomes 0 2 1: vertex 0 has points 0 and 2, vertex 1 none, vertex 2 point 1.
    for (std::uint32_t v : source) ++first[v + 1];
    for (std::uint32_t v = 0; v < vertices; ++v) first[v + 1] += first[v];
    points.resize(source.size());
    // Write positions, one per vertex, advanced while filling; a copy, so that first keeps the
    // offsets.
    std::vector<std::uint32_t> at(first.begin(), first.end() - 1);
    for (std::uint32_t k = 0; k < source.size(); ++k) points[at[source[k]]++] = k;
  }
};

// Repeats each weight for every point that stands for its vertex, so a vertex split into two
// points gives both its full weight, and a vertex left without points loses its weights.
void RemapBones(aiMesh& mesh, const std::vector<std::uint32_t>& source) {
  if (mesh.mNumBones == 0 || mesh.mBones == nullptr) return;
  const PointsOfVertex of(mesh.mNumVertices, source);
  for (unsigned b = 0; b < mesh.mNumBones; ++b) {
    aiBone* bone = mesh.mBones[b];
    if (bone == nullptr) continue;
    std::vector<aiVertexWeight> weights;
    for (unsigned w = 0; w < bone->mNumWeights; ++w) {
      const aiVertexWeight& weight = bone->mWeights[w];
      // The offsets cover the mesh's own vertices and no more; a weight naming another vertex
      // would read past them.
      if (weight.mVertexId >= mesh.mNumVertices) continue;
      for (std::uint32_t k = of.first[weight.mVertexId]; k < of.first[weight.mVertexId + 1]; ++k) {
        weights.emplace_back(of.points[k], weight.mWeight);
      }
    }
    aiVertexWeight* array = new aiVertexWeight[weights.size()];
    std::copy(weights.begin(), weights.end(), array);
    Replace(bone->mWeights, array);
    bone->mNumWeights = static_cast<unsigned>(weights.size());
  }
}

void RemapAnimMeshes(aiMesh& mesh, const std::vector<std::uint32_t>& source) {
  for (unsigned a = 0; a < mesh.mNumAnimMeshes; ++a) {
    aiAnimMesh* anim = mesh.mAnimMeshes != nullptr ? mesh.mAnimMeshes[a] : nullptr;
    // source holds vertex indices of the mesh, so it fits just the morph targets that have the
    // same number of vertices.
    if (anim == nullptr || anim->mNumVertices != mesh.mNumVertices) continue;
    Replace(anim->mVertices, Remap(anim->mVertices, source));
    Replace(anim->mNormals, Remap(anim->mNormals, source));
    Replace(anim->mTangents, static_cast<aiVector3D*>(nullptr));
    Replace(anim->mBitangents, static_cast<aiVector3D*>(nullptr));
    for (auto& colors : anim->mColors) Replace(colors, Remap(colors, source));
    for (auto& coords : anim->mTextureCoords) Replace(coords, Remap(coords, source));
    anim->mNumVertices = static_cast<unsigned>(source.size());
  }
}

// Replaces the faces of `mesh` by `faces`, triangles all.
void SetTriangles(aiMesh& mesh, const std::vector<DataFace>& faces) {
  // Owned until complete: if an allocation fails midway, the new faces are freed with their
  // indices and the mesh keeps its old ones.
  std::unique_ptr<aiFace[]> array(new aiFace[faces.size()]);
  for (std::size_t f = 0; f < faces.size(); ++f) {
    array[f].mIndices = new unsigned[3]{faces[f].i0, faces[f].i1, faces[f].i2};
    array[f].mNumIndices = 3;
  }
  Replace(mesh.mFaces, array.release());
  mesh.mNumFaces = static_cast<unsigned>(faces.size());
  mesh.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
}

void WriteMesh(aiMesh& mesh, const MeshBatch& from, WriteBackReport& report) {
  // Expects source to have n entries, which WriteBack checks first: arrays made by Remap get the
  // length of source, those made here the length n, and the mesh has one vertex count for all of
  // them. A mesh just made by AppendMeshes has no old arrays to remap and gets positions, normals
  // and triangles.
  const std::uint32_t n = CountPoints(from.batch);
  std::vector<DataFace> faces;
  faces.reserve(from.batch.GetFaceCount());
  ForEachFace(from.batch, [&](const DataFace& face) {
    if (face.i0 < n && face.i1 < n && face.i2 < n) {
      faces.push_back(face);
    } else {
      ++report.missingPointTriangles;
    }
  });

  std::unique_ptr<aiVector3D[]> positions(new aiVector3D[n]);
  std::unique_ptr<aiVector3D[]> normals(new aiVector3D[n]);
  std::unique_ptr<aiVector3D[]> coords(Remap(mesh.mTextureCoords[0], from.source));  // keeps w
  // Points come without an index, so k counts them; ForEachPoint's index order keeps it equal to
  // the point's number.
  std::uint32_t k = 0;
  ForEachPoint(from.batch, [&](const DataPoint& point) {
    positions[k] = Narrow(point.position);
    normals[k] = Narrow(point.normal);
    if (coords != nullptr) {
      coords[k].x = static_cast<ai_real>(point.aux[0]);
      coords[k].y = static_cast<ai_real>(point.aux[1]);
    }
    ++k;
  });

  Replace(mesh.mVertices, positions.release());
  Replace(mesh.mNormals, normals.release());
  Replace(mesh.mTextureCoords[0], coords.release());
  for (unsigned t = 1; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t) {
    Replace(mesh.mTextureCoords[t], Remap(mesh.mTextureCoords[t], from.source));
  }
  for (auto& colors : mesh.mColors) Replace(colors, Remap(colors, from.source));
  // Tangents belong to the old normals and texture coordinates and still have the old length; null
  // marks them as absent.
  Replace(mesh.mTangents, static_cast<aiVector3D*>(nullptr));
  Replace(mesh.mBitangents, static_cast<aiVector3D*>(nullptr));
  RemapBones(mesh, from.source);  // reads the old vertex count
  // This too has to come before mNumVertices changes, as it compares each morph target's vertex
  // count with the mesh's old one.
  RemapAnimMeshes(mesh, from.source);
  mesh.mNumVertices = n;
  SetTriangles(mesh, faces);
}

// Keeps the vertex data as read and only the faces that are triangles of existing vertices.
void KeepTriangles(aiMesh& mesh, WriteBackReport& report) {
  std::vector<DataFace> faces;
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
    const aiFace& face = mesh.mFaces[f];
    // Points and lines are left out because SetTriangles marks the mesh as holding triangles
    // alone.
    if (face.mNumIndices != 3) continue;
    const unsigned* i = face.mIndices;
    if (i[0] < mesh.mNumVertices && i[1] < mesh.mNumVertices && i[2] < mesh.mNumVertices) {
      faces.push_back({i[0], i[1], i[2]});
    } else {
      ++report.missingPointTriangles;
    }
  }
  SetTriangles(mesh, faces);
}

}  // namespace

ConvertResult SceneToBatches(const aiScene& scene, const ConvertOptions& options) {
  ConvertResult result;
  try {
    std::vector<std::uint32_t> pointOf;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
      const aiMesh& mesh = *scene.mMeshes[m];
      std::uint64_t triangles = 0;
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        switch (mesh.mFaces[f].mNumIndices) {
          case 1:
            ++result.droppedPoints;
            break;
          case 2:
            ++result.droppedLines;
            break;
          case 3:
            ++triangles;
            break;
          default:
            break;  // LoadScene triangulated every polygon; an empty face holds nothing
        }
      }
      if (triangles == 0) continue;

      MeshBatch out;
      out.mesh = m;
      out.name = mesh.mName.C_Str();
      out.hadNormals = mesh.mNormals != nullptr;
      out.hasUV = mesh.mTextureCoords[0] != nullptr;
      out.batch.m_faceChunkSize = ChunkFor(options.faceChunk, triangles);
      JoinVertices(mesh, pointOf, out.source);
      out.batch.m_pointChunkSize = ChunkFor(options.pointChunk, out.source.size());
      for (const std::uint32_t v : out.source) {
        DataPoint point;
        point.position = Widen(mesh.mVertices[v]);
        if (out.hadNormals) point.normal = Widen(mesh.mNormals[v]);
        if (out.hasUV) {
          point.aux[0] = static_cast<double>(mesh.mTextureCoords[0][v].x);
          point.aux[1] = static_cast<double>(mesh.mTextureCoords[0][v].y);
        }
        if (!out.batch.AddPoint(point)) throw std::bad_alloc();
      }
      const std::uint32_t n = mesh.mNumVertices;
      // a corner naming a missing vertex keeps its index, which lies beyond the point count too
      auto point = [&](unsigned index) { return index < n ? pointOf[index] : index; };
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        if (face.mNumIndices != 3) continue;
        const DataFace triangle{point(face.mIndices[0]), point(face.mIndices[1]), point(face.mIndices[2])};
        if (!out.batch.AddFace(triangle)) throw std::bad_alloc();
      }
      result.meshes.push_back(std::move(out));
    }
  } catch (const std::bad_alloc&) {
    result.error = "out of memory converting mesh " + std::to_string(result.meshes.size());
    result.meshes.clear();
  }
  return result;
}

RemoveResult RemoveUnreferencedPoints(MeshBatch& mesh, unsigned threads) {
  const RemoveResult outOfMemory{0, "out of memory"};
  DataBatch& old = mesh.batch;
  const std::uint32_t n = CountPoints(old);
  constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();
  try {
    // the points some corner names, marked on threads chunk by chunk (a mark races only to one value)
    std::vector<std::atomic<unsigned char>> named(n);
    using Chunks = std::vector<std::vector<DataFace>>;
    Chunks& chunks = old.m_faces.chunks;
    struct Marking {
      Chunks& chunks;
      std::vector<std::atomic<unsigned char>>& named;
      std::uint32_t n;
      std::size_t parts;
    };
    const std::size_t wanted = std::min<std::size_t>(old.GetFaceCount() / 65536 + 1, chunks.size());
    Marking marking{chunks, named, n, std::max<std::size_t>(1, std::min<std::size_t>(std::max(1u, threads), wanted))};
    const modelopt::Executor executor = modelopt::ThreadExecutor(static_cast<std::uint32_t>(marking.parts));
    const modelopt::Executor::Task mark = [](void* arg, std::size_t part) {
      Marking& m = *static_cast<Marking*>(arg);
      const std::size_t count = m.chunks.size();
      const std::size_t begin = count * part / m.parts, end = count * (part + 1) / m.parts;
      for (std::size_t c = begin; c < end; ++c) {
        for (const DataFace& face : m.chunks[c]) {
          for (const std::uint32_t i : {face.i0, face.i1, face.i2}) {
            if (i < m.n) m.named[i].store(1, std::memory_order_relaxed);
          }
        }
      }
    };
    if (marking.parts > 1) {
      executor.run(executor.ctx, marking.parts, mark, &marking);
    } else {
      mark(&marking, 0);
    }
    std::vector<std::uint32_t> newIndex(n, kUnused);
    bool all = true;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (named[i].load(std::memory_order_relaxed) == 0) {
        all = false;
      } else {
        newIndex[i] = 0;
      }
    }
    if (all) return {};
    DataBatch compact;
    compact.m_pointChunkSize = old.m_pointChunkSize;
    compact.m_faceChunkSize = old.m_faceChunkSize;
    std::vector<std::uint32_t> source;
    std::uint32_t k = 0;
    std::uint32_t kept = 0;
    bool ok = true;
    ForEachPoint(old, [&](const DataPoint& point) {
      if (newIndex[k] != kUnused) {
        newIndex[k] = kept++;
        source.push_back(mesh.source[k]);
        ok = compact.AddPoint(point) && ok;
      }
      ++k;
    });
    if (!ok) return outOfMemory;
    if (kept == n) return {};
    // a missing corner keeps its index, which lies beyond the smaller count too
    auto renumber = [&](std::uint32_t i) { return i < n ? newIndex[i] : i; };
    ForEachFace(old, [&](const DataFace& face) {
      ok = compact.AddFace({renumber(face.i0), renumber(face.i1), renumber(face.i2)}) && ok;
    });
    if (!ok) return outOfMemory;
    mesh.batch = std::move(compact);
    mesh.source = std::move(source);
    return {n - kept, {}};
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  }
}

// Gives a source to points appended to the batch after its sources were set. A new point takes the
// source of the old point that is the first corner of a new face naming it. With 4 old points, 6
// in all and a new face 2 4 5, points 4 and 5 both get source[2]. Without this the counts would
// differ and WriteBack would fall back to the mesh's original triangles.
void ExtendSourcesAfterOverlay(MeshBatch& mesh, std::uint32_t firstNewFace) {
  const std::uint32_t before = static_cast<std::uint32_t>(mesh.source.size());
  const std::uint32_t n = CountPoints(mesh.batch);
  if (n <= before) return;
  // For new points that no such face ties to an old one: some existing vertex, so that Remap still
  // reads within the old arrays.
  const std::uint32_t fallback = before > 0 ? mesh.source[0] : 0;
  mesh.source.resize(n, fallback);
  std::uint32_t f = 0;
  ForEachFace(mesh.batch, [&](const DataFace& face) {
    // f++ comes first in the test so that it counts each face, skipped or not.
    if (f++ < firstNewFace || face.i0 >= before) return;
    for (const std::uint32_t marker : {face.i1, face.i2}) {
      // Old corners keep their source, and a corner beyond the point count has no entry to write
      // to.
      if (marker >= before && marker < n) mesh.source[marker] = mesh.source[face.i0];
    }
  });
}

namespace {

// Appends an empty mesh per entry of `added` to `scene`, named as the entry and with the material of
// the mesh it names, and adds it to every node that names that mesh. Returns their indices.
std::vector<unsigned> AppendMeshes(aiScene& scene, const std::vector<MeshBatch>& added) {
  std::vector<unsigned> index(added.size(), 0);
  if (added.empty()) return index;
  const unsigned before = scene.mNumMeshes;
  std::unique_ptr<aiMesh*[]> grown(new aiMesh*[before + added.size()]);
  std::copy(scene.mMeshes, scene.mMeshes + before, grown.get());
  for (std::size_t k = 0; k < added.size(); ++k) {
    auto mesh = std::make_unique<aiMesh>();
    mesh->mName = aiString(added[k].name);
    // If the named mesh does not exist, the new one keeps the material index that aiMesh starts
    // with.
    if (added[k].mesh < before && scene.mMeshes[added[k].mesh] != nullptr)
      mesh->mMaterialIndex = scene.mMeshes[added[k].mesh]->mMaterialIndex;
    index[k] = before + static_cast<unsigned>(k);
    grown[index[k]] = mesh.release();
  }
  // Frees just the array of pointers; the meshes themselves now hang on the new one.
  delete[] scene.mMeshes;
  scene.mMeshes = grown.release();
  scene.mNumMeshes = before + static_cast<unsigned>(added.size());

  // Walks the tree with a list of its own instead of recursion, so that a deep hierarchy does not
  // use up the call stack.
  std::vector<aiNode*> pending{scene.mRootNode};
  while (!pending.empty()) {
    aiNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    // Starts from the node's present list and adds at its end. With 3 meshes before and one added
    // for mesh 1, a node naming 0 1 then names 0 1 3. A node that names mesh 1 twice gets the new
    // one twice too.
    std::vector<unsigned> names(node->mMeshes, node->mMeshes + node->mNumMeshes);
    for (unsigned k = 0; k < node->mNumMeshes; ++k)
      for (std::size_t a = 0; a < added.size(); ++a)
        if (node->mMeshes[k] == added[a].mesh) names.push_back(index[a]);
    if (names.size() != node->mNumMeshes) {
      std::unique_ptr<unsigned[]> list(new unsigned[names.size()]);
      std::copy(names.begin(), names.end(), list.get());
      delete[] node->mMeshes;
      node->mMeshes = list.release();
      node->mNumMeshes = static_cast<unsigned>(names.size());
    }
    for (unsigned k = 0; k < node->mNumChildren; ++k) pending.push_back(node->mChildren[k]);
  }
  return index;
}

}  // namespace

WriteBackReport WriteBack(aiScene& scene, const std::vector<MeshBatch>& meshes, const std::vector<MeshBatch>& added) {
  WriteBackReport report;
  // Comes first, as it lengthens the scene's mesh array, to which keep is sized below. Existing
  // meshes keep their indices, so those in `meshes` still hold.
  const std::vector<unsigned> addedIndex = AppendMeshes(scene, added);
  // Starts with nothing kept: a mesh that no batch names is dropped at the end.
  std::vector<bool> keep(scene.mNumMeshes, false);
  for (std::size_t k = 0; k < added.size(); ++k) {
    aiMesh& mesh = *scene.mMeshes[addedIndex[k]];
    // An added mesh has no original triangles to fall back on. If its sources are out of step it
    // stays empty, and the next line leaves it out.
    if (added[k].source.size() == CountPoints(added[k].batch)) WriteMesh(mesh, added[k], report);
    keep[addedIndex[k]] = mesh.mNumFaces > 0;
  }
  for (const MeshBatch& mesh : meshes) {
    if (mesh.mesh >= scene.mNumMeshes || scene.mMeshes[mesh.mesh] == nullptr) continue;
    keep[mesh.mesh] = true;
    // a batch whose sources do not match its points cannot be written; WriteBack's callers keep them
    // in step, and the check keeps a slip from reading beyond the vertex arrays
    if (mesh.writeOriginal || mesh.source.size() != CountPoints(mesh.batch)) {
      KeepTriangles(*scene.mMeshes[mesh.mesh], report);
    } else {
      WriteMesh(*scene.mMeshes[mesh.mesh], mesh, report);
    }
    // every triangle named a missing vertex: an empty mesh is more than some exporters (PLY, STL)
    // accept, and it holds nothing
    if (scene.mMeshes[mesh.mesh]->mNumFaces == 0) keep[mesh.mesh] = false;
  }
  // Has to be last: the batches and addedIndex name meshes by their place in the scene before any
  // is taken out.
  report.removedMeshes += RemoveMeshes(scene, keep);
  return report;
}

}  // namespace modelopt::io
