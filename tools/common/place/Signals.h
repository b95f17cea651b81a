// Clean-up on SIGINT, SIGTERM and SIGHUP, and the guard that keeps an output set from being cut in
// half by one.
#pragma once

#include <signal.h>

namespace modelopt::place {

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove every temporary file of the process
// (UnlinkTemporaries, async-signal-safe calls only) and exit with status 128 + the signal's number.
// A set being renamed into place on another thread is let finish first (for up to two seconds), so
// that it is there whole or not at all. Call once, before any thread starts; a forked child keeps
// the handlers and removes its own files the same way.
void InstallSignalCleanup();

// Held while one set of files is renamed into place: blocks the three signals in the calling thread
// and makes a handler running on another thread wait. Placing() is false when a signal has already
// arrived: the caller then renames nothing, and the handler removes the files.
class PlacingGuard {
 public:
  PlacingGuard();
  ~PlacingGuard();
  PlacingGuard(const PlacingGuard&) = delete;
  PlacingGuard& operator=(const PlacingGuard&) = delete;
  bool Placing() const { return placing_; }

 private:
  bool placing_ = false;
  bool blocked_ = false;
  sigset_t mask_{};
};

}  // namespace modelopt::place
