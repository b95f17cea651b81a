#include "tools/common/place/OutputSet.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "tools/common/place/Signals.h"

namespace modelopt::place {

// A registry entry: the name of one temporary file. Entries are never freed, only reused, so that a
// signal handler walking the list never meets freed memory; a process holds at most as many as it
// ever had temporary files at once.
struct Registration {
  enum State : int { kFree, kClaimed, kLive };
  std::atomic<Registration*> next{nullptr};
  std::atomic<int> state{kFree};
  std::size_t capacity = 0;
  char* path = nullptr;
};

namespace {

namespace fs = std::filesystem;

// UnlinkTemporaries runs in signal handlers: nothing it touches may take a lock
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<Registration*>::is_always_lock_free);

std::atomic<Registration*> gRegistry{nullptr};

Registration* Register(const std::string& path) {
  for (Registration* r = gRegistry.load(); r != nullptr; r = r->next.load()) {
    int expected = Registration::kFree;
    if (r->capacity > path.size() && r->state.compare_exchange_strong(expected, Registration::kClaimed)) {
      std::memcpy(r->path, path.c_str(), path.size() + 1);
      r->state.store(Registration::kLive);
      return r;
    }
  }
  auto* r = new Registration;
  r->capacity = std::max<std::size_t>(path.size() + 1, 256);
  r->path = new char[r->capacity];
  std::memcpy(r->path, path.c_str(), path.size() + 1);
  r->state.store(Registration::kLive);
  Registration* head = gRegistry.load();
  do {
    r->next.store(head);
  } while (!gRegistry.compare_exchange_weak(head, r));
  return r;
}

void Unregister(Registration*& r) {
  if (r != nullptr) r->state.store(Registration::kFree);
  r = nullptr;
}

std::string Describe(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Exclusive flock locks on a set of directories, taken in name order so that two runs never wait
// on each other; held until destroyed. A directory that cannot be opened is not locked (the rename
// into it reports the error).
class DirectoryLocks {
 public:
  explicit DirectoryLocks(const std::set<std::string>& dirs) {
    for (const std::string& dir : dirs) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      fds_.push_back(fd);
    }
  }
  ~DirectoryLocks() {
    for (const int fd : fds_) ::close(fd);  // closing releases the lock
  }
  DirectoryLocks(const DirectoryLocks&) = delete;
  DirectoryLocks& operator=(const DirectoryLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// Copies the file `from` to `to`, a device or FIFO opened for writing (standard output when empty).
Error CopyInto(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::strerror(errno);
  const int out = to.empty() ? STDOUT_FILENO : ::open(to.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::strerror(e);
  }
  Error error;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = std::strerror(errno);
        break;
      }
      done += w;
    }
    if (!error.empty()) break;
  }
  ::close(in);
  if (!to.empty() && ::close(out) != 0 && error.empty()) error = std::strerror(errno);
  return error;
}

}  // namespace

void OutputSet::CacheDrop::Start(const std::string& path) {
  // looked at through a descriptor that opens nothing, and opened for reading only once it is known
  // to be a regular file (whatever a link or device put in its place meanwhile)
  const int at = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) return;
  struct stat info {};
  int fd = -1;
  if (::fstat(at, &info) == 0 && S_ISREG(info.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(at);
    fd = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  }
  ::close(at);
  if (fd < 0) return;
  try {
    thread_ = std::thread([fd] {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    });
  } catch (const std::exception&) {
    ::close(fd);  // no thread to spare: the rename frees the pages, as without
  }
}

void OutputSet::CacheDrop::Wait() {
  if (thread_.joinable()) thread_.join();
}

void OutputSet::File::Fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
}

bool OutputSet::File::Write(const void* data, std::size_t size) {
  if (stream_ == nullptr) Fail(EBADF);
  if (error_ != 0) return false;
  if (size > 0 && std::fwrite(data, 1, size, stream_) != size) Fail(errno);
  // the disk write of what is written so far is started every few megabytes, so that the sync
  // before the rename waits for the last of it only (a hint: the sync still does the work)
  constexpr std::size_t kStartEvery = std::size_t{8} << 20;
  unstarted_ += size;
  if (error_ == 0 && unstarted_ >= kStartEvery) {
    unstarted_ = 0;
    if (std::fflush(stream_) != 0) Fail(errno);
    ::sync_file_range(fileno(stream_), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return error_ == 0;
}

Error OutputSet::File::Close() {
  if (stream_ != nullptr) {
    // synced before the rename, so that the target never names data still in flight
    if (std::fflush(stream_) != 0) Fail(errno);
    if (::fsync(fileno(stream_)) != 0) Fail(errno);
    if (std::fclose(stream_) != 0) Fail(errno);
    stream_ = nullptr;
  }
  return error_ != 0 ? Describe("cannot write", target_, error_) : Error();
}

OutputSet::~OutputSet() { Discard(); }

Error OutputSet::Open(const std::string& target, File*& file) {
  file = nullptr;
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->target_ == target && it->stream_ == nullptr) {
      ::unlink(it->temp_.c_str());
      Unregister(it->registration_);
      files_.erase(it);
      break;
    }
  }
  const Target resolved = ResolveTarget(target);
  if (!resolved.error.empty()) return resolved.error;
  struct stat existing {};
  const bool replacing = resolved.kind == TargetKind::kRegular && ::stat(resolved.real.c_str(), &existing) == 0;

  thread_local std::mt19937 random{std::random_device{}()};
  const bool direct = resolved.kind == TargetKind::kStream || resolved.kind == TargetKind::kStdout;
  const fs::path path(direct ? (resolved.kind == TargetKind::kStdout ? "stdout" : target) : resolved.real);
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (direct) dir = TemporaryDirectory();
  File entry;
  entry.target_ = target;
  entry.real_ = resolved.real;
  entry.kind_ = resolved.kind;
  int fd = -1;
  int error = EEXIST;
  // a stop signal between the file's creation and its registration would find nothing to remove:
  // it is held back until the registry knows the file
  sigset_t stops, before;
  sigemptyset(&stops);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  const bool held = pthread_sigmask(SIG_BLOCK, &stops, &before) == 0;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".modelopt-%ld-%08x.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned>(random()));
    entry.temp_ = (dir / ("." + path.filename().string() + suffix)).string();
    // 0666 lets the umask decide, as for any new file
    fd = ::open(entry.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
      if (error != EEXIST) break;
    }
  }
  if (fd >= 0) {
    try {
      entry.registration_ = Register(entry.temp_);
    } catch (...) {
      ::close(fd);
      ::unlink(entry.temp_.c_str());
      if (held) pthread_sigmask(SIG_SETMASK, &before, nullptr);
      throw;
    }
    // (with the stop signals still held back, which the thread keeps)
    if (replacing && held) entry.replaced_.Start(resolved.real);
  }
  if (held) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) return Describe("cannot create a temporary file for", target, error);
  const auto fail = [&](int e) {
    ::close(fd);
    ::unlink(entry.temp_.c_str());
    Unregister(entry.registration_);
    return Describe("cannot create a temporary file for", target, e);
  };
  if (replacing && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
  entry.stream_ = ::fdopen(fd, "w+b");
  if (entry.stream_ == nullptr) return fail(errno);
  files_.push_back(std::move(entry));
  file = &files_.back();
  return {};
}

