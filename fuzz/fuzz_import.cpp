// The modelopt tool's reading and conversion (tools/modelopt/io/assimp/SceneIO.h) on arbitrary bytes given as
// an OBJ, PLY or STL file, then the tool's steps on the batches: weld and unreferenced-point removal,
// smoothing, overlay, and the write-back into the scene.
//
// Checked on every input:
// - loading gives a scene or a reason, never both, never neither, and raises nothing; a loaded scene
//   holds no polygon of more than three corners (the conversion relies on the triangulation);
// - the conversion gives an entry for each mesh with triangles, in scene order; each batch is
//   regular for its chunk sizes, has one source vertex per point (first vertices, in increasing
//   order), points that are the source vertices' positions, normals and first texture channel, and
//   the mesh's triangles in file order, each corner the point of its vertex or, for a missing
//   vertex, its own index (at or beyond the point count); points and lines are counted as dropped;
// - after the weld and the removal, every point is named by a triangle and the sources match;
// - smoothing succeeds when every corner names a point and fails only when one does not; on
//   failure no normal changes, on success every normal is a unit vector or zero (triangles with
//   non-finite or huge coordinates aside);
// - after the write-back the scene holds one mesh per entry that kept a triangle, triangles only,
//   every corner an existing vertex, and the batch's points where the batch was written.
//
// The same bytes also go through the native reader of the format (tools/modelopt/io/native), which
// must give a scene, an error or "not native" with a reason, never raise, and allocate nothing the
// bytes cannot hold; a scene it gives holds regular batches of the chunk sizes asked for, at least
// one triangle a mesh, and, for binary PLY and STL that Assimp reads too, exactly the batches of the
// conversion above (text numbers are left out of that comparison: Assimp's parser does not round
// them correctly). What the native writers write of a one-mesh scene reads back to the same batch.
//
// Input: flags:u8 angle:u8 file-bytes
//   flags bits 0-1: 0 OBJ, 1 PLY, 2 STL, 3 the same bytes as each of the three in turn
//   flags bits 2-4: chunk sizes of the batches (kChunkings)
//   flags bit 5: weld at distance 0 (bit 6 clear) or 0.01 (bit 6 set), then remove unused points
//   flags bit 7: add the normal overlay after smoothing
//   angle: equal-normal angle in steps of 0.75 degrees
// fuzz/make_seeds.py writes inputs in this format; keep the two in step.
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "AssimpLoad.h"
#include "FuzzBatch.h"
#include "optimizer/MeshOps.h"
#include "optimizer/ModelOptimizer.h"
#include "tools/modelopt/io/ChunkSizes.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/io/native/NativeIO.h"

namespace {

using namespace fuzz;
namespace io = modelopt::io;

const char* const kHints[3] = {"obj", "ply", "stl"};

const io::ConvertOptions kChunkings[8] = {{65536, 65536}, {1, 1}, {0, 0}, {2, 3}, {3, 2}, {7, 5}, {64, 1}, {1, 64}};

template <class T>
const T& At(const std::vector<std::vector<T>>& chunks, std::uint32_t chunkSize, std::uint32_t k) {
  const std::uint32_t step = chunkSize == 0 ? 1 : chunkSize;
  return chunks[k / step][k % step];
}

AcGeVector3d Widen(const aiVector3D& v) {
  return {static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z)};
}

bool Wild(const AcGeVector3d& p) {
  const double limit = 1e18;
  return !(std::fabs(p.x) <= limit && std::fabs(p.y) <= limit && std::fabs(p.z) <= limit);
}

void CheckLoaded(const aiScene& scene) {
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    for (unsigned f = 0; f < mesh.mNumFaces; ++f)
      FUZZ_CHECK(mesh.mFaces[f].mNumIndices <= 3, "a loaded scene holds a polygon of more than three corners");
  }
}

