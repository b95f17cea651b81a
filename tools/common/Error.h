// How everything under tools/ reports a failure that a user can cause (a missing file, a full disk,
// a malformed mesh, a bad option): as an Error, a one-line message that is empty on success.
//
//   - A function that produces nothing else returns an Error.
//   - A function that produces a value returns a struct with an `Error error` member beside it;
//     the value is not to be used when `error` is set.
//   - Messages name what failed ("cannot write out/x.obj: No space left on device"), without the
//     program's name and without a trailing newline; the command line adds "modelopt: ".
//
// Exceptions are left for what no input should cause: a broken precondition (std::invalid_argument),
// an irregular batch the library refuses (std::out_of_range) and allocation failure
// (std::bad_alloc). The per-file job catches them and turns them into its file's Error.
#pragma once

#include <algorithm>
#include <string>

namespace modelopt {

using Error = std::string;

// `text` on one line: line breaks become spaces and trailing spaces go, so that a message taken
// from a library (Assimp's, an exception's) keeps to the one line of its file.
inline Error OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace modelopt
