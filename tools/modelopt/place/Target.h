// What lies at a path that modelopt is to write, judged before anything is read.
#pragma once

#include <string>

#include "tools/modelopt/Error.h"

namespace modelopt::place {

enum class TargetKind {
  kNew,      // nothing there yet: a new regular file
  kRegular,  // a regular file, replaced by a complete new one
  kStream,   // a device, FIFO or socket: written directly, never replaced
  kStdout,   // "-": standard output
};

struct Target {
  TargetKind kind = TargetKind::kNew;
  // where the bytes go: the path with every symbolic link resolved (the link itself stays), so that
  // the real file is replaced; for standard output "-"
  std::string real;
  Error error;  // why the path cannot be written; the rest is then unset
};

// Resolves `path` and says what is there. Fails, in one line, for a path that ends in '/' or names a
// directory ("a file name is needed"), a missing parent directory (never created here), a parent
// that is not a directory, a directory the process may not write in, a device or FIFO it may not
// write to, and a loop of symbolic links. A symbolic link is followed only when it, and the file it
// leads to, belong to the effective user or to root; any other link fails the path.
Target ResolveTarget(const std::string& path);

}  // namespace modelopt::place
