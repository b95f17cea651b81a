// The per-format readers and writers behind NativeIO.h (Stl.cpp, PlyRead.cpp, PlyWrite.cpp,
// Obj.cpp) and what they share: a failed read, the triangles a writer keeps, facet normals.
// Internal to tools/modelopt/io/native.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "hostapi/DataBatch.h"
#include "tools/modelopt/io/native/Layout.h"
#include "tools/modelopt/io/native/NativeIO.h"

namespace modelopt::io::native::detail {

// The unit normal of triangle (a, b, c) in 32-bit, from the 64-bit cross product of its edges;
// zero for a triangle without area or with a non-finite corner.
void FacetNormal(const Qarn3DViewAPI::AcGeVector3d& a, const Qarn3DViewAPI::AcGeVector3d& b,
                 const Qarn3DViewAPI::AcGeVector3d& c, float out[3]);

// Per-format readers and writers (Stl.cpp, PlyRead.cpp, PlyWrite.cpp, Obj.cpp).
ReadResult ReadStl(const char* data, std::size_t size, const ReadOptions& options);
ReadResult ReadPly(const char* data, std::size_t size, const ReadOptions& options);
ReadResult ReadObj(const char* data, std::size_t size, const ReadOptions& options);
std::string WriteStl(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped);
std::string WritePly(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped);
std::string WriteObj(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped);

inline ReadResult Failed(ReadStatus status, std::string why) {
  ReadResult r;
  r.status = status;
  r.error = std::move(why);
  return r;
}

// The triangles of a mesh that a writer puts out, read in place: those that name a missing point
// are left out, and counted into `skipped` once, on construction.
class KeptFaces {
 public:
  KeptFaces(const Mesh& mesh, std::uint64_t& skipped);
  std::size_t size() const { return total_; }  // every triangle, kept or not
  std::uint64_t kept() const { return kept_; }
  // triangle f of the batch, when it is kept
  bool Kept(std::size_t f, DataFace& face) const {
    face = ElementAt(batch_.m_faces, batch_.m_faceChunkSize, f);
    return face.i0 < points_ && face.i1 < points_ && face.i2 < points_;
  }

 private:
  const DataBatch& batch_;
  std::uint32_t points_;
  std::size_t total_ = 0;
  std::uint64_t kept_ = 0;
};

}  // namespace modelopt::io::native::detail
