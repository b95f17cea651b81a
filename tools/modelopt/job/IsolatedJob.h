// One file's run in a worker process of its own: Assimp's readers and writers, and everything else
// the job does, cannot take the tool down with them. A worker that crashes, reaches its memory
// limit or runs out of time fails its file only, with one line saying so; the temporary files it
// left are removed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/modelopt/cli/Options.h"
#include "tools/modelopt/plan/Plan.h"
#include "tools/modelopt/report/Progress.h"
#include "tools/modelopt/report/Report.h"

namespace modelopt::tool {

// The memory a worker may take when --max-memory is not given, in bytes: 1 GiB and 32 bytes per
// byte of the input (of `inputBytes`; 0 for a pipe), at most three quarters of the machine's memory.
std::uint64_t DefaultMemoryLimit(std::uint64_t inputBytes);

// ProcessFile, run in a forked worker within the limits of `options` (--max-memory, --timeout).
// The report is the worker's; when the worker ends without one, a failed report whose error names
// the cause ("crashed (segmentation fault) while loading", "needed more memory than the limit of
// 1024 MiB while loading (--max-memory)"). Never throws. Call it while no other thread runs.
FileReport ProcessFileIsolated(const ToolOptions& options, const FileJob& job, const StageProgress& progress = {});

// The same for every job, options.jobs workers at once, all driven from the calling thread: `done`
// receives each job's report as it ends (a job that cannot run, at once), `progressFor(i)` (may be
// empty) gives the progress callback of job i.
void ProcessFilesIsolated(const ToolOptions& options, const std::vector<FileJob>& jobs,
                          const std::function<StageProgress(std::size_t)>& progressFor,
                          const std::function<void(std::size_t, const FileReport&)>& done);

// Removes the temporary files that the process `pid` left in `directory` (the output set's names
// carry the id of the process that made them). Returns how many were removed.
unsigned RemoveTemporariesOf(long pid, const std::string& directory);

// Removes the temporary files in `directory` left by processes that no longer exist (a run killed
// outright, whose handlers never ran): only names of the output set's form, only regular files of
// this user, only when their process id names no process. Returns how many were removed. The jobs
// above call it once for each folder they write into, before their workers start.
unsigned RemoveStaleTemporaries(const std::string& directory);

}  // namespace modelopt::tool
