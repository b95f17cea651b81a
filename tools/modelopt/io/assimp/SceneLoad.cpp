#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "tools/modelopt/io/InputBytes.h"
#include "tools/modelopt/io/assimp/ConfinedIO.h"
#include "tools/modelopt/io/assimp/PreCheck.h"
#include "tools/modelopt/io/assimp/ProgressBridge.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/io/assimp/SceneMeshes.h"

namespace modelopt::io {
namespace {

Error ImporterError(const Assimp::Importer& importer) {
  const char* error = importer.GetErrorString();
  std::string text = error != nullptr && *error != '\0' ? error : "Assimp could not read the file";
  // some readers quote the rest of the file in their message ("Cannot parse string ... as a real
  // number"): its start and its end say what went wrong
  constexpr std::size_t kHead = 100, kTail = 100;
  if (text.size() > kHead + kTail + 5) text = text.substr(0, kHead) + " ... " + text.substr(text.size() - kTail);
  return text;
}

// Assimp's triangulation takes time in the square of a polygon's corners (10,000 take most of a
// second, 100,000 over a minute): larger polygons are refused rather than left to the time limit.
constexpr unsigned kMaxPolygonCorners = 10000;

// Assimp's triangulation reads the positions of every corner of a polygon, and the later steps
// index the arrays without bounds checks: a scene that breaks these rules is refused before any
// step runs on it. Triangles, lines and points may still name missing vertices: the conversion
// keeps them, so that the smoothing pass can refuse the mesh.
Error CheckScene(const aiScene& scene) {
  if (scene.mNumMeshes > 0 && scene.mMeshes == nullptr) return "malformed scene: mesh list missing";
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh* mesh = scene.mMeshes[m];
    if (mesh == nullptr) return "malformed scene: mesh " + std::to_string(m) + " missing";
    if (mesh->mNumVertices > 0 && mesh->mVertices == nullptr) return "mesh " + std::to_string(m) + " has no positions";
    if (mesh->mNumFaces > 0 && mesh->mFaces == nullptr) return "mesh " + std::to_string(m) + " has no faces";
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices > 0 && face.mIndices == nullptr)
        return "mesh " + std::to_string(m) + ", face " + std::to_string(f) + " has no corners";
      if (face.mNumIndices <= 3) continue;
      if (face.mNumIndices > kMaxPolygonCorners) {
        return "mesh " + std::to_string(m) + ", polygon " + std::to_string(f) + " has " +
               std::to_string(face.mNumIndices) + " corners; more than " + std::to_string(kMaxPolygonCorners) +
               " are refused";
      }
      for (unsigned k = 0; k < face.mNumIndices; ++k) {
        if (face.mIndices[k] >= mesh->mNumVertices) {
          return "mesh " + std::to_string(m) + ", polygon " + std::to_string(f) + " names vertex " +
                 std::to_string(face.mIndices[k]) + " of " + std::to_string(mesh->mNumVertices);
        }
      }
    }
  }
  if (scene.mRootNode == nullptr) return "malformed scene: no root node";
  // iterative, so that a deep node tree cannot exhaust the stack
  std::vector<const aiNode*> pending{scene.mRootNode};
  while (!pending.empty()) {
    const aiNode* node = pending.back();
    pending.pop_back();
    if (node->mNumMeshes > 0 && node->mMeshes == nullptr) return "malformed scene: node without its mesh list";
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      if (node->mMeshes[k] >= scene.mNumMeshes) return "malformed scene: a node names a missing mesh";
    }
    if (node->mNumChildren > 0 && node->mChildren == nullptr) return "malformed scene: node without its children";
    for (unsigned k = 0; k < node->mNumChildren; ++k) {
      if (node->mChildren[k] == nullptr) return "malformed scene: missing child node";
      pending.push_back(node->mChildren[k]);
    }
  }
  return {};
}

