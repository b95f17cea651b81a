#include "tools/modelopt/worker/Isolate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define MODELOPT_ISOLATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODELOPT_ISOLATE_ASAN 1
#endif
#endif

namespace modelopt::io {

// Messages from the child: a type byte, the payload's length (4 bytes, host order) and the payload.
enum : char {
  kProgress = 'P',
  kMemoryNote = 'M',
  kResult = 'R',
  kFailure = 'F',
  kNoMemory = 'N',
  kBase = 'B',  // the child's resident size when it starts, 8 bytes
};

struct ChildAccess {
  static int Fd(const ChildChannel& channel) { return channel.fd_; }
};

namespace {

using Clock = std::chrono::steady_clock;

// How often the resident size of a child with a memory limit is looked at, in ms. Its peak since
// the last look is what counts, so a short burst between two looks is seen too.
constexpr int kWatchMs = 10;

// Writes all of `size` bytes, or gives up when the caller has gone.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Send(int fd, char type, const char* payload, std::size_t size) {
  char head[5];
  head[0] = type;
  const std::uint32_t length = static_cast<std::uint32_t>(size);
  std::memcpy(head + 1, &length, sizeof length);
  WriteAll(fd, head, sizeof head);
  WriteAll(fd, payload, size);
}

// The child's end of the message pipe, for the new-handler, which has no other way to reach it.
int g_childFd = -1;

// The child's memory limit and what it held at its start, in bytes (0: no limit), for the check
// at each change of stage; and the stage it last reported.
std::uint64_t g_childLimit = 0, g_childBase = 0;
std::string g_childStage;

// Called when operator new finds no memory: tells the caller once that the limit was reached, then
// fails the allocation as usual.
void NoteMemoryLimit() {
  Send(g_childFd, kMemoryNote, nullptr, 0);
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

// Children running now, for SignalChildren. Slots are claimed and cleared with atomics only.
constexpr int kMaxChildren = 256;
std::atomic<pid_t> g_children[kMaxChildren];

int Register(pid_t pid) {
  for (int k = 0; k < kMaxChildren; ++k) {
    pid_t none = 0;
    if (g_children[k].compare_exchange_strong(none, pid)) return k;
  }
  return -1;  // more children than slots: this one is not signalled, only waited for
}

void Unregister(int slot) {
  if (slot >= 0) g_children[slot].store(0);
}

// Field 0 (virtual size) or 1 (resident size) of a process, in bytes, from /proc; 0 if unknown.
std::uint64_t PagesInStatm(pid_t pid, int field) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  unsigned long long values[2] = {0, 0};
  if (std::sscanf(text, "%llu %llu", &values[0], &values[1]) != 2) return 0;
  return values[field] * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The most a process has held resident since it began (since its fork, for a child), in bytes, from
// /proc; 0 if unknown (the process is gone, or no descriptor is left to read it with).
std::uint64_t PeakResident(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  std::size_t size = 0;
  for (ssize_t n; size < sizeof text - 1 && (n = ::read(fd, text + size, sizeof text - 1 - size)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text[size] = '\0';
  const char* line = std::strstr(text, "\nVmHWM:");
  unsigned long long kib = 0;
  if (line == nullptr || std::sscanf(line + 7, "%llu", &kib) != 1) return 0;
  return kib * 1024;
}

#if !defined(MODELOPT_ISOLATE_ASAN)
// The address space a child with a memory limit of `memory` bytes may take beyond what it holds
// when it starts: only a backstop for what the resident watch cannot see in time (a reservation
// made and filled between two looks). Address space is not memory: every thread's stack and
// allocator arena, and every chunk reserved but never written, take it without taking memory, so
// the backstop stays far above the limit and grows with the threads a reader may start.
std::uint64_t AddressSpaceBackstop(std::uint64_t memory) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const std::uint64_t threads = std::max(1u, std::thread::hardware_concurrency()) + 2;
  const std::uint64_t perThread = std::uint64_t{256} << 20;  // a stack and an arena, with room
  if (memory > (UINT64_MAX / 2 - threads * perThread) / 16) return UINT64_MAX;
  return 16 * memory + 16 * kGiB + threads * perThread;
}
#endif

// Closes every descriptor above 2 except `a` and `b`, so that the child holds no pipe of another
// child (whose end of file would then wait for this one) and no lock of the caller's.
void CloseInherited(int a, int b) {
  const int low = std::min(a, b), high = std::max(a, b);
  for (int fd = 3; fd < low; ++fd) ::close(fd);
  for (int fd = low + 1; fd < high; ++fd) ::close(fd);
  if (::close_range(static_cast<unsigned>(high) + 1, ~0u, 0) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = high + 1; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void RunChild(const ChildLimits& limits, const ChildWork& work, int messages, int output) {
  // the output pipe becomes the child's stdout and stderr; nothing it prints reaches the terminal
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  ::close(output);
  CloseInherited(messages, STDERR_FILENO);
  // a crash stops here, with the default action, not in a handler the caller installed; the
  // handlers of SIGINT, SIGTERM and SIGHUP stay, to clean up after the child as after the caller
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(sig, SIG_DFL);
  // the caller's other children are not this one's to signal
  for (auto& child : g_children) child.store(0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (limits.seconds > 0.0) {
    // the soft limit raises SIGXCPU, the hard one a second later SIGKILL
    const rlim_t seconds = static_cast<rlim_t>(std::ceil(limits.seconds));
    rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
  }
  if (limits.memoryBytes > 0) {
    // what the caller's resident watch counts from
    const std::uint64_t base = PeakResident(::getpid());
    char payload[sizeof base];
    std::memcpy(payload, &base, sizeof base);
    Send(messages, kBase, payload, sizeof payload);
    g_childLimit = limits.memoryBytes;
    g_childBase = base;
#if !defined(MODELOPT_ISOLATE_ASAN)
    // (AddressSanitizer's shadow memory takes terabytes of address space: no backstop there)
    const std::uint64_t space = PagesInStatm(::getpid(), 0);
    const std::uint64_t backstop = AddressSpaceBackstop(limits.memoryBytes);
    rlimit memory{};
    ::getrlimit(RLIMIT_AS, &memory);
    if (backstop < UINT64_MAX - space) {
      const rlim_t wanted = static_cast<rlim_t>(space + backstop);
      memory.rlim_cur = memory.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, memory.rlim_max);
      ::setrlimit(RLIMIT_AS, &memory);
    }
#endif
  }
  g_childFd = messages;
  std::set_new_handler(NoteMemoryLimit);
  ChildChannel channel(messages);
  try {
    const std::string result = work(channel);
    Send(messages, kResult, result.data(), result.size());
  } catch (const std::bad_alloc&) {
    Send(messages, kNoMemory, nullptr, 0);
  } catch (const std::exception& e) {
    Send(messages, kFailure, e.what(), std::strlen(e.what()));
  } catch (...) {
    Send(messages, kFailure, "unknown exception", 17);
  }
  // no destructors of statics, no atexit handlers, no buffers of the caller's flushed twice
  ::_exit(0);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "segmentation fault";
    case SIGBUS:
      return "bus error";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      return "arithmetic exception";
    case SIGABRT:
      return "aborted";
    case SIGKILL:
      return "killed";
    case SIGXCPU:
      return "CPU time limit";
    default:
      break;
  }
  const char* name = ::strsignal(sig);
  return name != nullptr ? name : "signal " + std::to_string(sig);
}

// The last non-empty line of what the child printed, shortened, or empty.
std::string LastLine(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::string line = text.substr(start, end - start);
  for (char& c : line) c = std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  constexpr std::size_t kMax = 160;
  if (line.size() > kMax) line = line.substr(0, kMax) + "...";
  return line;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string Mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

}  // namespace

void ChildChannel::Progress(const char* stage, float fraction) {
  if (g_childStage != stage) {
    // a stage that went past the limit between two looks of the caller's watch ends here, in its
    // own name, rather than in the next one's once the watch looks again
    if (g_childLimit > 0 && !g_childStage.empty()) {
      const std::uint64_t peak = PeakResident(::getpid());
      if (peak > g_childBase && peak - g_childBase > g_childLimit) {
        Send(fd_, kNoMemory, nullptr, 0);
        ::_exit(1);
      }
    }
    g_childStage = stage;
  }
  char payload[64];
  std::memcpy(payload, &fraction, sizeof fraction);
  const std::size_t length = std::min<std::size_t>(std::strlen(stage), sizeof payload - sizeof fraction);
  std::memcpy(payload + sizeof fraction, stage, length);
  Send(fd_, kProgress, payload, sizeof fraction + length);
}

void SignalChildren(int signal) {
  for (auto& child : g_children) {
    const pid_t pid = child.load();
    if (pid > 0) ::kill(pid, signal);
  }
}

namespace {

struct sigaction g_previous[3];
constexpr int kForwarded[3] = {SIGINT, SIGTERM, SIGHUP};

void Forward(int signal) {
  SignalChildren(signal);
  for (int k = 0; k < 3; ++k) {
    if (kForwarded[k] != signal) continue;
    const struct sigaction& before = g_previous[k];
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
      before.sa_handler(signal);
    } else if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) {
      return;
    }
  }
  // the default action, for the conventional exit status
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void ForwardSignalsToChildren() {
  for (int k = 0; k < 3; ++k) {
    struct sigaction action {};
    action.sa_handler = Forward;
    sigemptyset(&action.sa_mask);
    ::sigaction(kForwarded[k], &action, &g_previous[k]);
  }
}

namespace {

// One child from its fork to its end, driven by its caller's poll loop.
class Child {
 public:
  Child(const ChildLimits& limits, const ChildProgress& progress) : limits_(limits), progress_(progress) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Forks and starts `work`; false (with the outcome's cause set) when no child could be made.
  bool Start(const ChildWork& work) {
    int messages[2], output[2];
    if (::pipe2(messages, O_CLOEXEC) != 0) return Unstarted();
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(messages[0]);
      ::close(messages[1]);
      return Unstarted();
    }
    std::fflush(nullptr);  // nothing buffered here is written again by the child
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int error = errno;
      for (const int fd : {messages[0], messages[1], output[0], output[1]}) ::close(fd);
      errno = error;
      return Unstarted();
    }
    if (pid == 0) {
      ::close(messages[0]);
      ::close(output[0]);
      // a child whose caller is gone (killed outright) stops too, instead of running on alone;
      // SIGTERM, not SIGKILL, so that its handler removes its temporary files first
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      RunChild(limits_, work, messages[1], output[1]);
    }
    outcome_.pid = pid;
    slot_ = Register(pid);
    ::close(messages[1]);
    ::close(output[1]);
    messages_ = messages[0];
    output_ = output[0];
    ::fcntl(messages_, F_SETFL, O_NONBLOCK);
    ::fcntl(output_, F_SETFL, O_NONBLOCK);
    deadline_ =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits_.seconds));
    // until the child says what it holds at its start: what this process holds, which it copies
    residentBase_ = PagesInStatm(::getpid(), 1);
    return true;
  }

  // After a failed Start: whether it failed for want of descriptors or processes, which a child
  // that ends gives back.
  bool Retryable() const {
    return startError_ == EMFILE || startError_ == ENFILE || startError_ == EAGAIN || startError_ == ENOMEM;
  }

  // The descriptors to wait on; false when both pipes have ended.
  bool Running() const { return messages_ >= 0 || output_ >= 0; }
  void AddFds(std::vector<pollfd>& fds) const {
    if (messages_ >= 0) fds.push_back({messages_, POLLIN, 0});
    if (output_ >= 0) fds.push_back({output_, POLLIN, 0});
  }
  // How long the caller may wait before this child needs looking at, in ms; -1: until it writes.
  int Wait() const {
    int wait = -1;
    if (limits_.seconds > 0.0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    if (limits_.memoryBytes > 0) wait = wait < 0 ? kWatchMs : std::min(wait, kWatchMs);
    return wait;
  }

  // Reads what the child sent and applies the limits.
  void Pump() {
    Drain(messages_, inbox_, 0);
    Parse();
    Drain(output_, printed_, 4096);
    if (!Running()) return;
    if (limits_.seconds > 0.0 && Clock::now() >= deadline_) {
      timedOut_ = true;
      Stop();
    } else if (OverMemory(PeakResident(outcome_.pid))) {
      overMemory_ = true;
      Stop();
    }
  }

  // Waits for the child's end (its pipes have closed, or it was stopped) and says how it went.
  ChildOutcome Finish() {
    if (outcome_.pid <= 0) return std::move(outcome_);
    int status = 0;
    rusage usage{};
    while (::wait4(outcome_.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    Unregister(slot_);
    // a child that died between two looks of the watch, over its limit: the limit is the cause
    // (an allocation the child's code did not expect to fail may have crashed it)
    const bool result = gotResult_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result && OverMemory(static_cast<std::uint64_t>(usage.ru_maxrss) * 1024)) overMemory_ = true;
    // what was still in the pipes when the child ended
    Drain(messages_, inbox_, 0);
    Parse();
    Drain(output_, printed_, 4096);
    Close(messages_);
    Close(output_);
    Judge(status);
    return std::move(outcome_);
  }

 private:
  bool Unstarted() {
    startError_ = errno;
    outcome_.end = ChildOutcome::End::kNoChild;
    outcome_.cause = std::string("cannot start a worker process: ") + std::strerror(errno);
    return false;
  }

  // Whether `peak`, a resident size the child reached, is past its limit.
  bool OverMemory(std::uint64_t peak) const {
    return limits_.memoryBytes > 0 && peak > residentBase_ && peak - residentBase_ > limits_.memoryBytes;
  }

  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void Stop() {
    ::kill(outcome_.pid, SIGKILL);
    Close(messages_);
    Close(output_);
  }

  // Everything readable now; closes `fd` at its end.
  static void Drain(int& fd, std::string& into, std::size_t keep) {
    if (fd < 0) return;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        if (keep > 0 && into.size() > 2 * keep) into.erase(0, into.size() - keep);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) Close(fd);
      return;
    }
  }

  void Parse() {
    std::size_t at = 0;
    while (inbox_.size() - at >= 5) {
      std::uint32_t length = 0;
      std::memcpy(&length, inbox_.data() + at + 1, sizeof length);
      if (inbox_.size() - at - 5 < length) break;
      const char type = inbox_[at];
      const char* payload = inbox_.data() + at + 5;
      if (type == kProgress && length >= sizeof(float)) {
        float fraction = 0.0f;
        std::memcpy(&fraction, payload, sizeof fraction);
        outcome_.lastStage.assign(payload + sizeof fraction, length - sizeof fraction);
        if (progress_) progress_(outcome_.lastStage, fraction);
      } else if (type == kMemoryNote) {
        outcome_.memoryLimitReached = true;
      } else if (type == kResult) {
        outcome_.result.assign(payload, length);
        gotResult_ = true;
      } else if (type == kFailure) {
        failure_.assign(payload, length);
        failed_ = true;
      } else if (type == kNoMemory) {
        noMemory_ = true;
      } else if (type == kBase && length == sizeof residentBase_) {
        std::memcpy(&residentBase_, payload, sizeof residentBase_);
      }
      at += 5 + length;
    }
    inbox_.erase(0, at);
  }

  void Judge(int status) {
    ChildOutcome& outcome = outcome_;
    const std::string during = outcome.lastStage.empty() ? "" : " while " + outcome.lastStage;
    const bool killedBySignal = WIFSIGNALED(status);
    const int sig = killedBySignal ? WTERMSIG(status) : 0;
    const int exit = killedBySignal ? 0 : WEXITSTATUS(status);
    if (gotResult_ && !killedBySignal && exit == 0) {
      outcome.end = ChildOutcome::End::kFinished;
      return;
    }
    if (timedOut_ || sig == SIGXCPU) {
      outcome.end = ChildOutcome::End::kTimeout;
      outcome.cause =
          (timedOut_ ? "took longer than " : "used more CPU time than ") + Seconds(limits_.seconds) + during;
      return;
    }
    if (overMemory_ || noMemory_ || (outcome.memoryLimitReached && limits_.memoryBytes > 0)) {
      outcome.end = ChildOutcome::End::kMemory;
      outcome.cause = "needed more memory than the limit of " + Mebibytes(limits_.memoryBytes) + during;
      return;
    }
    outcome.end = ChildOutcome::End::kCrashed;
    if (failed_) {
      outcome.cause = "failed" + during + ": " + failure_;
    } else if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
      outcome.cause = "stopped (" + SignalName(sig) + ")" + during;
    } else if (exit == 128 + SIGINT || exit == 128 + SIGTERM || exit == 128 + SIGHUP) {
      // the status a clean-up handler exits with after one of these
      outcome.cause = "stopped (" + SignalName(exit - 128) + ")" + during;
      return;
    } else if (killedBySignal) {
      outcome.cause = "crashed (" + SignalName(sig) + ")" + during;
    } else {
      outcome.cause = "ended without a result (exit status " + std::to_string(exit) + ")" + during;
    }
    const std::string last = LastLine(printed_);
    if (!last.empty() && (sig == SIGABRT || !killedBySignal)) outcome.cause += ": " + last;
  }

  const ChildLimits limits_;
  const ChildProgress progress_;
  ChildOutcome outcome_;
  int slot_ = -1;
  int messages_ = -1, output_ = -1;
  Clock::time_point deadline_;
  std::uint64_t residentBase_ = 0;  // the child's resident size at its start, in bytes
  int startError_ = 0;
  std::string inbox_, printed_, failure_;
  bool gotResult_ = false, failed_ = false, noMemory_ = false, timedOut_ = false, overMemory_ = false;
};

// Waits until one of `children` has something to read or a limit to check.
void PollChildren(const std::vector<Child*>& children) {
  std::vector<pollfd> fds;
  int wait = -1;
  for (const Child* child : children) {
    child->AddFds(fds);
    const int w = child->Wait();
    if (w >= 0) wait = wait < 0 ? w : std::min(wait, w);
  }
  if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
    const timespec pause{0, 10 * 1000 * 1000};  // not expected; keeps a failing poll from spinning
    ::nanosleep(&pause, nullptr);
  }
}

