#include "tools/modelopt/job/Job.h"

#include <assimp/scene.h>

#include <new>

#include "tools/modelopt/io/assimp/TextureRefs.h"
#include "tools/modelopt/job/OutputRules.h"
#include "tools/modelopt/job/PreviewStage.h"
#include "tools/modelopt/job/SceneJob.h"
#include "tools/modelopt/place/OutputSet.h"

namespace modelopt::tool {
namespace {

// The batches back into the scene, then the scene's files into `outputs`.
Error Save(const ProcessedScene& processed, aiScene& scene, const FileJob& job, const io::ProgressFn& progress,
           place::OutputSet& outputs, FileReport& report) {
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
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    report.pointsWritten += scene.mMeshes[m]->mNumVertices;
    report.trianglesWritten += scene.mMeshes[m]->mNumFaces;
  }
  // texture paths were relative to the input; a .glb holds its images instead
  const io::TextureReport textures = io::RewriteTextureRefs(scene, job.input, job.output, job.format.id == "glb");
  report.warnings.insert(report.warnings.end(), textures.warnings.begin(), textures.warnings.end());
  return io::StageScene(scene, job.output, job.format.exporterId, outputs, progress);
}

void Process(const ToolOptions& options, const FileJob& job, const StageProgress& progress, FileReport& report) {
  auto stage = [&](const char* name) -> io::ProgressFn {
    if (!progress) return {};
    return [&progress, name](float fraction) { progress(name, fraction); };
  };
  io::LoadResult loaded;
  {
    StageTimes::Scope timed(report.ms, Stage::kLoad);
    loaded = io::LoadScene(job.input, stage("loading"));
  }
  if (!loaded.scene) {
    Fail(report, loaded.error);
    return;
  }
  ArrangeForFormat(job.format, *loaded.scene);
  const bool wantPreview = !options.preview.empty();
  ProcessedScene processed = ProcessScene(options, *loaded.scene, report, wantPreview);
  if (report.status == kFailed) return;
  if (const Error error = FinishForFormat(job.format, processed, report); !error.empty()) {
    Fail(report, error);
    return;
  }

  // the preview and the scene's files are put in place together, the preview last: a failure of
  // either leaves neither, and only a failed rename at the very end can leave the output without
  // its preview
  place::OutputSet outputs;
  if (wantPreview) {
    const Error error = StagePreview(options, *loaded.scene, processed, outputs, report);
    if (!error.empty()) {
      Fail(report, error);
      return;
    }
    processed.asRead.clear();
  }
  Error error;
  {
    StageTimes::Scope timed(report.ms, Stage::kSave);
    if (!job.output.empty()) error = Save(processed, *loaded.scene, job, stage("saving"), outputs, report);
    if (error.empty()) error = outputs.Commit({job.output, options.preview});
  }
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