// Assimp's triangulation asserts (an abort in Debian's build) that a mesh it finds marked as holding
// polygons, or not marked at all, has a face of more than three corners. Assimp marks a face without
// corners (a PLY face whose list has length 0) as a polygon, so a mesh of triangles and such faces
// stops the program. Empty faces hold nothing and no later step uses them: they are dropped here,
// and the marks are set anew from the faces that remain.
void DropEmptyFaces(aiScene& scene) {
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh& mesh = *scene.mMeshes[m];
    unsigned kept = 0;
    unsigned types = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices == 0) continue;
      types |= face.mNumIndices == 1   ? aiPrimitiveType_POINT
               : face.mNumIndices == 2 ? aiPrimitiveType_LINE
               : face.mNumIndices == 3 ? aiPrimitiveType_TRIANGLE
                                       : aiPrimitiveType_POLYGON;
      // the dropped faces move to the end of the array, which still frees them all
      if (kept != f) {
        std::swap(mesh.mFaces[kept].mIndices, face.mIndices);
        std::swap(mesh.mFaces[kept].mNumIndices, face.mNumIndices);
      }
      ++kept;
    }
    mesh.mNumFaces = kept;
    mesh.mPrimitiveTypes = types;
  }
}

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
      if (HasControlCharacter(line)) return kControlCharacter;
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
  static bool HasControlCharacter(const std::string& line) {
    return std::any_of(line.begin(), line.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\t') || u == 0x7F;
    });
  }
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

// A file that Assimp's PLY reader takes for one: it looks at the first three letters only, in either
// case each ("ply\xff..." is read as PLY, and loops as one that never ends its header).
bool LooksLikePly(const char* data, std::size_t size) {
  auto is = [&](std::size_t at, char lower) { return std::tolower(static_cast<unsigned char>(data[at])) == lower; };
  return size >= 3 && is(0, 'p') && is(1, 'l') && is(2, 'y');
}

// Assimp's PLY reader ends an element's properties at a comment line: those after it are lost and
// the rows are read short of them. A comment means nothing to the reading, so the comment and
// obj_info lines after the header's first element line are taken out of a copy of the bytes for
// Assimp; empty when there is none (the header has passed PlyCheck: it ends).
std::string WithoutLateComments(const char* data, std::size_t size) {
  std::string kept;
  bool element = false, dropped = false;
  for (std::size_t at = 0; at < size;) {
    const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t next = nl == nullptr ? size : static_cast<std::size_t>(nl - data) + 1;
    std::string_view line(data + at, next - at);
    const std::size_t start = std::min(line.find_first_not_of(" \t"), line.size());
    const std::string_view word = line.substr(start, line.find_first_of(" \t\r\n", start) - start);
    const bool late = element && (word == "comment" || word == "obj_info");
    element = element || word == "element";
    if (late) {
      dropped = true;
    } else {
      kept.append(line);
    }
    at = next;
    if (word == "end_header") {
      if (!dropped) return {};
      kept.append(data + at, size - at);
      return kept;
    }
  }
  return {};
}

