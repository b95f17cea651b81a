#include "tools/modelopt/job/IsolatedJob.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include "optimizer/MeshOps.h"
#include "tools/common/place/OutputSet.h"
#include "tools/modelopt/job/Job.h"
#include "tools/modelopt/job/NativeStage.h"
#include "tools/modelopt/worker/Heap.h"
#include "tools/modelopt/worker/Isolate.h"

namespace modelopt::tool {
namespace {

namespace fs = std::filesystem;

// The report crosses from the worker as bytes: numbers in 8 bytes, strings with their length
// first. File names need not be UTF-8, so no text format is used. A field added to the reports
// must be carried here too; the sizes below fail the build until it is.
static_assert(sizeof(MeshReport) == 128 && sizeof(FileReport) == 480,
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
  w.Text(r.readAs);
  w.Text(r.upTurned);
  w.Number(static_cast<std::uint64_t>(r.status));
  w.Text(r.error);
  w.Number(r.warnings.size());
  for (const std::string& warning : r.warnings) w.Text(warning);
  w.Number(r.meshes.size());
  for (const MeshReport& m : r.meshes) {
    w.Number(m.index);
    w.Text(m.name);
    for (const std::uint32_t v :
         {m.points, m.triangles, m.skipped, m.withoutNormal, m.welded, m.removedPoints, m.overlayTriangles,
          m.normalsFromFace, m.splitPoints, m.keptApart, m.joined, m.smoothedWith})
      w.Number(v);
    w.Text(m.normals);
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
  r.readAs = in.Text();
  r.upTurned = in.Text();
  r.status = static_cast<Status>(in.Number());
  r.error = in.Text();
  for (std::uint64_t k = in.Number(); k > 0; --k) r.warnings.push_back(in.Text());
  for (std::uint64_t k = in.Number(); k > 0; --k) {
    MeshReport m;
    m.index = static_cast<unsigned>(in.Number());
    m.name = in.Text();
    for (std::uint32_t* v :
         {&m.points, &m.triangles, &m.skipped, &m.withoutNormal, &m.welded, &m.removedPoints, &m.overlayTriangles,
          &m.normalsFromFace, &m.splitPoints, &m.keptApart, &m.joined, &m.smoothedWith})
      *v = static_cast<std::uint32_t>(in.Number());
    m.normals = in.Text();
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

namespace {

// The process id in an output set's temporary name, ".<target>.modelopt-<pid>-<8 hex digits>.tmp";
// 0 for any other name.
long PidOfTemporary(const std::string& name) {
  constexpr std::size_t kTail = 1 + 8 + 4;  // "-", the hex digits, ".tmp"
  const std::size_t at = name.rfind(".modelopt-");
  if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 1 || name.size() < at + 10 + 1 + kTail ||
      name.compare(name.size() - 4, 4, ".tmp") != 0 || name[name.size() - kTail] != '-') {
    return 0;
  }
  for (std::size_t k = name.size() - kTail + 1; k < name.size() - 4; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(name[k]))) return 0;
  }
  const std::size_t digits = at + 10, end = name.size() - kTail;
  if (end - digits > 9 || name[digits] == '0') return 0;  // a pid has at most 9 digits, none leading 0
  long pid = 0;
  for (std::size_t k = digits; k < end; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(name[k]))) return 0;
    pid = pid * 10 + (name[k] - '0');
  }
  return pid;
}

// Removes the temporary files in `directory` whose process id `remove` accepts; how many went.
template <class Remove>
unsigned RemoveTemporariesIf(const std::string& directory, const Remove& remove) {
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return 0;
  }
  unsigned removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const long pid = PidOfTemporary(name);
    if (pid > 0 && remove(pid, dirFd, name) && ::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

unsigned RemoveTemporariesOf(long pid, const std::string& directory) {
  return RemoveTemporariesIf(directory, [pid](long of, int, const std::string&) { return of == pid; });
}

unsigned RemoveStaleTemporaries(const std::string& directory) {
  const long self = static_cast<long>(::getpid());
  return RemoveTemporariesIf(directory, [self](long pid, int dirFd, const std::string& name) {
    // a live process, or one of another user (EPERM), keeps its files; a pid used again since
    // keeps them too, which errs on the safe side
    if (pid == self || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
    // only a regular file of this user: never a link, a directory or another user's file
    struct stat info {};
    return ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == ::geteuid();
  });
}

namespace {

// The file an output replaces, held by a descriptor of this process while the worker runs (O_PATH:
// it opens nothing, a device or FIFO included, and reads nothing). The worker's rename then only
// unlinks the old file's name, and this process lets go of it once the worker says its outputs are
// in place: the old file is freed here while the worker ends, not in the worker on its way to the
// result. Nothing of the file is read or changed.
class HeldTarget {
 public:
  HeldTarget() = default;
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;
  ~HeldTarget() { Release(); }
  void Hold(const std::string& output) {
    Release();
    if (output.empty()) return;
    const place::Target target = place::ResolveTarget(output);
    if (target.kind != place::TargetKind::kRegular || target.real.empty()) return;
    fd_ = ::open(target.real.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) Release();
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A job made ready for its worker. The worker's descriptors are not ours (its standard output is
// a pipe to this process): for a device, FIFO or standard output it writes a temporary file
// instead, which this process copies to the target once the worker has succeeded.
struct Prepared {
  FileJob job;  // as the worker runs it
  io::ChildLimits limits;
  bool stream = false;  // the output is a device, FIFO or standard output
  place::OutputSet toStream;
  std::vector<std::string> folders;  // where its temporary files go: the output's, the preview's
  Error error;                       // set when the job could not be made ready
  HeldTarget replaced;               // the file the output replaces, while the worker runs
};

// The end of the stage that puts the outputs in place, as the worker reports it.
bool Placed(const std::string& stage, float fraction) { return fraction >= 1.0f && stage == "saving"; }

// The folder an output's temporary files go to: the real file's (links resolved), or for a
// device, FIFO or standard output the temporary directory.
std::string TemporaryFolderOf(const std::string& output) {
  const place::Target target = place::ResolveTarget(output);
  if (target.kind == place::TargetKind::kStream || target.kind == place::TargetKind::kStdout) {
    return place::TemporaryDirectory();
  }
  return DirectoryOf(target.error.empty() && !target.real.empty() ? target.real : output);
}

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
  if (!given.output.empty()) prepared.folders.push_back(TemporaryFolderOf(given.output));
  if (!options.preview.empty()) prepared.folders.push_back(TemporaryFolderOf(options.preview));
  prepared.limits.memoryBytes = options.maxMemory ? *options.maxMemory : DefaultMemoryLimit(FileSize(given.input));
  prepared.limits.seconds = options.timeout;
}

// The heap a worker keeps in huge pages: about what reading, smoothing and writing a file take
// (16 times its bytes for the large ones, measured), within its memory limit.
std::size_t HeapReserve(const ToolOptions& options, const FileJob& job) {
  constexpr std::uint64_t kLeast = std::uint64_t{64} << 20, kMost = std::uint64_t{4} << 30;
  std::uint64_t reserve = std::clamp<std::uint64_t>(FileSize(job.input) * 16, kLeast, kMost);
  if (options.maxMemory && *options.maxMemory > 0) reserve = std::min(reserve, *options.maxMemory);
  return static_cast<std::size_t>(reserve);
}

// Starts the pool of threads that the readers, the passes and the writers share (the library's
// built-in executor) before the first stage, so that no stage pays for starting them. Its threads
// block every signal, so a stop signal always reaches the thread that holds it back while it
// registers a new temporary file, not a parked helper whose clean-up would miss that file.
void StartThreads(unsigned threads) {
  if (threads <= 1) return;
  const modelopt::Executor pool = modelopt::ThreadExecutor(threads);
  pool.run(
      pool.ctx, threads, [](void*, std::size_t) {}, nullptr);
}

// What the worker does: the job, with every change of stage sent to the caller (which names it
// when the worker dies) and, within a stage, whole percents only.
io::ChildWork WorkFor(const ToolOptions& options, const FileJob& job) {
  return [&options, &job](io::ChildChannel& channel) {
    // a small file is read, smoothed and written in a few milliseconds, mostly on one thread: its
    // worker asks for no huge pages and starts no threads up front (a size of 0: a pipe, unknown)
    constexpr std::uint64_t kSmallFile = std::uint64_t{1} << 20;
    const std::uint64_t size = FileSize(job.input);
    const bool small = size > 0 && size < kSmallFile;
    io::PrepareHeapForLargeArrays(small ? 0 : HeapReserve(options, job));
    if (!small) StartThreads(ThreadsPerJob(options));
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

FileReport ReportOf(const FileJob& given, Prepared& prepared, const io::ChildOutcome& outcome) {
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
    for (const std::string& folder : prepared.folders) RemoveTemporariesOf(outcome.pid, folder);
  }
  return report;
}

// The temporary files that runs killed outright (no handler ran) left in the folders these jobs
// write into, removed once per folder before the workers start.
void RemoveStaleTemporariesFor(const std::vector<const Prepared*>& jobs) {
  std::set<std::string> folders;
  for (const Prepared* job : jobs) folders.insert(job->folders.begin(), job->folders.end());
  for (const std::string& folder : folders) RemoveStaleTemporaries(folder);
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
  RemoveStaleTemporariesFor({&prepared});
  const io::ChildProgress relayed = [&progress, &prepared](const std::string& stage, float fraction) {
    if (Placed(stage, fraction)) prepared.replaced.Release();
    if (progress) progress(StageLiteral(stage), fraction);
  };
  prepared.replaced.Hold(given.output);
  const io::ChildOutcome outcome = io::RunInChild(prepared.limits, WorkFor(options, prepared.job), relayed);
  prepared.replaced.Release();
  return ReportOf(given, prepared, outcome);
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
  std::vector<const Prepared*> ready;
  for (const auto& job : prepared) ready.push_back(job.get());
  RemoveStaleTemporariesFor(ready);
  std::vector<StageProgress> progress(runnable.size());
  io::RunInChildren(
      runnable.size(), options.jobs,
      [&](std::size_t k, io::ChildLimits& limits) {
        limits = prepared[k]->limits;
        if (progressFor) progress[k] = progressFor(runnable[k]);
        prepared[k]->replaced.Hold(jobs[runnable[k]].output);
        return WorkFor(options, prepared[k]->job);
      },
      [&](std::size_t k, const std::string& stage, float fraction) {
        if (Placed(stage, fraction)) prepared[k]->replaced.Release();
        if (progress[k]) progress[k](StageLiteral(stage), fraction);
      },
      [&](std::size_t k, io::ChildOutcome outcome) {
        done(runnable[k], ReportOf(jobs[runnable[k]], *prepared[k], outcome));
        prepared[k].reset();  // a set not committed removes its temporary file
      });
}

}  // namespace modelopt::tool
