// Vertex normals as most tools compute them, for the preview's comparison panel: the face normals
// around a vertex weighted by the faces' areas. Plain arrays in and out.
#pragma once

#include <cstdint>
#include <vector>

namespace modelopt::preview {

// One unit normal per vertex (x, y, z as `positions`): the sum of the cross products
// (p1 - p0) x (p2 - p0) of the triangles at the vertex, each as long as twice its triangle's area,
// scaled to length 1; summed in 64-bit in triangle order and rounded to 32-bit. A triangle with a
// corner at or beyond the vertex count or with a coordinate that is not finite adds nothing. A
// vertex whose sum is zero (no triangle, or directions that cancel) or not finite gets (0, 0, 0).
// Throws std::invalid_argument when either array's length is not a multiple of 3.
std::vector<float> AreaWeightedNormals(const std::vector<float>& positions,
                                       const std::vector<std::uint32_t>& triangles);

}  // namespace modelopt::preview
