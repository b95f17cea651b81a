// STL, PLY and OBJ read straight into DataBatch records and written straight from them, without an
// intermediate scene. What a reader gives is what the Assimp path of the tool gives for the same
// file (LoadScene, then SceneToBatches): the same meshes, names, points in the same order, joined
// the same way, the same triangles. A file that holds what a batch cannot carry (vertex colours,
// polygons that need triangulating, lines) is not read here: the reader says so and the caller
// takes the Assimp path. No function here prints, exits or throws on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/DataBatch.h"

namespace modelopt::io::native {

enum class Format { kStl, kPly, kObj };

// The format of a file name's extension (.stl, .ply, .obj in any case); nullopt for any other.
std::optional<Format> FormatOfPath(const std::string& path);

// One triangle mesh as read. Positions, normals and texture coordinates are the file's 32-bit
// values widened to 64-bit; the texture coordinate (u, v) is in aux[0], aux[1]. Points the file
// gives no normal have the zero vector.
struct Mesh {
  std::string name;      // OBJ group or object, ASCII STL solid; empty for PLY and binary STL
  std::string material;  // OBJ usemtl; empty when none
  Qarn3DViewAPI::DataBatch batch;
  bool hadNormals = false;  // the file gave vertex normals (STL: the facet normal, on each corner)
  bool hasUV = false;
};

struct Scene {
  std::vector<Mesh> meshes;                    // in file order; a mesh without triangles has no entry
  std::vector<std::string> materialLibraries;  // OBJ mtllib lines, the text after the keyword
  // with ReadOptions::weld: per mesh, the points the file's corners would have made without the
  // weld (corners joined by position and normal), to report against the welded count
  std::vector<std::uint32_t> pointsBeforeWeld;
};

struct ReadOptions {
  std::uint32_t pointChunk = 65536;  // chunk sizes of the batches; 0 is treated as 1
  std::uint32_t faceChunk = 65536;
  // STL only: corners with equal 32-bit positions (-0 equal to +0, NaN never) become one point, as
  // WeldPoints at distance 0 and the removal of unused points would leave them, apart from corners
  // closer than about 1e-22 that differ in their bits
  bool weld = false;
  // with `weld`: also count the points before it into Scene::pointsBeforeWeld, which takes a join
  // by position and normal first; without, corners are joined by position in one pass
  bool countBeforeWeld = true;
  unsigned threads = 0;  // for parsing text and joining points; 0: one per hardware thread
};

enum class ReadStatus {
  kOk,
  kError,      // the file is malformed or truncated, or cannot be read: `error` says why
  kNotNative,  // the file holds what these readers leave to Assimp: `error` says what
};

struct ReadResult {
  ReadStatus status = ReadStatus::kError;
  Scene scene;
  std::string error;
};

// Reads `size` bytes at `data` (may be null when size is 0) as `format`. Declared counts are held
// against the bytes there before anything is allocated for them.
ReadResult ReadMemory(const char* data, std::size_t size, Format format, const ReadOptions& options = {});
// Reads the file at `path`, memory-mapped when it is a regular file. A missing or unreadable file
// is an error in the system's words ("No such file or directory", "is a directory").
ReadResult ReadFile(const std::string& path, Format format, const ReadOptions& options = {});

struct WriteOptions {
  bool ascii = false;      // PLY and STL: the text form; OBJ is always text
  bool bigEndian = false;  // binary PLY: big-endian instead of little-endian
  bool normals = true;     // PLY and OBJ: write the points' normals
  unsigned threads = 0;    // for formatting text; 0: one per hardware thread
};

// Receives the file's bytes in order, a block at a time; returns false to stop the write.
using Sink = std::function<bool(const char* data, std::size_t size)>;

// Writes the meshes of `scene` as one file of `format` through `sink`. PLY and STL hold one mesh:
// the meshes are written one after the other into it. STL gets each triangle's own facet normal,
// computed from its corners (zero for a triangle without area), and no vertex normals. OBJ keeps
// the meshes as groups with their materials and the scene's mtllib lines; UVs are written for
// meshes that have them. Numbers in text are the shortest that read back to the same 32-bit value.
// Triangles naming a missing point are left out (counted in `skippedTriangles`, may be null).
// Returns the empty string, or why the write stopped ("the sink refused the data" when it did).
std::string Write(const Scene& scene, Format format, const WriteOptions& options, const Sink& sink,
                  std::uint64_t* skippedTriangles = nullptr);

}  // namespace modelopt::io::native
