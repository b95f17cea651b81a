#include "tools/modelopt/cli/Run.h"

#include <algorithm>
#include <cstdio>

#include "tools/modelopt/job/IsolatedJob.h"
#include "tools/modelopt/plan/Plan.h"
#include "tools/modelopt/report/Progress.h"
#include "tools/modelopt/worker/Isolate.h"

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
  // every file's job runs in a worker process, driven from this one thread (see RunInChildren)
  ProcessFilesIsolated(
      options, plan.jobs, [&](std::size_t i) { return ProgressFor(printer, plan.jobs[i].input); },
      [&](std::size_t, const FileReport& report) {
        printer.Report(report);
        worst = std::max<int>(worst, report.status);
      });
  return worst;
}

}  // namespace modelopt::tool
