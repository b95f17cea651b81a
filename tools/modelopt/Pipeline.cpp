/*
 * Runs mesh optimisation over a list of model files and reports on each one. Run has PlanJobs turn
 * the options into one job per input, then lets worker threads draw jobs from a shared counter;
 * ProcessFile takes a job through loading, ProcessScene, the optional preview and saving, and
 * turns exceptions into a failed report. ProcessScene does the work in memory: scene to batches,
 * weld, smoothing, overlay and back into the scene. A FileReport collects counts, times, warnings
 * and status along the way, and SummaryLine and JsonLine render it. The workers share the Printer,
 * the job counter and the worst status.
 */
#include "tools/modelopt/Pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <assimp/scene.h>
#include <nlohmann/json.hpp>

#include "optimizer/MeshOps.h"
#include "optimizer/ModelOptimizer.h"

namespace modelopt::tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Fail passes every reason through this, since the printed reports are one line per file. "bad
// face\r\n" first becomes "bad face" with two trailing spaces, which the loop then removes.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string FormatIds() {
  std::string ids;
  for (const io::ExportFormat& format : io::ExportFormats()) ids += (ids.empty() ? "" : ", ") + format.id;
  return ids;
}

// When both paths exist the file system decides, so two names linked to the same file count as
// one. Otherwise the resolved paths are compared, which also works for an output that has not been
// created yet.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  // absolute first: a relative path of which nothing exists yet would stay as written ("x" vs "./x")
  const fs::path pa = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return !ec && pa == pb;
}

// Adds a plain "s" for anything but one: "1 point", "0 points", "2 lines".
std::string Count(std::uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Marks the report as failed, overriding an earlier kRefused. The meshes and warnings go because
// they describe a result that was not delivered; with no meshes left, the totals made by Sum come
// out as 0. Times and the other counters stay as they were. Returning the report lets ProcessFile
// fail and return in one statement.
FileReport& Fail(FileReport& report, const std::string& reason) {
  report.status = kFailed;
  report.error = OneLine(reason);
  report.meshes.clear();
  report.warnings.clear();
  return report;
}

// Triangles that the smoothing pass skips: one whose unit normal, computed from any of its three
// corners, is the zero vector (a zero-length edge, or corners on one line). Counted here because
// CModelOptimizer reports only success.
std::uint32_t CountSkipped(DataBatch& batch) {
  std::uint32_t skipped = 0;
  const std::uint32_t faces = batch.GetFaceCount();
  // The comparison is exact: a thin triangle whose normal could still be computed is not counted.
  auto zero = [](const Vexo_VertexXYZType& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; };
  for (std::uint32_t f = 0; f < faces; ++f) {
    const Qarn3DViewAPI::DataFace face = batch.GetFace(f);
    const AcGeVector3d p0 = batch.GetPoint(face.i0).position;
    const AcGeVector3d p1 = batch.GetPoint(face.i1).position;
    const AcGeVector3d p2 = batch.GetPoint(face.i2).position;
    if (zero(modelopt::FaceNormal(p0, p1, p2, true)) || zero(modelopt::FaceNormal(p1, p2, p0, true)) ||
        zero(modelopt::FaceNormal(p2, p0, p1, true))) {
      ++skipped;
    }
  }
  return skipped;
}

// Counts the points whose normal is exactly zero in all three components. ProcessScene calls it
// after Optimize has succeeded, so it tells how many vertices still lack a normal then. Each
// comparison yields 0 or 1, which is added directly.
std::uint32_t CountWithoutNormal(const DataBatch& batch) {
  std::uint32_t count = 0;
  for (const auto& chunk : batch.m_points.chunks) {
    for (const DataPoint& p : chunk) count += p.normal.x == 0.0 && p.normal.y == 0.0 && p.normal.z == 0.0;
  }
  return count;
}

// Where each mesh of the scene is drawn: the accumulated transform of every node that names it, or
// the identity for a mesh that no node names (it is processed all the same).
std::vector<std::vector<aiMatrix4x4>> Placements(const aiScene& scene) {
  // Indexed by the scene's mesh number, not by the position in the list of converted meshes.
  std::vector<std::vector<aiMatrix4x4>> placements(scene.mNumMeshes);
  std::vector<std::pair<const aiNode*, aiMatrix4x4>> pending;
  if (scene.mRootNode != nullptr) pending.emplace_back(scene.mRootNode, scene.mRootNode->mTransformation);
  // Walks the node tree with an explicit stack instead of recursion, so a deep hierarchy cannot
  // exhaust the call stack.
  while (!pending.empty()) {
    // Copied rather than bound by reference: pop_back destroys the entry, and the emplace_back
    // calls below may move the vector's storage.
    const auto [node, transform] = pending.back();
    pending.pop_back();
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      if (node->mMeshes[k] < scene.mNumMeshes) placements[node->mMeshes[k]].push_back(transform);
    }
    // Children are pushed last to first, so that they are popped in their own order and placements
    // follow the tree from parent to first child. Counting down with c-- > 0 also handles zero
    // children without wrapping the unsigned index.
    for (unsigned c = node->mNumChildren; c-- > 0;) {
      const aiNode* child = node->mChildren[c];
      if (child != nullptr) pending.emplace_back(child, transform * child->mTransformation);
    }
  }
  for (std::vector<aiMatrix4x4>& p : placements) {
    // A default-constructed aiMatrix4x4 is the identity. From here on no list is empty, so
    // AddPlaced draws each mesh at least once.
    if (p.empty()) p.emplace_back();
  }
  return placements;
}

