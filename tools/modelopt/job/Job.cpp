#include "tools/modelopt/job/Job.h"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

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
#include "tools/modelopt/place/OutputSet.h"

namespace modelopt::tool {
namespace {

// What the scene about to be written holds that the report names: its points and triangles, the
// points no triangle uses, and normals that are zero or not finite.
void CountWritten(const aiScene& scene, const io::OutputFormat& format, FileReport& report) {
  std::vector<bool> used;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    report.pointsWritten += mesh.mNumVertices;
    report.trianglesWritten += mesh.mNumFaces;
    used.assign(mesh.mNumVertices, false);
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      for (unsigned k = 0; k < mesh.mFaces[f].mNumIndices; ++k) {
        if (mesh.mFaces[f].mIndices[k] < mesh.mNumVertices) used[mesh.mFaces[f].mIndices[k]] = true;
      }
    }
    for (const bool u : used) report.unusedPointsWritten += !u;
    if (!format.vertexNormals || mesh.mNormals == nullptr) continue;
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
      const aiVector3D& n = mesh.mNormals[v];
      if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z)) {
        ++report.nonFiniteNormalsWritten;
      } else if (n.x == 0 && n.y == 0 && n.z == 0) {
        ++report.zeroNormalsWritten;
      }
    }
  }
}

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

// The batches back into the scene, then the scene's files into `outputs`.
Error Save(const ToolOptions& options, const ProcessedScene& processed, aiScene& scene, const FileJob& job,
           const io::ProgressFn& progress, place::OutputSet& outputs, FileReport& report) {
  const io::WriteBackReport written = io::WriteBack(scene, processed.meshes, processed.markers);
  if (written.missingPointTriangles > 0) {
    report.warnings.push_back("left out " + CountOf(written.missingPointTriangles, "triangle") +
                              " naming a missing vertex");
  }
  if (!job.format.vertexNormals) {
    report.warnings.push_back("the " + job.format.id + " format stores no vertex normals" +
                              (job.format.extension == "stl" ? " (STL keeps one per face)" : "") +
                              ": the smoothed normals are not in the written file");
  }
  CountWritten(scene, job.format, report);
  io::SanitiseNames(scene);
  // texture paths were relative to the input; glTF holds its images instead (a .gltf as data URIs),
  // and what it cannot hold is left out, each with a warning
  const io::TextureReport textures =
      io::RewriteTextureRefs(scene, job.input, job.output, job.format.gltf, options.textureDirs);
  // a format that names no textures has nothing to say of them (as on the native path)
  const bool namesTextures =
      job.format.extension != "stl" && job.format.extension != "ply" && job.format.id != "objnomtl";
  if (namesTextures) report.warnings.insert(report.warnings.end(), textures.warnings.begin(), textures.warnings.end());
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
  // an OBJ of a scene with no material of its own gets no material library
  const std::string exporter =
      job.format.exporterId == "obj" && !HasOwnMaterials(scene) ? std::string("objnomtl") : job.format.exporterId;
  if (error.empty()) error = io::StageScene(scene, job.output, exporter, staged, progress);
  if (error.empty() && !job.format.sideFiles && io::HasAnimationData(scene))
    error = ReadBackAnimated(scene, job, staged, report);
  if (error.empty()) error = SettleSideFiles(options, job, staged, report.sideFiles);
  if (error.empty()) outputs.Adopt(staged);
  return error;
}

