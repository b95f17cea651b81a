#include <algorithm>
#include <stdexcept>
#include <vector>

#include "optimizer/CornerNormals.h"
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
    } else {
      magic_ = UINT64_MAX / size_ + 1;
    }
    // the chunks that the indices below the count need, each as long as those indices require
    const std::uint32_t needed = count == 0 ? 0 : (count - 1) / size_ + 1;
    bases_.reserve(needed);
    for (std::uint32_t c = 0; c < needed; ++c) {
      if (c >= array.chunks.size()) break;
      const std::uint32_t want = c + 1 < needed ? size_ : count - c * size_;
      bases_.push_back(array.chunks[c].data());
      if (array.chunks[c].size() < want) {
        // a short chunk: its elements resolve, the first index past them does not
        valid_ = c * size_ + static_cast<std::uint32_t>(array.chunks[c].size());
        return;
      }
    }
    valid_ =
        static_cast<std::uint32_t>(bases_.size()) == needed ? count : static_cast<std::uint32_t>(bases_.size()) * size_;
  }

  // Indices below Valid() resolve; the first index at Valid() (when below the count) does not.
  std::uint32_t Valid() const { return valid_; }

  // Calls f(index, element) for the indices 0 to Valid() - 1 in order, without a division each.
  template <class F>
  void ForEach(F&& f) const {
    std::uint32_t index = 0;
    for (T* base : bases_) {
      const std::uint32_t end = valid_ - index < size_ ? valid_ : index + size_;
      for (T* element = base; index < end; ++index, ++element) f(index, *element);
    }
  }

  // Reads the elements from index 0 on, one after the other; at most Valid() of them.
  class Cursor {
   public:
    explicit Cursor(const ChunkIndex& index) : index_(index) {}
    T& Next() {
      if (offset_ == index_.size_) {
        ++chunk_;
        offset_ = 0;
      }
      return index_.bases_[chunk_][offset_++];
    }

   private:
    const ChunkIndex& index_;
    std::size_t chunk_ = 0;
    std::uint32_t offset_ = 0;
  };

  T& operator[](std::uint32_t index) const {
    if (pow2_) return bases_[index >> shift_][index & (size_ - 1)];
#if defined(__SIZEOF_INT128__)
    // division by the invariant chunk size as a multiplication (exact for every 32-bit index)
    __extension__ using Wide = unsigned __int128;
    const std::uint64_t low = magic_ * index;
    const auto chunk = static_cast<std::uint32_t>((static_cast<Wide>(magic_) * index) >> 64);
    const auto offset = static_cast<std::uint32_t>((static_cast<Wide>(low) * size_) >> 64);
    return bases_[chunk][offset];
#else
    return bases_[index / size_][index % size_];
#endif
  }

 private:
  std::vector<T*> bases_;
  std::uint32_t size_;
  std::uint32_t count_;
  std::uint32_t shift_ = 0;
  bool pow2_ = false;
  std::uint64_t magic_ = 0;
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
  const std::uint32_t m = batch.GetFaceCount();
  const ChunkIndex<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, m);
  {
    // a vertex keeps at most one normal per triangle corner that names it: room for all but the
    // first of them, laid out vertex after vertex
    std::vector<std::uint64_t> room = groups.TakeRoom(n);
    faces.ForEach([&](std::uint32_t, const DataFace& face) {
      if (face.i0 < n) ++room[face.i0 + std::size_t(1)];
      if (face.i1 < n) ++room[face.i1 + std::size_t(1)];
      if (face.i2 < n) ++room[face.i2 + std::size_t(1)];
    });
    for (std::size_t v = 1; v <= n; ++v) room[v] = room[v - 1] + (room[v] == 0 ? 0 : room[v] - 1);
    groups.Reset(std::move(room));
  }
  // the shared default stands for every corner at or beyond the count
  const AcGeVector3d outside = batch.GetPoint(n).position;
  auto position = [&](std::uint32_t index) -> const AcGeVector3d& {
    return index < n ? points[index].position : outside;
  };

  const detail::EqualNormalTest equal(equalAngle);
  SmoothReport found;
  // faces are handled in blocks: the corner normals of a block are computed together (vectorised),
  // then offered to the groups in face order
  detail::CornerNormalBlock block;
  DataFace blockFaces[detail::CornerNormalBlock::kSize];
  ChunkIndex<DataFace>::Cursor cursor(faces);
  for (std::uint32_t first = 0; first < m; first += detail::CornerNormalBlock::kSize) {
    const std::uint32_t count = std::min<std::uint32_t>(detail::CornerNormalBlock::kSize, m - first);
    const std::uint32_t reachable = faces.Valid() > first ? std::min(count, faces.Valid() - first) : 0;
    for (std::uint32_t k = 0; k < reachable; ++k) {
      const DataFace& face = blockFaces[k] = cursor.Next();
      block.Load(k, position(face.i0), position(face.i1), position(face.i2));
    }
    block.Compute(reachable);
    for (std::uint32_t k = 0; k < count; ++k) {
      if (k >= reachable) ThrowSubscript();
      if (block.Degenerate(k)) {
        ++found.skippedTriangles;
        continue;
      }
      const DataFace& face = blockFaces[k];
      const std::uint32_t corner[3] = {face.i0, face.i1, face.i2};
      for (int c = 0; c < 3; ++c) {
        if (corner[c] >= n) return false;
        const Vexo_VertexXYZType normal = block.Normal(k, c);
        groups.Offer(corner[c], normal.x, normal.y, normal.z, [&](const NormalGroupMap::Normal& kept) {
          return equal(Vexo_VertexXYZType{kept.x, kept.y, kept.z}, normal);
        });
      }
    }
  }

  // every group is complete: only now are the normals written, so a failure above changes none
  points.ForEach([&](std::uint32_t v, DataPoint& point) {
    const auto count = static_cast<std::uint32_t>(groups.NormalCount(v));
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::uint32_t k = 0; k < count; ++k) {
      const NormalGroupMap::Normal& kept = groups.Kept(v, k);
      sx += kept.x;
      sy += kept.y;
      sz += kept.z;
    }
    const Vexo_VertexXYZType sum{static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz)};
    const Vexo_VertexXYZType unit = vexo::Unit(sum);
    if (detail::IsZero(unit)) ++found.isolatedVertices;
    point.normal = {unit.x, unit.y, unit.z};
  });
  if (report) *report = found;
  return true;
}

}  // namespace modelopt
