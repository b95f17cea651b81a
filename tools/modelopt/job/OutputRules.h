// What the output format asks of the meshes before they are written.
#pragma once

#include "tools/common/Error.h"
#include "tools/modelopt/io/OutputFormats.h"
#include "tools/modelopt/job/SceneJob.h"
#include "tools/modelopt/report/Report.h"

struct aiScene;

namespace modelopt::tool {

// Before the meshes are converted: for a format that keeps no hierarchy, bakes every instance's
// world transform into its own mesh (and the format's change of axes), so that the smoothing pass
// sees the scene as assembled and the exporter finds identity nodes.
void ArrangeForFormat(const io::OutputFormat& format, aiScene& scene);

// After the smoothing pass: for glTF, refuses a mesh with a position that is not finite, leaves out
// the points no triangle names and gives every point a unit normal; a mesh the pass refused is then
// written from its batch too, with its normals as read made unit. Counts what it changed in
// `report`. Returns the error that fails the file.
Error FinishForFormat(const io::OutputFormat& format, ProcessedScene& processed, FileReport& report);

// For a format that keeps no vertex normals, a warning in `report` that the smoothed ones are lost.
void WarnOfLostNormals(const io::OutputFormat& format, FileReport& report);

// The warning for `count` triangles a writer left out because they name a missing point; none for 0.
void WarnOfMissingPointTriangles(std::uint64_t count, FileReport& report);

}  // namespace modelopt::tool
