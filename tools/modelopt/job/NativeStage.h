// A file's run through the native STL, PLY and OBJ readers and writers, and the native writers for
// scenes Assimp read.
#pragma once

#include <optional>

#include "tools/modelopt/Error.h"
#include "tools/modelopt/cli/Options.h"
#include "tools/modelopt/io/native/NativeIO.h"
#include "tools/modelopt/plan/Plan.h"
#include "tools/modelopt/report/Report.h"

struct aiScene;

namespace modelopt::place {
class OutputSet;
}

namespace modelopt::tool {

// The native writer and its options for an output format (ply, plyb, stl, stlb, obj, objnomtl);
// nullopt for the formats only Assimp writes.
struct NativeOutput {
  io::native::Format format;
  io::native::WriteOptions options;
};
std::optional<NativeOutput> NativeOutputOf(const io::OutputFormat& format, const ToolOptions& options);

// Reads the job's input with the native reader and, when it reads it, runs the whole job: the
// stages of ProcessBatches, then the native writer into `outputs` (committed here). Returns false,
// having done nothing but time the attempt as part of the load, when the file is not one the native
// path takes (any reason: the Assimp path reads it again and has the last word on its errors), or
// when the job needs what only the Assimp path gives (--preview, an output format the native
// writers do not write).
bool RunNative(const ToolOptions& options, const FileJob& job, FileReport& report);

// The meshes of `scene` (as WriteBack left them: triangles only, transforms baked) through the
// native writer into `outputs`, when the writer holds everything they carry (no colours, no
// further texture channels); returns nullopt, having written nothing, when it does not.
std::optional<Error> StageNative(const aiScene& scene, const FileJob& job, const NativeOutput& output,
                                 place::OutputSet& outputs);

}  // namespace modelopt::tool