// Where the OBJ readers differ, the native one is right, and Assimp's is given a copy of the bytes
// that it reads the same way; empty when the file needs none:
// - Assimp takes an index with a plus sign or leading zeros for more than one ("f 01 2 3" makes
//   two triangles, "f +1 +2 +3" four): such indices are written plainly (in f, l and p lines);
// - Assimp starts a mesh at a group or object line that names the one already open ("o a", then
//   "g a"), which goes on with the same mesh: such lines are left out;
// - Assimp reads no number that starts with its point (".5") in v, vt and vn lines, and wraps one
//   of 20 digits or more before its point: such a number is written in the fewest digits that
//   give the same 32-bit value;
// - Assimp keeps a tab around a group, object or material name in the name: such a line is written
//   as its keyword, a space and the name;
// - Assimp misreads a line that starts with a space or a tab (" vn" makes no normal): they go.
std::string NormalisedObj(const char* data, std::size_t size) {
  std::string out;
  bool changed = false;
  std::string_view open;      // the name of the last group or object line
  const char* copied = data;  // bytes before this are in `out` (or need no copy yet)
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = 0; at < size;) {
    const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t next = nl == nullptr ? size : static_cast<std::size_t>(nl - data) + 1;
    const std::string_view line(data + at, next - at);
    const std::size_t start = std::min(line.find_first_not_of(" \t"), line.size());
    const std::size_t wordEnd = std::min(line.find_first_of(" \t\r\n", start), line.size());
    const std::string_view word = line.substr(start, wordEnd - start);
    std::string_view rest = line.substr(wordEnd);
    while (!rest.empty() && std::strchr(" \t\r\n", rest.front()) != nullptr) rest.remove_prefix(1);
    while (!rest.empty() && std::strchr(" \t\r\n", rest.back()) != nullptr) rest.remove_suffix(1);
    bool handled = false;  // the line is left out or written anew
    auto flush = [&] {
      out.append(copied, data + at);
      copied = data + next;
      changed = handled = true;
    };
    const bool name = word == "g" || word == "o" || word == "usemtl";
    const bool oneWord = !rest.empty() && rest.find_first_of(" \t") == std::string_view::npos;
    if ((word == "g" || word == "o") && oneWord && rest == open) {
      flush();  // the line is left out
    } else if (name && oneWord && line.substr(start) != std::string(word) + " " + std::string(rest) + "\n") {
      // a name with a tab or spaces around it, which Assimp keeps in the name
      flush();
      out.append(word).append(" ").append(rest).append("\n");
    }
    if (word == "g" || word == "o") open = rest;
    if (name) {
      // done with the line
    } else if (word == "v" || word == "vt" || word == "vn") {
      // a number Assimp misreads is written again in the fewest digits that give the same float
      auto misread = [&](std::string_view token) {
        const std::size_t sign = !token.empty() && (token[0] == '-' || token[0] == '+') ? 1 : 0;
        std::size_t digits = sign;
        while (digits < token.size() && isDigit(token[digits])) ++digits;
        return (token.size() > sign && token[sign] == '.') || digits - sign >= 20;
      };
      std::vector<std::string_view> tokens;
      for (std::size_t k = wordEnd; k < line.size();) {
        while (k < line.size() && std::strchr(" \t\r\n", line[k]) != nullptr) ++k;
        const std::size_t begin = k;
        while (k < line.size() && std::strchr(" \t\r\n", line[k]) == nullptr) ++k;
        if (k > begin) tokens.push_back(line.substr(begin, k - begin));
      }
      if (std::any_of(tokens.begin(), tokens.end(), misread)) {
        flush();
        out.append(word);
        for (const std::string_view token : tokens) {
          float value = 0;
          const char* first = token.data() + (token[0] == '+' ? 1 : 0);
          const std::from_chars_result read = std::from_chars(first, token.data() + token.size(), value);
          char text[32];
          out += ' ';
          if (misread(token) && read.ec == std::errc() && read.ptr == token.data() + token.size()) {
            out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
          } else {
            out.append(token);
          }
        }
        out += '\n';
      }
    } else if (word == "f" || word == "l" || word == "p") {
      // a number starts after a space or a slash; '+' and leading zeros before a digit go
      bool plain = true;
      for (std::size_t k = wordEnd; k + 1 < line.size() && plain; ++k) {
        const char before = line[k - 1];
        if (before != ' ' && before != '\t' && before != '/' && before != '-') continue;
        if ((line[k] == '+' || line[k] == '0') && isDigit(line[k + 1])) plain = false;
      }
      if (!plain) {
        flush();
        std::string fixed(line.substr(start, wordEnd - start));
        for (std::size_t k = wordEnd; k < line.size(); ++k) {
          const char before = line[k - 1];
          const bool numberStart = before == ' ' || before == '\t' || before == '/' || before == '-';
          if (numberStart && k + 1 < line.size() && (line[k] == '+' || line[k] == '0') && isDigit(line[k + 1])) {
            if (line[k] == '+') ++k;  // the '+', then its zeros
            while (k + 1 < line.size() && line[k] == '0' && isDigit(line[k + 1])) ++k;
          }
          fixed += line[k];
        }
        out += fixed;
      }
    }
    if (!handled && start > 0 && start < line.size() && line[start] != '\r' && line[start] != '\n') {
      flush();
      out.append(line.substr(start));
    }
    at = next;
  }
  if (!changed) return {};
  out.append(copied, data + size);
  return out;
}

