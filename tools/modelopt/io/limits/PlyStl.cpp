#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tools/modelopt/io/TextNames.h"
#include "tools/modelopt/io/limits/PreCheck.h"

namespace modelopt::io {
namespace {

// Assimp's PLY reader loops forever on a header that ends before its end_header line, and reads a
// body that ends early as if the file went on (an ASCII one repeats its last face), so a PLY file is
// held against its own header before Assimp sees it. Only what the header makes certain is judged:
// a header this check does not follow (an unknown format or property type) is left to Assimp.
class PlyCheck {
 public:
  PlyCheck(const char* data, std::size_t size) : data_(data), size_(size) {}

  Error Run() {
    std::size_t at = 0;
    std::string line;
    bool ended = false;
    while (NextLine(at, line)) {
      if (HasControlCharacterBesidesTab(line)) return kControlCharacter;
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "end_header") {
        ended = true;
        break;
      }
      if (word == "format") {
        words >> format_;
      } else if (word == "element") {
        Element element;
        words >> element.name >> element.count;
        if (!words) return Unreadable(line);
        // Assimp fills one element by the count of another of the same name, past its buffer
        for (const Element& earlier : elements_) {
          if (earlier.name == element.name)
            return "malformed PLY file: the header declares the element '" + element.name + "' twice";
        }
        elements_.push_back(element);
      } else if (word == "property") {
        if (elements_.empty()) return Unreadable(line);
        Property property;
        std::string type;
        words >> type;
        if (type == "list") {
          std::string countType;
          words >> countType >> type;
          property.countSize = TypeSize(countType);
          property.countIsInteger = countType.find("float") == std::string::npos && countType != "double";
          if (property.countSize == 0 || !property.countIsInteger) return Unreadable(line);
          property.itemIsInteger = type.find("float") == std::string::npos && type != "double";
        }
        property.size = TypeSize(type);
        if (property.size == 0) return Unreadable(line);
        words >> property.name;
        // Assimp reads a property named twice into the same place twice, past its buffer
        for (const Property& earlier : elements_.back().properties) {
          if (!property.name.empty() && earlier.name == property.name)
            return "malformed PLY file: the element '" + elements_.back().name + "' has the property '" +
                   property.name + "' twice";
        }
        elements_.back().properties.push_back(property);
      }
    }
    if (!ended) return "truncated PLY file: the header has no end_header line";
    if (format_ == "ascii") return CheckAscii(at);
    if (format_ == "binary_little_endian" || format_ == "binary_big_endian") return CheckBinary(at);
    return {};
  }

 private:
  // A header line the check does not follow (an unknown type, a property before any element, an
  // element line without its count) is refused: Assimp reads on past such a line, loops when no
  // end_header follows, and on some headers writes past its buffers.
  static std::string Unreadable(const std::string& line) {
    std::string shown;
    for (const char c : line.substr(0, 40)) shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return "malformed PLY file: the header line '" + shown + "' is not one it can hold";
  }

  // Assimp also ends a header line at a NUL, a form feed or a lone carriage return, and takes a
  // vertical tab for a space where this check's words do not (then loops or crashes): a header
  // that holds one reads as other lines or words there than here. No header needs a control
  // character other than a tab, so every other one is refused.
  static constexpr const char* kControlCharacter = "malformed PLY file: a header line holds a control character";

  struct Property {
    std::string name;
    unsigned size = 0;       // bytes of a value; of each item for a list
    unsigned countSize = 0;  // bytes of a list's count; 0 for a single value
    bool countIsInteger = true;
    bool itemIsInteger = true;  // a list's items
  };

  static bool Beyond32Bits(std::string_view word) {
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    while (word.size() > 1 && word[0] == '0') word.remove_prefix(1);
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    return word.size() > 10 || (word.size() == 10 && word > "4294967295");
  }
  struct Element {
    std::string name;
    std::uint64_t count = 0;
    std::vector<Property> properties;
  };

  static unsigned TypeSize(const std::string& type) {
    static const std::pair<const char*, unsigned> kTypes[] = {
        {"char", 1},  {"uchar", 1},   {"int8", 1},   {"uint8", 1},  {"short", 2}, {"ushort", 2},
        {"int16", 2}, {"uint16", 2},  {"int", 4},    {"uint", 4},   {"int32", 4}, {"uint32", 4},
        {"float", 4}, {"float32", 4}, {"double", 8}, {"float64", 8}};
    for (const auto& [name, size] : kTypes) {
      if (type == name) return size;
    }
    return 0;
  }

