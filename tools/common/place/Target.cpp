#include "tools/common/place/Target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace modelopt::place {
namespace {

namespace fs = std::filesystem;

Error Cannot(const std::string& path, const std::string& why) { return "cannot write " + path + ": " + why; }

}  // namespace

Target ResolveTarget(const std::string& path) {
  Target target;
  if (path == "-") {
    target.kind = TargetKind::kStdout;
    target.real = "-";
    return target;
  }
  if (path.empty()) {
    target.error = "no output file named";
    return target;
  }
  if (path.back() == '/') {
    target.error =
        Cannot(path, "it names a directory (" + std::string(std::strerror(EISDIR)) + "); a file name is needed");
    return target;
  }
  // a device, FIFO or socket, however it is reached, is opened by the name given: links under /proc
  // (/dev/stdout) name a descriptor rather than a path
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    target.kind = TargetKind::kStream;
    target.real = path;
    if (::access(path.c_str(), W_OK) != 0) target.error = Cannot(path, std::strerror(errno));
    return target;
  }
  // follow symbolic links one at a time, so that a dangling one names the file it would create
  std::string real = path;
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (::lstat(real.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        target.error = Cannot(path, std::strerror(errno));
        return target;
      }
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      exists = true;
      break;
    }
    if (hops == 40) {
      target.error = Cannot(path, std::strerror(ELOOP));
      return target;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(real.c_str(), link, sizeof link - 1);
    if (n < 0) {
      target.error = Cannot(path, std::strerror(errno));
      return target;
    }
    const fs::path to(std::string(link, static_cast<std::size_t>(n)));
    real = to.is_absolute() ? to.string() : (fs::path(real).parent_path() / to).lexically_normal().string();
  }
  target.real = real;
  if (exists && S_ISDIR(info.st_mode)) {
    target.error = Cannot(path, std::string(std::strerror(EISDIR)) + "; a file name is needed");
    return target;
  }
  if (exists && !S_ISREG(info.st_mode)) {
    target.kind = TargetKind::kStream;
    if (::access(real.c_str(), W_OK) != 0) target.error = Cannot(path, std::strerror(errno));
    return target;
  }
  target.kind = exists ? TargetKind::kRegular : TargetKind::kNew;
  // the temporary file is made in the real file's directory, and renamed there
  const fs::path parent = fs::path(real).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  struct stat dirInfo {};
  if (::stat(dir.c_str(), &dirInfo) != 0) {
    target.error = errno == ENOENT
                       ? Cannot(path, "the directory " + dir + " does not exist (" + std::strerror(ENOENT) + ")")
                       : Cannot(path, dir + ": " + std::strerror(errno));  // ENOTDIR further up
  } else if (!S_ISDIR(dirInfo.st_mode)) {
    target.error = Cannot(path, dir + ": " + std::strerror(ENOTDIR));
  } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    target.error = Cannot(path, "the directory " + dir + ": " + std::strerror(errno));
  }
  return target;
}

}  // namespace modelopt::place
