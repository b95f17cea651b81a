#include "tools/modelopt/cli/Run.h"

#include <atomic>
#include <cstdio>

#include "tools/modelopt/cli/ThreadPool.h"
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
  std::atomic<int> worst{kOk};
  RunOnThreads(plan.jobs.size(), options.jobs, [&](std::size_t i) {
    const FileJob& job = plan.jobs[i];
    const FileReport report = ProcessFileIsolated(options, job, ProgressFor(printer, job.input));
    printer.Report(report);
    int seen = worst.load();
    while (report.status > seen && !worst.compare_exchange_weak(seen, report.status)) {
    }
  });
  return worst.load();
}

}  // namespace modelopt::tool
