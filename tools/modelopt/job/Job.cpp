#include "tools/modelopt/job/Job.h"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "tools/common/place/OutputSet.h"
#include "tools/modelopt/io/InputBytes.h"
#include "tools/modelopt/io/InputFormat.h"
#include "tools/modelopt/io/assimp/GltfScene.h"
#include "tools/modelopt/io/assimp/SceneAnimations.h"
#include "tools/modelopt/io/assimp/SceneNames.h"
#include "tools/modelopt/io/assimp/TextureRefs.h"
#include "tools/modelopt/job/ModelFiles.h"
#include "tools/modelopt/job/NativeStage.h"
#include "tools/modelopt/job/OutputRules.h"
#include "tools/modelopt/job/PreviewStage.h"
#include "tools/modelopt/job/SceneJob.h"
#include "tools/modelopt/job/SideFiles.h"
#include "tools/modelopt/job/WrittenCounts.h"

namespace modelopt::tool {
namespace {

// A mesh left mostly without triangles that have a direction is worth a word: an over-large --weld
// collapses a mesh to nothing and would otherwise end with exit status 0 and no sign of it.
void WarnOfDegenerateMeshes(const ToolOptions& options, FileReport& report) {
  for (const MeshReport& mr : report.meshes) {
    if (mr.refused || mr.triangles == 0 || std::uint64_t(mr.skipped) * 10 <= mr.triangles) continue;
    // a mesh that keeps the file's normals loses nothing to its degenerate triangles but to a weld
    if (mr.normals == "kept" && !options.weld) continue;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.1f%%", 100.0 * mr.skipped / mr.triangles);
    std::string warning = "mesh " + std::to_string(mr.index) + (mr.name.empty() ? "" : " '" + mr.name + "'") + ": " +
                          std::to_string(mr.skipped) + " of " + CountOf(mr.triangles, "triangle") + " (" + percent +
                          ") are degenerate";
    warning += options.weld ? " after the weld; is --weld too large?" : ", and the smoothing pass ignores them";
    report.warnings.push_back(warning);
  }
}

// True when a material of `scene` is the file's own: anything but the default that Assimp gives a
// file without materials.
bool HasOwnMaterials(const aiScene& scene) {
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    aiString name;
    if (scene.mMaterials[m]->Get(AI_MATKEY_NAME, name) != AI_SUCCESS ||
        std::strcmp(name.C_Str(), AI_DEFAULT_MATERIAL_NAME) != 0 ||
        scene.mMaterials[m]->GetTextureCount(aiTextureType_DIFFUSE) > 0)
      return true;
  }
  return false;
}

// Fails when the output or the preview would replace an image the model names.
Error RefuseTextureTargets(const ToolOptions& options, const FileJob& job, const aiScene& scene) {
  const std::vector<std::string> textures = TextureFiles(scene, job.input);
  if (Error error = RefuseModelFile(job.output, "the output", textures); !error.empty()) return error;
  return RefuseModelFile(options.preview, "the --preview file", textures);
}

// The error that reading `file` back as `extension` gives, or an empty one when it reads. The
// files it names are not looked at: where they lie is checked when the file is read as an input.
Error ReadBackError(place::OutputSet::File& file, const std::string& extension) {
  if (Error closed = file.Close(); !closed.empty()) return closed;
  io::InputBytes bytes;
  if (Error read = bytes.Read(file.Temp()); !read.empty()) return read;
  return io::LoadSceneFromMemory(bytes.Data(), bytes.Size(), extension).error;
}

// Assimp's writers put animations and morph targets in forms its readers may refuse (COLLADA
// sources they cannot resolve, FBX keys past the animation's end, animations without a node
// channel): a file staged with them is read back, and when it does not read, written again
// without them, with a warning. A file that still does not read fails.
Error ReadBackAnimated(aiScene& scene, const FileJob& job, place::OutputSet& staged, FileReport& report) {
  place::OutputSet::File* file = staged.Find(job.output);
  if (file == nullptr) return {};
  const Error first = ReadBackError(*file, job.format.extension);
  if (first.empty()) return {};
  staged.Discard();
  const unsigned animations = io::LeaveOutAnimationData(scene);
  report.warnings.push_back("left out " + CountOf(animations, "animation") + " and the morph targets: the " +
                            job.format.id + " file written with them does not read back (" + OneLine(first) + ")");
  Error error = io::StageScene(scene, job.output, job.format.exporterId, staged, {});
  file = error.empty() ? staged.Find(job.output) : nullptr;
  if (file != nullptr) error = ReadBackError(*file, job.format.extension);
  return error.empty() ? error : "the written file does not read back: " + OneLine(error);
}

// A file as one of the two readers gave it: its triangle meshes as batches, in file order, and
// what the writer takes from the reader.
struct FileRead {
  std::vector<io::MeshBatch> meshes;
  std::optional<NativeRead> native;  // read natively: the materials and the copies its writer takes
  std::unique_ptr<aiScene> scene;    // read by Assimp: the scene the batches go back into
  // which of a mesh's points the weld and the join may merge beyond their positions and normals:
  // Assimp's scene may hold colours and further texture channels; the native readers read none
  SameExtras sameExtras;
  std::optional<UpTurn> turn;  // Assimp's scene turned to the output's up axis
};

// The native reader when it takes the file (and the scene need not be turned to keep its up axis,
// which the Assimp path does), otherwise Assimp, its scene arranged for the output format and
// converted. False, with the report failed, when the file cannot be read or its output or preview
// would replace an image it names.
bool Read(const ToolOptions& options, const FileJob& job, const io::ReadAs& readAs, const io::InputBytes& input,
          const io::ProgressFn& progress, FileRead& read, FileReport& report) {
  const bool writes = !job.output.empty();
  std::optional<NativeRead> native;
  if (!(writes && UpTurnFor(options, job.format, nullptr, job.ReadName())))
    native = ReadNative(options, job, input, report);
  if (native) {
    if (progress) progress(1.0f);
    if (native->materials) {
      if (const Error error = RefuseTextureTargets(options, job, *native->materials); !error.empty()) {
        Fail(report, error);
        return false;
      }
    }
    report.reader = "the native reader";
    read.meshes = std::move(native->meshes);
    read.native = std::move(native);
    return true;
  }
  report.reader = "Assimp";
  io::LoadResult loaded;
  {
    StageTimes::Scope timed(report.ms, Stage::kLoad);
    loaded = io::LoadScene(job.ReadName(), input, progress, options.textureDirs);
  }
  if (progress) progress(1.0f);
  if (!loaded.scene) {
    const bool undetected = loaded.error.find("No suitable reader") != std::string::npos;
    Fail(report, undetected && !readAs.unknown.empty() ? readAs.unknown : loaded.error);
    return false;
  }
  if (const Error error = RefuseTextureTargets(options, job, *loaded.scene); !error.empty()) {
    Fail(report, error);
    return false;
  }
  read.turn = writes ? UpTurnFor(options, job.format, loaded.scene.get(), job.ReadName()) : std::nullopt;
  ArrangeForFormat(job.format, *loaded.scene, read.turn);
  if (read.turn)
    report.upTurned = std::string(preview::UpAxisName(read.turn->from)) + " to " + preview::UpAxisName(read.turn->to);
  read.meshes = ConvertScene(options, *loaded.scene, report);
  read.sameExtras = SameExtrasOf(*loaded.scene);
  read.scene = std::move(loaded.scene);
  return report.status != kFailed;
}

// The batches back into Assimp's scene, then the scene's files into `outputs`: through the native
// writer where it writes all the scene holds, otherwise through Assimp's exporter.
Error SaveScene(const ToolOptions& options, const ProcessedScene& processed, aiScene& scene, const FileJob& job,
                const io::ProgressFn& progress, place::OutputSet& outputs, FileReport& report) {
  const io::WriteBackReport written = io::WriteBack(scene, processed.meshes, processed.markers);
  WarnOfMissingPointTriangles(written.missingPointTriangles, report);
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    const auto faces = [&mesh](const auto& add) {
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) add(mesh.mFaces[f].mIndices, mesh.mFaces[f].mNumIndices);
    };
    const auto normal = [&mesh](std::uint32_t v, float n[3]) {
      n[0] = mesh.mNormals[v].x, n[1] = mesh.mNormals[v].y, n[2] = mesh.mNormals[v].z;
    };
    CountWritten(job.format, mesh.mNumVertices, faces, mesh.mNormals != nullptr ? &normal : nullptr, report);
  }
  io::SanitiseNames(scene);
  // texture paths were relative to the input; glTF holds its images instead (a .gltf as data URIs),
  // and what it cannot hold is left out, each with a warning
  const io::TextureReport textures =
      io::RewriteTextureRefs(scene, job.input, job.output, job.format.embedsImages, options.textureDirs);
  // a format that names no textures has nothing to say of them (as on the native path)
  if (job.format.textureRefs)
    report.warnings.insert(report.warnings.end(), textures.warnings.begin(), textures.warnings.end());
  if (job.format.gltf) {
    const std::vector<std::string> fitted = io::PrepareForGltf(scene, job.output);
    report.warnings.insert(report.warnings.end(), fitted.begin(), fitted.end());
  }
  // STL, and PLY without colours, through the native writers
  if (const std::optional<NativeOutput> native = NativeOutputOf(job.format, options)) {
    if (const std::optional<Error> error = StageNative(scene, job, *native, outputs)) return *error;
  }
  place::OutputSet staged;
  Error error;
  // images the scene carries go beside an output that cannot hold them
  if (!job.format.holdsImages && job.output != "-") {
    io::TextureReport written;
    error = io::WriteEmbeddedTextures(scene, job.output, staged, written);
    report.warnings.insert(report.warnings.end(), written.warnings.begin(), written.warnings.end());
  }
  // a scene with no material of its own gets no material library
  const std::string exporter =
      job.format.materialLibrary && !HasOwnMaterials(scene) ? job.format.exporterWithoutLibrary : job.format.exporterId;
  if (error.empty()) error = io::StageScene(scene, job.output, exporter, staged, progress);
  if (error.empty() && !job.format.sideFiles && io::HasAnimationData(scene))
    error = ReadBackAnimated(scene, job, staged, report);
  if (error.empty()) error = SettleSideFiles(options, job, staged, report.sideFiles);
  if (error.empty()) outputs.Adopt(staged);
  return error;
}

