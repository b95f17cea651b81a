#include "tools/modelopt/io/native/NativeIO.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>

#include "tools/modelopt/io/InputBytes.h"
#include "tools/modelopt/io/native/Formats.h"
#include "tools/modelopt/io/native/Layout.h"
#include "tools/modelopt/io/native/Threads.h"

namespace modelopt::io::native {
namespace detail {

// An explicit request is taken as it is; the cap of 16 applies only to the hardware's own figure,
// which may be 0 when unknown and then counts as 1.
unsigned ThreadCount(unsigned asked) {
  if (asked > 0) return asked;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1u : std::min(hardware, 16u);
}

void FacetNormal(const Qarn3DViewAPI::AcGeVector3d& a, const Qarn3DViewAPI::AcGeVector3d& b,
                 const Qarn3DViewAPI::AcGeVector3d& c, float out[3]) {
  const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
  const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
  // Written as a negated comparison so that a NaN length takes this branch too, along with zero
  // area and overflow to infinity; the division below then has a finite, positive divisor.
  if (!(length > 0.0) || !std::isfinite(length)) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  out[0] = static_cast<float>(nx / length);
  out[1] = static_cast<float>(ny / length);
  out[2] = static_cast<float>(nz / length);
}

KeptFaces::KeptFaces(const Mesh& mesh, std::uint64_t& skipped)
    : batch_(mesh.batch), points_(mesh.batch.GetPointCount()) {
  for (const auto& chunk : batch_.m_faces.chunks) {
    total_ += chunk.size();
    for (const DataFace& face : chunk) kept_ += face.i0 < points_ && face.i1 < points_ && face.i2 < points_;
  }
  // Added to, not assigned, so one counter can run over all the meshes of a scene.
  skipped += total_ - kept_;
}

}  // namespace detail

std::optional<Format> FormatOfPath(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // tolower is defined only for unsigned char values and EOF, hence the cast before a possibly
  // negative char reaches it.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".stl") return Format::kStl;
  if (ext == ".ply") return Format::kPly;
  if (ext == ".obj") return Format::kObj;
  return std::nullopt;
}

ReadResult ReadMemory(const char* data, std::size_t size, Format format, const ReadOptions& options) {
  if (data == nullptr || size == 0) return detail::Failed(ReadStatus::kError, "empty file");
  try {
    switch (format) {
      case Format::kStl:
        return detail::ReadStl(data, size, options);
      case Format::kPly:
        return detail::ReadPly(data, size, options);
      case Format::kObj:
        return detail::ReadObj(data, size, options);
    }
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, to give a fixed text.
    return detail::Failed(ReadStatus::kError, "out of memory");
  } catch (const std::exception& e) {
    return detail::Failed(ReadStatus::kError, e.what());
  }
  return detail::Failed(ReadStatus::kNotNative, "unknown format");
}

ReadResult ReadFile(const std::string& path, Format format, const ReadOptions& options) {
  try {
    io::InputBytes bytes;
    const std::string error = bytes.Read(path);
    if (!error.empty()) return detail::Failed(ReadStatus::kError, error);
    // `bytes` owns the data, so the read has to finish inside this scope.
    return ReadMemory(bytes.Data(), bytes.Size(), format, options);
  } catch (const std::bad_alloc&) {
    return detail::Failed(ReadStatus::kError, "out of memory");
  }
}

std::string Write(const Scene& scene, Format format, const WriteOptions& options, const Sink& sink,
                  std::uint64_t* skippedTriangles) {
  std::uint64_t skipped = 0;
  std::string error;
  try {
    switch (format) {
      case Format::kStl:
        error = detail::WriteStl(scene, options, sink, skipped);
        break;
      case Format::kPly:
        error = detail::WritePly(scene, options, sink, skipped);
        break;
      case Format::kObj:
        error = detail::WriteObj(scene, options, sink, skipped);
        break;
    }
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Set on failure as well, with whatever was counted before the write stopped.
  if (skippedTriangles != nullptr) *skippedTriangles = skipped;
  return error;
}

}  // namespace modelopt::io::native
