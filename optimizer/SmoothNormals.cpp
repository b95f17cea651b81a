#include <stdexcept>
#include <vector>

#include "optimizer/FaceNormalKernel.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalCompare.h"

namespace modelopt {
namespace {

[[noreturn]] void ThrowSubscript() { throw std::out_of_range("invalid vector<T> subscript"); }

// Direct access to the elements 0 to count - 1 of a chunked array, by the same index rule as
// DataBatch::GetPoint, without a division when the chunk size is a power of two.
template <class T>
class ChunkIndex {
 public:
  ChunkIndex(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::uint32_t count)
      : size_(chunkSize == 0 ? 1u : chunkSize), count_(count) {
    if ((size_ & (size_ - 1)) == 0) {
      while ((1u << shift_) != size_) ++shift_;
      pow2_ = true;
    }
    // the chunks that the indices below the count need, each as long as those indices require
    const std::uint32_t needed = count == 0 ? 0 : (count - 1) / size_ + 1;
    bases_.reserve(needed);
    for (std::uint32_t c = 0; c < needed; ++c) {
      if (c >= array.chunks.size()) break;
      const std::uint32_t want = c + 1 < needed ? size_ : count - c * size_;
      if (array.chunks[c].size() < want) {
        valid_ = c * size_ + static_cast<std::uint32_t>(array.chunks[c].size());
        return;
      }
      bases_.push_back(array.chunks[c].data());
    }
    valid_ = static_cast<std::uint32_t>(bases_.size()) == needed ? count : static_cast<std::uint32_t>(bases_.size()) * size_;
  }

  // Indices below Valid() resolve; the first index at Valid() (when below the count) does not.
  std::uint32_t Valid() const { return valid_; }

  T& operator[](std::uint32_t index) const {
    if (pow2_) return bases_[index >> shift_][index & (size_ - 1)];
    return bases_[index / size_][index % size_];
  }

 private:
  std::vector<T*> bases_;
  std::uint32_t size_;
  std::uint32_t count_;
  std::uint32_t shift_ = 0;
  bool pow2_ = false;
  std::uint32_t valid_ = 0;
};

}  // namespace

bool SmoothNormals(DataBatch& batch, double equalAngle, NormalGroupMap& groups, SmoothReport* report) {
  const std::uint32_t n = batch.GetPointCount();
  const ChunkIndex<DataPoint> points(batch.m_points, batch.m_pointChunkSize, n);
  if (points.Valid() < n) {
    // the groups of the points before the first unreachable one exist, as a pass that visits the
    // points in order would leave them; no normal has been changed
    groups.Reset(points.Valid());
    ThrowSubscript();
  }
  groups.Reset(n);
  // the shared default stands for every corner at or beyond the count
  const AcGeVector3d outside = batch.GetPoint(n).position;
  auto position = [&](std::uint32_t index) -> const AcGeVector3d& {
    return index < n ? points[index].position : outside;
  };

  const detail::EqualNormalTest equal(equalAngle);
  SmoothReport found;
  const std::uint32_t m = batch.GetFaceCount();
  const ChunkIndex<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, m);
  for (std::uint32_t f = 0; f < m; ++f) {
    if (f >= faces.Valid()) ThrowSubscript();
    const DataFace face = faces[f];
    const std::uint32_t corner[3] = {face.i0, face.i1, face.i2};
    const AcGeVector3d& p0 = position(face.i0);
    const AcGeVector3d& p1 = position(face.i1);
    const AcGeVector3d& p2 = position(face.i2);
    // one normal per corner, each from its own corner: they differ in the last bits
    const Vexo_VertexXYZType normal[3] = {detail::FaceNormal(p0, p1, p2, true), detail::FaceNormal(p1, p2, p0, true),
                                          detail::FaceNormal(p2, p0, p1, true)};
    if (detail::IsZero(normal[0]) || detail::IsZero(normal[1]) || detail::IsZero(normal[2])) {
      ++found.skippedTriangles;
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      if (corner[k] >= n) return false;
      const Vexo_VertexXYZType& c = normal[k];
      groups.Offer(corner[k], c.x, c.y, c.z,
                   [&](const NormalGroupMap::Slot& s) { return equal(Vexo_VertexXYZType{s.x, s.y, s.z}, c); });
    }
  }

  // every group is complete: only now are the normals written, so a failure above changes none
  for (std::uint32_t v = 0; v < n; ++v) {
    const NormalGroupMap::Slot* slot = &groups.Head(v);
    double sx = 0.0, sy = 0.0, sz = 0.0;
    if (slot->next != NormalGroupMap::kEmpty) {
      for (;;) {
        sx += slot->x;
        sy += slot->y;
        sz += slot->z;
        if (slot->next == NormalGroupMap::kEnd) break;
        slot = &groups.Next(*slot);
      }
    }
    const Vexo_VertexXYZType sum{static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz)};
    const Vexo_VertexXYZType unit = vexo::Unit(sum);
    if (detail::IsZero(unit)) ++found.isolatedVertices;
    points[v].normal = {unit.x, unit.y, unit.z};
  }
  if (report) *report = found;
  return true;
}

}  // namespace modelopt