bool OutputSet::Has(const std::string& target) const {
  return std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.target_ == target; });
}

OutputSet::File* OutputSet::Find(const std::string& target) {
  const auto it = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.target_ == target; });
  return it != files_.end() ? &*it : nullptr;
}

std::vector<std::string> OutputSet::Targets() const {
  std::vector<std::string> targets;
  for (const File& file : files_) targets.push_back(file.target_);
  return targets;
}

bool OutputSet::Drop(const std::string& target) {
  const auto it = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.target_ == target; });
  if (it == files_.end()) return false;
  it->Close();
  ::unlink(it->temp_.c_str());
  Unregister(it->registration_);
  files_.erase(it);
  return true;
}

Error OutputSet::Commit(const std::vector<std::string>& last, const std::function<Error()>& underLock) {
  Error error;
  for (File& file : files_) {
    const Error closed = file.Close();
    if (error.empty()) error = closed;
  }
  if (!error.empty()) {
    Discard();
    return error;
  }
  for (const std::string& name : last) {
    const auto it = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.target_ == name; });
    if (it != files_.end()) files_.splice(files_.end(), files_, it);
  }
  {
    std::set<std::string> dirs;
    for (const File& file : files_) {
      if (file.kind_ == TargetKind::kNew || file.kind_ == TargetKind::kRegular) {
        // by its real path: one directory spelled two ways ("out", "/abs/out") is locked once, as a
        // second flock on it from this process would wait for ever
        const fs::path parent = fs::path(file.real_).parent_path();
        std::error_code ec;
        const fs::path real = fs::canonical(parent.empty() ? fs::path(".") : parent, ec);
        dirs.insert(ec ? (parent.empty() ? std::string(".") : parent.string()) : real.string());
      }
    }
    const DirectoryLocks locks(dirs);
    if (underLock) {
      error = underLock();
      if (!error.empty()) {
        Discard();
        return error;
      }
    }
    for (File& file : files_) file.replaced_.Wait();
    const PlacingGuard guard;
    if (!guard.Placing()) {
      Discard();
      return "interrupted";
    }
    for (auto it = files_.begin(); it != files_.end();) {
      if (it->kind_ != TargetKind::kNew && it->kind_ != TargetKind::kRegular) {
        ++it;
        continue;
      }
      if (std::rename(it->temp_.c_str(), it->real_.c_str()) != 0) {
        error = Describe("cannot rename into", it->target_, errno);
        Discard();  // only the files not placed yet are left
        return error;
      }
      Unregister(it->registration_);
      it = files_.erase(it);
    }
  }
  // outside the lock and with signals let through: opening a FIFO waits for its reader
  while (!files_.empty()) {
    File& file = files_.front();
    error = CopyInto(file.temp_, file.kind_ == TargetKind::kStdout ? std::string() : file.real_);
    if (!error.empty()) {
      error = "cannot write " + file.target_ + ": " + error;
      Discard();
      return error;
    }
    ::unlink(file.temp_.c_str());
    Unregister(file.registration_);
    files_.pop_front();
  }
  return {};
}

void OutputSet::Discard() {
  for (File& file : files_) {
    file.Close();
    ::unlink(file.temp_.c_str());
    Unregister(file.registration_);
  }
  files_.clear();
}

std::string TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

Error StageFile(OutputSet& set, const std::string& target, const void* data, std::size_t size) {
  OutputSet staged;  // a set of its own first, so that a failure leaves `set` as it was
  OutputSet::File* file = nullptr;
  Error error = staged.Open(target, file);
  if (!error.empty()) return error;
  file->Write(data, size);
  error = file->Close();
  if (!error.empty()) return error;
  set.Adopt(staged);
  return {};
}

Error WriteFile(const std::string& target, const void* data, std::size_t size) {
  OutputSet set;
  const Error error = StageFile(set, target, data, size);
  return error.empty() ? set.Commit() : error;
}

void UnlinkTemporaries() noexcept {
  for (Registration* r = gRegistry.load(); r != nullptr; r = r->next.load()) {
    if (r->state.load() == Registration::kLive) ::unlink(r->path);
  }
}

}  // namespace modelopt::place
