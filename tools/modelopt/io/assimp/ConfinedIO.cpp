#include "tools/modelopt/io/assimp/ConfinedIO.h"

#include <assimp/material.h>
#include <assimp/scene.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <assimp/IOStream.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace modelopt::io {
namespace {

namespace fs = std::filesystem;

// Reads from bytes held in memory, its own or borrowed.
class MemoryStream : public Assimp::IOStream {
 public:
  // Borrows the bytes: owned_ stays empty and the buffer must outlive the stream.
  MemoryStream(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit MemoryStream(std::vector<char> owned)
      : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}

  // Copies whole items only, as fread does: with 10 bytes left, size 4 and count 5 give 2 items,
  // and the last 2 bytes stay unread. Dividing what is left by size avoids the product size *
  // count, which could overflow.
  size_t Read(void* buffer, size_t size, size_t count) override {
    if (size == 0 || buffer == nullptr) return 0;
    const size_t items = std::min(count, (size_ - at_) / size);
    std::memcpy(buffer, data_ + at_, items * size);
    at_ += items * size;
    return items;
  }
  size_t Write(const void*, size_t, size_t) override { return 0; }
  // Keeps at_ within 0..size_, which Read needs so that size_ - at_ cannot wrap. From the end, the
  // unsigned offset counts backwards: 10 in a stream of 100 bytes leads to 90. A failed seek
  // leaves the position as it was.
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    const size_t base = origin == aiOrigin_SET ? 0 : origin == aiOrigin_CUR ? at_ : size_;
    if (origin == aiOrigin_END) {
      if (offset > size_) return aiReturn_FAILURE;
      at_ = size_ - offset;
      return aiReturn_SUCCESS;
    }
    // Compared as a difference, because base + offset could wrap for a huge offset.
    if (offset > size_ - base) return aiReturn_FAILURE;
    at_ = base + offset;
    return aiReturn_SUCCESS;
  }
  size_t Tell() const override { return at_; }
  size_t FileSize() const override { return size_; }
  void Flush() override {}

