// Unit corner normals of a block of triangles, computed together so that the arithmetic runs in
// SIMD lanes: four floats and two doubles with SSE2, eight and four where the processor has AVX.
// Every lane performs exactly the IEEE operations of detail::FaceNormal, so the results are the
// same bits on every path. Internal; not installed.
#pragma once

#include <cstdint>

#include "hostapi/DataBatch.h"
#include "mathlib/VexoMathLib.h"
#include "optimizer/FaceNormalKernel.h"
#include "optimizer/SimdUnit.h"

namespace modelopt::detail {

// The three corner normals of a triangle p0, p1, p2 are FaceNormal(p0, p1, p2), FaceNormal(p1, p2,
// p0) and FaceNormal(p2, p0, p1), with the edges (d01, d02), (d12, d10) and (d20, d21), where dij is
// pj - pi taken in double and rounded. dji is -dij except for the sign of a zero component (x - x is
// +0 either way), and that sign reaches the kept normals, so all six edges are formed as the
// single-corner function forms them. The triangle is degenerate for all three corners when one of
// d01, d02, d12 is zero.
class CornerNormalBlock {
 public:
  static constexpr std::uint32_t kSize = 128;

  void Load(std::uint32_t k, const Qarn3DViewAPI::AcGeVector3d& p0, const Qarn3DViewAPI::AcGeVector3d& p1,
            const Qarn3DViewAPI::AcGeVector3d& p2) {
    Store(0, k, p0, p1);
    Store(1, k, p0, p2);
    Store(2, k, p1, p2);
    Store(3, k, p1, p0);
    Store(4, k, p2, p0);
    Store(5, k, p2, p1);
  }

  using Width = SimdWidth;

  // Computes the normals and degeneracy of triangles 0 to count - 1 of the block.
  void Compute(std::uint32_t count, Width width = Width::kWidest);

  // True when the triangle has a zero edge or a corner normal that is the zero vector.
  bool Degenerate(std::uint32_t k) const { return degenerate_[k] != 0; }
  Vexo_VertexXYZType Normal(std::uint32_t k, int corner) const {
    return {normal_[corner][0][k], normal_[corner][1][k], normal_[corner][2][k]};
  }

 private:
  void Store(int edge, std::uint32_t k, const Qarn3DViewAPI::AcGeVector3d& from,
             const Qarn3DViewAPI::AcGeVector3d& to) {
    const Vexo_VertexXYZType e = Edge(from, to);
    edge_[edge][0][k] = e.x;
    edge_[edge][1][k] = e.y;
    edge_[edge][2][k] = e.z;
  }

  alignas(32) float edge_[6][3][kSize];    // [d01, d02, d12, d10, d20, d21][x, y, z][triangle]
  alignas(32) float normal_[3][3][kSize];  // [corner][x, y, z][triangle]
  alignas(32) std::int32_t degenerate_[kSize];
};

}  // namespace modelopt::detail