// Moves `mesh` into scene coordinates: positions through `m`, normals through the cofactor matrix
// of its linear part (the inverse transpose up to scale, defined for a singular one too), turned
// around with the winding where `m` mirrors, so the outside stays the front.
void Place(preview::PreviewMesh& mesh, const aiMatrix4x4& m) {
  if (m.IsIdentity()) return;
  // Writing the bound as i + 2 < size ignores an incomplete last triple and, unlike size - 2, does
  // not wrap around for an empty array.
  for (std::size_t i = 0; i + 2 < mesh.positions.size(); i += 3) {
    const aiVector3D p = m * aiVector3D(mesh.positions[i], mesh.positions[i + 1], mesh.positions[i + 2]);
    mesh.positions[i] = p.x;
    mesh.positions[i + 1] = p.y;
    mesh.positions[i + 2] = p.z;
  }
  // r0 to r2 are the rows of the linear part, without the translation, which must not affect
  // normals. In aiVector3D, ^ is the cross product and * between two vectors is the dot product,
  // so det is the determinant.
  const aiVector3D r0(m.a1, m.a2, m.a3), r1(m.b1, m.b2, m.b3), r2(m.c1, m.c2, m.c3);
  const float det = r0 * (r1 ^ r2);
  // The cofactor matrix is the inverse transpose times det, so a negative det would reverse the
  // normals; the sign undoes that. For a mirror in x, with rows (-1,0,0), (0,1,0), (0,0,1), det is
  // -1 and the signed rows equal the matrix itself: the normal (1,0,0) becomes (-1,0,0), still
  // pointing outwards.
  const float sign = det < 0.0f ? -1.0f : 1.0f;
  const aiVector3D c0 = (r1 ^ r2) * sign, c1 = (r2 ^ r0) * sign, c2 = (r0 ^ r1) * sign;
  // Only the direction is kept. The results are not normalised here: a uniform scale by 2 makes
  // each normal four times as long.
  for (std::size_t i = 0; i + 2 < mesh.normals.size(); i += 3) {
    const aiVector3D n(mesh.normals[i], mesh.normals[i + 1], mesh.normals[i + 2]);
    mesh.normals[i] = c0 * n;
    mesh.normals[i + 1] = c1 * n;
    mesh.normals[i + 2] = c2 * n;
  }
  // A mirror reverses the apparent order of the corners. Swapping the last two of each triangle
  // restores it, so (0,1,2) becomes (0,2,1) and agrees with the normals again.
  if (det < 0.0f) {
    for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3)
      std::swap(mesh.triangles[t + 1], mesh.triangles[t + 2]);
  }
}

// Appends `mesh` to `out` once per placement.
void AddPlaced(std::vector<preview::PreviewMesh>& out, preview::PreviewMesh mesh,
               const std::vector<aiMatrix4x4>& placements) {
  // The mesh is copied for all placements but the last, which takes it by move: with three
  // placements there are two copies and one move.
  for (std::size_t k = 0; k < placements.size(); ++k) {
    preview::PreviewMesh placed = k + 1 < placements.size() ? mesh : std::move(mesh);
    Place(placed, placements[k]);
    out.push_back(std::move(placed));
  }
}

