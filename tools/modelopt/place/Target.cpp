#include "tools/modelopt/place/Target.h"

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

// Whose links are followed: the runner's own and root's. Another user's link (in /tmp, say) would
// otherwise steer a write of the runner's onto any file the runner may write, and the kernel's
// protection of sticky folders does not see links that are read rather than walked.
bool Trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string OwnerOf(uid_t owner) { return "user " + std::to_string(owner); }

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
  // follow symbolic links one at a time, so that a dangling one names the file it would create
  struct stat info {};
  std::string real = path;
  bool exists = false, linked = false;
  for (int hops = 0;; ++hops) {
    if (::lstat(real.c_str(), &info) != 0) {
      // ENOENT also ends a link under /proc that names a descriptor ("pipe:[12]"), not a path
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
    if (!Trusted(info.st_uid)) {
      target.error = Cannot(path, "the symbolic link " + real + " belongs to " + OwnerOf(info.st_uid) +
                                      "; only links of your own or of root are followed");
      return target;
    }
    linked = true;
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
  // what a link leads to must be the runner's or root's too, however it is reached
  struct stat reached {};
  const bool found = ::stat(path.c_str(), &reached) == 0;
  if (linked && found && !Trusted(reached.st_uid)) {
    target.error = Cannot(path, "the symbolic link leads to a file of " + OwnerOf(reached.st_uid) +
                                    "; only links to files of your own or of root are followed");
    return target;
  }
  // a device, FIFO or socket, however it is reached, is opened by the name given: links under /proc
  // (/dev/stdout) name a descriptor rather than a path
  if (found && !S_ISREG(reached.st_mode) && !S_ISDIR(reached.st_mode)) {
    target.kind = TargetKind::kStream;
    target.real = path;
    if (::access(path.c_str(), W_OK) != 0) target.error = Cannot(path, std::strerror(errno));
    return target;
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