// Assimp names an ASCII STL solid after the first word of its line; the native reader, rightly,
// after all of it ("solid my part"). The scene's meshes are the solids with facets, in file order:
// when their numbers agree, each mesh gets its solid's whole name.
void NameSolids(aiScene& scene, const char* data, std::size_t size) {
  std::vector<std::string> names;
  bool facets = false;
  for (std::size_t at = 0; at < size;) {
    const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t next = nl == nullptr ? size : static_cast<std::size_t>(nl - data) + 1;
    std::string_view line(data + at, next - at);
    at = next;
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    if (line.rfind("facet", 0) == 0 && (line.size() == 5 || space(line[5]))) {
      if (!facets && !names.empty()) facets = true;
    } else if (line.rfind("solid", 0) == 0 && (line.size() == 5 || space(line[5]))) {
      if (!facets && !names.empty()) names.pop_back();  // a solid without facets makes no mesh
      std::string_view name = line.substr(5);
      while (!name.empty() && space(name.front())) name.remove_prefix(1);
      names.emplace_back(name);
      facets = false;
    }
  }
  if (!facets && !names.empty()) names.pop_back();
  if (names.size() != scene.mNumMeshes) return;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    if (names[m].size() < MAXLEN) scene.mMeshes[m]->mName = aiString(names[m]);
  }
}

// True for a name whose extension is that of `extension` (lower case, without the dot).
bool HasExtension(const std::string& name, const char* extension) {
  std::string ext = std::filesystem::path(name).extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == extension;
}

// Assimp reads an ASCII STL file as far as it goes and keeps the facets it found, so one cut short
// loads without complaint. Such a file ends in an endsolid line; a binary one (its size is 84 bytes
// and 50 per facet, as the count in its header says) or one that is not ASCII text, as Assimp tells
// them apart, is not judged here. `head` holds the first bytes of the file (512 or all), `tail` the
// last ones (kStlTail or all); `size` is the file's.
constexpr std::size_t kStlHead = 512, kStlTail = 4096;
// As Assimp tells them apart: the size is what the facet count in the header makes it.
bool IsBinaryStl(const char* data, std::size_t size) {
  if (size < 84) return false;
  std::uint32_t facets = 0;
  for (int b = 3; b >= 0; --b) facets = facets << 8 | static_cast<unsigned char>(data[80 + b]);
  return 84 + 50 * static_cast<std::uint64_t>(facets) == size;
}

// Assimp takes the first bytes of a binary STL header that happen to be a text byte order mark for
// one and converts the file as text, which then has the wrong size for a binary one: such a header
// (free text) gets spaces there in a copy for Assimp; empty when it needs none.
std::string WithoutByteOrderMark(const char* data, std::size_t size) {
  if (!IsBinaryStl(data, size)) return {};
  const auto byte = [data](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  std::size_t mark = 0;
  if ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0xFF && byte(1) == 0xFE)) mark = 2;
  if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) mark = 3;
  if (mark == 0) return {};
  std::string copy(data, size);
  copy.replace(0, mark, mark, ' ');
  return copy;
}

