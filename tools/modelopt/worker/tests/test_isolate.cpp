// RunInChild: how a child ends is told apart and named, limits stop it, its result and progress
// come back whole, and nothing of the caller's leaks into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/place/OutputSet.h"
#include "tools/modelopt/job/IsolatedJob.h"
#include "tools/modelopt/worker/Isolate.h"

namespace {

using modelopt::io::ChildChannel;
using modelopt::io::ChildLimits;
using modelopt::io::ChildOutcome;
using modelopt::io::RunInChild;
using End = ChildOutcome::End;

// Writes a page in every 4 KiB of `bytes` freshly allocated, then frees them.
void Touch(std::size_t bytes) {
  volatile char* block = static_cast<char*>(std::malloc(bytes));
  if (block == nullptr) return;
  for (std::size_t k = 0; k < bytes; k += 4096) block[k] = 'x';
  std::free(const_cast<char*>(block));
}

struct EndCase {
  const char* name;
  ChildLimits limits;
  std::string (*work)(ChildChannel&);
  End end;
  const char* cause;  // a part the cause must hold
};

const EndCase kEnds[] = {
    {"result", {}, [](ChildChannel&) { return std::string("done"); }, End::kFinished, ""},
    {"no core files",
     {},
     [](ChildChannel&) {
       // a crash of a worker must not leave a core of the model's bytes behind, nor be able to
       // raise the limit again
       rlimit core{};
       ::getrlimit(RLIMIT_CORE, &core);
       return std::string(core.rlim_cur == 0 && core.rlim_max == 0 ? "done" : "core files allowed");
     },
     End::kFinished,
     ""},
    {"segfault while loading",
     {},
     [](ChildChannel& c) {
       c.Progress("loading", 0.5f);
       // the signal a bad read ends with; raised rather than provoked, since a sanitizer build
       // would turn a real bad read into its own report and exit status
       ::signal(SIGSEGV, SIG_DFL);
       ::raise(SIGSEGV);
       return std::string();
     },
     End::kCrashed,
     "crashed (segmentation fault) while loading"},
    {"abort keeps its last words",
     {},
     [](ChildChannel&) {
       std::fputs("reader.cpp:12: Assertion `count > 0' failed.\n", stderr);
       std::abort();
       return std::string();
     },
     End::kCrashed,
     "crashed (aborted): reader.cpp:12: Assertion `count > 0' failed."},
    {"exit without a result",
     {},
     [](ChildChannel&) {
       ::_exit(3);
       return std::string();
     },
     End::kCrashed,
     "exit status 3"},
    {"exception",
     {},
     [](ChildChannel& c) {
       c.Progress("saving", 0.0f);
       throw std::runtime_error("disk on fire");
       return std::string();
     },
     End::kCrashed,
     "failed while saving: disk on fire"},
    {"hang past the wall clock",
     {0, 0.3},
     [](ChildChannel& c) {
       c.Progress("loading", 0.0f);
       for (;;) ::pause();
       return std::string();
     },
     End::kTimeout,
     "took longer than 0.3 s while loading"},
    {"busy past the CPU limit",
     {0, 1.0},
     [](ChildChannel&) {
       // the CPU limit and the wall clock run out together here: either may stop it
       for (volatile unsigned long k = 0;; k = k + 1) {
       }
       return std::string();
     },
     End::kTimeout,
     "1 s"},
    {"allocation past the memory limit",
     {64u << 20, 30.0},
     [](ChildChannel& c) {
       c.Progress("loading", 0.1f);
       std::vector<std::vector<char>> held;
       for (int k = 0; k < 256; ++k) held.emplace_back(16u << 20, 'x');  // touched, 4 GiB at most
       return std::to_string(held.size());
     },
     End::kMemory,
     "needed more memory than the limit of 64 MiB while loading"},
    {"threads' stacks and arenas are not memory",
     {64u << 20, 30.0},
     [](ChildChannel&) {
       // 32 threads at once, each with its stack, its allocator arena and a little written
       std::vector<std::thread> threads;
       std::atomic<int> ready{0};
       for (int k = 0; k < 32; ++k) {
         threads.emplace_back([&ready] {
           std::vector<char> held(256u << 10, 'x');
           ++ready;
           while (ready.load() < 32) std::this_thread::yield();
         });
       }
       for (std::thread& t : threads) t.join();
       return std::string("done");
     },
     End::kFinished,
     ""},
    {"reserved but never written is not memory",
     {64u << 20, 30.0},
     [](ChildChannel&) {
       // (256 MiB: AddressSanitizer writes the shadow of what is reserved, an eighth of it)
       volatile char* reserved = static_cast<char*>(std::malloc(256u << 20));
       if (reserved == nullptr) throw std::bad_alloc();
       reserved[0] = 'x';
       std::free(const_cast<char*>(reserved));
       return std::string("done");
     },
     End::kFinished,
     ""},
    {"a burst between two looks of the watch",
     {64u << 20, 30.0},
     [](ChildChannel& c) {
       c.Progress("processing", 0.0f);
       Touch(256u << 20);  // written, then freed at once
       ::usleep(200000);
       return std::string("done");
     },
     End::kMemory,
     "needed more memory than the limit of 64 MiB while processing"},
    {"a burst, then the next stage before the watch looks",
     {64u << 20, 30.0},
     [](ChildChannel& c) {
       c.Progress("loading", 0.0f);
       // just past the limit, quickly: the watch may look only after the next stage began
       volatile char* block = static_cast<char*>(
           ::mmap(nullptr, 80u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));
       if (block == MAP_FAILED) return std::string("no mapping");
       c.Progress("processing", 0.0f);  // the burst was the loading's
       ::usleep(200000);
       return std::string("done");
     },
     End::kMemory,
     "needed more memory than the limit of 64 MiB while loading"},
    {"over the limit, then dead before the watch looks",
     {64u << 20, 30.0},
     [](ChildChannel& c) {
       c.Progress("saving", 0.0f);
       Touch(256u << 20);
       ::_exit(3);
       return std::string();
     },
     End::kMemory,
     "needed more memory than the limit of 64 MiB while saving"},
};

TEST(RunInChildTest, EndsAreToldApartAndNamed) {
  for (const EndCase& row : kEnds) {
    SCOPED_TRACE(row.name);
    const ChildOutcome outcome = RunInChild(row.limits, row.work);
    EXPECT_EQ(outcome.end, row.end) << outcome.cause;
    EXPECT_GT(outcome.pid, 0);
    if (row.end == End::kFinished) {
      EXPECT_EQ(outcome.result, "done");
      EXPECT_EQ(outcome.cause, "");
    } else {
      EXPECT_NE(outcome.cause.find(row.cause), std::string::npos) << outcome.cause;
      EXPECT_EQ(outcome.cause.find('\n'), std::string::npos) << outcome.cause;
    }
    // reaped: no zombie of it is left
    EXPECT_EQ(::waitpid(outcome.pid, nullptr, WNOHANG), -1);
  }
}

TEST(RunInChildTest, LargeResultAndProgressArriveWhole) {
  std::string big(3u << 20, '\0');
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 7919 % 251);
  std::vector<std::pair<std::string, float>> seen;
  const ChildOutcome outcome = RunInChild(
      {},
      [&big](ChildChannel& c) {
        for (int k = 0; k <= 4; ++k) c.Progress(k < 3 ? "loading" : "saving", k / 4.0f);
        std::fputs(std::string(1 << 20, 'o').c_str(), stdout);  // more than a pipe holds, unread by the work
        return big;
      },
      [&seen](const std::string& stage, float fraction) { seen.emplace_back(stage, fraction); });
  ASSERT_EQ(outcome.end, End::kFinished) << outcome.cause;
  EXPECT_TRUE(outcome.result == big);
  const std::vector<std::pair<std::string, float>> expected = {
      {"loading", 0.0f}, {"loading", 0.25f}, {"loading", 0.5f}, {"saving", 0.75f}, {"saving", 1.0f}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(outcome.lastStage, "saving");
}

TEST(RunInChildTest, ChildHoldsNoDescriptorOfTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without O_CLOEXEC, as a lock or another child's pipe might be
  static int probe;
  probe = fds[1];
  const ChildOutcome outcome =
      RunInChild({}, [](ChildChannel&) { return std::string(::fcntl(probe, F_GETFD) < 0 ? "closed" : "open"); });
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(outcome.end, End::kFinished) << outcome.cause;
  EXPECT_EQ(outcome.result, "closed");
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Eight pieces, four at a time: each ends once with its own result, and up to four run at once,
// never more.
TEST(RunInChildrenTest, PiecesRunSideBySideAndEachEndsOnce) {
  constexpr std::size_t kPieces = 8, kParallel = 4;
  std::vector<int> ended(kPieces, 0);
  std::vector<std::pair<double, double>> spans(kPieces);
  std::vector<std::string> stages(kPieces);
  modelopt::io::RunInChildren(
      kPieces, kParallel,
      [](std::size_t i, ChildLimits& limits) {
        limits.seconds = 30.0;
        return [i](ChildChannel& c) {
          const double start = Now();
          c.Progress(i % 2 == 0 ? "loading" : "saving", 0.5f);
          ::usleep(200000);
          return std::to_string(start) + " " + std::to_string(Now());
        };
      },
      [&](std::size_t i, const std::string& stage, float) { stages[i] = stage; },
      [&](std::size_t i, ChildOutcome outcome) {
        ++ended[i];
        ASSERT_EQ(outcome.end, End::kFinished) << outcome.cause;
        std::sscanf(outcome.result.c_str(), "%lf %lf", &spans[i].first, &spans[i].second);
      });
  std::size_t most = 0;
  for (std::size_t i = 0; i < kPieces; ++i) {
    EXPECT_EQ(ended[i], 1);
    EXPECT_EQ(stages[i], i % 2 == 0 ? "loading" : "saving");
    std::size_t running = 0;  // pieces running when piece i started
    for (const auto& [start, end] : spans) running += start <= spans[i].first && spans[i].first < end;
    most = std::max(most, running);
  }
  EXPECT_GE(most, 2u);
  EXPECT_LE(most, kParallel);
}

// The descriptor limit under which exactly `room` more descriptors can be opened now (a new one
// takes the lowest free number, and must be below the limit).
rlim_t LimitWithRoomFor(int room) {
  std::vector<bool> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto fd = static_cast<std::size_t>(std::atoi(entry.path().filename().c_str()));
    if (fd >= open.size()) open.resize(fd + 1, false);
    open[fd] = true;
  }
  rlim_t limit = 0;
  for (int free = 0; free < room || (limit < open.size() && open[limit]); ++limit) {
    if (limit >= open.size() || !open[limit]) ++free;
  }
  return limit;
}

// Under a descriptor limit, pieces that cannot start wait for a running one to end instead of
// failing (a child holds two pipes: four descriptors while it starts, two while it runs); with
// none running and no room at all, a piece fails once its retries are used up.
TEST(RunInChildrenTest, PiecesWaitForDescriptorsARunningPieceGivesBack) {
  struct Row {
    const char* name;
    int room;  // descriptors free
    std::size_t pieces;
    End end;
    std::size_t mostAtOnce;
  };
  const Row rows[] = {{"room for two at once", 6, 8, End::kFinished, 2}, {"no room", 0, 1, End::kNoChild, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlimit low{LimitWithRoomFor(row.room), before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<ChildOutcome> outcomes(row.pieces);
    std::vector<int> ended(row.pieces, 0);
    modelopt::io::RunInChildren(
        row.pieces, row.pieces,
        [](std::size_t, ChildLimits& limits) {
          limits.seconds = 30.0;
          return [](ChildChannel&) {
            const double start = Now();
            ::usleep(100000);
            return std::to_string(start) + " " + std::to_string(Now());
          };
        },
        {},
        [&](std::size_t i, ChildOutcome outcome) {
          ++ended[i];
          outcomes[i] = std::move(outcome);
        });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<std::pair<double, double>> spans;
    for (std::size_t i = 0; i < row.pieces; ++i) {
      EXPECT_EQ(ended[i], 1);
      EXPECT_EQ(outcomes[i].end, row.end) << outcomes[i].cause;
      if (row.end == End::kNoChild) {
        EXPECT_NE(outcomes[i].cause.find("Too many open files"), std::string::npos) << outcomes[i].cause;
      }
      spans.emplace_back();
      std::sscanf(outcomes[i].result.c_str(), "%lf %lf", &spans.back().first, &spans.back().second);
    }
    std::size_t most = 0;
    for (const auto& span : spans) {
      if (span.second <= span.first) continue;  // no result
      std::size_t running = 0;
      for (const auto& [start, end] : spans) running += start <= span.first && span.first < end;
      most = std::max(most, running);
    }
    EXPECT_LE(most, row.mostAtOnce);
    if (row.mostAtOnce > 0) {
      EXPECT_GE(most, 1u);
    }
  }
}

TEST(RunInChildTest, SignalChildrenStopsARunningChild) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    modelopt::io::SignalChildren(SIGTERM);
  });
  const ChildOutcome outcome = RunInChild({0, 20.0}, [](ChildChannel&) {
    for (;;) ::pause();
    return std::string();
  });
  stopper.join();
  EXPECT_EQ(outcome.end, End::kCrashed);
  EXPECT_NE(outcome.cause.find("Terminated"), std::string::npos) << outcome.cause;
}

