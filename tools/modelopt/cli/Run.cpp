#include "tools/modelopt/cli/Run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tools/modelopt/io/assimp/Isolate.h"
#include "tools/modelopt/job/IsolatedJob.h"
#include "tools/modelopt/plan/Plan.h"
#include "tools/modelopt/report/Progress.h"

namespace modelopt::tool {

int Run(const ToolOptions& options) {
  const Plan plan = PlanJobs(options);
  if (!plan.error.empty()) {
    std::fprintf(stderr, "modelopt: %s\n", plan.error.c_str());
    return kFailed;
  }
  io::ForwardSignalsToChildren();
  Printer printer(options.quiet, options.json, options.verbose);
  int worst = kOk;
  const std::size_t count = plan.jobs.size();
  std::size_t written = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  // every file's job runs in a worker process, driven from this one thread (see RunInChildren)
  ProcessFilesIsolated(
      options, plan.jobs,
      [&](std::size_t i) {
        // in a batch, the progress line says where in it the file stands
        const std::string& input = plan.jobs[i].input;
        return ProgressFor(
            printer, count < 2 ? input : input + " (" + std::to_string(i + 1) + " of " + std::to_string(count) + ")");
      },
      [&](std::size_t, const FileReport& report) {
        printer.Report(report);
        worst = std::max<int>(worst, report.status);
        ++(report.status == kFailed ? failed : written);
      });
  if (count > 1 && !options.quiet) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "modelopt: %zu files: %zu written, %zu failed; %.1f s\n", count, written, failed, seconds);
  }
  return worst;
}

}  // namespace modelopt::tool