  // The line from `at` without its end of line; false at the end of the data.
  bool NextLine(std::size_t& at, std::string& line) const {
    if (at >= size_) return false;
    const char* end = static_cast<const char*>(std::memchr(data_ + at, '\n', size_ - at));
    const std::size_t stop = end != nullptr ? static_cast<std::size_t>(end - data_) : size_;
    line.assign(data_ + at, stop - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (end == nullptr) {
      // a last line without its newline is not a complete header line
      at = size_;
      if (line.rfind("end_header", 0) != 0) line.clear();
      return line.size() > 0;
    }
    at = stop + 1;
    return true;
  }

  std::string Truncated(const Element& element, std::uint64_t row) const {
    return "truncated PLY file: it ends in " + element.name + " " + std::to_string(row) + " of " +
           std::to_string(element.count);
  }

  // The next data line as Assimp's reader takes it: a line end where a line should start is skipped
  // up to and including the next newline (so a lone carriage return swallows what follows it, and
  // a second newline makes an empty line), then the line runs to the next line end of any kind.
  bool NextDataLine(std::size_t& at, std::string_view& line) const {
    auto lineEnd = [](char c) { return c == '\n' || c == '\r' || c == '\0' || c == '\f'; };
    if (at >= size_) return false;
    if (lineEnd(data_[at])) {
      while (at < size_ && data_[at] != '\n') ++at;
      if (++at >= size_) return false;
    }
    const std::size_t start = at;
    while (at < size_ && !lineEnd(data_[at])) ++at;
    line = std::string_view(data_ + start, at - start);
    ++at;
    return true;
  }

  // A number as the reader's conversions take one whole: a sign, digits with a point and an
  // exponent, or nan and inf. Anything else would leave the reader stuck where the token starts,
  // reading the values that follow, a list's length among them, from other text than this check.
  static bool IsNumber(std::string_view word) {
    std::size_t i = word.size() > 0 && (word[0] == '-' || word[0] == '+') ? 1 : 0;
    std::string rest;
    for (std::size_t k = i; k < word.size(); ++k)
      rest += static_cast<char>(std::tolower(static_cast<unsigned char>(word[k])));
    if (rest == "nan" || rest == "inf" || rest == "infinity") return true;
    bool digits = false;
    while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i, digits = true;
    if (i < word.size() && word[i] == '.') {
      ++i;
      while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i, digits = true;
    }
    if (!digits) return false;
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
      ++i;
      if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
      const std::size_t exponent = i;
      while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i;
      if (i == exponent) return false;
    }
    return i == word.size();
  }

  // Assimp reads each element of an ASCII body from a line of its own, its values separated by
  // spaces and tabs. A list is made as long as its length says before its items are read, so a
  // length the line does not hold is refused here; a short line never shifts the reading of the
  // next one.
  Error CheckAscii(std::size_t at) const {
    std::string_view line;
    for (const Element& element : elements_) {
      for (std::uint64_t row = 0; row < element.count; ++row) {
        if (!NextDataLine(at, line)) return Truncated(element, row);
        std::size_t pos = 0;
        auto token = [&](std::string_view& word) {
          while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
          const std::size_t start = pos;
          while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
          word = line.substr(start, pos - start);
          return pos > start;
        };
        auto where = [&] { return element.name + " " + std::to_string(row); };
        // Assimp reads the values a line lacks as zero; such a line is refused here, or taken for
        // the end of a file cut short when nothing follows it
        auto short_ = [&](std::size_t held, std::uint64_t wanted) {
          if (at >= size_) return Truncated(element, row);
          return "malformed PLY file: " + where() + " holds " + std::to_string(held) + " of its " +
                 std::to_string(wanted) + " values";
        };
        std::string_view word;
        std::size_t held = 0;
        for (const Property& property : element.properties) {
          if (!token(word)) return short_(held, element.properties.size());
          ++held;
          if (property.countSize == 0) {
            if (!IsNumber(word)) return "malformed PLY file: " + where() + " holds '" + Shown(word) + "'";
            if (element.name == "vertex" && BeyondFloatRange(word))
              return "malformed PLY file: the number '" + Shown(word) + "' lies beyond the range of 32-bit floats";
            continue;
          }
          std::uint64_t items = 0;
          for (const char c : word) {
            if (c < '0' || c > '9' || items > std::numeric_limits<std::uint32_t>::max()) {
              return "malformed PLY file: " + where() + " has the list length '" + Shown(word) + "'";
            }
            items = items * 10 + static_cast<unsigned>(c - '0');
          }
          for (std::uint64_t k = 0; k < items; ++k) {
            if (!token(word)) {
              if (at >= size_) return Truncated(element, row);
              return "malformed PLY file: " + where() + " declares a list of " + std::to_string(items) +
                     " values and its line holds " + std::to_string(k);
            }
            if (!IsNumber(word)) return "malformed PLY file: " + where() + " holds '" + Shown(word) + "'";
            // Assimp cuts an index to 32 bits, which makes 2^32 + 1 name vertex 1
            if (property.itemIsInteger && Beyond32Bits(word))
              return "malformed PLY file: " + where() + " holds the index '" + Shown(word) + "', beyond 32 bits";
          }
        }
      }
    }
    return {};
  }