// The documented result of SceneToBatches, checked against the scene it was made from.
void CheckConverted(const aiScene& scene, const io::ConvertResult& converted, const io::ConvertOptions& chunking) {
  FUZZ_CHECK(converted.error.empty(), "conversion failed on a small file");
  std::uint64_t points = 0, lines = 0;
  std::size_t entry = 0;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    std::uint32_t triangles = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const unsigned corners = mesh.mFaces[f].mNumIndices;
      points += corners == 1;
      lines += corners == 2;
      triangles += corners == 3;
    }
    if (triangles == 0) continue;
    FUZZ_CHECK(entry < converted.meshes.size(), "a mesh with triangles has no entry");
    const io::MeshBatch& out = converted.meshes[entry++];
    FUZZ_CHECK(out.mesh == m, "entries out of scene order");
    const DataBatch& batch = out.batch;
    FUZZ_CHECK(batch.m_pointChunkSize == io::ChunkFor(chunking.pointChunk, batch.GetPointCount()) &&
                   batch.m_faceChunkSize == io::ChunkFor(chunking.faceChunk, triangles),
               "batch has other chunk sizes than asked for (fitted to a small mesh)");
    FUZZ_CHECK(Regular(batch.m_points.chunks, batch.m_pointChunkSize), "converted points are not regular");
    FUZZ_CHECK(Regular(batch.m_faces.chunks, batch.m_faceChunkSize), "converted faces are not regular");
    FUZZ_CHECK(out.hadNormals == (mesh.mNormals != nullptr), "hadNormals differs from the mesh");
    FUZZ_CHECK(out.hasUV == (mesh.mTextureCoords[0] != nullptr), "hasUV differs from the mesh");

    const std::uint32_t n = batch.GetPointCount();
    FUZZ_CHECK(out.source.size() == n, "not one source vertex per point");
    for (std::uint32_t k = 0; k < n; ++k) {
      FUZZ_CHECK(out.source[k] < mesh.mNumVertices, "source vertex beyond the mesh");
      FUZZ_CHECK(k == 0 || out.source[k] > out.source[k - 1], "source vertices not in increasing order");
      const DataPoint& p = At(batch.m_points.chunks, batch.m_pointChunkSize, k);
      const std::uint32_t v = out.source[k];
      FUZZ_CHECK(SameVector(p.position, Widen(mesh.mVertices[v])), "point position is not its vertex's");
      if (out.hadNormals) {
        FUZZ_CHECK(SameVector(p.normal, Widen(mesh.mNormals[v])), "point normal is not its vertex's");
      } else {
        FUZZ_CHECK(SameVector(p.normal, AcGeVector3d{}), "point without a file normal is not zero");
      }
      if (out.hasUV) {
        FUZZ_CHECK(SameValue(p.aux[0], static_cast<double>(mesh.mTextureCoords[0][v].x)) &&
                       SameValue(p.aux[1], static_cast<double>(mesh.mTextureCoords[0][v].y)),
                   "point aux is not its vertex's texture coordinate");
      }
    }

    FUZZ_CHECK(batch.GetFaceCount() == triangles, "not one face per triangle");
    std::uint32_t t = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices != 3) continue;
      const DataFace& got = At(batch.m_faces.chunks, batch.m_faceChunkSize, t++);
      const std::uint32_t corners[3] = {got.i0, got.i1, got.i2};
      for (int c = 0; c < 3; ++c) {
        const unsigned v = face.mIndices[c];
        if (v >= mesh.mNumVertices) {
          FUZZ_CHECK(corners[c] == v, "a corner naming a missing vertex lost its index");
          continue;
        }
        FUZZ_CHECK(corners[c] < n, "a corner naming a vertex names no point");
        const std::uint32_t source = out.source[corners[c]];
        FUZZ_CHECK(source <= v, "a vertex's point comes from a later vertex");
        // == as the joining compares: a NaN vertex joins nothing and stays its own point
        FUZZ_CHECK(source == v || mesh.mVertices[source] == mesh.mVertices[v], "a corner's point has another position");
      }
    }
  }
  FUZZ_CHECK(entry == converted.meshes.size(), "an entry for a mesh without triangles");
  FUZZ_CHECK(converted.droppedPoints == points && converted.droppedLines == lines, "dropped primitives miscounted");
}

