#include "tools/modelopt/place/OutputSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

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

}  // namespace

void OutputSet::File::Fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
}

bool OutputSet::File::Write(const void* data, std::size_t size) {
  if (stream_ == nullptr) Fail(EBADF);
  if (error_ != 0) return false;
  if (size > 0 && std::fwrite(data, 1, size, stream_) != size) Fail(errno);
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
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  // a rename onto a directory would fail only at the very end, after the other files of the set
  if (replacing && S_ISDIR(existing.st_mode)) return Describe("cannot write", target, EISDIR);

  thread_local std::mt19937 random{std::random_device{}()};
  const fs::path path(target);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  File entry;
  entry.target_ = target;
  int fd = -1;
  int error = EEXIST;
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
  if (fd < 0) return Describe("cannot create a temporary file for", target, error);
  entry.registration_ = Register(entry.temp_);
  const auto fail = [&](int e) {
    ::close(fd);
    ::unlink(entry.temp_.c_str());
    Unregister(entry.registration_);
    return Describe("cannot create a temporary file for", target, e);
  };
  if (replacing && S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
  entry.stream_ = ::fdopen(fd, "w+b");
  if (entry.stream_ == nullptr) return fail(errno);
  files_.push_back(std::move(entry));
  file = &files_.back();
  return {};
}

bool OutputSet::Has(const std::string& target) const {
  return std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.target_ == target; });
}

Error OutputSet::Commit(const std::vector<std::string>& last) {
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
  while (!files_.empty()) {
    File& file = files_.front();
    if (std::rename(file.temp_.c_str(), file.target_.c_str()) != 0) {
      error = Describe("cannot rename into", file.target_, errno);
      Discard();  // only the files not renamed yet are left
      return error;
    }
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

Error WriteFile(const std::string& target, const void* data, std::size_t size) {
  OutputSet set;
  OutputSet::File* file = nullptr;
  Error error = set.Open(target, file);
  if (!error.empty()) return error;
  file->Write(data, size);
  return set.Commit();
}

void UnlinkTemporaries() noexcept {
  for (Registration* r = gRegistry.load(); r != nullptr; r = r->next.load()) {
    if (r->state.load() == Registration::kLive) ::unlink(r->path);
  }
}

}  // namespace modelopt::place
