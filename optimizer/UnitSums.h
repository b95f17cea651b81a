// The last step of the smoothing pass: each vertex's normal becomes the unit vector of the sum of
// the normals its group kept. Internal; not installed.
#pragma once

#include <cstdint>

#include "hostapi/DataBatch.h"
#include "mathlib/VexoKernels.h"
#include "optimizer/NormalGroups.h"
#include "optimizer/SimdUnit.h"

namespace modelopt::detail {

// vexo::Unit of the sum of kept(0) to kept(count - 1), added component by component in double in
// that order and rounded to float: the normal that a set of kept normals gives. The scalar form
// that every other path reproduces.
template <class Kept>
inline Vexo_VertexXYZType UnitOfSum(std::uint32_t count, Kept&& kept) {
  double sx = 0.0, sy = 0.0, sz = 0.0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const NormalGroupMap::Normal& n = kept(k);
    sx += n.x;
    sy += n.y;
    sz += n.z;
  }
  return vexo::Unit({static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz)});
}

// For k from 0 to count - 1, sets points[k].normal to vexo::Unit of the sum, component by
// component in double and in the order kept, of the normals of group first + k (rounded to float
// before the unit step), widened to double. Every group first to first + count - 1 must exist.
// Returns how many of the written normals are the zero vector. The paths (AVX where the
// processor has it, else scalar) give the same bits.
std::uint32_t WriteUnitSums(const NormalGroupMap& groups, std::uint32_t first, Qarn3DViewAPI::DataPoint* points,
                            std::uint32_t count, SimdWidth width = SimdWidth::kWidest);

}  // namespace modelopt::detail