void CheckCompacted(const io::MeshBatch& mesh) {
  const DataBatch& batch = mesh.batch;
  const std::uint32_t n = batch.GetPointCount();
  FUZZ_CHECK(mesh.source.size() == n, "sources out of step after removing points");
  FUZZ_CHECK(Regular(batch.m_points.chunks, batch.m_pointChunkSize), "points not regular after removal");
  FUZZ_CHECK(Regular(batch.m_faces.chunks, batch.m_faceChunkSize), "faces not regular after removal");
  std::vector<bool> named(n, false);
  for (const auto& chunk : batch.m_faces.chunks) {
    for (const DataFace& face : chunk) {
      for (const std::uint32_t i : {face.i0, face.i1, face.i2})
        if (i < n) named[i] = true;
    }
  }
  for (std::uint32_t k = 0; k < n; ++k) FUZZ_CHECK(named[k], "a point no triangle names survived the removal");
}

bool AllCornersNamePoints(const DataBatch& batch) {
  const std::uint32_t n = batch.GetPointCount();
  for (const auto& chunk : batch.m_faces.chunks) {
    for (const DataFace& face : chunk)
      if (face.i0 >= n || face.i1 >= n || face.i2 >= n) return false;
  }
  return true;
}

void CheckSmoothed(const DataBatch& batch, const DataBatch& before, bool ok) {
  const std::uint32_t n = batch.GetPointCount();
  if (!ok) {
    FUZZ_CHECK(SameBatch(batch, before), "smoothing changed a batch that it refused");
    FUZZ_CHECK(!AllCornersNamePoints(batch), "smoothing refused a batch whose corners all name points");
    return;
  }
  std::vector<bool> exempt(n, false);
  auto point = [&](std::uint32_t k) -> const DataPoint& {
    return At(batch.m_points.chunks, batch.m_pointChunkSize, k);
  };
  for (const auto& chunk : batch.m_faces.chunks) {
    for (const DataFace& face : chunk) {
      bool wild = false;
      for (const std::uint32_t v : {face.i0, face.i1, face.i2}) wild = wild || (v < n && Wild(point(v).position));
      if (!wild) continue;
      for (const std::uint32_t v : {face.i0, face.i1, face.i2})
        if (v < n) exempt[v] = true;
    }
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (exempt[i]) continue;
    const AcGeVector3d& v = point(i).normal;
    const bool zero = v.x == 0.0 && v.y == 0.0 && v.z == 0.0;
    const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    FUZZ_CHECK(zero || std::fabs(length - 1.0) <= 1e-5, "smoothed normal is neither unit length nor zero");
  }
}

// The triangles WriteBack keeps for an entry: those of the batch that name points, or for an entry
// written as read, those of the mesh that name vertices. Counted before the write-back.
std::uint32_t TrianglesKept(const aiScene& scene, const io::MeshBatch& entry) {
  std::uint32_t kept = 0;
  if (entry.writeOriginal) {
    const aiMesh& mesh = *scene.mMeshes[entry.mesh];
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices != 3) continue;
      kept += face.mIndices[0] < mesh.mNumVertices && face.mIndices[1] < mesh.mNumVertices &&
              face.mIndices[2] < mesh.mNumVertices;
    }
    return kept;
  }
  const std::uint32_t n = entry.batch.GetPointCount();
  for (const auto& chunk : entry.batch.m_faces.chunks) {
    for (const DataFace& face : chunk) kept += face.i0 < n && face.i1 < n && face.i2 < n;
  }
  return kept;
}

// The scene after WriteBack: one mesh, in order, for each entry that kept a triangle.
void CheckWrittenBack(const aiScene& scene, const std::vector<io::MeshBatch>& meshes,
                      const std::vector<std::uint32_t>& kept) {
  std::vector<std::size_t> written;
  for (std::size_t e = 0; e < meshes.size(); ++e)
    if (kept[e] > 0) written.push_back(e);
  FUZZ_CHECK(scene.mNumMeshes == written.size(),
             "write-back left another number of meshes than entries with triangles");
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    const io::MeshBatch& from = meshes[written[m]];
    const std::uint32_t n = from.batch.GetPointCount();
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      FUZZ_CHECK(face.mNumIndices == 3, "write-back left a face that is not a triangle");
      for (unsigned c = 0; c < 3; ++c)
        FUZZ_CHECK(face.mIndices[c] < mesh.mNumVertices, "write-back left a corner naming a missing vertex");
    }
    FUZZ_CHECK(mesh.mNumFaces == kept[written[m]], "written mesh lost or gained triangles");
    if (from.writeOriginal) continue;
    FUZZ_CHECK(mesh.mNumVertices == n, "written mesh has another number of vertices than its batch");
    FUZZ_CHECK(mesh.mNormals != nullptr, "written mesh has no normals");
    std::uint32_t k = 0;
    for (const auto& chunk : from.batch.m_points.chunks) {
      for (const DataPoint& p : chunk) {
        const aiVector3D narrow(static_cast<ai_real>(p.position.x), static_cast<ai_real>(p.position.y),
                                static_cast<ai_real>(p.position.z));
        const aiVector3D& got = mesh.mVertices[k];
        FUZZ_CHECK(SameValue(got.x, narrow.x) && SameValue(got.y, narrow.y) && SameValue(got.z, narrow.z),
                   "written position is not the batch's");
        ++k;
      }
    }
  }
  std::vector<const aiNode*> pending{scene.mRootNode};
  while (!pending.empty()) {
    const aiNode* node = pending.back();
    pending.pop_back();
    for (unsigned k = 0; k < node->mNumMeshes; ++k)
      FUZZ_CHECK(node->mMeshes[k] < scene.mNumMeshes, "a node names a mesh that the write-back removed");
    for (unsigned k = 0; k < node->mNumChildren; ++k) pending.push_back(node->mChildren[k]);
  }
}

