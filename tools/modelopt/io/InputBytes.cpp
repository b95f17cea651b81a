#include "tools/modelopt/io/InputBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace modelopt::io {

InputBytes::~InputBytes() {
  if (mapped_ != nullptr) ::munmap(mapped_, size_);
}

Error InputBytes::Read(const std::string& path) {
  if (path == "-") return ReadOpen(STDIN_FILENO);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  const Error error = ReadOpen(fd);
  ::close(fd);
  return error;
}

Error InputBytes::ReadOpen(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "is a directory";
  if (S_ISREG(info.st_mode)) {
    // A zero-length mmap fails, so an empty file succeeds with no mapping and reads as size 0.
    if (info.st_size == 0) return {};
    const auto size = static_cast<std::size_t>(info.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED && errno == ENOMEM) {
      // no room in the address space: a failed allocation like any other (a limit's handler
      // learns of it too)
      if (const std::new_handler handler = std::get_new_handler()) handler();
      throw std::bad_alloc();
    }
    if (map == MAP_FAILED) return std::strerror(errno);
    ::madvise(map, size, MADV_SEQUENTIAL | MADV_WILLNEED);
    mapped_ = static_cast<char*>(map);
    size_ = size;
    return {};
  }
  if (!S_ISFIFO(info.st_mode)) return "is not a regular file or a pipe";
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no error; 0 bytes means that the writers have closed
    // the pipe.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return {};
    read_.insert(read_.end(), buffer, buffer + n);
  }
}

}  // namespace modelopt::io
