// Running one piece of work in a child process of the tool, within limits, so that a reader or
// writer that crashes, loops or allocates without end takes only that child down. The child is a
// fork of the caller: it sees the caller's memory as it was, does the work, and hands back its
// result as bytes through a pipe. Everything else it may have done (files written, memory taken)
// is its own; the caller learns how it ended and why, in a form fit for one line of a report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace modelopt::io {

struct ChildLimits {
  // Memory the child may hold beyond what it holds when it starts, in bytes; 0: no limit. The
  // caller watches the child's peak resident size (every 10 ms, and at its end; the child looks
  // itself at each change of stage) and kills it once past the limit: thread stacks, allocator
  // arenas and reservations never written do not count, the pages of a mapped file it reads do.
  // An address-space limit far above it (16 times it, 16 GiB and 256 MiB a hardware thread; none
  // under AddressSanitizer) stops a reservation filled faster than the watch looks.
  std::uint64_t memoryBytes = 0;
  // Wall-clock seconds, and the same in CPU time; 0: no limit.
  double seconds = 0.0;
};

// What the work in the child can send to the caller while it runs.
class ChildChannel {
 public:
  explicit ChildChannel(int fd) : fd_(fd) {}
  // The stage the work is in ("loading", "saving"), and its fraction done, 0 to 1. The stage
  // names the cause when the child dies. At a change of stage, a child that has gone past its
  // memory limit ends there (kMemory, named by the stage it leaves), whether or not the caller's
  // watch has looked since.
  void Progress(const char* stage, float fraction);

 private:
  friend struct ChildAccess;
  int fd_;
};

struct ChildOutcome {
  enum class End {
    kFinished,  // the work returned; `result` holds what it returned
    kCrashed,   // killed by a signal (other than the limits'), or an exit without a result
    kMemory,    // reached its memory limit and could not go on
    kTimeout,   // ran out of wall-clock or CPU time and was killed
    kNoChild,   // no child could be started (fork or pipe failed); `cause` says why
  };
  End end = End::kNoChild;
  std::string result;
  // For every end but kFinished: why, in a few words ("crashed (segmentation fault) while loading",
  // "took longer than 60 s while saving"), with the last line the child wrote to stderr when it
  // aborted. Empty for kFinished.
  std::string cause;
  // An allocation failed (under the address-space backstop, or the system's own limits), even if
  // the work went on (a reader that catches std::bad_alloc and reports its own error, say).
  bool memoryLimitReached = false;
  pid_t pid = 0;          // the child's id, once it existed: its temporary files carry it
  std::string lastStage;  // the last stage the child reported; empty if none
};

// The work runs in the child; what it returns comes back as ChildOutcome::result. An exception
// that escapes it ends the child as kCrashed with the exception's text, std::bad_alloc as kMemory.
using ChildWork = std::function<std::string(ChildChannel&)>;
// Called in the caller's thread with what the child reported through ChildChannel::Progress.
using ChildProgress = std::function<void(const std::string& stage, float fraction)>;

// Forks, runs `work` in the child within `limits` (no core files either), and waits for it while
// relaying its progress. A fork or pipe that fails for want of processes or descriptors is tried
// again a few times (for about a second) before the outcome is kNoChild. The child's standard output and error are
// captured, not shown; it closes the descriptors it inherited, so that it holds no other child's pipe and no lock of
// the caller's, and it is killed if the caller dies. Call it while no other thread runs (see RunInChildren). Never
// throws.
ChildOutcome RunInChild(const ChildLimits& limits, const ChildWork& work, const ChildProgress& progress = {});

// Runs `count` pieces of work, each in a child of its own as RunInChild does, at most `parallel`
// at once, all from the calling thread (a fork from a process with other threads running could
// copy a lock one of them holds: the child would wait on it for ever). `task(i, limits)` gives the
// work of piece i and sets its limits; `progress` (may be empty) and `done` are called in the
// calling thread, `done` once per piece, in the order the pieces end. A piece that cannot start for
// want of processes or descriptors waits for a running piece to end and tries again (with none
// running, as RunInChild does); `task` is called once per piece all the same.
using ChildTask = std::function<ChildWork(std::size_t index, ChildLimits& limits)>;
using ChildProgressOf = std::function<void(std::size_t index, const std::string& stage, float fraction)>;
using ChildDone = std::function<void(std::size_t index, ChildOutcome outcome)>;
void RunInChildren(std::size_t count, std::size_t parallel, const ChildTask& task, const ChildProgressOf& progress,
                   const ChildDone& done);

// Children running now, so that a signal handler can stop them: calls `kill(pid, signal)` for
// each. Async-signal-safe.
void SignalChildren(int signal);

// Makes SIGINT, SIGTERM and SIGHUP reach the running children too (their own handlers then clean
// up after them), then lets the handler installed before this call, or the default action, take
// its course. Call once, after any other handler of these signals is installed.
void ForwardSignalsToChildren();

}  // namespace modelopt::io
