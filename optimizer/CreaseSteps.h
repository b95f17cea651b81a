// What SmoothNormalsCreased's single-threaded steps (CreaseNormals.cpp) and its form on threads
// (CreaseThreaded.cpp) share: the working memory of a call and the helpers of its steps.
// Internal; not installed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "hostapi/DataBatch.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/CreaseFans.h"
#include "optimizer/CreasePlanner.h"
#include "optimizer/MeshOps.h"

namespace modelopt {
namespace crease {

// corners are numbered 3 f + c in 32 bits, with kNone left free
constexpr std::uint32_t kMaxFaces = 0xFFFFFFFEu / 3;

// An array of uninitialised elements that grows and never shrinks until released.
template <class T>
class Buffer {
 public:
  T* Get(std::size_t size) {
    if (size > size_) {
      data_.reset();
      data_.reset(new T[size]);
      size_ = size;
    }
    return data_.get();
  }
  void Release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

// Direct access to a batch's points or faces for one call, its table of chunks borrowed from the
// workspace and given back however the call ends.
template <class T>
class Borrowed : public detail::ChunkIndex<T> {
 public:
  Borrowed(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::uint32_t count, std::vector<T*>& home)
      : detail::ChunkIndex<T>(array, chunkSize, count, std::move(home)), home_(home) {}
  ~Borrowed() { home_ = this->TakeStorage(); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

 private:
  std::vector<T*>& home_;
};

// What the corners' layout found out about the batch.
struct Layout {
  std::uint32_t skippedTriangles = 0;
  FanSource source = FanSource::kNone;
};

// the weights whose slots keep corner angles
inline bool ByAngle(FaceWeights w) { return w == FaceWeights::kCornerAngle || w == FaceWeights::kCornerAngleFlat; }

// A normal the batch brings: finite and not zero.
inline bool Given(const AcGeVector3d& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && !(v.x == 0.0 && v.y == 0.0 && v.z == 0.0);
}

// A normal of three zeros: the mark of a point left without a normal.
inline bool IsZero(const NormalGroupMap::Normal& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

// Points corner `corner` (3 f + c) of `face` at point `to`.
inline void SetCorner(DataFace& face, std::uint32_t corner, std::uint32_t to) {
  switch (corner % 3) {
    case 0:
      face.i0 = to;
      break;
    case 1:
      face.i1 = to;
      break;
    default:
      face.i2 = to;
      break;
  }
}

// Writes the planned normal of each of the points first to first + length - 1 (`run`) that the
// planner gave one; returns how many of the run are left with a zero normal, planned or kept.
inline std::uint32_t WriteNormals(const Planner& planner, std::uint32_t first, DataPoint* run, std::uint32_t length) {
  const NormalGroupMap::Normal* const normals = planner.Normals();
  std::uint32_t zeros = 0;
  for (std::uint32_t k = 0; k < length; ++k) {
    if (!planner.Written(first + k)) {
      const AcGeVector3d& kept = run[k].normal;
      zeros += kept.x == 0.0 && kept.y == 0.0 && kept.z == 0.0;
      continue;
    }
    const NormalGroupMap::Normal& normal = normals[first + k];
    run[k].normal = {normal.x, normal.y, normal.z};
    zeros += IsZero(normal);
  }
  return zeros;
}

// Puts the points array back to `chunks` chunks with `last` elements in the last: undoes appends.
void TruncatePoints(DataBatch& batch, std::size_t chunks, std::size_t last);

// A fresh report that keeps the storage of copiedFrom.
void ResetReport(CreaseReport& report);

}  // namespace crease

struct CreaseWorkspace::State {
  std::vector<DataPoint*> pointChunks;
  std::vector<DataFace*> faceChunks;
  std::vector<std::uint32_t> rep;    // per point, the first point at its position
  std::vector<std::uint32_t> begin;  // per position, its first slot
  std::vector<std::uint64_t> positionTable;
  crease::Buffer<crease::Slot> slots;
  // per slot: Max's weights, or the corner angles in steps of crease::kAngleStep (two bytes a
  // corner rather than four keep the working memory of the default rule within 1.5x the batch)
  crease::Buffer<float> weights;
  crease::Buffer<std::uint16_t> angles;
  crease::Planner planner;

  // On threads only: the equal positions' table (filled by the threads, never by one), each
  // block of positions' window of triangles, one planner per part and the chunks walked afresh
  // after the copies are appended.
  crease::Buffer<std::uint64_t> sharedTable;
  std::vector<std::uint32_t> windows;
  std::vector<crease::Planner> parts;
  std::vector<DataPoint*> commitChunks;

  // What only the planning needs: a call that keeps no workspace gives it back before the batch
  // grows by its copies.
  void ReleasePlanning() {
    slots.Release();
    weights.Release();
    angles.Release();
    sharedTable.Release();
    std::vector<std::uint32_t>().swap(begin);
    std::vector<std::uint32_t>().swap(rep);
    std::vector<std::uint32_t>().swap(windows);
  }
};

namespace crease {

// The single-threaded pass in `state`. `keep`: the host keeps the workspace for its next batch;
// otherwise its memory is given back as soon as each step is done with it.
bool Crease(DataBatch& batch, const CreaseOptions& options, CreaseWorkspace::State& state, bool keep,
            CreaseReport* report);

}  // namespace crease
}  // namespace modelopt
