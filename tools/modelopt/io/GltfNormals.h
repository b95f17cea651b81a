// What a glTF file needs of the vertices it holds: finite positions and a unit normal on every one.
#pragma once

#include <cstdint>
#include <optional>

#include "hostapi/DataBatch.h"

namespace modelopt::io {

// The first point of `batch` whose position has a NaN or infinite component, or nullopt.
std::optional<std::uint32_t> FirstNonFinitePoint(const Qarn3DViewAPI::DataBatch& batch);

struct GltfNormalReport {
  std::uint32_t fromFace = 0;  // points that had no normal (zero or not finite) and took a face's
  std::uint32_t madeUnit = 0;  // points whose normal was scaled to length 1
};

// Gives every point of `batch` a unit normal: a normal that is finite and not zero is scaled to
// length 1; a point without one takes the unit normal of the first triangle that names it and has a
// direction, and +Z when no such triangle does (a point of degenerate triangles only, or of none).
// Call after removing the points no triangle names, which glTF should not hold either. Triangles
// that name a missing point are passed over.
GltfNormalReport GiveUnitNormals(Qarn3DViewAPI::DataBatch& batch);

}  // namespace modelopt::io
