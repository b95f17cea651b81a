/*
 * Prints progress and results under one mutex, so that output from several threads does not mix. A
 * callback from ProgressFor thins out the updates and hands the rest to Printer::Progress, which
 * keeps rewriting one terminal line. Report wipes that line before it prints, and lineShown_ tells
 * it whether there is one.
 */
#include "tools/modelopt/report/Progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace modelopt::tool {

Printer::Printer(bool quiet, bool json, bool verbose)
    : quiet_(quiet), json_(json), verbose_(verbose), terminal_(!quiet && ::isatty(STDERR_FILENO) == 1) {}

void Printer::Progress(const std::string& file, const char* stage, int percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The carriage return goes back to the line's start and the escape sequence erases to its end,
  // so a shorter text leaves no tail of a longer one.
  std::fprintf(stderr, "\rmodelopt: %s %s %d%%\033[K", stage, file.c_str(), percent);
  std::fflush(stderr);
  lineShown_ = true;
}

void Printer::Report(const FileReport& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lineShown_) {
    std::fputs("\r\033[K", stderr);
    lineShown_ = false;
  }
  if (report.status == kFailed) {
    std::fprintf(stderr, "modelopt: %s: %s\n", report.input.c_str(), report.error.c_str());
  } else if (!quiet_) {
    for (const std::string& warning : report.warnings) {
      std::fprintf(stderr, "modelopt: %s: warning: %s\n", report.input.c_str(), warning.c_str());
    }
    std::fprintf(stderr, "%s\n", SummaryLine(report).c_str());
    if (verbose_) {
      for (const std::string& line : DetailLines(report)) std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  std::fflush(stderr);
  if (json_) {
    std::fprintf(stdout, "%s\n", JsonLine(report).c_str());
    std::fflush(stdout);
  }
}

StageProgress ProgressFor(Printer& printer, const std::string& file) {
  if (!printer.ShowsProgress()) return {};
  using Clock = std::chrono::steady_clock;
  struct State {
    Clock::time_point start = Clock::now();
    const char* stage = nullptr;
    int percent = -1;
  };
  auto state = std::make_shared<State>();
  // The callback holds the printer by reference, so the printer must outlive it. Copies of the
  // callback share one state.
  return [&printer, file, state](const char* stage, float fraction) {
    // 100 is shown only for a fraction of 1 or more: 0.999 is cut to 99.
    const int percent = fraction >= 1.0f ? 100 : fraction <= 0.0f ? 0 : static_cast<int>(fraction * 100.0f);
    // Stages are compared by address, not by text.
    if (stage == state->stage && percent == state->percent) return;
    if (Clock::now() - state->start < std::chrono::milliseconds(500)) return;
    state->stage = stage;
    state->percent = percent;
    printer.Progress(file, stage, percent);
  };
}

}  // namespace modelopt::tool