  static std::string Shown(std::string_view word) {
    std::string shown;
    for (const char c : word.substr(0, 40)) shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return shown;
  }

  Error CheckBinary(std::size_t at) const {
    const bool big = format_ == "binary_big_endian";
    for (const Element& element : elements_) {
      bool fixed = true;
      std::uint64_t rowSize = 0;
      for (const Property& property : element.properties) {
        fixed = fixed && property.countSize == 0;
        rowSize += property.size;
      }
      if (fixed) {
        // rows of one size: only the room for them needs checking
        const std::uint64_t room = size_ - at;
        if (rowSize > 0 && element.count > room / rowSize) return Truncated(element, room / rowSize);
        at += static_cast<std::size_t>(rowSize * element.count);
        continue;
      }
      for (std::uint64_t row = 0; row < element.count; ++row) {
        for (const Property& property : element.properties) {
          if (property.countSize == 0) {
            if (size_ - at < property.size) return Truncated(element, row);
            at += property.size;
            continue;
          }
          if (size_ - at < property.countSize) return Truncated(element, row);
          std::uint64_t items = 0;
          for (unsigned b = 0; b < property.countSize; ++b) {
            const unsigned char byte = static_cast<unsigned char>(data_[at + (big ? b : property.countSize - 1 - b)]);
            items = items << 8 | byte;
          }
          at += property.countSize;
          if (items > (size_ - at) / property.size) return Truncated(element, row);
          at += static_cast<std::size_t>(items * property.size);
        }
      }
    }
    return {};
  }

  const char* data_;
  std::size_t size_;
  std::string format_;
  std::vector<Element> elements_;
};

// Assimp reads an ASCII STL file as far as it goes and keeps the facets it found, so one cut short
// loads without complaint. Such a file ends in an endsolid line; a binary one (its size is 84 bytes
// and 50 per facet, as the count in its header says) or one that is not ASCII text, as Assimp tells
// them apart, is not judged here. `head` holds the first bytes of the file (512 or all), `tail` the
// last ones (kStlTail or all); `size` is the file's.
constexpr std::size_t kStlHead = 512, kStlTail = 4096;
Error CheckStlEnds(const char* head, std::size_t headSize, const char* tail, std::size_t tailSize, std::uint64_t size) {
  if (headSize >= 84 && IsBinaryStl(head, static_cast<std::size_t>(size))) return {};
  std::size_t at = 0;
  while (at < headSize && std::isspace(static_cast<unsigned char>(head[at]))) ++at;
  if (headSize - at < 5 || std::memcmp(head + at, "solid", 5) != 0) return {};
  for (std::size_t i = 0; i < std::min<std::size_t>(headSize, 500); ++i) {
    if (static_cast<unsigned char>(head[i]) > 127) return {};
  }
  std::size_t end = tailSize;
  while (end > 0 && (std::isspace(static_cast<unsigned char>(tail[end - 1])) || tail[end - 1] == '\0')) --end;
  std::size_t line = end;
  while (line > 0 && tail[line - 1] != '\n' && tail[line - 1] != '\r') --line;
  while (line < end && std::isspace(static_cast<unsigned char>(tail[line]))) ++line;
  if (end - line >= 8 && std::memcmp(tail + line, "endsolid", 8) == 0) return {};
  return "truncated ASCII STL file: it does not end in an endsolid line";
}

}  // namespace

// A file that Assimp's PLY reader takes for one: it looks at the first three letters only, in either
// case each ("ply\xff..." is read as PLY, and loops as one that never ends its header).
bool LooksLikePly(const char* data, std::size_t size) {
  auto is = [&](std::size_t at, char lower) { return std::tolower(static_cast<unsigned char>(data[at])) == lower; };
  return size >= 3 && is(0, 'p') && is(1, 'l') && is(2, 'y');
}

std::string CheckPly(const char* data, std::size_t size) { return PlyCheck(data, size).Run(); }

bool IsBinaryStl(const char* data, std::size_t size) {
  if (size < 84) return false;
  std::uint32_t facets = 0;
  for (int b = 3; b >= 0; --b) facets = facets << 8 | static_cast<unsigned char>(data[80 + b]);
  return 84 + 50 * static_cast<std::uint64_t>(facets) == size;
}

std::string CheckStl(const char* data, std::size_t size) {
  const std::size_t tail = std::min(size, kStlTail);
  return CheckStlEnds(data, std::min(size, kStlHead), data + size - tail, tail, size);
}

}  // namespace modelopt::io
