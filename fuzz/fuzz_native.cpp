// The native STL, PLY and OBJ readers (tools/modelopt/io/native) against the Assimp path
// (LoadSceneFromMemory, then SceneToBatches) on the same bytes. The tool reads such a file with its
// native reader and, when that reader says no (an error or "not native"), through Assimp, which then
// has the last word; so wherever the native reader reads a file, the two must agree. Checked:
// - a file the native reader reads, the Assimp path reads too;
// - into the same meshes: their number, names, normal and texture-coordinate flags, the same points
//   in the same order and the same triangles;
// - positions, normals and texture coordinates equal to the bit in binary files, and within one
//   unit in the last place of the 32-bit value in text (Assimp's number parser does not round
//   correctly).
// A file the native reader refuses or leaves aside is read by the Assimp path alone in the tool, so
// there is nothing to compare. fuzz/README.md lists the differences accepted.
//
// Input: selector:u8 file-bytes
//   selector bits 0-1: 0 OBJ, 1 PLY, 2 STL, 3 the same bytes as each of the three in turn
//   selector bits 2-3: the native reader's threads, less one
// fuzz/make_seeds.py writes inputs in this format; keep the two in step.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "AssimpLoad.h"
#include "FuzzBatch.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/io/native/NativeIO.h"

namespace {

using namespace fuzz;
namespace io = modelopt::io;
namespace native = modelopt::io::native;

const char* const kHints[3] = {"obj", "ply", "stl"};
const native::Format kFormats[3] = {native::Format::kObj, native::Format::kPly, native::Format::kStl};

template <class T>
const T& At(const std::vector<std::vector<T>>& chunks, std::uint32_t chunkSize, std::uint32_t k) {
  const std::uint32_t step = chunkSize == 0 ? 1 : chunkSize;
  return chunks[k / step][k % step];
}

// Two values read from a file as 32-bit floats (and widened): the same, or for text within one
// unit in the last place.
bool Close(double a, double b, bool text) {
  const auto x = static_cast<float>(a), y = static_cast<float>(b);
  if (SameValue(x, y) || x == y) return true;
  return text && std::isfinite(x) && std::isfinite(y) && std::nextafter(x, y) == y;
}

bool CloseVector(const AcGeVector3d& a, const AcGeVector3d& b, bool text) {
  return Close(a.x, b.x, text) && Close(a.y, b.y, text) && Close(a.z, b.z, text);
}

// Assimp's PLY and STL readers wrap a number of 20 digits or more before its point (the OBJ one is
// handed such numbers rewritten): the values of such a file, and the points they join into, are not
// compared.
bool HasLongNumber(const std::uint8_t* data, std::size_t size) {
  std::size_t run = 0;
  for (std::size_t k = 0; k < size; ++k) {
    run = data[k] >= '0' && data[k] <= '9' ? run + 1 : 0;
    if (run >= 20) return true;
  }
  return false;
}

// `wrapped`: a PLY or STL file in text with such a number.
void Compare(const native::Mesh& mine, const io::MeshBatch& theirs, bool text, bool longNumbers, bool wrapped) {
  if (mine.name != theirs.name || mine.batch.GetFaceCount() != theirs.batch.GetFaceCount()) {
    std::fprintf(stderr, "native '%s', %u triangles; Assimp '%s', %u\n", mine.name.c_str(), mine.batch.GetFaceCount(),
                 theirs.name.c_str(), theirs.batch.GetFaceCount());
  }
  FUZZ_CHECK(mine.name == theirs.name, "native and Assimp mesh names differ");
  FUZZ_CHECK(mine.hadNormals == theirs.hadNormals && mine.hasUV == theirs.hasUV, "native and Assimp flags differ");
  const DataBatch& a = mine.batch;
  const DataBatch& b = theirs.batch;
  FUZZ_CHECK(a.GetFaceCount() == b.GetFaceCount(), "native and Assimp triangle counts differ");
  // rows of equal values join into one point: where Assimp wraps a long number, its values join
  // otherwise, and the points and the corners naming them are not compared either
  if (wrapped) return;
  FUZZ_CHECK(a.GetPointCount() == b.GetPointCount(), "native and Assimp point counts differ");
  for (std::uint32_t k = 0; k < a.GetPointCount() && !longNumbers; ++k) {
    const DataPoint& p = At(a.m_points.chunks, a.m_pointChunkSize, k);
    const DataPoint& q = At(b.m_points.chunks, b.m_pointChunkSize, k);
    if (!CloseVector(p.position, q.position, text)) {
      std::fprintf(stderr, "point %u: native %.9g %.9g %.9g, Assimp %.9g %.9g %.9g\n", k, p.position.x, p.position.y,
                   p.position.z, q.position.x, q.position.y, q.position.z);
    }
    FUZZ_CHECK(CloseVector(p.position, q.position, text), "native and Assimp positions differ");
    if (!CloseVector(p.normal, q.normal, text)) {
      std::fprintf(stderr, "point %u: native normal %.9g %.9g %.9g, Assimp %.9g %.9g %.9g\n", k, p.normal.x, p.normal.y,
                   p.normal.z, q.normal.x, q.normal.y, q.normal.z);
    }
    FUZZ_CHECK(CloseVector(p.normal, q.normal, text), "native and Assimp normals differ");
    FUZZ_CHECK(!mine.hasUV || (Close(p.aux[0], q.aux[0], text) && Close(p.aux[1], q.aux[1], text)),
               "native and Assimp texture coordinates differ");
  }
  for (std::uint32_t k = 0; k < a.GetFaceCount(); ++k) {
    const DataFace& f = At(a.m_faces.chunks, a.m_faceChunkSize, k);
    const DataFace& g = At(b.m_faces.chunks, b.m_faceChunkSize, k);
    // a corner that names a missing vertex keeps an index beyond the points on both paths
    const std::uint32_t n = a.GetPointCount();
    auto same = [n](std::uint32_t x, std::uint32_t y) { return x == y || (x >= n && y >= n); };
    FUZZ_CHECK(same(f.i0, g.i0) && same(f.i1, g.i1) && same(f.i2, g.i2), "native and Assimp triangles differ");
  }
}

void RunOne(const std::uint8_t* data, std::size_t size, unsigned format, unsigned threads) {
  native::ReadOptions options;
  options.threads = threads;
  const native::ReadResult read =
      native::ReadMemory(reinterpret_cast<const char*>(data), size, kFormats[format], options);
  // a file the native reader does not read goes to the Assimp path, which alone decides
  if (read.status != native::ReadStatus::kOk) return;

  io::LoadResult loaded = Load(data, size, kHints[format]);
  io::ConvertResult converted;
  if (loaded.scene) converted = io::SceneToBatches(*loaded.scene, {65536, 65536});
  const bool assimpRead = loaded.scene && converted.error.empty() && !converted.meshes.empty();
  if (!assimpRead) std::fprintf(stderr, "the Assimp path: %s%s\n", loaded.error.c_str(), converted.error.c_str());
  FUZZ_CHECK(assimpRead, "the native reader reads a file the Assimp path refuses");
  FUZZ_CHECK(read.scene.meshes.size() == converted.meshes.size(), "native and Assimp meshes differ in number");
  const bool text = !IsBinary(data, size, format);
  for (std::size_t m = 0; m < read.scene.meshes.size(); ++m) {
    const bool longNumbers = text && HasLongNumber(data, size);
    Compare(read.scene.meshes[m], converted.meshes[m], text, longNumbers,
            longNumbers && kFormats[format] != native::Format::kObj);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLoadLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned format = data[0] & 3;
  const unsigned threads = 1 + ((data[0] >> 2) & 3);
  for (unsigned f = 0; f < 3; ++f) {
    if (format == 3 || format == f) RunOne(data + 1, size - 1, f, threads);
  }
  return 0;
}
