// What the worker threads print while files are processed: each file's report once it is done,
// and on a terminal a progress line for the file at hand.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "tools/modelopt/report/Report.h"

namespace modelopt::tool {

// Receives the stage of a file's run ("loading", "saving") and the fraction of it done, 0 to 1.
using StageProgress = std::function<void(const char* stage, float fraction)>;

// Serialises what the worker threads print; draws the progress line only when stderr is a terminal.
class Printer {
 public:
  // `quiet`: errors only, no summaries, warnings or progress. `json`: one object per file on stdout.
  // `verbose`: the detail lines of DetailLines after each summary.
  Printer(bool quiet, bool json, bool verbose = false);

  bool ShowsProgress() const { return terminal_; }

  // Redraws the progress line.
  void Progress(const std::string& file, const char* stage, int percent);
  // Clears the progress line, then prints the error, or the warnings and the summary, on stderr
  // and the JSON object on stdout.
  void Report(const FileReport& report);

 private:
  const bool quiet_;
  const bool json_;
  const bool verbose_;
  const bool terminal_;
  std::mutex mutex_;
  bool lineShown_ = false;
};

// A progress callback for one file that stays quiet for the first half second of the file, so that
// small files never draw a line, and after that redraws at every change of stage or percentage, the
// end of each stage (100%) among them. Empty when the printer shows no progress.
StageProgress ProgressFor(Printer& printer, const std::string& file);

}  // namespace modelopt::tool
