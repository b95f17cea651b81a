// Names that text formats write on a line of their own (OBJ groups and materials, ASCII STL
// solids, material libraries): a name that ends or breaks the line would let a file's names add
// lines, and so triangles, to what is written.
#pragma once

#include <string>

namespace modelopt::io {

// `name` with each control character (below 0x20: CR, LF, NUL, tab; and DEL) made '_'.
inline std::string SafeName(std::string name) {
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  return name;
}

}  // namespace modelopt::io