// Loads, processes, draws and saves one file, filling the report. Expected failures go through
// Fail and return early; exceptions pass up to ProcessFile.
void Process(const ToolOptions& options, const FileJob& job, const StageProgress& progress, FileReport& report) {
  // Binds a stage name to the caller's callback, or gives an empty function when no progress is
  // wanted. The result refers to `progress`, so it must not be used after Process returns.
  auto stage = [&](const char* name) -> io::ProgressFn {
    if (!progress) return {};
    return [&progress, name](float fraction) { progress(name, fraction); };
  };
  const Clock::time_point start = Clock::now();
  io::LoadResult loaded = io::LoadScene(job.input, stage("loading"));
  if (!loaded.scene) {
    Fail(report, loaded.error);
    return;
  }
  report.ms.load = MsSince(start);  // ProcessScene adds the conversion
  const bool wantPreview = !options.preview.empty();
  PreviewMeshes meshes;
  ProcessScene(options, *loaded.scene, job.format.id, report, wantPreview ? &meshes : nullptr);
  // Only kFailed stops here. With kRefused the file is still written, the refused meshes as they
  // were read.
  if (report.status == kFailed) return;

  // The preview waits beside its place until the output is written, so that a failure of either
  // leaves neither; only a failed rename at the very end can leave the output without its preview.
  preview::StagedPng png;
  std::string error;
  // ProcessScene has set report.ms.preview exactly when it was given somewhere to put the meshes,
  // which is why the time below can be added through the optional without a check.
  if (wantPreview) {
    const Clock::time_point drawing = Clock::now();
    const preview::Image image =
        preview::RenderPreview(meshes.before, meshes.after, {options.previewWidth, options.previewHeight});
    // Releases the preview geometry before the export, as only the image is needed from here on.
    meshes = {};
    const fs::path parent = fs::path(options.preview).parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);  // a failure shows when the file is made
    if (!preview::StagePng(image, options.preview, png, error)) {
      Fail(report, error);
      return;
    }
    *report.ms.preview += MsSince(drawing);
  }
  const Clock::time_point saving = Clock::now();
  error = io::SaveScene(*loaded.scene, job.output, job.format.id, stage("saving"));
  if (!error.empty()) {
    Fail(report, error);
    return;
  }
  *report.ms.save += MsSince(saving);
  if (wantPreview) {
    if (!png.Commit(error)) {
      Fail(report, error);
      return;
    }
    // Set only after the commit, so that the summary and the JSON name a preview only when it is
    // in place.
    report.preview = options.preview;
  }
}

// Adds up one per-mesh figure over the file, in 64 bits; a report without meshes gives 0.
template <class F>
std::uint64_t Sum(const FileReport& report, F&& field) {
  std::uint64_t total = 0;
  for (const MeshReport& mesh : report.meshes) total += field(mesh);
  return total;
}

// Serialises what the worker threads print; draws the progress line only on a terminal.
class Printer {
 public:
  explicit Printer(const ToolOptions& options)
      : options_(options), terminal_(!options.quiet && ::isatty(STDERR_FILENO) == 1) {}

  bool ShowsProgress() const { return terminal_; }

  // Returns to the start of the line and overwrites it; the closing \033[K erases what is left of
  // a longer earlier text. All workers share this one line, so it shows whichever file reported
  // last.
  void Progress(const std::string& file, const char* stage, int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "\rmodelopt: %s %s %d%%\033[K", stage, file.c_str(), percent);
    std::fflush(stderr);
    lineShown_ = true;
  }

  // Failures are printed even with quiet, while warnings and the summary are not. The JSON line
  // depends on the json option alone and goes to stdout, apart from the messages on stderr.
  void Report(const FileReport& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The unfinished progress line has to be erased first, or the message would be appended to it.
    if (lineShown_) {
      std::fputs("\r\033[K", stderr);
      lineShown_ = false;
    }
    if (report.status == kFailed) {
      std::fprintf(stderr, "modelopt: %s: %s\n", report.input.c_str(), report.error.c_str());
    } else if (!options_.quiet) {
      for (const std::string& warning : report.warnings) {
        std::fprintf(stderr, "modelopt: %s: warning: %s\n", report.input.c_str(), warning.c_str());
      }
      std::fprintf(stderr, "%s\n", SummaryLine(report).c_str());
    }
    std::fflush(stderr);
    if (options_.json) {
      std::fprintf(stdout, "%s\n", JsonLine(report).c_str());
      std::fflush(stdout);
    }
  }

 private:
  // Held by reference, so the options must outlive the printer. lineShown_ is read and written
  // only under mutex_.
  const ToolOptions& options_;
  const bool terminal_;
  std::mutex mutex_;
  bool lineShown_ = false;
};

