#include "tools/modelopt/io/assimp/PreCheck.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace modelopt::io {
namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\0' || c == '\f'; }
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::size_t SkipBom(const char* data, std::size_t size) {
  return size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

bool HasUtf16Bom(const char* data, std::size_t size) {
  return size >= 2 && ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF'));
}

// The OFF reader's view of the text: it ends at the first NUL.
struct OffText {
  const char* at;
  const char* end;

  // Spaces and line ends, then whole lines that are comments or empty, as the reader skips them.
  void NextToken() {
    auto skipBlank = [&] {
      while (at < end && (IsSpace(*at) || (IsLineEnd(*at) && *at != '\0'))) ++at;
    };
    skipBlank();
    while (at < end && *at == '#') {
      while (at < end && !IsLineEnd(*at)) ++at;
      skipBlank();
    }
  }
  bool Take(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - at) < n || std::memcmp(at, word, n) != 0) return false;
    at += n;
    return true;
  }
  // Decimal digits in 32 bits, wrapping as the reader's conversion does.
  std::uint32_t Number() {
    std::uint32_t value = 0;
    while (at < end && *at >= '0' && *at <= '9') value = value * 10u + static_cast<std::uint32_t>(*at++ - '0');
    return value;
  }
  // Lines as the reader takes them one by one: up to 4096 characters each, line ends in between
  // skipped, so that empty lines count for nothing. Counts no further than `enough`.
  std::uint64_t Lines(std::uint64_t enough) {
    std::uint64_t lines = 0;
    while (lines < enough && at < end && *at != '\0') {
      const char* start = at;
      while (at < end && !IsLineEnd(*at) && at - start < 4096) ++at;
      while (at < end && IsLineEnd(*at) && *at != '\0') ++at;
      ++lines;
    }
    return lines;
  }
};

OffText OffStart(const char* data, std::size_t size) {
  const std::size_t bom = SkipBom(data, size);
  const char* nul = static_cast<const char*>(std::memchr(data + bom, '\0', size - bom));
  OffText text{data + bom, nul != nullptr ? nul : data + size};
  text.NextToken();
  return text;
}

// The OFF keyword with its optional prefixes, in the order the reader accepts them.
bool TakeOffKeyword(OffText& text, bool& hasDimension) {
  text.Take("ST");
  text.Take("C");
  text.Take("N");
  text.Take("4");
  hasDimension = text.Take("n");
  return text.Take("OFF");
}

std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string TooDeep(const char* what) {
  return std::string("the file nests its ") + what + " more than " + std::to_string(kMaxNesting) +
         " deep, which is refused";
}

// Depth of '{' '[' against '}' ']', outside double-quoted strings (with backslash escapes) and,
// where `comments` names them, comments that run to the end of the line.
bool BracesTooDeep(const char* data, std::size_t size, std::string_view comments) {
  unsigned depth = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '"') {
      for (++i; i < size && data[i] != '"'; ++i) {
        if (data[i] == '\\') ++i;
      }
    } else if ((c != '/' && comments.find(c) != std::string_view::npos) ||
               (c == '/' && i + 1 < size && data[i + 1] == '/' && comments.find('/') != std::string_view::npos)) {
      while (i < size && data[i] != '\n') ++i;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

const char* Find(const char* from, const char* end, const char* what) {
  const std::size_t n = std::strlen(what);
  const auto found = std::search(from, end, what, what + n);
  return found == end ? end : found + n;
}

bool XmlTooDeep(const char* data, std::size_t size) {
  const char* at = data;
  const char* const end = data + size;
  unsigned depth = 0;
  while ((at = std::find(at, end, '<')) != end) {
    const std::size_t left = static_cast<std::size_t>(end - at);
    if (left >= 4 && std::memcmp(at, "<!--", 4) == 0) {
      at = Find(at + 4, end, "-->");
    } else if (left >= 9 && std::memcmp(at, "<![CDATA[", 9) == 0) {
      at = Find(at + 9, end, "]]>");
    } else if (left >= 2 && (at[1] == '?' || at[1] == '!')) {
      at = Find(at + 2, end, ">");
    } else if (left >= 2 && at[1] == '/') {
      if (depth > 0) --depth;
      at = Find(at + 2, end, ">");
    } else {
      // an opening tag, its attribute values quoted; "/>" closes it at once
      char quote = 0;
      const char* c = at + 1;
      for (; c < end; ++c) {
        if (quote != 0) {
          if (*c == quote) quote = 0;
        } else if (*c == '"' || *c == '\'') {
          quote = *c;
        } else if (*c == '>') {
          break;
        }
      }
      if (c < end && c[-1] != '/' && ++depth > kMaxNesting) return true;
      at = c < end ? c + 1 : end;
    }
  }
  return false;
}

std::uint32_t Le32(const char* p) {
  std::uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(p[b]);
  return v;
}

bool ContainsNoCase(const char* data, std::size_t size, std::string_view word) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\0') text += static_cast<char>(std::tolower(static_cast<unsigned char>(data[i])));
  }
  return text.find(word) != std::string::npos;
}

}  // namespace