namespace native = modelopt::io::native;

bool SameBatches(const DataBatch& a, const DataBatch& b, bool uv) {
  if (a.GetPointCount() != b.GetPointCount() || a.GetFaceCount() != b.GetFaceCount()) return false;
  for (std::uint32_t k = 0; k < a.GetPointCount(); ++k) {
    const DataPoint& p = At(a.m_points.chunks, a.m_pointChunkSize, k);
    const DataPoint& q = At(b.m_points.chunks, b.m_pointChunkSize, k);
    if (!SameVector(p.position, q.position) || !SameVector(p.normal, q.normal)) return false;
    if (uv && !(SameValue(p.aux[0], q.aux[0]) && SameValue(p.aux[1], q.aux[1]))) return false;
  }
  for (std::uint32_t k = 0; k < a.GetFaceCount(); ++k) {
    const DataFace& f = At(a.m_faces.chunks, a.m_faceChunkSize, k);
    const DataFace& g = At(b.m_faces.chunks, b.m_faceChunkSize, k);
    if (f.i0 != g.i0 || f.i1 != g.i1 || f.i2 != g.i2) return false;
  }
  return true;
}

// The native reader on the same bytes, against the Assimp path's conversion when there is one.
void RunNative(const std::uint8_t* data, std::size_t size, unsigned format, const io::ConvertOptions& chunking,
               const io::ConvertResult* viaAssimp) {
  const native::Format kFormats[3] = {native::Format::kObj, native::Format::kPly, native::Format::kStl};
  native::ReadOptions options;
  options.pointChunk = chunking.pointChunk;
  options.faceChunk = chunking.faceChunk;
  options.threads = 1 + size % 3;  // the result may not depend on it
  const native::ReadResult read =
      native::ReadMemory(reinterpret_cast<const char*>(data), size, kFormats[format], options);
  if (read.status != native::ReadStatus::kOk) {
    FUZZ_CHECK(!read.error.empty(), "the native reader refused a file without a reason");
    FUZZ_CHECK(read.scene.meshes.empty(), "the native reader refused a file and kept meshes");
    return;
  }
  FUZZ_CHECK(!read.scene.meshes.empty(), "the native reader read a file without a mesh");
  for (const native::Mesh& mesh : read.scene.meshes) {
    const DataBatch& batch = mesh.batch;
    FUZZ_CHECK(batch.GetFaceCount() > 0, "a native mesh without triangles");
    FUZZ_CHECK(Regular(batch.m_points.chunks, batch.m_pointChunkSize), "native points are not regular");
    FUZZ_CHECK(Regular(batch.m_faces.chunks, batch.m_faceChunkSize), "native faces are not regular");
  }
  if (viaAssimp != nullptr && IsBinary(data, size, format)) {
    FUZZ_CHECK(viaAssimp->meshes.size() == read.scene.meshes.size(), "native and Assimp meshes differ in number");
    for (std::size_t m = 0; m < read.scene.meshes.size(); ++m) {
      const io::MeshBatch& theirs = viaAssimp->meshes[m];
      const native::Mesh& mine = read.scene.meshes[m];
      FUZZ_CHECK(mine.hadNormals == theirs.hadNormals && mine.hasUV == theirs.hasUV, "native mesh flags differ");
      FUZZ_CHECK(SameBatches(mine.batch, theirs.batch, mine.hasUV), "the native batch is not the Assimp path's");
    }
  }
  // one mesh without a missing corner: binary PLY keeps all of it
  if (read.scene.meshes.size() != 1 || !AllCornersNamePoints(read.scene.meshes[0].batch)) return;
  std::string bytes;
  const std::string error = native::Write(read.scene, native::Format::kPly, {}, [&bytes](const char* p, std::size_t n) {
    bytes.append(p, n);
    return true;
  });
  FUZZ_CHECK(error.empty(), "the native PLY writer failed");
  const native::ReadResult back = native::ReadMemory(bytes.data(), bytes.size(), native::Format::kPly, options);
  FUZZ_CHECK(back.status == native::ReadStatus::kOk && back.scene.meshes.size() == 1, "written PLY does not read back");
  // the points were joined as read, so they are all distinct (a NaN joins nothing) and come back as
  // they are
  const native::Mesh& mesh = read.scene.meshes[0];
  FUZZ_CHECK(back.scene.meshes[0].hasUV == mesh.hasUV, "written PLY lost or gained texture coordinates");
  FUZZ_CHECK(SameBatches(back.scene.meshes[0].batch, mesh.batch, mesh.hasUV),
             "written PLY reads back to another batch");
}