// A progress callback for one file that stays quiet for the first half second, so that small
// files never draw a line, and redraws only when the percentage changes.
StageProgress ProgressFor(Printer& printer, const std::string& file) {
  if (!printer.ShowsProgress()) return {};
  struct State {
    Clock::time_point start = Clock::now();
    const char* stage = nullptr;
    int percent = -1;
  };
  // Shared ownership, because copies of the returned callback must all work on the same state.
  auto state = std::make_shared<State>();
  return [&printer, file, state](const char* stage, float fraction) {
    // Stages are told apart by pointer, which works because Process passes the same literal
    // throughout a stage. The clock restarts with each stage: loading for 0.4 s and then saving
    // for 0.4 s draws nothing.
    if (stage != state->stage) {
      state->stage = stage;
      state->start = Clock::now();
      state->percent = -1;
    }
    const int percent = static_cast<int>(fraction * 100.0f);
    // A percentage held back by the delay is not recorded, so the next call after the half second
    // can still draw it.
    if (percent == state->percent || Clock::now() - state->start < std::chrono::milliseconds(500)) return;
    state->percent = percent;
    printer.Progress(file, stage, percent);
  };
}

}  // namespace

// Works on the scene in place and touches no file. The report must come in without meshes, because
// the preview step below matches report.meshes to the converted meshes by position. `drawn` may be
// null, which skips all preview work.
void ProcessScene(const ToolOptions& options, aiScene& scene, const std::string& formatId, FileReport& report,
                  PreviewMeshes* drawn) {
  Clock::time_point start = Clock::now();
  io::ConvertResult converted = io::SceneToBatches(scene, {options.pointChunk, options.faceChunk});
  if (!converted.error.empty()) {
    Fail(report, converted.error);
    return;
  }
  if (converted.meshes.empty()) {
    Fail(report, "the file holds no triangles");
    return;
  }
  // Adds to the load time that Process has already stored, or starts from 0 when there is none.
  report.ms.load = report.ms.load.value_or(0.0) + MsSince(start);
  report.droppedPoints = converted.droppedPoints;
  report.droppedLines = converted.droppedLines;
  if (converted.droppedPoints + converted.droppedLines > 0) {
    report.warnings.push_back("left out " + Count(converted.droppedPoints, "point") + " and " +
                              Count(converted.droppedLines, "line") + ": only triangles are processed");
  }

  // the preview's left panel: the meshes as read, before the weld changes them
  double previewMs = 0.0;
  std::vector<std::vector<aiMatrix4x4>> placements;
  std::vector<preview::PreviewMesh> asRead;
  if (drawn != nullptr) {
    start = Clock::now();
    placements = Placements(scene);
    for (const io::MeshBatch& mesh : converted.meshes)
      asRead.push_back(preview::MeshFromBatch(mesh.batch, mesh.hadNormals));
    previewMs += MsSince(start);
  }

  // one optimizer per file, reused for its meshes: Optimize starts afresh on every batch
  CModelOptimizer optimizer(true, options.angle);
  double weldMs = 0.0, smoothMs = 0.0, overlayMs = 0.0;
  for (io::MeshBatch& mesh : converted.meshes) {
    MeshReport mr;
    mr.index = mesh.mesh;
    mr.name = mesh.name;
    // Taken before the weld and the overlay, so these are the sizes of the converted input, not of
    // what is written.
    mr.points = mesh.batch.GetPointCount();
    mr.triangles = mesh.batch.GetFaceCount();

    if (options.weld) {
      start = Clock::now();
      modelopt::WeldPoints(mesh.batch, *options.weld, &mr.welded);
      // Welding can leave points that no triangle uses any more; they are removed here. An empty
      // result is raised as bad_alloc, which ProcessFile reports as "out of memory".
      const std::optional<std::uint32_t> removed = io::RemoveUnreferencedPoints(mesh);
      if (!removed) throw std::bad_alloc();
      mr.removedPoints = *removed;
      weldMs += MsSince(start);
    }

    start = Clock::now();
    if (optimizer.Optimize(&mesh.batch)) {
      // Counted after any weld but before the overlay, so that the overlay's own triangles are not
      // included.
      mr.skipped = CountSkipped(mesh.batch);
      mr.withoutNormal = CountWithoutNormal(mesh.batch);
    } else {
      // A refusal concerns this mesh only: it is marked to be written as read, gets no overlay,
      // and the loop goes on with the next one.
      mr.refused = true;
      mesh.writeOriginal = true;
      report.status = kRefused;
    }
    smoothMs += MsSince(start);

    if (options.overlay && !mr.refused) {
      start = Clock::now();
      // Must be taken before the overlay is added: it separates the mesh's own triangles from the
      // new ones. With 12 faces so far, firstNew is 12.
      const std::uint32_t firstNew = mesh.batch.GetFaceCount();
      mr.overlayTriangles = modelopt::AddNormalOverlay(mesh.batch);
      io::ExtendSourcesAfterOverlay(mesh, firstNew);
      overlayMs += MsSince(start);
    }
    report.meshes.push_back(mr);
  }
  // The weld and overlay times are set only when those steps were asked for. SummaryLine then
  // leaves the stage out and JsonLine writes null, which differs from a stage that took 0 ms.
  if (options.weld) report.ms.weld = weldMs;
  report.ms.smooth = smoothMs;
  if (options.overlay) report.ms.overlay = overlayMs;

  if (drawn != nullptr) {
    start = Clock::now();
    *drawn = {};
    for (std::size_t k = 0; k < converted.meshes.size(); ++k) {
      const io::MeshBatch& mesh = converted.meshes[k];
      const std::vector<aiMatrix4x4>& placed = placements[mesh.mesh];
      // a refused mesh is written as it was read
      preview::PreviewMesh written = report.meshes[k].refused ? asRead[k] : preview::MeshFromBatch(mesh.batch, true);
      // asRead[k] may be moved from only now, because a refused mesh has just been copied from it.
      AddPlaced(drawn->before, std::move(asRead[k]), placed);
      AddPlaced(drawn->after, std::move(written), placed);
    }
    asRead.clear();
    report.ms.preview = previewMs + MsSince(start);
  }

  start = Clock::now();
  const io::WriteBackReport written = io::WriteBack(scene, converted.meshes);
  if (written.missingPointTriangles > 0) {
    report.warnings.push_back("left out " + Count(written.missingPointTriangles, "triangle") +
                              " naming a missing vertex");
  }
  if (!formatId.empty() && !io::FormatHoldsVertexNormals(formatId)) {
    report.warnings.push_back("the " + formatId +
                              " format stores no vertex normals (STL keeps one per face): the smoothed "
                              "normals are not in the written file");
  }
  // Counted after the write-back and over all meshes of the scene, so the totals describe what is
  // handed to the exporter.
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    report.pointsWritten += scene.mMeshes[m]->mNumVertices;
    report.trianglesWritten += scene.mMeshes[m]->mNumFaces;
  }
  report.ms.save = MsSince(start);  // the export adds to it
}

