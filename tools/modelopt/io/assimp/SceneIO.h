// Reading and writing mesh files through Assimp, and the conversion between Assimp scenes and
// DataBatch records. Kept apart from the command line so that other programs (the fuzzer) can run
// it on arbitrary bytes: no function here prints, exits or throws on bad input. Failures follow
// tools/common/Error.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/DataBatch.h"
#include "tools/common/Error.h"

struct aiScene;

namespace modelopt::place {
class OutputSet;
}

namespace modelopt::io {

// Called now and then with the fraction done, 0 to 1, of a load or a save. May be empty.
using ProgressFn = std::function<void(float)>;

struct LoadResult {
  std::unique_ptr<aiScene> scene;  // null when the file could not be read
  Error error;                     // why not, in Assimp's words where it has them
};

// Reads the file at `path` and triangulates its polygons. Polygons of more than three corners must
// name existing vertices (they cannot be split otherwise); triangles, lines and points may name
// missing ones, which SceneToBatches passes on. A missing or unreadable file, a format Assimp does
// not know and a malformed file all give a null scene and the reason.
LoadResult LoadScene(const std::string& path, const ProgressFn& progress = {});
// The same for the file at `path` whose bytes the caller has read already (a pipe cannot be read
// twice); `path` names the format and the folder that the file's references must stay in.
// `moreFolders` names further folders whose trees references may be read from.
class InputBytes;
LoadResult LoadScene(const std::string& path, const InputBytes& input, const ProgressFn& progress = {},
                     const std::vector<std::string>& moreFolders = {});
// The same for `size` bytes at `data` that stand for the file at `path` (its name and folder as
// above): what the caller chose to give Assimp of it.
LoadResult LoadSceneFromBytes(const std::string& path, const char* data, std::size_t size,
                              const std::vector<std::string>& moreFolders = {});
// The same for a file held in memory; `hint` is the file name extension ("obj", "stl", ...) that
// tells Assimp the format when the bytes alone do not. `data` may be null when `size` is 0.
LoadResult LoadSceneFromMemory(const void* data, std::size_t size, const std::string& hint,
                               const ProgressFn& progress = {});

// Chunk sizes of the batches that SceneToBatches fills; 0 is treated as 1 (as DataBatch does).
struct ConvertOptions {
  std::uint32_t pointChunk = 65536;
  std::uint32_t faceChunk = 65536;
};

// One triangle mesh of a scene as a batch.
struct MeshBatch {
  unsigned mesh = 0;  // index in aiScene::mMeshes
  // meshes of one file with the same frame lie in one coordinate frame (the same world transforms)
  // and are smoothed as one surface; a reader without transforms leaves every mesh at 0
  unsigned frame = 0;
  std::string name;
  Qarn3DViewAPI::DataBatch batch;
  // for each point of `batch`, the vertex of the Assimp mesh it stands for; the vertex data that a
  // DataPoint does not hold (colours, further texture channels, bone weights) is taken from there
  std::vector<std::uint32_t> source;
  bool hadNormals = false;  // the file gave vertex normals
  // the points were joined by position from corners that each carried their facet's normal (an STL
  // soup): the normals they hold stand for none of the file's
  bool facetNormals = false;
  // no two points lie at the same position (-0 equal to +0, NaN never equal): the reader joined its
  // points by position alone. Smoothing can then make two points equal only by copying one.
  bool distinctPositions = false;
  bool hasUV = false;  // the first texture channel is carried in aux[0], aux[1]
  // when set, WriteBack leaves the mesh as it was read (its triangles only) instead of writing the batch
  bool writeOriginal = false;
};

struct ConvertResult {
  std::vector<MeshBatch> meshes;    // in scene order; meshes without triangles have no entry
  std::uint64_t droppedPoints = 0;  // point primitives left out
  std::uint64_t droppedLines = 0;   // line primitives left out
  Error error;                      // set when a mesh could not be converted; `meshes` is then empty
};

// Makes one batch per mesh that holds triangles: positions, the file's normals (or zero vectors),
// the first texture channel in aux. Vertices identical in position, normal, texture coordinates and
// colours become one point (Assimp gives some formats, OBJ and STL among them, one vertex per face
// corner, which would leave every facet on its own); meshes with bones or morph targets keep their
// vertices as they are. Points are added in the order of their first vertex, triangles in file
// order, through DataBatch::AddPoint and AddFace. Triangle corners that name a missing vertex keep
// an index at or beyond the point count. An error (allocation failure) names the mesh.
ConvertResult SceneToBatches(const aiScene& scene, const ConvertOptions& options = {});

// Removes the points of `mesh.batch` that no triangle names and renumbers the triangles (corners
// that name a missing point stay beyond the count). Keeps the order of the remaining points and the
// chunk sizes. Fails with "out of memory" when an allocation failed; the batch is then unchanged.
struct RemoveResult {
  std::uint32_t removed = 0;  // points removed
  Error error;
};
// Looks for the points the triangles name on up to `threads` threads of the library's pool.
RemoveResult RemoveUnreferencedPoints(MeshBatch& mesh, unsigned threads = 1);

// Points appended to `mesh.batch` after `source` was last filled stand for the source of the point
// that the overlay face naming them marks: a face (i, a, b) at or beyond `firstNewFace` gives a and
// b the source of i. Points no such face names take the source of point 0.
void ExtendSourcesAfterOverlay(MeshBatch& mesh, std::uint32_t firstNewFace);

struct WriteBackReport {
  std::uint64_t missingPointTriangles = 0;  // triangles left out because they name a missing point
  unsigned removedMeshes = 0;               // meshes without triangles, taken out of the scene
};

// Writes every batch back into its mesh of `scene`: positions, normals, the first texture channel
// from aux; colours, further texture channels, bone weights and morph targets follow `source`.
// Tangents are dropped, since the normals they belonged to have changed. A mesh with
// `writeOriginal` keeps its vertex data as read. Both keep triangles only, and no triangle that
// names a missing vertex, which no file format can hold. Meshes that have no entry, or that are left
// without a triangle, are removed from the scene and the nodes that named them.
// `added` are further meshes, each written into a new mesh of the scene named as its entry, with
// the material of the mesh whose index its `mesh` gives and named by every node that names that
// one (the normal markers of --overlay, placed like the mesh they mark). Their vertex data is the
// batch's alone: `source` must hold one entry per point, and is not read.
WriteBackReport WriteBack(aiScene& scene, const std::vector<MeshBatch>& meshes,
                          const std::vector<MeshBatch>& added = {});

// Writes `scene` to `path` with Assimp's exporter `formatId` (OutputFormat::exporterId). Every file that the exporter
// writes (an OBJ's material library too) goes to a temporary file beside its final name and is renamed into place only
// when the whole export has succeeded, so an existing file is replaced by a complete one or not at all; a new file gets
// the usual permissions, a replaced one keeps its mode. Missing parent directories are an error. A scene without meshes
// is not written. No file is left behind on failure, temporary or not.
Error SaveScene(const aiScene& scene, const std::string& path, const std::string& formatId,
                const ProgressFn& progress = {});

// SaveScene up to the renames: the exported files join `set`, complete and synced under their
// temporary names, for a caller that puts them in place together with outputs of its own (commit
// with `path` among the last, so that the main file appears after the files it names). On failure
// `set` is left as it was.
Error StageScene(const aiScene& scene, const std::string& path, const std::string& formatId, place::OutputSet& set,
                 const ProgressFn& progress = {});

}  // namespace modelopt::io
