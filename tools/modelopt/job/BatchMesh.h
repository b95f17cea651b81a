// A batch as the plain arrays the preview renderer draws.
#pragma once

#include "hostapi/DataBatch.h"
#include "tools/preview/raster/Render.h"

namespace modelopt::tool {

// The points and triangles of `batch` as a mesh, positions and normals rounded to 32-bit; with
// `withNormals` the point normals are taken, without, the mesh has none (flat shading). Points are
// read in index order up to GetPointCount(); an element that an irregular batch does not have
// becomes a NaN position, so the triangles naming it are not drawn, and a missing face is left
// out. Triangle corners at or beyond the point count are kept; such triangles are not drawn.
// Throws std::length_error for a batch of 2^32 - 1 points, which the renderer cannot index.
preview::PreviewMesh MeshFromBatch(const Qarn3DViewAPI::DataBatch& batch, bool withNormals);

}  // namespace modelopt::tool
