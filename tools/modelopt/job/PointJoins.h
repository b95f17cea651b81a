// Joining points of a mesh without losing what the output keeps: the weld, which merges only
// points that carry the same attributes and moves the others onto one position, and the join after
// smoothing, which leaves one point per position, normal and attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "optimizer/MeshOps.h"
#include "tools/common/Error.h"
#include "tools/modelopt/io/assimp/SceneIO.h"

struct aiScene;

namespace modelopt::tool {

// True when the source vertices a and b of mesh `mesh` (io::MeshBatch::mesh, ::source) carry the
// same data a point does not hold itself (colours, further texture channels); an empty function
// says every source vertex does.
using SameExtras = std::function<bool(unsigned mesh, std::uint32_t a, std::uint32_t b)>;

// The SameExtras of a scene's meshes: colours and texture channels beyond the first compared with
// ==, and a mesh with bones or morph targets, whose vertices are kept as they are, joins no two.
SameExtras SameExtrasOf(const aiScene& scene);

struct WeldCounts {
  std::uint32_t merged = 0;     // points merged into the point they weld to
  std::uint32_t keptApart = 0;  // points given that point's position and kept apart
  std::uint32_t removed = 0;    // points no triangle names afterwards, left out
};

// Welds the points of `mesh` at `distance` (file units) as modelopt::WeldPoints pairs them: each
// point with the first earlier unwelded point within the distance. The pair is merged (the
// corners naming the point name the other, and unused points are left out in order) only when the
// two carry the same texture coordinates (when the mesh has them), the same extras and, with
// `normalsMatter`, normals within `tolerance` degrees; otherwise the point takes the other's
// position and stays apart, so smoothing sees one position and the output keeps both. Fails only
// when memory runs out. The pairs are found on `threads` (the result does not depend on them);
// `threadsUsed` (may be null) receives how many the weld used.
Error WeldKeepingAttributes(io::MeshBatch& mesh, double distance, bool normalsMatter, double tolerance,
                            const SameExtras& sameExtras, WeldCounts& counts,
                            const modelopt::Executor& threads = modelopt::Executor{},
                            std::uint32_t* threadsUsed = nullptr);

// Joins the points of `mesh` that have the same position, normal and texture coordinates (exactly,
// -0 equal to +0, a NaN never) and the same extras into the first of them, and leaves out the
// points left unused, keeping the order of the others: after smoothing, a soup read one point per
// corner is written one point per position and normal. `threads` join at once (the result does
// not depend on them). With `copiedFrom` (SmoothNormalsCreased's, for the copies it appended at the
// end), the points before the copies are known to lie at distinct positions (an STL soup joined by
// position as read): only a point and its copies are compared, for the same result. Returns the
// number of points left out, or an error when memory runs out (the mesh is then as it was).
struct JoinCount {
  std::uint32_t joined = 0;
  Error error;
};
JoinCount JoinEqualPoints(io::MeshBatch& mesh, const SameExtras& sameExtras, unsigned threads,
                          const std::vector<std::uint32_t>* copiedFrom = nullptr);

}  // namespace modelopt::tool