Error CheckStl(const char* head, std::size_t headSize, const char* tail, std::size_t tailSize, std::uint64_t size) {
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

// The mesh Assimp's skeleton builder draws from the node tree of a scene that has none (each node
// a small pyramid): BVH and CSM motion, and the readers that take garbage for an empty scene (ASE,
// COLLADA with empty nodes), give one. Its material has this name.
bool HasInventedMesh(const aiScene& scene) {
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const unsigned index = scene.mMeshes[m]->mMaterialIndex;
    if (scene.mMaterials == nullptr || index >= scene.mNumMaterials || scene.mMaterials[index] == nullptr) continue;
    aiString name;
    if (scene.mMaterials[index]->Get(AI_MATKEY_NAME, name) == aiReturn_SUCCESS &&
        std::strcmp(name.C_Str(), "SkeletonMaterial") == 0) {
      return true;
    }
  }
  return false;
}

// Meshes without faces (an STL solid with no facets, an OBJ object of vertices only) hold nothing
// the tool uses, and the validation takes them for malformed: they are taken out of the scene and
// of the nodes that name them.
void RemoveEmptyMeshes(aiScene& scene) {
  std::vector<bool> keep(scene.mNumMeshes);
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) keep[m] = scene.mMeshes[m]->mNumFaces > 0;
  RemoveMeshes(scene, keep);
}

// Assimp's structure validation. The corners that name missing vertices point at vertex 0 while it
// runs, since the conversion keeps such triangles for the smoothing pass to refuse. On failure the
// importer frees the scene (and the stand-in corners with it).
bool Validate(Assimp::Importer& importer, aiScene& scene) {
  struct Moved {
    aiFace* face;
    unsigned* corners;
  };
  std::vector<Moved> moved;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    aiMesh& mesh = *scene.mMeshes[m];
    if (mesh.mNumVertices == 0) continue;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      aiFace& face = mesh.mFaces[f];
      const bool missing = std::any_of(face.mIndices, face.mIndices + face.mNumIndices,
                                       [&](unsigned v) { return v >= mesh.mNumVertices; });
      if (!missing) continue;
      moved.push_back({&face, face.mIndices});
      face.mIndices = new unsigned[face.mNumIndices]();
    }
  }
  const bool valid = importer.ApplyPostProcessing(aiProcess_ValidateDataStructure) != nullptr;
  for (Moved& m : moved) {
    if (valid) std::swap(m.face->mIndices, m.corners);
    delete[] m.corners;
  }
  return valid;
}

// The file is read without any post-processing so that it can be checked first; validation and
// triangulation follow on the checked scene.
LoadResult Finish(Assimp::Importer& importer, const aiScene* read) {
  LoadResult result;
  if (read == nullptr) {
    result.error = ImporterError(importer);
    return result;
  }
  result.error = CheckScene(*read);
  const bool anyFace = std::any_of(read->mMeshes, read->mMeshes + read->mNumMeshes,
                                   [](const aiMesh* mesh) { return mesh->mNumFaces > 0; });
  // said here in the words the conversion uses, before the validation calls it malformed
  if (result.error.empty() && !anyFace) result.error = "the file holds no triangles";
  if (result.error.empty() && HasInventedMesh(*read))
    result.error = "the file holds no mesh (Assimp would draw one from its node tree)";
  if (!result.error.empty()) return result;
  aiScene& scene = *const_cast<aiScene*>(read);  // the importer's own scene, not yet handed out
  DropEmptyFaces(scene);
  RemoveEmptyMeshes(scene);
  if (!Validate(importer, scene)) {
    result.error = "malformed scene: " + ImporterError(importer);
    return result;
  }
  if (importer.ApplyPostProcessing(aiProcess_Triangulate) == nullptr) {
    result.error = ImporterError(importer);
    return result;
  }
  result.scene.reset(importer.GetOrphanedScene());
  if (!result.scene) result.error = "Assimp returned no scene";
  return result;
}