void RunOne(const std::uint8_t* data, std::size_t size, unsigned format, std::uint8_t flags, double angle) {
  const char* hint = kHints[format];
  io::LoadResult loaded = Load(data, size, hint);
  if (!loaded.scene) {
    FUZZ_CHECK(!loaded.error.empty(), "no scene and no reason");
    RunNative(data, size, format, kChunkings[(flags >> 2) & 7], nullptr);
    return;
  }
  FUZZ_CHECK(loaded.error.empty(), "a scene and a reason");
  aiScene& scene = *loaded.scene;
  CheckLoaded(scene);

  const io::ConvertOptions& chunking = kChunkings[(flags >> 2) & 7];
  io::ConvertResult converted = io::SceneToBatches(scene, chunking);
  CheckConverted(scene, converted, chunking);
  RunNative(data, size, format, chunking, &converted);

  const bool weld = (flags & 0x20) != 0;
  const double distance = (flags & 0x40) != 0 ? 0.01 : 0.0;
  const bool overlay = (flags & 0x80) != 0;
  CModelOptimizer optimizer(true, angle);
  for (io::MeshBatch& mesh : converted.meshes) {
    if (weld) {
      FUZZ_CHECK(modelopt::WeldPoints(mesh.batch, distance), "WeldPoints returned false");
      FUZZ_CHECK(io::RemoveUnreferencedPoints(mesh).error.empty(), "removing unused points failed on a small file");
      CheckCompacted(mesh);
    }
    const DataBatch before = mesh.batch;
    const bool ok = optimizer.Optimize(&mesh.batch);
    CheckSmoothed(mesh.batch, before, ok);
    if (!ok) {
      mesh.writeOriginal = true;  // as the tool does
    } else if (overlay) {
      const std::uint32_t firstNew = mesh.batch.GetFaceCount();
      const std::uint32_t n = mesh.batch.GetPointCount();
      FUZZ_CHECK(modelopt::AddNormalOverlay(mesh.batch) == n, "overlay did not mark every point");
      io::ExtendSourcesAfterOverlay(mesh, firstNew);
      FUZZ_CHECK(mesh.source.size() == mesh.batch.GetPointCount(), "sources out of step after the overlay");
    }
  }
  std::vector<std::uint32_t> kept;
  for (const io::MeshBatch& mesh : converted.meshes) kept.push_back(TrianglesKept(scene, mesh));
  io::WriteBack(scene, converted.meshes);
  CheckWrittenBack(scene, converted.meshes, kept);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InstallLoadLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const double angle = data[1] * 0.75;
  const unsigned format = flags & 3;
  for (unsigned f = 0; f < 3; ++f) {
    if (format == 3 || format == f) RunOne(data + 2, size - 2, f, flags, angle);
  }
  CheckDefaults();
  return 0;
}