// Pauses before the next attempt to start a child when none of ours runs whose end would free
// what the start lacked; false once the attempts are used up.
bool PauseBeforeRetry(int& attempts) {
  constexpr int kAttempts = 6;  // 20 ms doubling: about 1.3 s in all
  if (attempts >= kAttempts) return false;
  const long ms = 20L << attempts++;
  const timespec pause{ms / 1000, ms % 1000 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
  return true;
}

}  // namespace

ChildOutcome RunInChild(const ChildLimits& limits, const ChildWork& work, const ChildProgress& progress) {
  auto child = std::make_unique<Child>(limits, progress);
  for (int attempts = 0; !child->Start(work);) {
    if (!child->Retryable() || !PauseBeforeRetry(attempts)) return child->Finish();
    child = std::make_unique<Child>(limits, progress);
  }
  while (child->Running()) {
    PollChildren({child.get()});
    child->Pump();
  }
  return child->Finish();
}

void RunInChildren(std::size_t count, std::size_t parallel, const ChildTask& task, const ChildProgressOf& progress,
                   const ChildDone& done) {
  parallel = std::max<std::size_t>(parallel, 1);
  std::vector<std::pair<std::size_t, std::unique_ptr<Child>>> running;
  // the next piece, its work made, while it waits for a start
  struct Waiting {
    std::size_t index = 0;
    ChildLimits limits;
    ChildWork work;
    int attempts = 0;
  };
  std::unique_ptr<Waiting> waiting;
  std::size_t next = 0;
  while (next < count || waiting || !running.empty()) {
    while ((waiting || next < count) && running.size() < parallel) {
      if (!waiting) {
        waiting = std::make_unique<Waiting>();
        waiting->index = next++;
        waiting->work = task(waiting->index, waiting->limits);
      }
      const std::size_t index = waiting->index;
      const ChildProgress relay = [&progress, index](const std::string& stage, float fraction) {
        if (progress) progress(index, stage, fraction);
      };
      auto child = std::make_unique<Child>(waiting->limits, relay);
      if (child->Start(waiting->work)) {
        running.emplace_back(index, std::move(child));
        waiting.reset();
        continue;
      }
      // out of descriptors or processes: a running child's end gives some back, so the piece
      // waits for it; with none running, it tries again after a pause, a few times
      if (child->Retryable() && !running.empty()) break;
      if (child->Retryable() && PauseBeforeRetry(waiting->attempts)) continue;
      waiting.reset();
      done(index, child->Finish());
    }
    if (running.empty()) continue;
    std::vector<Child*> children;
    for (auto& [index, child] : running) children.push_back(child.get());
    PollChildren(children);
    for (std::size_t k = 0; k < running.size();) {
      Child& child = *running[k].second;
      child.Pump();
      if (child.Running()) {
        ++k;
        continue;
      }
      const std::size_t index = running[k].first;
      ChildOutcome outcome = child.Finish();
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
      done(index, std::move(outcome));
    }
  }
}

}  // namespace modelopt::io
