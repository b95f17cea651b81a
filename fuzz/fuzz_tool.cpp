// Whole files of any format Assimp reads, through the tool's per-file entry point with the worker
// processes and their limits in place: the planning of the run, then ProcessFileIsolated, as the
// command line does for each input.
//
// Checked on every input:
// - the file ends with status 0, 1 or 2 and a report: a failed one with a one-line reason, a
//   written one with its output in place;
// - nothing is left behind: the input's folder holds the input only, the output folder the output
//   and its side files (no temporary file of the worker's), and no worker process is left over;
// - the limits hold: the call returns within the time limit and a little more.
//
// Faults of our own code inside a worker are not seen here (the worker's coverage and sanitizer
// reports stay in the worker): fuzz_import runs the same code in process for that. Coverage comes
// from the parent's side of the boundary only, so this target is mostly a mutator of its seeds.
//
// Input: EXT NUL OUT NUL file-bytes
//   EXT: the input's extension ("obj", "dae", "gltf", ...), OUT: the output format's id ("ply",
//   "fbx", ...; anything else: ply). fuzz/make_seeds.py writes inputs in this format.
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define MODELOPT_FUZZ_SANITIZED 1
#endif
#endif

#include "FuzzBatch.h"
#include "tools/modelopt/Settings.h"
#include "tools/modelopt/job/IsolatedJob.h"
#include "tools/modelopt/plan/Plan.h"

namespace {

namespace tool = modelopt::tool;

constexpr double kTimeout = 5.0;
constexpr std::uint64_t kMemory = 512u << 20;
const char* const kOutputs[] = {"ply", "obj", "stl", "glb2", "gltf2", "fbx", "collada", "x", "3ds", "x3d"};

std::string g_root;

// The parent's side of the boundary gives libFuzzer little coverage to go by: each input also
// marks one of these counters for its format and what became of it (its status and its reason
// with the numbers left out), so that the seeds of every format stay in the corpus and inputs that
// end in a new way are kept.
constexpr std::size_t kOutcomes = 1 << 14;
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t g_outcomes[kOutcomes];

void MarkOutcome(const std::string& ext, const std::string& format, const tool::FileReport& report) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  auto add = [&hash](char c) { hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull; };
  for (const char c : ext + "/" + format + "/" + std::to_string(report.status) + "/") add(c);
  for (const char c : report.error) {
    if (!std::isdigit(static_cast<unsigned char>(c))) add(c);
  }
  g_outcomes[hash % kOutcomes] = 1;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

void Empty(const std::string& dir) {
  for (const std::string& name : List(dir)) ::unlink((dir + "/" + name).c_str());
}

// A token of the input up to the next NUL, at most `max` bytes of letters and digits.
std::string Token(const std::uint8_t*& data, std::size_t& size, std::size_t max) {
  std::string token;
  while (size > 0 && *data != 0) {
    if (token.size() < max && std::isalnum(*data)) token += static_cast<char>(std::tolower(*data));
    ++data;
    --size;
  }
  if (size > 0) ++data, --size;
  return token;
}

// The name /proc gives a process, from its stat line: "pid (name) state ppid ...".
bool StatOf(const std::string& pid, std::string& name, long& parent) {
  std::FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char line[512] = {};
  const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  const std::string text(line, n);
  const std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return false;
  name = text.substr(open + 1, close - open - 1);
  parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
  return true;
}

// Children of this process that are forks of it (workers, running or not yet reaped); the
// symbolizer that the sanitizers start is another program and does not count.
int WorkersLeft() {
  int status = 0;
  const pid_t zombie = ::waitpid(-1, &status, WNOHANG);
  if (zombie > 0) return 1;
  std::string self;
  long parent = 0;
  if (!StatOf("self", self, parent)) return 0;
  int left = 0;
  for (const std::string& entry : List("/proc")) {
    std::string name;
    if (!std::isdigit(static_cast<unsigned char>(entry[0])) || !StatOf(entry, name, parent)) continue;
    left += parent == ::getpid() && name == self;
  }
  return left;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#if defined(MODELOPT_FUZZ_SANITIZED)
  // a worker that a sanitizer stops dies there; libFuzzer's callback (which saves the input as a
  // crash) is the parent's
  ::pthread_atfork(nullptr, nullptr, [] { __sanitizer_set_death_callback(nullptr); });
#endif
  char pattern[] = "/tmp/modelopt-fuzz-tool-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  g_root = pattern;
  ::mkdir((g_root + "/in").c_str(), 0700);
  ::mkdir((g_root + "/out").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string ext = Token(data, size, 8);
  const std::string out = Token(data, size, 8);
  if (ext.empty()) ext = "bin";
  const std::string in = g_root + "/in", outDir = g_root + "/out";
  Empty(in);
  Empty(outDir);
  const std::string input = in + "/model." + ext;
  if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }

  tool::ToolOptions options;
  options.inputs = {input};
  options.outDir = outDir;
  options.format = "ply";
  for (const char* id : kOutputs) {
    if (out == id) options.format = id;
  }
  options.quiet = true;
  options.maxMemory = kMemory;
  options.timeout = kTimeout;
  const tool::Plan plan = tool::PlanJobs(options);
  FUZZ_CHECK(plan.error.empty() && plan.jobs.size() == 1, "the plan of one input failed");

  const auto start = std::chrono::steady_clock::now();
  const tool::FileReport report = tool::ProcessFileIsolated(options, plan.jobs[0]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  MarkOutcome(ext, options.format, report);
  FUZZ_CHECK(report.status == tool::kOk || report.status == tool::kRefused || report.status == tool::kFailed,
             "a status other than 0, 1 or 2");
  FUZZ_CHECK(seconds < kTimeout + 3.0, "the file took longer than its time limit");
  FUZZ_CHECK(report.error.find('\n') == std::string::npos, "the reason spans lines");
  FUZZ_CHECK((report.status == tool::kFailed) == !report.error.empty(), "a failure without a reason, or the reverse");
  FUZZ_CHECK(WorkersLeft() == 0, "a worker process was left over");

  const std::vector<std::string> inputs = List(in);
  FUZZ_CHECK(inputs.size() == 1, "the input's folder holds another file");
  const std::vector<std::string> written = List(outDir);
  for (const std::string& name : written) FUZZ_CHECK(name[0] != '.', "a temporary file was left behind");
  if (report.status == tool::kFailed) {
    FUZZ_CHECK(written.empty(), "a failed file left an output");
  } else {
    bool found = false;
    for (const std::string& name : written) found = found || outDir + "/" + name == report.output;
    FUZZ_CHECK(found, "a written file's output is missing");
  }
  return 0;
}