// The whole run through the native readers and writers, when ReadNative takes the file; false when
// it does not (nothing is done then but the attempt, timed as part of the load). `mark` receives
// the start and end of each stage after the load, as on the Assimp path.
bool ProcessNative(const ToolOptions& options, const FileJob& job, const io::InputBytes& input, FileReport& report,
                   const StageProgress& mark) {
  std::optional<NativeRead> read = ReadNative(options, job, input, report);
  if (!read) return false;
  if (read->materials) {
    if (const Error error = RefuseTextureTargets(options, job, *read->materials); !error.empty()) {
      Fail(report, error);
      return true;
    }
  }
  report.reader = "the native reader";
  const bool wantPreview = !options.preview.empty();
  mark("loading", 1.0f);
  mark("processing", 0.0f);
  ProcessedScene processed = ProcessBatches(options, std::move(read->meshes), report, wantPreview);
  if (report.status == kFailed) return true;
  mark("processing", 1.0f);
  WarnOfDegenerateMeshes(options, report);
  if (const Error error = FinishForFormat(job.format, processed, report); !error.empty()) {
    Fail(report, error);
    return true;
  }
  // the preview and the files are put in place together, as on the Assimp path
  place::OutputSet outputs;
  if (wantPreview) {
    mark("drawing", 0.0f);
    const Error error = StagePreview(options, processed, outputs, report);
    mark("drawing", 1.0f);
    if (!error.empty()) {
      Fail(report, error);
      return true;
    }
    processed.asRead.clear();
  }
  Error error;
  {
    StageTimes::Scope timed(report.ms, Stage::kSave);
    if (!job.output.empty()) {
      mark("saving", 0.0f);
      error = StageNativeMeshes(options, *read, processed, job, outputs, report);
    }
    if (error.empty()) {
      error =
          outputs.Commit({job.output, options.preview}, [&] { return CheckSideFiles(options, job, report.sideFiles); });
    }
  }
  if (error.empty() && !job.output.empty()) mark("saving", 1.0f);
  if (!error.empty()) {
    Fail(report, error);
    return true;
  }
  if (wantPreview) report.preview = options.preview;
  return true;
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
  // the input is read once, for both paths: a pipe cannot be opened a second time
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
  // STL, PLY and OBJ straight to batches and back when the native path holds the file (and the
  // scene need not be turned to keep its up axis, which the Assimp path does)
  const bool writes = !job.output.empty();
  if (!(writes && UpTurnFor(options, job.format, nullptr, job.ReadName())) &&
      ProcessNative(options, job, input, report, mark))
    return;
  report.reader = "Assimp";
  io::LoadResult loaded;
  {
    StageTimes::Scope timed(report.ms, Stage::kLoad);
    loaded = io::LoadScene(job.ReadName(), input, stage("loading"), options.textureDirs);
  }
  mark("loading", 1.0f);
  if (!loaded.scene) {
    const bool undetected = loaded.error.find("No suitable reader") != std::string::npos;
    Fail(report, undetected && !readAs.unknown.empty() ? readAs.unknown : loaded.error);
    return;
  }
  if (const Error error = RefuseTextureTargets(options, job, *loaded.scene); !error.empty()) {
    Fail(report, error);
    return;
  }
  const std::optional<UpTurn> turn =
      writes ? UpTurnFor(options, job.format, loaded.scene.get(), job.ReadName()) : std::nullopt;
  ArrangeForFormat(job.format, *loaded.scene, turn);
  // a turned scene is drawn with the output's up axis
  ToolOptions turnedOptions;
  if (turn) {
    report.upTurned = std::string(preview::UpAxisName(turn->from)) + " to " + preview::UpAxisName(turn->to);
    turnedOptions = options;
    turnedOptions.previewUp = turn->to;
  }
  const ToolOptions& drawOptions = turn ? turnedOptions : options;
  const bool wantPreview = !options.preview.empty();
  mark("processing", 0.0f);
  ProcessedScene processed = ProcessScene(options, *loaded.scene, report, wantPreview);
  if (report.status == kFailed) return;
  mark("processing", 1.0f);
  WarnOfDegenerateMeshes(options, report);
  if (const Error error = FinishForFormat(job.format, processed, report); !error.empty()) {
    Fail(report, error);
    return;
  }

  // the preview and the scene's files are put in place together, the preview last: a failure of
  // either leaves neither, and only a failed rename at the very end can leave the output without
  // its preview
  place::OutputSet outputs;
  if (wantPreview) {
    mark("drawing", 0.0f);
    const Error error = StagePreview(drawOptions, *loaded.scene, processed, outputs, report);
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
    if (!job.output.empty()) error = Save(options, processed, *loaded.scene, job, stage("saving"), outputs, report);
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
