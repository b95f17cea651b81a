#include "tools/modelopt/io/assimp/Isolate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define MODELOPT_ISOLATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODELOPT_ISOLATE_ASAN 1
#endif
#endif

namespace modelopt::io {

// Messages from the child: a type byte, the payload's length (4 bytes, host order) and the payload.
enum : char { kProgress = 'P', kMemoryNote = 'M', kResult = 'R', kFailure = 'F', kNoMemory = 'N' };

struct ChildAccess {
  static int Fd(const ChildChannel& channel) { return channel.fd_; }
};

namespace {

using Clock = std::chrono::steady_clock;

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
#if !defined(MODELOPT_ISOLATE_ASAN)
  if (limits.memoryBytes > 0) {
    const std::uint64_t base = PagesInStatm(::getpid(), 0);
    rlimit memory{};
    ::getrlimit(RLIMIT_AS, &memory);
    const rlim_t wanted = static_cast<rlim_t>(base + limits.memoryBytes);
    memory.rlim_cur = memory.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, memory.rlim_max);
    ::setrlimit(RLIMIT_AS, &memory);
  }
#endif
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

ChildOutcome RunInChild(const ChildLimits& limits, const ChildWork& work, const ChildProgress& progress) {
  ChildOutcome outcome;
  int messages[2], output[2];
  if (::pipe2(messages, O_CLOEXEC) != 0) {
    outcome.cause = std::string("cannot start a worker process: ") + std::strerror(errno);
    return outcome;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    outcome.cause = std::string("cannot start a worker process: ") + std::strerror(errno);
    ::close(messages[0]);
    ::close(messages[1]);
    return outcome;
  }
  std::fflush(nullptr);  // nothing buffered here is written again by the child
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.cause = std::string("cannot start a worker process: ") + std::strerror(errno);
    for (const int fd : {messages[0], messages[1], output[0], output[1]}) ::close(fd);
    return outcome;
  }
  if (pid == 0) {
    ::close(messages[0]);
    ::close(output[0]);
    RunChild(limits, work, messages[1], output[1]);
  }
  outcome.pid = pid;
  const int slot = Register(pid);
  ::close(messages[1]);
  ::close(output[1]);
  ::fcntl(messages[0], F_SETFL, O_NONBLOCK);
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);

  const Clock::time_point start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(limits.seconds);
#if defined(MODELOPT_ISOLATE_ASAN)
  const bool watchResident = limits.memoryBytes > 0;
  const std::uint64_t residentLimit = PagesInStatm(::getpid(), 1) + limits.memoryBytes;
#else
  const bool watchResident = false;
  const std::uint64_t residentLimit = 0;
#endif

  std::string inbox, printed;
  bool gotResult = false, failed = false, noMemory = false, timedOut = false, overMemory = false;
  std::string failure;
  bool messagesOpen = true, outputOpen = true;
  auto drain = [&](int fd, std::string& into, bool& open, std::size_t keep) {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        if (keep > 0 && into.size() > 2 * keep) into.erase(0, into.size() - keep);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) open = false;
      return;
    }
  };
  auto parse = [&] {
    std::size_t at = 0;
    while (inbox.size() - at >= 5) {
      std::uint32_t length = 0;
      std::memcpy(&length, inbox.data() + at + 1, sizeof length);
      if (inbox.size() - at - 5 < length) break;
      const char type = inbox[at];
      const char* payload = inbox.data() + at + 5;
      if (type == kProgress && length >= sizeof(float)) {
        float fraction = 0.0f;
        std::memcpy(&fraction, payload, sizeof fraction);
        outcome.lastStage.assign(payload + sizeof fraction, length - sizeof fraction);
        if (progress) progress(outcome.lastStage, fraction);
      } else if (type == kMemoryNote) {
        outcome.memoryLimitReached = true;
      } else if (type == kResult) {
        outcome.result.assign(payload, length);
        gotResult = true;
      } else if (type == kFailure) {
        failure.assign(payload, length);
        failed = true;
      } else if (type == kNoMemory) {
        noMemory = true;
      }
      at += 5 + length;
    }
    inbox.erase(0, at);
  };

  while (messagesOpen || outputOpen) {
    pollfd fds[2];
    nfds_t count = 0;
    if (messagesOpen) fds[count++] = {messages[0], POLLIN, 0};
    if (outputOpen) fds[count++] = {output[0], POLLIN, 0};
    int wait = -1;
    if (limits.seconds > 0.0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    if (watchResident) wait = wait < 0 ? 50 : std::min(wait, 50);
    const int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) break;
    if (messagesOpen) {
      drain(messages[0], inbox, messagesOpen, 0);
      parse();
    }
    if (outputOpen) drain(output[0], printed, outputOpen, 4096);
    if (limits.seconds > 0.0 && Clock::now() >= deadline && (messagesOpen || outputOpen)) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (watchResident && PagesInStatm(pid, 1) > residentLimit) {
      overMemory = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Unregister(slot);
  // what was still in the pipes when the child ended
  drain(messages[0], inbox, messagesOpen, 0);
  parse();
  drain(output[0], printed, outputOpen, 4096);
  ::close(messages[0]);
  ::close(output[0]);

  const std::string during = outcome.lastStage.empty() ? "" : " while " + outcome.lastStage;
  const bool killedBySignal = WIFSIGNALED(status);
  const int sig = killedBySignal ? WTERMSIG(status) : 0;
  if (gotResult && !killedBySignal && WEXITSTATUS(status) == 0) {
    outcome.end = ChildOutcome::End::kFinished;
    return outcome;
  }
  if (timedOut || sig == SIGXCPU) {
    outcome.end = ChildOutcome::End::kTimeout;
    outcome.cause = (timedOut ? "took longer than " : "used more CPU time than ") + Seconds(limits.seconds) + during;
    return outcome;
  }
  if (overMemory || noMemory || (outcome.memoryLimitReached && limits.memoryBytes > 0)) {
    outcome.end = ChildOutcome::End::kMemory;
    outcome.cause = "needed more memory than the limit of " + Mebibytes(limits.memoryBytes) + during;
    return outcome;
  }
  outcome.end = ChildOutcome::End::kCrashed;
  if (failed) {
    outcome.cause = "failed" + during + ": " + failure;
  } else if (killedBySignal && (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)) {
    outcome.cause = "stopped (" + SignalName(sig) + ")" + during;
  } else if (!killedBySignal && (WEXITSTATUS(status) == 128 + SIGINT || WEXITSTATUS(status) == 128 + SIGTERM ||
                                 WEXITSTATUS(status) == 128 + SIGHUP)) {
    // the status a clean-up handler exits with after one of these
    outcome.cause = "stopped (" + SignalName(WEXITSTATUS(status) - 128) + ")" + during;
    return outcome;
  } else if (killedBySignal) {
    outcome.cause = "crashed (" + SignalName(sig) + ")" + during;
  } else {
    outcome.cause = "ended without a result (exit status " + std::to_string(WEXITSTATUS(status)) + ")" + during;
  }
  const std::string last = LastLine(printed);
  if (!last.empty() && (sig == SIGABRT || !killedBySignal)) outcome.cause += ": " + last;
  return outcome;
}

}  // namespace modelopt::io
