// The weld's decision without its rewrite of the faces, for operations that need to know which
// points the weld would join. Internal; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/MeshOps.h"

namespace modelopt::detail {

// Sets target[i], for i below n, to the point that WeldPoints at `distance` welds point i to, or
// to i itself when it welds to none (every point, for a negative or NaN distance). Every target
// is a point whose own target is itself, and no larger than i. Returns the number of welded
// points. `points` must reach all n points.
std::uint32_t WeldTargets(const ChunkIndex<Qarn3DViewAPI::DataPoint>& points, std::uint32_t n, double distance,
                          std::uint32_t* target);

// WeldTargets on the executor's threads, with the same targets and count: the points are split
// into slabs that no passing pair straddles, welded one slab per thread (WeldPoints.h's Executor
// overload says when it falls back to one thread).
// `slabs` (may be null) receives the number of slabs (1 when it ran on the calling thread).
std::uint32_t WeldTargets(const ChunkIndex<Qarn3DViewAPI::DataPoint>& points, std::uint32_t n, double distance,
                          std::uint32_t* target, const Executor& executor, std::uint32_t* slabs = nullptr);

// WeldTargets for a finite distance >= 0 over the points i below n with slab[i] == which only
// (`size` of them), setting only their targets: correct when none of them passes the distance
// with a point outside the slab.
std::uint32_t WeldSlab(const ChunkIndex<Qarn3DViewAPI::DataPoint>& points, std::uint32_t n, const std::uint8_t* slab,
                       std::uint8_t which, std::uint32_t size, double distance, std::uint32_t* target);

// The same for points at equal positions only: rep[i] = the first point whose 32-bit position
// equals that of point i (-0 equal to +0; a point with a NaN coordinate is its own). `table` is
// working storage, its capacity kept for the next call. Expected linear time.
void EqualPositions(const ChunkIndex<Qarn3DViewAPI::DataPoint>& points, std::uint32_t n, std::uint32_t* rep,
                    std::vector<std::uint64_t>& table);

// EqualPositions in `parts` parts on the executor's threads, with the same rep, in `table`
// (EqualPositionsTableSize(n) entries, whatever they hold). Only for n up to 2^30, so that an
// entry's index fits in rep with room for a mark.
constexpr std::uint32_t kMaxSharedPositions = 1u << 30;
std::size_t EqualPositionsTableSize(std::uint32_t n);
void EqualPositions(const ChunkIndex<Qarn3DViewAPI::DataPoint>& points, std::uint32_t n, std::uint32_t* rep,
                    std::uint64_t* table, std::uint32_t parts, const Executor& executor);

}  // namespace modelopt::detail
