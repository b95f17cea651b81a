// Unit corner normals of a block of triangles, computed together so that the arithmetic runs four
// (float) or two (double) lanes at a time. Every lane performs exactly the IEEE operations of
// detail::FaceNormal, so the results are the same bits. Internal; not installed.
#pragma once

#include <cstdint>

#include "hostapi/DataBatch.h"
#include "mathlib/VexoMathLib.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace modelopt::detail {

// The three corner normals of a triangle p0, p1, p2 are FaceNormal(p0, p1, p2), FaceNormal(p1, p2,
// p0) and FaceNormal(p2, p0, p1). With the rounded edges d01 = p1 - p0, d02 = p2 - p0 and
// d12 = p2 - p1, their edges are (d01, d02), (d12, -d01) and (-d02, -d12); since rounding is
// symmetric in sign, the crosses are exactly d01 x d02, d01 x d12 and d02 x d12, and the triangle
// is degenerate for all three corners when one of d01, d02, d12 is zero.
class CornerNormalBlock {
 public:
  static constexpr std::uint32_t kSize = 128;

  void Load(std::uint32_t k, const Qarn3DViewAPI::AcGeVector3d& p0, const Qarn3DViewAPI::AcGeVector3d& p1,
            const Qarn3DViewAPI::AcGeVector3d& p2) {
    edge_[0][0][k] = static_cast<float>(p1.x - p0.x);
    edge_[0][1][k] = static_cast<float>(p1.y - p0.y);
    edge_[0][2][k] = static_cast<float>(p1.z - p0.z);
    edge_[1][0][k] = static_cast<float>(p2.x - p0.x);
    edge_[1][1][k] = static_cast<float>(p2.y - p0.y);
    edge_[1][2][k] = static_cast<float>(p2.z - p0.z);
    edge_[2][0][k] = static_cast<float>(p2.x - p1.x);
    edge_[2][1][k] = static_cast<float>(p2.y - p1.y);
    edge_[2][2][k] = static_cast<float>(p2.z - p1.z);
  }

  // Computes the normals and degeneracy of triangles 0 to count - 1 of the block.
  void Compute(std::uint32_t count);

  // True when the triangle has a zero edge or a corner normal that is the zero vector.
  bool Degenerate(std::uint32_t k) const { return degenerate_[k] != 0; }
  Vexo_VertexXYZType Normal(std::uint32_t k, int corner) const {
    return {normal_[corner][0][k], normal_[corner][1][k], normal_[corner][2][k]};
  }

 private:
  alignas(16) float edge_[3][3][kSize];    // [d01, d02, d12][x, y, z][triangle]
  alignas(16) float normal_[3][3][kSize];  // [corner][x, y, z][triangle]
  alignas(16) std::int32_t degenerate_[kSize];
};

}  // namespace modelopt::detail
