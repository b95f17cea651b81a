// Everything between reading and writing a scene: its triangle meshes as batches, welded, smoothed
// and marked as the options say.
#pragma once

#include <vector>

#include "hostapi/DataBatch.h"
#include "tools/modelopt/Settings.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/job/PointJoins.h"
#include "tools/modelopt/report/Report.h"

struct aiScene;

namespace modelopt::tool {

struct ProcessedScene {
  // the scene's triangle meshes as processed, in scene order, ready for io::WriteBack; a mesh that
  // the smoothing pass refused has writeOriginal set
  std::vector<io::MeshBatch> meshes;
  // when asked for: each batch of `meshes` as converted, before the weld changed it
  std::vector<Qarn3DViewAPI::DataBatch> asRead;
  // with --overlay: the normal markers of each processed mesh as a mesh of their own, for
  // io::WriteBack's `added`; `mesh` is the index of the mesh they mark
  std::vector<io::MeshBatch> markers;
};

// True when a triangle of `batch` names a point it does not have. Such a mesh is refused before
// the pass: the library skips a triangle with a zero-length edge before it looks at its indices,
// and a missing point reads as the origin, so its verdict would hang on where the other corners lie.
// Looks on up to `threads` threads of the library's pool.
bool NamesMissingPoint(const Qarn3DViewAPI::DataBatch& batch, unsigned threads = 1);

// The length of the --overlay markers: --overlay-length, or 4% of the diagonal of the bounding box
// of the finite points of all `meshes` (each in its own coordinates); 0.5 when that box is a point.
double OverlayLength(const ToolOptions& options, const std::vector<io::MeshBatch>& meshes);

// Converts the triangle meshes of `scene` to batches (timed as part of the load), warning of the
// points and lines it leaves out. A scene that cannot be converted or holds no triangles fails the
// report and gives nothing.
std::vector<io::MeshBatch> ConvertScene(const ToolOptions& options, const aiScene& scene, FileReport& report);

// ConvertScene, then ProcessBatches: converts the triangle meshes of `scene`, then welds,
// smooths and makes the overlay meshes as the options say, each stage over every mesh in turn and timed
// on its own. A mesh that the smoothing pass refuses (a triangle names a missing vertex) is left as
// it was read and sets the status to kRefused; the others are processed all the same. Fills
// `report`'s meshes, warnings, dropped primitives and stage times; a scene that cannot be converted
// or holds no triangles fails the report and returns nothing. With `keepAsRead`, also copies the
// batches before the weld (timed as part of the preview). Errors of the library and allocation
// failures pass through.
ProcessedScene ProcessScene(const ToolOptions& options, const aiScene& scene, FileReport& report,
                            bool keepAsRead = false);

// The stages after the conversion, on batches however they were read (`meshes` in scene order,
// each with one source entry per point): what ProcessScene does once it has them. Each mesh's
// normals are judged as read (CheckNormals): plausible ones are kept (made unit) unless
// --normals compute, and --crease auto goes by them only where they are smooth. The weld then
// merges only points with the same attributes (`sameExtras` on their sources; empty: every source
// the same), and after smoothing the points of each computed mesh equal in everything are joined.
ProcessedScene ProcessBatches(const ToolOptions& options, std::vector<io::MeshBatch> meshes, FileReport& report,
                              bool keepAsRead = false, const SameExtras& sameExtras = {});

}  // namespace modelopt::tool