// Separates two kinds of error. A bad combination of options sets `usage` and returns no jobs, so
// nothing is processed. A problem with a single input goes into that job's error, and the other
// inputs still run.
std::vector<FileJob> PlanJobs(const ToolOptions& options, std::string& usage) {
  usage.clear();
  if (!options.output.empty() && !options.outDir.empty()) {
    usage = "-o and --out-dir exclude each other";
  } else if (!options.output.empty() && options.inputs.size() > 1) {
    usage = "-o names the output of one input; give --out-dir DIR for several";
  } else if (options.output.empty() && options.outDir.empty() && !options.inPlace) {
    usage = "no output: give -o FILE, --out-dir DIR or --in-place";
  } else if (!options.preview.empty() && options.inputs.size() > 1) {
    usage = "--preview draws one input; give a single input file with it";
  }
  if (!usage.empty()) return {};

  std::optional<io::ExportFormat> forced;
  if (!options.format.empty()) forced = io::FindExportFormat("", options.format);
  std::vector<FileJob> jobs;
  std::set<fs::path> outputs;
  for (const std::string& input : options.inputs) {
    FileJob job;
    job.input = input;
    if (!options.output.empty()) {
      job.output = options.output;
    } else if (!options.outDir.empty()) {
      fs::path name = fs::path(input).filename();
      // A format given by name also decides the extension: x.ply with a format whose extension is
      // obj becomes x.obj in the output directory.
      if (forced) name.replace_extension(forced->extension);
      job.output = (fs::path(options.outDir) / name).string();
    } else {
      job.output = input;
    }

    const std::optional<io::ExportFormat> format = io::FindExportFormat(job.output, options.format);
    std::error_code ec;
    // Resolved so that different spellings of one existing file are recognised as the same output.
    // If that fails, the path as written is used instead.
    const fs::path canonical = fs::weakly_canonical(job.output, ec);
    if (!format) {
      job.error = options.format.empty()
                      ? "cannot write " + job.output + ": no export format for its extension; give --format (one of: " +
                            FormatIds() + ")"
                      : "unknown output format '" + options.format + "' (one of: " + FormatIds() + ")";
    } else if (!options.inPlace && SameFile(input, job.output)) {
      job.error = "the output " + job.output + " is the input file; give --in-place to write over it";
    } else if (!outputs.insert(ec ? fs::path(job.output) : canonical).second) {
      // With --out-dir out, a/x.obj and b/x.obj both lead to out/x.obj: the first keeps it and the
      // second gets this error. Naming one file twice with --in-place ends here too. It also keeps
      // two workers from writing the same file at once.
      job.error = "another input is written to " + job.output + " as well";
    } else {
      job.format = *format;
    }
    // Treated as a usage error for the whole run, which loses no other work: --preview with
    // several inputs was turned down above.
    if (!options.preview.empty() && (SameFile(options.preview, input) || SameFile(options.preview, job.output))) {
      usage = "the --preview file " + options.preview + " is the " +
              (SameFile(options.preview, input) ? "input" : "output") + " file";
      return {};
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Reports failures in the result instead of throwing. This matters because Run calls it on worker
// threads, where an escaping exception would end the whole program. bad_alloc has to be caught
// before its base class std::exception to get its own message.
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

std::string SummaryLine(const FileReport& report) {
  std::ostringstream line;
  line << "modelopt: " << report.input;
  if (report.status == kFailed) {
    line << ": " << report.error;
    return line.str();
  }
  const std::size_t meshes = report.meshes.size();
  line << " -> " << report.output;
  if (!report.preview.empty()) line << ", preview " << report.preview;
  line << ": " << meshes << (meshes == 1 ? " mesh, " : " meshes, ")
       << Sum(report, [](const MeshReport& m) { return m.points; }) << " points, "
       << Sum(report, [](const MeshReport& m) { return m.triangles; }) << " triangles, "
       << Sum(report, [](const MeshReport& m) { return m.skipped; }) << " skipped as degenerate, "
       << Sum(report, [](const MeshReport& m) { return m.withoutNormal; }) << " vertices without a normal";
  if (report.ms.weld) line << ", " << Sum(report, [](const MeshReport& m) { return m.welded; }) << " points welded";
  if (report.ms.overlay) {
    line << ", " << Sum(report, [](const MeshReport& m) { return m.overlayTriangles; }) << " overlay triangles";
  }
  // Set after the counts, which are integers and unaffected; the times now print with one decimal,
  // 12.34 as "12.3 ms".
  line.setf(std::ios::fixed);
  line.precision(1);
  const std::pair<const char*, const std::optional<double>*> stages[] = {
      {"load", &report.ms.load},       {"weld", &report.ms.weld}, {"smooth", &report.ms.smooth},
      {"overlay", &report.ms.overlay}, {"save", &report.ms.save}, {"preview", &report.ms.preview}};
  const char* separator = "; ";
  for (const auto& [name, ms] : stages) {
    // `ms` points to an optional: *ms tells whether the stage ran, **ms is its time.
    if (!*ms) continue;
    line << separator << name << ' ' << **ms << " ms";
    separator = ", ";
  }
  for (const MeshReport& mesh : report.meshes) {
    if (!mesh.refused) continue;
    line << "; mesh " << mesh.index;
    if (!mesh.name.empty()) line << " '" << mesh.name << "'";
    line << " refused (a triangle names a missing vertex), written as read with its old normals";
  }
  return line.str();
}

std::string JsonLine(const FileReport& report) {
  using json = nlohmann::ordered_json;
  // microseconds are as fine as a stage time means anything
  auto optional = [](const std::optional<double>& ms) {
    // Rounds to three decimals: 12.34567 becomes 12345.67, then 12346, then 12.346.
    return ms ? json(std::round(*ms * 1000.0) / 1000.0) : json(nullptr);
  };
  json meshes = json::array();
  for (const MeshReport& m : report.meshes) {
    // The library turns a brace list into an object when every entry is a pair that starts with a
    // string, so each line here must keep that form.
    meshes.push_back({{"index", m.index},
                      {"name", m.name},
                      {"points", m.points},
                      {"triangles", m.triangles},
                      {"skipped_triangles", m.skipped},
                      {"vertices_without_normal", m.withoutNormal},
                      {"points_welded", m.welded},
                      {"points_removed", m.removedPoints},
                      {"overlay_triangles", m.overlayTriangles},
                      {"refused", m.refused}});
  }
  const char* status = report.status == kOk ? "ok" : report.status == kRefused ? "refused" : "error";
  // ordered_json keeps the keys in the order written here. The dump below uses no indentation and
  // escapes line breaks inside strings, so the object stays on one line; invalid UTF-8 is replaced
  // instead of raising an exception.
  json object = {
      {"input", report.input},
      {"output", report.output},
      {"format", report.format},
      {"preview", report.preview.empty() ? json(nullptr) : json(report.preview)},
      {"status", status},
      {"exit_status", static_cast<int>(report.status)},
      {"error", report.error.empty() ? json(nullptr) : json(report.error)},
      {"points", Sum(report, [](const MeshReport& m) { return m.points; })},
      {"triangles", Sum(report, [](const MeshReport& m) { return m.triangles; })},
      {"skipped_triangles", Sum(report, [](const MeshReport& m) { return m.skipped; })},
      {"vertices_without_normal", Sum(report, [](const MeshReport& m) { return m.withoutNormal; })},
      {"points_welded", Sum(report, [](const MeshReport& m) { return m.welded; })},
      {"overlay_triangles", Sum(report, [](const MeshReport& m) { return m.overlayTriangles; })},
      {"dropped_points", report.droppedPoints},
      {"dropped_lines", report.droppedLines},
      {"points_written", report.pointsWritten},
      {"triangles_written", report.trianglesWritten},
      {"meshes", meshes},
      {"warnings", report.warnings},
      {"time_ms",
       {{"load", optional(report.ms.load)},
        {"weld", optional(report.ms.weld)},
        {"smooth", optional(report.ms.smooth)},
        {"overlay", optional(report.ms.overlay)},
        {"save", optional(report.ms.save)},
        {"preview", optional(report.ms.preview)}}},
  };
  // file names need not be UTF-8
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

int Run(const ToolOptions& options) {
  std::string usage;
  const std::vector<FileJob> jobs = PlanJobs(options, usage);
  if (!usage.empty()) {
    std::fprintf(stderr, "modelopt: %s\n", usage.c_str());
    return kFailed;
  }
  Printer printer(options);
  std::atomic<std::size_t> next{0};
  std::atomic<int> worst{kOk};
  auto work = [&] {
    // The atomic increment gives each index to exactly one worker. With three jobs and two
    // workers, 0, 1 and 2 are handed out once, and a worker stops when it draws 3 or 4.
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const FileReport report = ProcessFile(options, jobs[i], ProgressFor(printer, jobs[i].input));
      printer.Report(report);
      int seen = worst.load();
      // Raises `worst` to this status if it is higher. A failed exchange reloads `seen`, so the
      // loop ends as soon as another worker has stored an equal or higher value. This relies on
      // the status values growing with severity.
      while (report.status > seen && !worst.compare_exchange_weak(seen, report.status)) {
      }
    }
  };
  // jobs = 0 counts as 1, and there are no more threads than files: 8 threads for 3 files gives 3.
  // With one file, or none, the work runs on the calling thread.
  const std::size_t threads = std::min<std::size_t>(std::max(options.jobs, 1u), jobs.size());
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    // All workers must be joined before Run returns, because they hold references to the local
    // jobs, printer and counters.
    for (std::thread& thread : pool) thread.join();
  }
  return worst.load();
}

}  // namespace modelopt::tool