bool LooksLikeOff(const char* data, std::size_t size) {
  OffText text = OffStart(data, size);
  bool hasDimension = false;
  return TakeOffKeyword(text, hasDimension);
}

std::string CheckOff(const char* data, std::size_t size) {
  if (HasUtf16Bom(data, size)) return {};  // the reader converts these first; left to the memory limit
  OffText text = OffStart(data, size);
  bool hasDimension = false;
  if (TakeOffKeyword(text, hasDimension)) {
    text.NextToken();
  } else {
    text.NextToken();
    if (text.at >= text.end || *text.at < '0' || *text.at > '9') return {};  // the reader refuses it
  }
  if (hasDimension) {
    text.Number();
    text.NextToken();
  }
  text.NextToken();
  const std::uint32_t vertices = text.Number();
  text.NextToken();
  const std::uint32_t faces = text.Number();
  text.NextToken();
  text.Number();  // edges, unused
  text.NextToken();
  const std::uint64_t wanted = static_cast<std::uint64_t>(vertices) + faces;
  const std::uint64_t lines = text.Lines(wanted);
  if (lines >= wanted) return {};
  return "truncated OFF file: its header declares " + Count(vertices, "vertex", "vertices") + " and " +
         Count(faces, "face", "faces") + ", one line each, and " + Count(lines, "line", "lines") + " follow" +
         (lines == 1 ? "s" : "");
}

std::string CheckNesting(const char* data, std::size_t size) {
  std::size_t at = SkipBom(data, size);
  if (size - at >= 20 && std::memcmp(data + at, "glTF", 4) == 0 && Le32(data + at + 16) == 0x4E4F534Au) {
    // binary glTF: the JSON chunk follows the 12-byte header and its own 8
    const std::size_t length = std::min<std::size_t>(Le32(data + at + 12), size - at - 20);
    return BracesTooDeep(data + at + 20, length, "") ? TooDeep("JSON arrays and objects") : std::string();
  }
  if (size - at >= 12 && std::memcmp(data + at, "xof ", 4) == 0 && std::memcmp(data + at + 8, "txt ", 4) == 0)
    return BracesTooDeep(data + at, size - at, "#/") ? TooDeep("braces") : std::string();
  if (size - at >= 5 && std::memcmp(data + at, "; FBX", 5) == 0)
    return BracesTooDeep(data + at, size - at, ";") ? TooDeep("braces") : std::string();
  while (at < size && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
  if (at == size) return {};
  if (data[at] == '<') return XmlTooDeep(data + at, size - at) ? TooDeep("XML elements") : std::string();
  if (data[at] == '{' || data[at] == '[')
    return BracesTooDeep(data + at, size - at, "") ? TooDeep("JSON arrays and objects") : std::string();
  return {};
}

std::string CheckSignature(const std::string& extension, const char* data, std::size_t size) {
  // UTF-16 files are read too: their NUL bytes are dropped before the keyword is looked for
  const std::size_t head = std::min<std::size_t>(size, 1024);
  if (extension == "ase" || extension == "ask") {
    if (!ContainsNoCase(data, head, "*3dsmax_asciiexport"))
      return "not an ASE file: no *3DSMAX_ASCIIEXPORT line near its start";
  } else if (extension == "csm") {
    if (!ContainsNoCase(data, head, "$filename")) return "not a CSM file: no $Filename line near its start";
  }
  return {};
}

bool BeyondFloatRange(std::string_view word) {
  // only a number with an exponent or of many digits can be that large
  if (word.find_first_of("eE") == std::string_view::npos && word.size() < 39) return false;
  const std::string text(word.substr(0, 4096));
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return false;
  const bool literal = text.find_first_of("iInN") != std::string::npos;  // inf, nan: the file's own value
  return !literal && std::abs(value) > static_cast<double>(std::numeric_limits<float>::max());
}

std::string CheckNumberRange(const std::string& extension, const char* data, std::size_t size) {
  const bool obj = extension == "obj";
  if (!obj && extension != "stl") return {};
  const char* format = obj ? "OBJ" : "ASCII STL";
  const char* end = data + size;
  for (const char* at = data; at < end;) {
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* stop = nl == nullptr ? end : nl;
    std::string_view line(at, static_cast<std::size_t>(stop - at));
    at = nl == nullptr ? end : nl + 1;
    auto next = [&line](std::string_view& word) {
      std::size_t k = 0;
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r' || line[k] == '\v')) ++k;
      std::size_t e = k;
      while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r' && line[e] != '\v') ++e;
      word = line.substr(k, e - k);
      line.remove_prefix(e);
      return !word.empty();
    };
    std::string_view word;
    if (!next(word)) continue;
    const bool numbers = obj ? word == "v" || word == "vn" || word == "vt" : word == "vertex" || word == "facet";
    if (!numbers) continue;
    while (next(word)) {
      if (BeyondFloatRange(word))
        return std::string("malformed ") + format + " file: the number '" + std::string(word.substr(0, 40)) +
               "' lies beyond the range of 32-bit floats";
    }
  }
  return {};
}

}  // namespace modelopt::io
