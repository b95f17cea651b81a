// Smoothing several meshes of one file as one surface: CAD exporters write a mesh (an OBJ group)
// per CAD face and repeat the points along the edges between faces, and smoothing each mesh alone
// would make every such edge hard, tangent ones included.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hostapi/DataBatch.h"
#include "optimizer/MeshOps.h"
#include "tools/modelopt/io/assimp/SceneIO.h"

struct aiScene;

namespace modelopt::tool {

// Numbers each mesh of `meshes` (io::MeshBatch::mesh indexes `scene`'s) by the coordinate frame it
// lies in: meshes drawn under the same world transforms (the same list of them, for a mesh the
// node tree names more than once) get the same number, and each mesh no node names a number of its
// own. Sets io::MeshBatch::frame; linear in the nodes and meshes, up to a sort.
void NumberFrames(const aiScene& scene, std::vector<io::MeshBatch>& meshes);

// The meshes to smooth together: of the meshes whose `eligible` entry is set, those with the same
// frame, in groups of two or more (each group in mesh order, the groups in the order of their
// first mesh). A group whose points or triangles would not fit one batch is left out.
std::vector<std::vector<std::size_t>> JointGroups(const std::vector<io::MeshBatch>& meshes,
                                                  const std::vector<bool>& eligible);

// One crease pass over a batch: SmoothNormalsCreased with the caller's options and memory.
using CreasePass = std::function<bool(Qarn3DViewAPI::DataBatch&, modelopt::CreaseReport&)>;

// What the joint pass did to one of its meshes.
struct JointCounts {
  std::uint32_t splitPoints = 0;  // copies appended to this mesh
  // for each copy, the point of this mesh it copies
  std::vector<std::uint32_t> copiedFrom;
  std::uint32_t skipped = 0;        // its triangles without a direction
  std::uint32_t withoutNormal = 0;  // its points (copies included) left with the zero normal
};

struct JointResult {
  bool ok = false;  // false: the pass refused the joined batch, every mesh is as it was
  modelopt::FanSource source = modelopt::FanSource::kNone;
  std::vector<JointCounts> counts;  // one per mesh of the group, in its order
};

// Runs `pass` once over the meshes `group` names, as one batch: their points one after the other,
// their triangles renumbered to match, so that corners at one position in different meshes are
// smoothed together unless a hard edge parts them. Each mesh then takes its points' new normals,
// its triangles' corners, and the copies the pass appended for its points (their sources follow
// the point copied); on a refusal every mesh is left as it was. The meshes must name only points
// they have, with the chunk sizes of the first. The joined copy lives only during the call, its
// chunks given back as the meshes take their part: at most about twice the group's points and
// triangles are held at once, plus the pass's own memory. std::bad_alloc passes through.
JointResult SmoothJointly(std::vector<io::MeshBatch>& meshes, const std::vector<std::size_t>& group,
                          const CreasePass& pass);

// The triangles the smoothing pass skips in `batch`: no direction, or naming a missing point.
std::uint32_t CountDegenerate(const Qarn3DViewAPI::DataBatch& batch);
// The points of `batch` whose normal is (0, 0, 0).
std::uint32_t CountZeroNormals(const Qarn3DViewAPI::DataBatch& batch);

}  // namespace modelopt::tool
