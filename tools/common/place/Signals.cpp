#include "tools/common/place/Signals.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "tools/common/place/OutputSet.h"

namespace modelopt::place {
namespace {

std::atomic<int> gPlacing{0};     // sets being renamed into place
std::atomic<bool> gDying{false};  // a signal arrived: no set starts being placed any more
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int signo) {
  gDying.store(true);
  for (int waited = 0; gPlacing.load() > 0 && waited < 200; ++waited) {
    const timespec tenMs{0, 10 * 1000 * 1000};
    nanosleep(&tenMs, nullptr);
  }
  UnlinkTemporaries();
  _exit(128 + signo);
}

sigset_t Signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void InstallSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_mask = Signals();  // one clean-up at a time on this thread
  for (const int s : kSignals) sigaction(s, &action, nullptr);
}

PlacingGuard::PlacingGuard() {
  const sigset_t block = Signals();
  blocked_ = pthread_sigmask(SIG_BLOCK, &block, &mask_) == 0;
  gPlacing.fetch_add(1);
  if (gDying.load()) {
    gPlacing.fetch_sub(1);
    return;
  }
  placing_ = true;
}

PlacingGuard::~PlacingGuard() {
  if (placing_) gPlacing.fetch_sub(1);
  // a signal held back meanwhile arrives here, and finds the set complete
  if (blocked_) pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
}

}  // namespace modelopt::place
