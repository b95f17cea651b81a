// The native STL, PLY and OBJ reader and writer of a file's run (Job.cpp runs the same stages on
// what either reader gives), and the native writers for scenes Assimp read.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "tools/common/Error.h"
#include "tools/modelopt/Settings.h"
#include "tools/modelopt/io/InputBytes.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/io/native/NativeIO.h"
#include "tools/modelopt/job/SceneJob.h"
#include "tools/modelopt/plan/Plan.h"
#include "tools/modelopt/report/Report.h"

struct aiScene;

namespace modelopt::place {
class OutputSet;
}

namespace modelopt::tool {

// The threads one file's reading, weld, smoothing, joining and writing may use: the machine's,
// shared by the jobs that run at once (all of them for one file).
unsigned ThreadsPerJob(const ToolOptions& options);

// The native writer and its options for an output format (ply, plyb, stl, stlb, obj, objnomtl);
// nullopt for the formats only Assimp writes.
struct NativeOutput {
  io::native::Format format;
  io::native::WriteOptions options;
};
std::optional<NativeOutput> NativeOutputOf(const io::OutputFormat& format, const ToolOptions& options);

// A file as the native reader gave it, in the tool's form: each point stands for itself.
struct NativeRead {
  io::native::Scene scene;  // the materials of the meshes; their batches moved to `meshes`
  std::vector<io::MeshBatch> meshes;
  // a mesh with a triangle that names a missing point is refused and written as read: its copy
  std::vector<std::optional<Qarn3DViewAPI::DataBatch>> asRead;
  // an OBJ's material libraries as Assimp reads them (its mtllib and usemtl lines alone): the
  // materials an OBJ output's library holds; null when the file names none
  std::unique_ptr<aiScene> materials;
};

// Reads the job's input with the native reader (timed as the load) when the job can go that way:
// the input (its bytes read once by the caller) is STL, PLY or OBJ, and the output, if any, a
// format the native writers write. An OBJ's material libraries are read through Assimp, confined
// to the input's folder as the Assimp path reads them. nullopt when it cannot, or the file is not
// one the native path takes (any reason, a refused material library or texture included: the
// Assimp path reads it again and has the last word on its errors).
std::optional<NativeRead> ReadNative(const ToolOptions& options, const FileJob& job, const io::InputBytes& input,
                                     FileReport& report);

// The processed meshes and their markers through the native writer into `outputs`; counts what is
// written and warns of what is left out (WrittenCounts.h, OutputRules.h), as for Assimp's scene.
Error StageNativeMeshes(const ToolOptions& options, NativeRead& read, ProcessedScene& processed, const FileJob& job,
                        place::OutputSet& outputs, FileReport& report);

// The meshes of `scene` (as WriteBack left them: triangles only, transforms baked) through the
// native writer into `outputs`: always for STL, for PLY when no mesh carries colours or further
// texture channels. Returns nullopt, having written nothing, otherwise (and for OBJ, whose
// Assimp writer also writes the materials the scene holds).
std::optional<Error> StageNative(const aiScene& scene, const FileJob& job, const NativeOutput& output,
                                 place::OutputSet& outputs);

}  // namespace modelopt::tool