// The processed meshes into `outputs` by the writer that goes with the reader.
Error Write(const ToolOptions& options, FileRead& read, ProcessedScene& processed, const FileJob& job,
            const io::ProgressFn& progress, place::OutputSet& outputs, FileReport& report) {
  WarnOfLostNormals(job.format, report);
  if (read.native) return StageNativeMeshes(options, *read.native, processed, job, outputs, report);
  return SaveScene(options, processed, *read.scene, job, progress, outputs, report);
}

void Process(const ToolOptions& options, const FileJob& given, const StageProgress& progress, FileReport& report) {
  auto stage = [&](const char* name) -> io::ProgressFn {
    if (!progress) return {};
    return [&progress, name](float fraction) { progress(name, fraction); };
  };
  // the stages that report no fraction of their own show their start and their end
  const StageProgress mark = [&](const char* name, float fraction) {
    if (progress) progress(name, fraction);
  };
  // the input is read once, for either reader: a pipe cannot be opened a second time
  io::InputBytes input;
  Error readError;
  {
    StageTimes::Scope timed(report.ms, Stage::kLoad);
    readError = input.Read(given.input);
  }
  if (!readError.empty()) {
    Fail(report, readError);
    return;
  }
  // the format by --input-format, the extension or the bytes
  const io::ReadAs readAs = io::ChooseReadAs(given.input, options.inputFormat, input.Data(), input.Size());
  if (!readAs.error.empty()) {
    Fail(report, readAs.error);
    return;
  }
  if (!readAs.note.empty()) report.warnings.push_back(readAs.note);
  FileJob job = given;
  job.readAs = report.readAs = readAs.name;
  FileRead read;
  if (!Read(options, job, readAs, input, stage("loading"), read, report)) return;
  // a turned scene is drawn with the output's up axis
  ToolOptions turnedOptions;
  if (read.turn) {
    turnedOptions = options;
    turnedOptions.previewUp = read.turn->to;
  }
  const ToolOptions& drawOptions = read.turn ? turnedOptions : options;
  const bool wantPreview = !options.preview.empty();
  mark("processing", 0.0f);
  ProcessedScene processed = ProcessBatches(options, std::move(read.meshes), report, wantPreview, read.sameExtras);
  if (report.status == kFailed) return;
  mark("processing", 1.0f);
  WarnOfDegenerateMeshes(options, report);
  if (const Error error = FinishForFormat(job.format, processed, report); !error.empty()) {
    Fail(report, error);
    return;
  }

  // the preview and the files are put in place together, the preview last: a failure of either
  // leaves neither, and only a failed rename at the very end can leave the output without its
  // preview
  place::OutputSet outputs;
  if (wantPreview) {
    mark("drawing", 0.0f);
    const Error error = StagePreview(drawOptions, read.scene.get(), processed, outputs, report);
    mark("drawing", 1.0f);
    if (!error.empty()) {
      Fail(report, error);
      return;
    }
    processed.asRead.clear();
  }
  Error error;
  {
    StageTimes::Scope timed(report.ms, Stage::kSave);
    if (!job.output.empty()) {
      mark("saving", 0.0f);
      error = Write(options, read, processed, job, stage("saving"), outputs, report);
    }
    if (error.empty()) {
      error =
          outputs.Commit({job.output, options.preview}, [&] { return CheckSideFiles(options, job, report.sideFiles); });
    }
  }
  if (error.empty() && !job.output.empty()) mark("saving", 1.0f);
  if (!error.empty()) {
    Fail(report, error);
    return;
  }
  if (wantPreview) report.preview = options.preview;
}

}  // namespace

FileReport ProcessFile(const ToolOptions& options, const FileJob& job, const StageProgress& progress) {
  FileReport report;
  report.input = job.input;
  report.output = job.output;
  report.format = job.format.id;
  if (!job.error.empty()) return Fail(report, job.error);
  try {
    Process(options, job, progress, report);
  } catch (const std::bad_alloc&) {
    Fail(report, "out of memory");
  } catch (const std::exception& e) {
    Fail(report, e.what());
  }
  return report;
}

}  // namespace modelopt::tool
