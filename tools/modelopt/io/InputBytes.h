// The bytes of an input file, read once: whatever reads the file (the native readers, Assimp, the
// pre-checks) reads them from here, so that a pipe is never opened a second time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/modelopt/Error.h"

namespace modelopt::io {

class InputBytes {
 public:
  InputBytes() = default;
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes();

  // Maps a regular file, or reads a pipe to its end; "-" is standard input. Refuses directories, devices and sockets
  // with the reason. Throws std::bad_alloc (after calling the new-handler) when the address space has no room for the
  // mapping, like any other failed allocation.
  Error Read(const std::string& path);

  const char* Data() const { return mapped_ != nullptr ? mapped_ : read_.data(); }
  std::size_t Size() const { return mapped_ != nullptr ? size_ : read_.size(); }

 private:
  Error ReadOpen(int fd);

  char* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::vector<char> read_;
};

}  // namespace modelopt::io
