#include "tools/modelopt/io/InputFormat.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace modelopt::io {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ExtensionOf(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return Lower(ext);
}

std::uint32_t StlCount(const char* data) {
  std::uint32_t count = 0;
  for (int b = 3; b >= 0; --b) count = count << 8 | static_cast<unsigned char>(data[80 + b]);
  return count;
}

bool BinaryStlSize(const char* data, std::size_t size) {
  return size >= 84 && 84 + 50 * static_cast<std::uint64_t>(StlCount(data)) == size;
}

// The first `limit` bytes hold no NUL and no control character but tab, line feed, carriage return.
bool LooksLikeText(const char* data, std::size_t size, std::size_t limit) {
  for (std::size_t i = 0; i < std::min(size, limit); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  }
  return true;
}

std::size_t SkipSpace(const char* data, std::size_t size, std::size_t at) {
  while (at < size && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
  return at;
}

bool StartsWith(const char* data, std::size_t size, std::size_t at, const char* word) {
  const std::size_t n = std::strlen(word);
  return size - at >= n && std::memcmp(data + at, word, n) == 0;
}

bool Holds(const char* data, std::size_t size, std::size_t limit, const char* word) {
  const std::size_t n = std::min(size, limit);
  return std::search(data, data + n, word, word + std::strlen(word)) != data + n;
}

// The statements of the first lines are OBJ ones, and a vertex is among them.
bool LooksLikeObj(const char* data, std::size_t size) {
  static const char* const kStatements[] = {"v", "vt", "vn", "vp",     "f",      "l",      "p",
                                            "o", "g",  "s",  "mtllib", "usemtl", "cstype", "deg"};
  std::size_t at = 0, lines = 0;
  bool vertex = false;
  while (at < size && lines < 64) {
    std::size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    const std::size_t start = SkipSpace(data, end, at);
    if (start < end && data[start] != '#') {
      std::size_t word = start;
      while (word < end && !std::isspace(static_cast<unsigned char>(data[word]))) ++word;
      const std::string statement(data + start, word - start);
      if (std::none_of(std::begin(kStatements), std::end(kStatements), [&](const char* s) { return statement == s; }))
        return false;
      vertex |= statement == "v";
      ++lines;
    }
    at = end + 1;
  }
  return vertex;
}

}  // namespace

std::string FormatOfContent(const char* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  if (size >= 12 && std::memcmp(data, "glTF", 4) == 0) return "glb";
  if (size >= 4 && std::memcmp(data, "ply", 3) == 0 && (data[3] == '\n' || data[3] == '\r')) return "ply";
  // before any text check: a binary STL's header is free text, often "solid ..."
  if (BinaryStlSize(data, size)) return "stl";
  if (!LooksLikeText(data, size, 4096)) return {};
  const std::size_t at = SkipSpace(data, size, 0);
  if (StartsWith(data, size, at, "solid") && Holds(data, size, 4096, "facet")) return "stl";
  if (StartsWith(data, size, at, "{") && Holds(data, size, 1 << 16, "\"asset\"")) return "gltf";
  if (LooksLikeObj(data, size)) return "obj";
  return {};
}

ReadAs ChooseReadAs(const std::string& input, const std::string& forced, const char* data, std::size_t size) {
  ReadAs result;
  const bool stdinput = input == "-";
  const std::string base = stdinput ? "stdin" : input;
  const std::string ext = stdinput ? std::string() : ExtensionOf(input);
  std::string format;
  if (!forced.empty()) {
    format = Lower(forced);
    if (!format.empty() && format[0] == '.') format.erase(0, 1);
  } else {
    static const char* const kKnown[] = {"stl", "ply", "obj", "gltf", "glb"};
    const bool sniffable =
        ext.empty() || std::any_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return ext == k; });
    const std::string content = sniffable ? FormatOfContent(data, size) : std::string();
    if (!content.empty() && content != ext) {
      format = content;
      std::string upper = content;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!ext.empty()) result.note = "read as " + upper + ": the file's content is that format, not ." + ext;
    } else if (ext.empty()) {
      result.unknown = std::string(stdinput ? "standard input" : "the file has no extension, and its content") +
                       " is no format that modelopt or Assimp tells by its bytes; give --input-format";
      result.name = base;
      return result;
    } else {
      format = ext;
    }
  }
  // a binary STL's size is fixed by its count: anything else is cut short (or is no STL at all)
  if (format == "stl" && size >= 84 && !BinaryStlSize(data, size)) {
    // text: "solid" and a facet (a name may hold any byte, so no test of the characters)
    const std::size_t at = SkipSpace(data, size, 0);
    const bool text = StartsWith(data, size, at, "solid") && Holds(data, size, 4096, "facet");
    if (!text) {
      const std::uint64_t needed = 84 + 50 * static_cast<std::uint64_t>(StlCount(data));
      result.error = "not a complete binary STL: its count of " + std::to_string(StlCount(data)) + " triangles needs " +
                     std::to_string(needed) + " bytes, the file has " + std::to_string(size);
      return result;
    }
  }
  result.name = format == ext ? input : base + "." + format;
  return result;
}

}  // namespace modelopt::io
