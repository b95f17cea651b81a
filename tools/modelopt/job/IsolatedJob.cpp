#include "tools/modelopt/job/IsolatedJob.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tools/modelopt/io/assimp/Isolate.h"
#include "tools/modelopt/job/Job.h"
#include "tools/modelopt/place/OutputSet.h"

namespace modelopt::tool {
namespace {

namespace fs = std::filesystem;

// The report crosses from the worker as bytes: numbers in 8 bytes, strings with their length
// first. File names need not be UTF-8, so no text format is used. A field added to the reports
// must be carried here too; the sizes below fail the build until it is.
static_assert(sizeof(MeshReport) == 80 && sizeof(FileReport) == 416,
              "a report field was added or changed: carry it in Encode and Decode");

class Writer {
 public:
  void Number(std::uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Real(double v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Text(const std::string& s) {
    Number(s.size());
    bytes_ += s;
  }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  std::uint64_t Number() {
    std::uint64_t v = 0;
    Take(&v, sizeof v);
    return v;
  }
  double Real() {
    double v = 0.0;
    Take(&v, sizeof v);
    return v;
  }
  std::string Text() {
    const std::uint64_t n = Number();
    if (n > bytes_.size() - at_) throw std::runtime_error("the worker's report is cut short");
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool Done() const { return at_ == bytes_.size(); }

 private:
  void Take(void* into, std::size_t n) {
    if (n > bytes_.size() - at_) throw std::runtime_error("the worker's report is cut short");
    std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
  }
  const std::string& bytes_;
  std::size_t at_ = 0;
};

std::string Encode(const FileReport& r) {
  Writer w;
  w.Text(r.input);
  w.Text(r.output);
  w.Text(r.format);
  w.Text(r.preview);
  w.Number(static_cast<std::uint64_t>(r.status));
  w.Text(r.error);
  w.Number(r.warnings.size());
  for (const std::string& warning : r.warnings) w.Text(warning);
  w.Number(r.meshes.size());
  for (const MeshReport& m : r.meshes) {
    w.Number(m.index);
    w.Text(m.name);
    for (const std::uint32_t v : {m.points, m.triangles, m.skipped, m.withoutNormal, m.welded, m.removedPoints,
                                  m.overlayTriangles, m.normalsFromFace, m.splitPoints})
      w.Number(v);
    w.Number(static_cast<std::uint64_t>(m.crease));
    w.Number(m.refused ? 1 : 0);
  }
  for (const std::uint64_t v : {r.droppedPoints, r.droppedLines, r.pointsWritten, r.trianglesWritten,
                                r.unusedPointsWritten, r.zeroNormalsWritten, r.nonFiniteNormalsWritten})
    w.Number(v);
  w.Number(r.sideFiles.size());
  for (const std::string& side : r.sideFiles) w.Text(side);
  w.Real(r.creaseAngle);
  w.Text(r.reader);
  for (int s = 0; s < kStageCount; ++s) {
    const std::optional<double> ms = r.ms.Get(static_cast<Stage>(s));
    w.Number(ms ? 1 : 0);
    w.Real(ms.value_or(0.0));
    w.Number(r.ms.Threads(static_cast<Stage>(s)));
  }
  return w.Take();
}

FileReport Decode(const std::string& bytes) {
  Reader in(bytes);
  FileReport r;
  r.input = in.Text();
  r.output = in.Text();
  r.format = in.Text();
  r.preview = in.Text();
  r.status = static_cast<Status>(in.Number());
  r.error = in.Text();
  for (std::uint64_t k = in.Number(); k > 0; --k) r.warnings.push_back(in.Text());
  for (std::uint64_t k = in.Number(); k > 0; --k) {
    MeshReport m;
    m.index = static_cast<unsigned>(in.Number());
    m.name = in.Text();
    for (std::uint32_t* v : {&m.points, &m.triangles, &m.skipped, &m.withoutNormal, &m.welded, &m.removedPoints,
                             &m.overlayTriangles, &m.normalsFromFace, &m.splitPoints})
      *v = static_cast<std::uint32_t>(in.Number());
    m.crease = static_cast<modelopt::FanSource>(in.Number() & 3);
    m.refused = in.Number() != 0;
    r.meshes.push_back(std::move(m));
  }
  for (std::uint64_t* v : {&r.droppedPoints, &r.droppedLines, &r.pointsWritten, &r.trianglesWritten,
                           &r.unusedPointsWritten, &r.zeroNormalsWritten, &r.nonFiniteNormalsWritten})
    *v = in.Number();
  for (std::uint64_t k = in.Number(); k > 0; --k) r.sideFiles.push_back(in.Text());
  r.creaseAngle = in.Real();
  r.reader = in.Text();
  for (int s = 0; s < kStageCount; ++s) {
    const bool ran = in.Number() != 0;
    const double ms = in.Real();
    const auto threads = static_cast<unsigned>(in.Number());
    if (ran) r.ms.Add(static_cast<Stage>(s), ms);
    r.ms.UsedThreads(static_cast<Stage>(s), threads);
  }
  if (!in.Done()) throw std::runtime_error("the worker's report is longer than expected");
  return r;
}

// The stage names the job reports, as the string literals the progress line compares by address.
const char* StageLiteral(const std::string& stage) {
  for (const char* known : {"loading", "processing", "drawing", "saving"}) {
    if (stage == known) return known;
  }
  return "working";
}

std::uint64_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::string DirectoryOf(const std::string& path) {
  const std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

std::uint64_t DefaultMemoryLimit(std::uint64_t inputBytes) {
  constexpr std::uint64_t kBase = std::uint64_t{1} << 30;
  const std::uint64_t wanted = inputBytes > (UINT64_MAX - kBase) / 32 ? UINT64_MAX : kBase + 32 * inputBytes;
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return wanted;
  const std::uint64_t machine = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  return std::min(wanted, machine / 4 * 3);
}

unsigned RemoveTemporariesOf(long pid, const std::string& directory) {
  const std::string mark = ".modelopt-" + std::to_string(pid) + "-";
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  unsigned removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // ".<target>.modelopt-<pid>-<8 hex digits>.tmp"
    const std::size_t at = name.rfind(mark);
    if (name.size() < 5 || name[0] != '.' || at == std::string::npos || name.compare(name.size() - 4, 4, ".tmp") != 0 ||
        name.size() - at != mark.size() + 8 + 4) {
      continue;
    }
    if (::unlink((directory + "/" + name).c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

namespace {

// A job made ready for its worker. The worker's descriptors are not ours (its standard output is
// a pipe to this process): for a device, FIFO or standard output it writes a temporary file
// instead, which this process copies to the target once the worker has succeeded.
struct Prepared {
  FileJob job;  // as the worker runs it
  io::ChildLimits limits;
  bool stream = false;  // the output is a device, FIFO or standard output
  place::OutputSet toStream;
  Error error;  // set when the job could not be made ready
};

void Prepare(const ToolOptions& options, const FileJob& given, Prepared& prepared) {
  prepared.job = given;
  const place::TargetKind kind = place::ResolveTarget(given.output).kind;
  prepared.stream = kind == place::TargetKind::kStream || kind == place::TargetKind::kStdout;
  if (prepared.stream) {
    place::OutputSet::File* file = nullptr;
    prepared.error = prepared.toStream.Open(given.output, file);
    if (prepared.error.empty()) prepared.error = file->Close();
    if (!prepared.error.empty()) return;
    prepared.job.output = file->Temp();
  }
  prepared.limits.memoryBytes = options.maxMemory ? *options.maxMemory : DefaultMemoryLimit(FileSize(given.input));
  prepared.limits.seconds = options.timeout;
}

// What the worker does: the job, with every change of stage sent to the caller (which names it
// when the worker dies) and, within a stage, whole percents only.
io::ChildWork WorkFor(const ToolOptions& options, const FileJob& job) {
  return [&options, &job](io::ChildChannel& channel) {
    const char* lastStage = nullptr;
    int lastPercent = -1;
    const StageProgress relay = [&](const char* stage, float fraction) {
      const int percent = static_cast<int>(fraction * 100.0f);
      if (stage == lastStage && percent == lastPercent) return;
      lastStage = stage;
      lastPercent = percent;
      channel.Progress(stage, fraction);
    };
    relay("loading", 0.0f);
    return Encode(ProcessFile(options, job, relay));
  };
}

FileReport ReportOf(const ToolOptions& options, const FileJob& given, Prepared& prepared,
                    const io::ChildOutcome& outcome) {
  const FileJob& job = prepared.job;
  FileReport report;
  report.input = job.input;
  report.output = given.output;
  report.format = job.format.id;
  if (outcome.end == io::ChildOutcome::End::kFinished) {
    try {
      report = Decode(outcome.result);
    } catch (const std::exception& e) {
      Fail(report, e.what());
    }
    // a reader that caught the failed allocation said only "out of memory" or "std::bad_alloc"
    if (report.status == kFailed && outcome.memoryLimitReached) {
      Fail(report, "needed more memory than the limit of " + std::to_string(prepared.limits.memoryBytes >> 20) +
                       " MiB" + (outcome.lastStage.empty() ? "" : " while " + outcome.lastStage) + " (--max-memory)");
    }
    if (prepared.stream) {
      report.output = given.output;
      if (report.status != kFailed) {
        const Error error = prepared.toStream.Commit();
        if (!error.empty()) Fail(report, error);
      }
    }
    return report;
  }
  std::string cause = outcome.cause;
  if (outcome.end == io::ChildOutcome::End::kMemory) cause += " (--max-memory)";
  if (outcome.end == io::ChildOutcome::End::kTimeout) cause += " (--timeout)";
  Fail(report, cause);
  // a worker that was killed or crashed had no chance to remove its temporary files
  if (outcome.pid > 0) {
    RemoveTemporariesOf(outcome.pid, DirectoryOf(job.output));
    if (!options.preview.empty()) RemoveTemporariesOf(outcome.pid, DirectoryOf(options.preview));
    // the worker's own files for a device, FIFO or standard output lie in the temporary directory
    if (prepared.stream) RemoveTemporariesOf(outcome.pid, place::TemporaryDirectory());
  }
  return report;
}

FileReport Unprepared(const FileJob& given, const Error& error) {
  FileReport report;
  report.input = given.input;
  report.output = given.output;
  return Fail(report, error);
}

}  // namespace

FileReport ProcessFileIsolated(const ToolOptions& options, const FileJob& given, const StageProgress& progress) {
  if (!given.error.empty()) return ProcessFile(options, given, progress);  // nothing to read or write
  Prepared prepared;
  Prepare(options, given, prepared);
  if (!prepared.error.empty()) return Unprepared(given, prepared.error);
  const io::ChildProgress relayed = [&progress](const std::string& stage, float fraction) {
    if (progress) progress(StageLiteral(stage), fraction);
  };
  const io::ChildOutcome outcome = io::RunInChild(prepared.limits, WorkFor(options, prepared.job), relayed);
  return ReportOf(options, given, prepared, outcome);
}

void ProcessFilesIsolated(const ToolOptions& options, const std::vector<FileJob>& jobs,
                          const std::function<StageProgress(std::size_t)>& progressFor,
                          const std::function<void(std::size_t, const FileReport&)>& done) {
  // the jobs that cannot run are reported at once, the others go to the workers
  std::vector<std::size_t> runnable;
  std::vector<std::unique_ptr<Prepared>> prepared;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].error.empty()) {
      done(i, ProcessFile(options, jobs[i]));
      continue;
    }
    auto ready = std::make_unique<Prepared>();
    Prepare(options, jobs[i], *ready);
    if (!ready->error.empty()) {
      done(i, Unprepared(jobs[i], ready->error));
      continue;
    }
    runnable.push_back(i);
    prepared.push_back(std::move(ready));
  }
  std::vector<StageProgress> progress(runnable.size());
  io::RunInChildren(
      runnable.size(), options.jobs,
      [&](std::size_t k, io::ChildLimits& limits) {
        limits = prepared[k]->limits;
        if (progressFor) progress[k] = progressFor(runnable[k]);
        return WorkFor(options, prepared[k]->job);
      },
      [&](std::size_t k, const std::string& stage, float fraction) {
        if (progress[k]) progress[k](StageLiteral(stage), fraction);
      },
      [&](std::size_t k, io::ChildOutcome outcome) {
        done(runnable[k], ReportOf(options, jobs[runnable[k]], *prepared[k], outcome));
        prepared[k].reset();  // a set not committed removes its temporary file
      });
}

}  // namespace modelopt::tool
