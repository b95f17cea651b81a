// Synthetic indexed meshes for the benchmarks, and filling a DataBatch from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"

namespace modelopt_bench {

// An indexed triangle mesh: positions x, y, z per vertex, three vertex indices per triangle,
// counter-clockwise seen from outside. Vertices are shared by every triangle that meets at them.
struct Mesh {
  std::vector<double> positions;
  std::vector<std::uint32_t> indices;

  std::size_t VertexCount() const { return positions.size() / 3; }
  std::size_t TriangleCount() const { return indices.size() / 3; }
};

// `units` machined units laid out in a square grid, each a box whose top face is a grid of
// strips and whose other faces are fans of long thin triangles from one corner, carrying a
// cylindrical boss with a fan cap, a concave fillet at its foot and a flat flange. Sharp edges
// share their vertices, so edge and rim vertices meet several distinct face normals.
// About 5,450 triangles per unit.
Mesh MakeCadPart(std::uint32_t units);

// `count` geodesic spheres side by side, each an icosahedron whose faces are split into
// frequency^2 triangles and projected on the unit sphere (20 * frequency^2 triangles per sphere).
Mesh MakeSphereField(std::uint32_t count, std::uint32_t frequency);

// A cells x cells height field of unit spacing (2 * cells^2 triangles): gentle waves plus
// uniform noise of +-`noise`, from a fixed seed.
Mesh MakeHeightField(std::uint32_t cells, double noise, std::uint64_t seed);

// Appends every vertex and triangle of `mesh` to a new batch through AddPoint / AddFace, with
// `chunkSize` for both arrays. Normals start as (0, 0, 1). Throws std::runtime_error when an
// append fails.
Qarn3DViewAPI::DataBatch FillBatch(const Mesh& mesh, std::uint32_t chunkSize);

// Bytes the batch's chunks hold: capacity of every chunk times the element size.
std::size_t BatchBytes(const Qarn3DViewAPI::DataBatch& batch);

}  // namespace modelopt_bench
