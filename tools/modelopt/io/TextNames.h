// Control characters in text: in names that text formats write on a line of their own (OBJ
// groups and materials, ASCII STL solids, material libraries), where a name that ends or breaks
// the line would let a file's names add lines, and so triangles, to what is written; and in the
// header lines of a PLY file read, which no reader takes alike when they hold one.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace modelopt::io {

// Below 0x20 (CR, LF, NUL, tab, vertical tab, ...) or DEL.
inline bool IsControlCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// `name` with each control character made '_'.
inline std::string SafeName(std::string name) {
  std::replace_if(name.begin(), name.end(), IsControlCharacter, '_');
  return name;
}

// True when `line` holds a control character other than a tab.
inline bool HasControlCharacterBesidesTab(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) { return c != '\t' && IsControlCharacter(c); });
}

}  // namespace modelopt::io
