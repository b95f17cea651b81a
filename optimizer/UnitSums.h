// The last step of the smoothing pass: each vertex's normal becomes the unit vector of the sum of
// the normals its group kept. Internal; not installed.
#pragma once

#include <cstdint>

#include "hostapi/DataBatch.h"
#include "optimizer/NormalGroups.h"
#include "optimizer/SimdUnit.h"

namespace modelopt::detail {

// For k from 0 to count - 1, sets points[k].normal to vexo::Unit of the sum, component by
// component in double and in the order kept, of the normals of group first + k (rounded to float
// before the unit step), widened to double. Every group first to first + count - 1 must exist.
// Returns how many of the written normals are the zero vector. The paths (AVX where the
// processor has it, else scalar) give the same bits.
std::uint32_t WriteUnitSums(const NormalGroupMap& groups, std::uint32_t first, Qarn3DViewAPI::DataPoint* points,
                            std::uint32_t count, SimdWidth width = SimdWidth::kWidest);

}  // namespace modelopt::detail