void SetProgress(Assimp::Importer& importer, const ProgressFn& progress) {
  if (progress) importer.SetProgressHandler(new ProgressBridge(progress));  // the importer owns it
}

// The checks made on the bytes before Assimp reads them; empty when they pass.
Error PreCheck(const std::string& name, const char* data, std::size_t size) {
  if (HasExtension(name, "stl")) {
    const std::size_t tail = std::min(size, kStlTail);
    std::string error = CheckStl(data, std::min(size, kStlHead), data + size - tail, tail, size);
    if (!error.empty() || IsBinaryStl(data, size)) return error;
    return CheckNumberRange("stl", data, size);
  }
  if (HasExtension(name, "obj")) {
    std::string error = CheckNumberRange("obj", data, size);
    if (!error.empty()) return error;
  }
  if (LooksLikePly(data, size)) return PlyCheck(data, size).Run();
  if (HasExtension(name, "off") || LooksLikeOff(data, size)) {
    std::string error = CheckOff(data, size);
    if (!error.empty()) return error;
  }
  std::string ext = std::filesystem::path(name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string error = CheckSignature(ext, data, size);
  if (!error.empty()) return error;
  return CheckNesting(data, size);
}

// Reads the model held in `data`, which Assimp knows as `name`; the files it refers to must lie in
// the tree of `folder` or of one of `more` (none without a folder).
LoadResult LoadBytes(const std::string& name, const char* data, std::size_t size,
                     const std::optional<std::string>& folder, const ProgressFn& progress,
                     const std::vector<std::string>& more = {}) {
  LoadResult result;
  if (size == 0) {
    result.error = "empty file";
    return result;
  }
  try {
    result.error = PreCheck(name, data, size);
    if (!result.error.empty()) return result;
    const std::string normalised = LooksLikePly(data, size)    ? WithoutLateComments(data, size)
                                   : HasExtension(name, "obj") ? NormalisedObj(data, size)
                                   : HasExtension(name, "stl") ? WithoutByteOrderMark(data, size)
                                                               : std::string();
    if (!normalised.empty()) data = normalised.data(), size = normalised.size();
    Assimp::Importer importer;
    auto* io = new ConfinedIO(name, data, size, folder, more);
    importer.SetIOHandler(io);  // the importer owns it
    SetProgress(importer, progress);
    const aiScene* read = importer.ReadFile(name, 0);
    if (!io->Refused().empty()) {
      result.error = io->Refused();
      return result;
    }
    if (read != nullptr && folder) {
      result.error = CheckTextureReferences(*read, *folder, more);
      if (!result.error.empty()) return result;
    }
    LoadResult loaded = Finish(importer, read);
    if (loaded.scene && HasExtension(name, "stl") && !IsBinaryStl(data, size)) NameSolids(*loaded.scene, data, size);
    return loaded;
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace

LoadResult LoadScene(const std::string& path, const ProgressFn& progress) {
  LoadResult result;
  try {
    InputBytes input;
    result.error = input.Read(path);
    if (!result.error.empty()) return result;
    return LoadScene(path, input, progress);
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
  }
  return result;
}

LoadResult LoadScene(const std::string& path, const InputBytes& input, const ProgressFn& progress,
                     const std::vector<std::string>& moreFolders) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return LoadBytes(path, input.Data(), input.Size(), folder.empty() ? "." : folder, progress, moreFolders);
}

LoadResult LoadSceneFromBytes(const std::string& path, const char* data, std::size_t size,
                              const std::vector<std::string>& moreFolders) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return LoadBytes(path, data, size, folder.empty() ? "." : folder, {}, moreFolders);
}

LoadResult LoadSceneFromMemory(const void* data, std::size_t size, const std::string& hint,
                               const ProgressFn& progress) {
  if (data == nullptr) size = 0;
  return LoadBytes("memory." + hint, static_cast<const char*>(data), size, std::nullopt, progress);
}

}  // namespace modelopt::io