 private:
  // Must stay declared before data_ and size_: members are initialised in this order, and the
  // owning constructor takes both from the vector already moved in here.
  std::vector<char> owned_;
  const char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The real path of an open descriptor, from /proc.
std::string RealPathOf(int fd) {
  char link[64], target[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(link, target, PATH_MAX);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Makes a path taken from a model fit for a message: at most 200 bytes, with '?' for control
// characters such as line breaks.
std::string Shown(const std::string& path) {
  std::string shown;
  for (const char c : path.substr(0, 200)) shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return shown;
}

std::string FileName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when something exists at `path` (a link is followed).
bool Present(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string FolderRoot(const std::string& folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(folder.empty() ? "." : folder, ec), ec);
  if (ec) return {};
  std::string text = root.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

bool InsideRoots(const std::string& real, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (!root.empty() && real.compare(0, root.size(), root) == 0) return true;
  }
  return false;
}

ConfinedRead ReadConfined(const std::string& path, const std::vector<std::string>& roots) {
  ConfinedRead read;
  // not blocking: opening a FIFO would otherwise wait for a writer
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return read;  // missing or unreadable: the reader says so
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    read.status = ConfinedRead::kRefused;
    read.reason = "is not a regular file";
  } else if (!InsideRoots(RealPathOf(fd), roots)) {
    read.status = ConfinedRead::kRefused;
    read.reason = "lies outside the model's folder";
  } else {
    read.status = ConfinedRead::kRead;
    read.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < read.bytes.size()) {
      const ssize_t n = ::pread(fd, read.bytes.data() + got, read.bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    read.bytes.resize(got);
  }
  ::close(fd);
  return read;
}

ConfinedIO::ConfinedIO(std::string name, const char* data, std::size_t size, std::optional<std::string> folder,
                       const std::vector<std::string>& more)
    : name_(std::move(name)), data_(data), size_(size) {
  if (folder) {
    const std::string root = FolderRoot(*folder);
    if (!root.empty()) {
      roots_.push_back(root);
      for (const std::string& dir : more) {
        const std::string extra = FolderRoot(dir);
        if (!extra.empty()) roots_.push_back(extra);
      }
      std::error_code ec;
      main_ = fs::weakly_canonical(fs::absolute(name_, ec), ec).string();
    }
  }
}

void ConfinedIO::Refuse(const std::string& path, const std::string& reason) const {
  refused_.push_back({path, reason});
}

void ConfinedIO::Accept(const std::string& path) const { accepted_.push_back(FileName(path)); }

// Matches by file name alone, whichever came first: a refused '/old/a.bin' is dropped if an
// 'a.bin' was found in the folder.
std::string ConfinedIO::Refused() const {
  for (const Refusal& refusal : refused_) {
    const std::string name = FileName(refusal.path);
    if (std::find(accepted_.begin(), accepted_.end(), name) == accepted_.end())
      return "the reference '" + Shown(refusal.path) + "' " + refusal.reason;
  }
  return {};
}

std::string ConfinedIO::Judge(const std::string& path, std::string& canonical) const {
  if (roots_.empty()) return "is not followed: the model was read from memory and has no folder";
  std::error_code ec;
  canonical = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
  if (ec || !InsideRoots(canonical, roots_)) return "lies outside the model's folder";
  return {};
}

bool ConfinedIO::Exists(const char* path) const {
  if (path == nullptr) return false;
  if (name_ == path) return true;
  std::string canonical;
  const std::string why = Judge(path, canonical);
  if (!why.empty()) {
    if (roots_.empty() || Present(path)) Refuse(path, why);
    return false;
  }
  if (canonical == main_) return true;
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return false;  // missing: the reader decides
  if (!S_ISREG(info.st_mode)) {
    Refuse(path, "is not a regular file");
    return false;
  }
  Accept(path);
  return true;
}

Assimp::IOStream* ConfinedIO::Open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr)
    return nullptr;
  if (name_ == path) return new MemoryStream(data_, size_);
  std::string canonical;
  const std::string why = Judge(path, canonical);
  if (!why.empty()) {
    if (roots_.empty() || Present(path)) Refuse(path, why);
    return nullptr;
  }
  if (canonical == main_) return new MemoryStream(data_, size_);
  ConfinedRead read = ReadConfined(canonical, roots_);
  if (read.status == ConfinedRead::kMissing) return nullptr;
  if (read.status == ConfinedRead::kRefused) {
    Refuse(path, read.reason);  // a link changed since it was judged, or not a regular file
    return nullptr;
  }
  Accept(path);
  return new MemoryStream(std::move(read.bytes));
}

void ConfinedIO::Close(Assimp::IOStream* stream) { delete stream; }

std::string CheckTextureReferences(const aiScene& scene, const std::string& folder,
                                   const std::vector<std::string>& more) {
  std::vector<std::string> roots{FolderRoot(folder)};
  for (const std::string& dir : more) roots.push_back(FolderRoot(dir));
  if (roots[0].empty() || scene.mMaterials == nullptr) return {};
  const fs::path root(roots[0]);
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    const aiMaterial* material = scene.mMaterials[m];
    if (material == nullptr) continue;
    for (int type = aiTextureType_NONE; type <= AI_TEXTURE_TYPE_MAX; ++type) {
      const auto kind = static_cast<aiTextureType>(type);
      for (unsigned k = 0; k < material->GetTextureCount(kind); ++k) {
        aiString given;
        if (material->GetTexture(kind, k, &given) != aiReturn_SUCCESS) continue;
        std::string path = given.C_Str();
        if (path.empty() || path[0] == '*' || path.compare(0, 5, "data:") == 0) continue;
        std::replace(path.begin(), path.end(), '\\', '/');
        const fs::path file = fs::path(path).is_absolute() ? fs::path(path) : root / path;
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) continue;  // missing: nothing is read
        std::error_code ec;
        const std::string real = fs::weakly_canonical(file, ec).string();
        if (ec || !InsideRoots(real, roots)) continue;  // outside: never read, named as it is
        if (!S_ISREG(info.st_mode)) return "the texture reference '" + Shown(given.C_Str()) + "' is not a regular file";
      }
    }
  }
  return {};
}

}  // namespace modelopt::io