// A fresh folder under /tmp, removed with everything in it at the end of the test.
struct Folder {
  Folder() {
    char pattern[] = "/tmp/modelopt-isolate-XXXXXX";
    path = ::mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~Folder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
    return path + "/" + name;
  }
  std::string path;
};

const char kCubeObj[] =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
    "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\nf 2 3 7\nf 2 7 6\nf 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n";

// The worker reports every stage of a run on the native path, so that a worker that dies is named
// by the stage it died in (a failed save reads "while saving", not "while loading").
TEST(ProcessFileIsolatedTest, NativePathReportsEachStage) {
  struct Row {
    const char* output;
    bool preview;
    std::vector<std::string> stages;
  };
  const Row rows[] = {{"out.ply", false, {"loading", "processing", "saving"}},
                      {"out.stl", true, {"loading", "processing", "drawing", "saving"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    const Folder folder;
    modelopt::tool::ToolOptions options;
    options.inputs = {folder.Write("cube.obj", kCubeObj)};
    options.output = folder.path + "/" + row.output;
    if (row.preview) options.preview = folder.path + "/preview.png";
    const modelopt::tool::Plan plan = modelopt::tool::PlanJobs(options);
    ASSERT_EQ(plan.jobs.size(), 1u) << plan.error;
    std::vector<std::string> stages;
    const modelopt::tool::FileReport report =
        modelopt::tool::ProcessFileIsolated(options, plan.jobs[0], [&stages](const char* stage, float) {
          if (stages.empty() || stages.back() != stage) stages.emplace_back(stage);
        });
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.reader, "the native reader");
    EXPECT_EQ(stages, row.stages);
  }
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');  // after the command name, which may hold anything
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == parent)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// The tool killed by a signal it cannot handle (or does not) takes its workers with it: none is
// still running a second later.
TEST(RunInChildTest, WorkersDieWithTheTool) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    // this process adopts the worker once the tool is gone, so that a worker that ended can be
    // told from one still running (an orphan's end would otherwise be init's to collect)
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
      ::close(started[0]);
      static int tell;
      tell = started[1];
      RunInChild(
          {},
          [](ChildChannel& c) {
            c.Progress("loading", 0.0f);
            for (;;) ::pause();
            return std::string();
          },
          [](const std::string&, float) { (void)!::write(tell, "s", 1); });
      ::_exit(0);
    }
    ::close(started[1]);
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);  // the worker runs
    ::close(started[0]);
    const std::vector<pid_t> workers = ChildrenOf(tool);
    ASSERT_EQ(workers.size(), 1u);
    ::kill(tool, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    bool ended = false;
    for (int k = 0; k < 100 && !ended; ++k) {
      ended = ::waitpid(workers[0], nullptr, WNOHANG) == workers[0];
      if (!ended) ::usleep(10000);
    }
    if (!ended) {
      ::kill(workers[0], SIGKILL);
      ::waitpid(workers[0], nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the worker outlived the tool by a second";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
}

// A worker killed while it writes leaves its temporary file; the caller removes it by the worker's
// id, and nothing of another process's or of another name.
TEST(RemoveTemporariesOfTest, RemovesWhatAKilledWorkerLeft) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/modelopt-isolate-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  static std::string target;
  target = std::string(pattern) + "/out.ply";
  const std::vector<std::string> others = {".out.ply.modelopt-1-0000abcd.tmp", ".out.ply.tmp", "out.ply"};
  for (const std::string& name : others) std::ofstream(std::string(pattern) + "/" + name) << "x";

  const ChildOutcome outcome = RunInChild({}, [](ChildChannel&) {
    modelopt::place::OutputSet set;
    modelopt::place::OutputSet::File* file = nullptr;
    if (!set.Open(target, file).empty() || !file->Write("ply\n", 4)) return std::string("not written");
    ::raise(SIGKILL);
    return std::string();
  });
  ASSERT_EQ(outcome.end, End::kCrashed) << outcome.result;
  std::size_t before = 0;
  for (const auto& entry : fs::directory_iterator(pattern)) before += entry.is_regular_file();
  EXPECT_EQ(before, others.size() + 1);

  EXPECT_EQ(modelopt::tool::RemoveTemporariesOf(outcome.pid, pattern), 1u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(pattern)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, others);
  fs::remove_all(pattern);
}

// The id of a process that has ended and been reaped.
long DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A later run removes what runs killed outright left in a folder it writes into: only temporary
// names of the output set's form, only regular files of this user, only of processes that are gone.
TEST(RemoveStaleTemporariesTest, RemovesOnlyOurFilesOfProcessesThatAreGone) {
  enum Kind { kFile, kLink, kDirectory, kOtherUser };
  struct Row {
    std::string name;
    Kind kind;
    bool removed;
  };
  const std::string dead = std::to_string(DeadPid()), self = std::to_string(::getpid());
  const std::vector<Row> rows = {
      {".out.ply.modelopt-" + dead + "-0000abcd.tmp", kFile, true},
      {".a.b.modelopt-x.modelopt-" + dead + "-DEADbeef.tmp", kFile, true},
      {".out.ply.modelopt-" + self + "-0000abcd.tmp", kFile, false},  // alive
      {".out.ply.modelopt-1-0000abcd.tmp", kFile, false},             // alive
      {".out.ply.modelopt-" + dead + "-0000abc.tmp", kFile, false},   // 7 hex digits
      {".out.ply.modelopt-" + dead + "-0000abcg.tmp", kFile, false},
      {".out.ply.modelopt-0" + dead + "-0000abcd.tmp", kFile, false},
      {".out.ply.modelopt-" + dead + "-0000abcd.tmp.old", kFile, false},
      {"out.ply.modelopt-" + dead + "-0000abcd.tmp", kFile, false},  // no leading dot
      {".modelopt-" + dead + "-0000abcd.tmp", kFile, false},         // no target name
      {".l.modelopt-" + dead + "-0000abcd.tmp", kLink, false},
      {".d.modelopt-" + dead + "-0000abcd.tmp", kDirectory, false},
      {".u.modelopt-" + dead + "-0000abcd.tmp", kOtherUser, false},
  };
  const Folder folder;
  const std::string kept = folder.Write("kept.ply", "ply\n");
  unsigned removable = 0;
  for (const Row& row : rows) {
    const std::string path = folder.path + "/" + row.name;
    if (row.kind == kLink) {
      ASSERT_EQ(::symlink(kept.c_str(), path.c_str()), 0);
    } else if (row.kind == kDirectory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      folder.Write(row.name, "x");
      // only root can give a file to another user; elsewhere the row is a file of this user's,
      // which is not what it tests
      if (row.kind == kOtherUser && (::geteuid() != 0 || ::chown(path.c_str(), 12345, 12345) != 0)) {
        std::filesystem::remove(path);
        continue;
      }
    }
    removable += row.removed;
  }
  EXPECT_EQ(modelopt::tool::RemoveStaleTemporaries(folder.path), removable);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct stat info {};
    const bool there = ::lstat((folder.path + "/" + row.name).c_str(), &info) == 0;
    if (row.kind == kOtherUser && !there) continue;  // not made
    EXPECT_EQ(there, !row.removed);
  }
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(modelopt::tool::RemoveStaleTemporaries(folder.path + "/missing"), 0u);
}

}  // namespace
