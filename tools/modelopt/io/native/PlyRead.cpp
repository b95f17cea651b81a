// PLY read: a text header, then the elements' rows in ASCII (one row a line) or binary (either
// byte order). Read here: a vertex element of x, y, z with optional normals and one texture coordinate
// pair, and a face element of one index list; rows of the same values become one point. Colours,
// further elements and polygons are left to Assimp.
#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>

#include "tools/modelopt/io/ChunkSizes.h"
#include "tools/modelopt/io/TextNames.h"
#include "tools/modelopt/io/native/Formats.h"
#include "tools/modelopt/io/native/Join.h"
#include "tools/modelopt/io/native/Layout.h"
#include "tools/modelopt/io/native/Numbers.h"
#include "tools/modelopt/io/native/Threads.h"

namespace modelopt::io::native::detail {
namespace {

enum class Type { kNone, kI8, kU8, kI16, kU16, kI32, kU32, kF32, kF64 };

Type TypeOf(std::string_view name) {
  static const std::pair<const char*, Type> kTypes[] = {
      {"char", Type::kI8},   {"int8", Type::kI8},     {"uchar", Type::kU8},   {"uint8", Type::kU8},
      {"short", Type::kI16}, {"int16", Type::kI16},   {"ushort", Type::kU16}, {"uint16", Type::kU16},
      {"int", Type::kI32},   {"int32", Type::kI32},   {"uint", Type::kU32},   {"uint32", Type::kU32},
      {"float", Type::kF32}, {"float32", Type::kF32}, {"double", Type::kF64}, {"float64", Type::kF64}};
  for (const auto& [n, t] : kTypes) {
    if (name == n) return t;
  }
  return Type::kNone;
}

unsigned SizeOf(Type t) {
  switch (t) {
    case Type::kI8:
    case Type::kU8:
      return 1;
    case Type::kI16:
    case Type::kU16:
      return 2;
    case Type::kI32:
    case Type::kU32:
    case Type::kF32:
      return 4;
    case Type::kF64:
      return 8;
    case Type::kNone:
      break;
  }
  return 0;
}

bool IsInteger(Type t) { return t != Type::kF32 && t != Type::kF64 && t != Type::kNone; }

bool InRange(std::int64_t v, Type t) {
  switch (t) {
    case Type::kI8:
      return v >= -128 && v <= 127;
    case Type::kU8:
      return v >= 0 && v <= 255;
    case Type::kI16:
      return v >= -32768 && v <= 32767;
    case Type::kU16:
      return v >= 0 && v <= 65535;
    case Type::kI32:
      return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    case Type::kU32:
      return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max();
    default:
      return true;
  }
}

struct Property {
  std::string name;
  Type type = Type::kNone;
  Type countType = Type::kNone;  // set for a list
  int slot = -1;                 // vertex: index into the key (x y z nx ny nz u v); -1 ignored
};

struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> properties;
};

enum class Encoding { kAscii, kLittle, kBig };

struct Header {
  Encoding encoding = Encoding::kAscii;
  std::vector<Element> elements;
  std::size_t bodyStart = 0;
  int vertex = -1, face = -1;  // element indices
  bool normals = false, uv = false;
  unsigned width = 3;  // floats of a vertex's key
};

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// The header, or why it is not one read here (the caller's own check names what is wrong).
std::string ParseHeader(const char* data, std::size_t size, Header& header) {
  std::size_t at = 0;
  bool first = true;
  int formats = 0;
  for (;;) {
    if (at >= size) return "no end_header line";
    const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    if (nl == nullptr) return "no end_header line";
    std::string_view line(data + at, static_cast<std::size_t>(nl - (data + at)));
    at = static_cast<std::size_t>(nl - data) + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // any control character but a tab: the header check of the Assimp path refuses them all
    if (HasControlCharacterBesidesTab(line)) return "control character";
    const std::vector<std::string_view> words = Words(line);
    if (first) {
      if (line != "ply") return "no ply magic number";
      first = false;
      continue;
    }
    // Assimp reads a header line word by word at single spaces from its first character: a line
    // written otherwise (an empty one, a tab, two spaces) it reads as other words than these
    const std::string_view key = words.empty() ? std::string_view() : words[0];
    if (line.substr(0, key.size()) != key || key.empty()) return "a header line Assimp reads otherwise";
    if (key == "comment" || key == "obj_info") continue;
    if (line.find_first_of("\t") != std::string_view::npos || line.find("  ") != std::string_view::npos ||
        line.back() == ' ')
      return "a header line Assimp reads otherwise";
    if (key == "end_header") {
      header.bodyStart = at;
      break;
    }
    if (key == "format") {
      if (formats++ > 0) return "two format lines";
      if (words.size() != 3 || words[2] != "1.0") return "format line";  // Assimp misreads other versions
      if (words[1] == "ascii") {
        header.encoding = Encoding::kAscii;
      } else if (words[1] == "binary_little_endian") {
        header.encoding = Encoding::kLittle;
      } else if (words[1] == "binary_big_endian") {
        header.encoding = Encoding::kBig;
      } else {
        return "format";
      }
    } else if (key == "element") {
      if (words.size() != 3) return "element line";
      Element element;
      element.name = std::string(words[1]);
      const char* p = words[2].data();
      const std::from_chars_result r = std::from_chars(p, p + words[2].size(), element.count);
      if (r.ec != std::errc() || r.ptr != p + words[2].size()) return "element count";
      for (const Element& e : header.elements) {
        if (e.name == element.name) return "element named twice";
      }
      header.elements.push_back(std::move(element));
    } else if (key == "property") {
      if (header.elements.empty()) return "property before any element";
      Property property;
      if (words.size() == 5 && words[1] == "list") {
        property.countType = TypeOf(words[2]);
        property.type = TypeOf(words[3]);
        property.name = std::string(words[4]);
        if (!IsInteger(property.countType)) return "list count type";
      } else if (words.size() == 3) {
        property.type = TypeOf(words[1]);
        property.name = std::string(words[2]);
      } else {
        return "property line";
      }
      if (property.type == Type::kNone) return "property type";
      for (const Property& p : header.elements.back().properties) {
        if (p.name == property.name) return "property named twice";
      }
      header.elements.back().properties.push_back(std::move(property));
    } else {
      return "header line";
    }
  }
  if (formats == 0) return "no format line";
  // what the readers here hold
  for (std::size_t e = 0; e < header.elements.size(); ++e) {
    Element& element = header.elements[e];
    if (element.name == "vertex") {
      header.vertex = static_cast<int>(e);
      static const std::pair<const char*, int> kSlots[] = {
          {"x", 0}, {"y", 1}, {"z", 2}, {"nx", 3},        {"ny", 4},        {"nz", 5},        {"u", 6},
          {"v", 7}, {"s", 6}, {"t", 7}, {"texture_u", 6}, {"texture_v", 7}, {"texture_s", 6}, {"texture_t", 7}};
      unsigned seen = 0;
      for (Property& p : element.properties) {
        if (p.countType != Type::kNone) return "vertex list property";
        for (const auto& [name, slot] : kSlots) {
          if (p.name == name) p.slot = slot;
        }
        if (p.slot < 0) return "vertex property '" + p.name + "'";
        if (seen & (1u << p.slot)) return "two texture coordinate pairs";
        seen |= 1u << p.slot;
      }
      if ((seen & 7u) != 7u) return "vertex without x, y and z";
      if ((seen & 0x38u) != 0 && (seen & 0x38u) != 0x38u) return "part of a normal";
      if ((seen & 0xC0u) != 0 && (seen & 0xC0u) != 0xC0u) return "half a texture coordinate";
      header.normals = (seen & 0x38u) != 0;
      header.uv = (seen & 0xC0u) != 0;
      // the key holds what the file has: x y z, then nx ny nz, then u v
      header.width = 3 + (header.normals ? 3 : 0) + (header.uv ? 2 : 0);
      for (Property& p : element.properties) {
        if (p.slot >= 6 && !header.normals) p.slot -= 3;
      }
    } else if (element.name == "face") {
      header.face = static_cast<int>(e);
      if (element.properties.size() != 1) return "face properties";
      const Property& p = element.properties[0];
      if (p.countType == Type::kNone || (p.name != "vertex_indices" && p.name != "vertex_index") || !IsInteger(p.type))
        return "face index list";
    } else {
      return "element '" + element.name + "'";
    }
  }
  if (header.vertex < 0 || header.face < 0) return "no vertex and face elements";
  if (header.elements[header.face].count == 0) return "no faces";
  if (header.elements[header.vertex].count > std::numeric_limits<std::uint32_t>::max() ||
      header.elements[header.face].count > std::numeric_limits<std::uint32_t>::max())
    return "more rows than a batch holds";
  return {};
}

std::string Truncated(const Element& element, std::uint64_t row) {
  return "truncated PLY file: it ends in " + element.name + " " + std::to_string(row) + " of " +
         std::to_string(element.count);
}

std::string IndexBeyond32Bits(std::uint64_t row, const char* word, const char* end) {
  return "malformed PLY file: face " + std::to_string(row) + " holds the index '" +
         std::string(word, std::min<std::size_t>(static_cast<std::size_t>(end - word), 40)) + "', beyond 32 bits";
}

template <class T>
T Load(const char* p, bool big) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const bool swap = !big;
#else
  const bool swap = big;
#endif
  if (swap) std::reverse(b, b + sizeof(T));
  T v;
  std::memcpy(&v, b, sizeof(T));
  return v;
}

double LoadValue(const char* p, Type t, bool big) {
  switch (t) {
    case Type::kI8:
      return static_cast<std::int8_t>(*p);
    case Type::kU8:
      return static_cast<unsigned char>(*p);
    case Type::kI16:
      return Load<std::int16_t>(p, big);
    case Type::kU16:
      return Load<std::uint16_t>(p, big);
    case Type::kI32:
      return Load<std::int32_t>(p, big);
    case Type::kU32:
      return Load<std::uint32_t>(p, big);
    case Type::kF32:
      return Load<float>(p, big);
    case Type::kF64:
      return Load<double>(p, big);
    case Type::kNone:
      break;
  }
  return 0;
}

// An index as a 32-bit unsigned value: negative ones wrap, as a cast does.
std::uint32_t LoadIndex(const char* p, Type t, bool big) {
  switch (t) {
    case Type::kI8:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*p)));
    case Type::kU8:
      return static_cast<unsigned char>(*p);
    case Type::kI16:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(Load<std::int16_t>(p, big)));
    case Type::kU16:
      return Load<std::uint16_t>(p, big);
    case Type::kI32:
      return static_cast<std::uint32_t>(Load<std::int32_t>(p, big));
    case Type::kU32:
      return Load<std::uint32_t>(p, big);
    default:
      break;
  }
  return 0;
}

// The vertex rows' values (Header::width floats a row), and the faces as read: in `faces`, or
// where every row is a triangle of the same size, left in the file (`rows`) to be read straight
// into the batch once the points are known.
struct Body {
  std::unique_ptr<float[]> keys;  // (uninitialised: the threads that read the rows touch it first)
  std::vector<DataFace> faces;
  struct Rows {
    const char* data = nullptr;  // the first row's first index
    std::size_t count = 0, size = 0;
    Type type = Type::kNone;
    bool big = false;
  } rows;
  std::size_t FaceCount() const { return rows.data != nullptr ? rows.count : faces.size(); }
};

ReadResult ReadBinaryBody(const char* data, std::size_t size, const Header& header, unsigned threads, Body& body) {
  const bool big = header.encoding == Encoding::kBig;
  std::size_t at = header.bodyStart;
  for (int e = 0; e < static_cast<int>(header.elements.size()); ++e) {
    const Element& element = header.elements[e];
    if (e == header.vertex) {
      std::size_t row = 0;
      for (const Property& p : element.properties) row += SizeOf(p.type);
      const std::size_t room = size - at;
      if (element.count > room / row) return Failed(ReadStatus::kError, Truncated(element, room / row));
      const std::size_t n = static_cast<std::size_t>(element.count);
      body.keys.reset(new float[n * header.width]);
      const char* rows = data + at;
      // the usual file: little-endian floats in the order of the key, so that a row is its key
      bool asKey = !big && row == 4 * std::size_t{header.width};
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      asKey = false;
#endif
      for (std::size_t k = 0; k < element.properties.size(); ++k) {
        const Property& p = element.properties[k];
        asKey = asKey && p.type == Type::kF32 && p.slot == static_cast<int>(k);
      }
      ParallelElements(n, threads, [&](std::size_t begin, std::size_t end, unsigned) {
        if (asKey) {
          std::memcpy(&body.keys[begin * header.width], rows + begin * row, (end - begin) * row);
          return;
        }
        for (std::size_t r = begin; r < end; ++r) {
          const char* p = rows + r * row;
          float* key = &body.keys[r * header.width];
          for (const Property& prop : element.properties) {
            key[prop.slot] = static_cast<float>(LoadValue(p, prop.type, big));
            p += SizeOf(prop.type);
          }
        }
      });
      at += n * row;
      continue;
    }
    // the face list, row by row: its length comes first
    const Property& list = element.properties[0];
    const unsigned countSize = SizeOf(list.countType), itemSize = SizeOf(list.type);
    // the usual file: every row a triangle with a one-byte count, which makes every row the same
    // size; then the rows are read on several threads
    const std::size_t row = countSize + 3 * static_cast<std::size_t>(itemSize);
    if (countSize == 1 && element.count <= (size - at) / row) {
      const std::size_t n = static_cast<std::size_t>(element.count);
      std::vector<unsigned char> fits(threads, 1);
      ParallelElements(n, threads, [&](std::size_t begin, std::size_t end, unsigned part) {
        // (a flag of its own until the end: the threads' flags share a cache line)
        bool all = true;
        for (std::size_t r = begin; r < end && all; ++r) all = data[at + r * row] == 3;
        fits[part] = all ? 1 : 0;
      });
      if (std::all_of(fits.begin(), fits.end(), [](unsigned char f) { return f != 0; })) {
        body.rows = {data + at + 1, n, row, list.type, big};
        at += n * row;
        continue;
      }
    }
    // every row holds at least its count: no room is made for more rows than the bytes can hold
    body.faces.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(element.count, (size - at) / countSize)));
    for (std::uint64_t r = 0; r < element.count; ++r) {
      if (size - at < countSize) return Failed(ReadStatus::kError, Truncated(element, r));
      const std::uint64_t items = LoadIndex(data + at, list.countType, big);
      at += countSize;
      if (items > (size - at) / itemSize) return Failed(ReadStatus::kError, Truncated(element, r));
      if (items == 0) continue;  // a face without corners holds nothing
      if (items != 3) return Failed(ReadStatus::kNotNative, "a face that is not a triangle");
      const char* p = data + at;
      body.faces.push_back({LoadIndex(p, list.type, big), LoadIndex(p + itemSize, list.type, big),
                            LoadIndex(p + 2 * itemSize, list.type, big)});
      at += 3 * itemSize;
    }
  }
  ReadResult ok;
  ok.status = ReadStatus::kOk;
  return ok;
}

// One row a line. The lines are counted first (on several threads), so nothing is allocated for
// rows the file does not hold; then each thread reads the rows of its lines. A slice whose lines
// no longer number what the first pass counted (the bytes changed in between) fails the file, and
// no slice reads past the rows counted for it.
ReadResult ReadAsciiBody(const char* data, std::size_t size, const Header& header, unsigned threads, Body& body) {
  const char* begin = data + header.bodyStart;
  const char* end = data + size;
  const std::size_t length = static_cast<std::size_t>(end - begin);
  // slices that start at a line
  const unsigned parts = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, length >> 16)));
  std::vector<const char*> cut(parts + 1, end);
  cut[0] = begin;
  for (unsigned p = 1; p < parts; ++p) {
    const char* at = begin + length / parts * p;
    if (at < cut[p - 1]) at = cut[p - 1];
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    cut[p] = nl == nullptr ? end : nl + 1;
  }
  std::vector<std::uint64_t> lines(parts + 1, 0);
  std::vector<unsigned char> stray(parts, 0);
  ParallelFor(parts, parts, [&](std::size_t p, std::size_t, unsigned) {
    stray[p] = HasStrayControl(cut[p], cut[p + 1]);
    std::uint64_t count = 0;
    for (const char* at = cut[p]; at < cut[p + 1];) {
      const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(cut[p + 1] - at)));
      ++count;
      at = nl == nullptr ? cut[p + 1] : nl + 1;
    }
    lines[p + 1] = count;
  });
  for (unsigned p = 0; p < parts; ++p) lines[p + 1] += lines[p];
  if (std::find(stray.begin(), stray.end(), 1) != stray.end())
    return Failed(ReadStatus::kNotNative, "a NUL, form feed, vertical tab or lone carriage return");
  const std::uint64_t total = lines[parts];

  // rows in element order: element e has the lines [rowStart[e], rowStart[e] + count)
  std::vector<std::uint64_t> rowStart;
  std::uint64_t needed = 0;
  for (const Element& element : header.elements) {
    rowStart.push_back(needed);
    needed += element.count;
  }
  if (needed > total) {
    for (std::size_t e = 0; e < header.elements.size(); ++e) {
      if (rowStart[e] + header.elements[e].count > total)
        return Failed(ReadStatus::kError, Truncated(header.elements[e], total - rowStart[e]));
    }
  }
  const Element& vertices = header.elements[header.vertex];
  const Element& faces = header.elements[header.face];
  body.keys.reset(new float[static_cast<std::size_t>(vertices.count) * header.width]);
  constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();
  std::vector<DataFace> read(static_cast<std::size_t>(faces.count));
  std::vector<std::uint32_t> corners(static_cast<std::size_t>(faces.count));

  // per slice, the first row it could not read and why
  struct Problem {
    std::uint64_t line = std::numeric_limits<std::uint64_t>::max();
    ReadStatus status = ReadStatus::kOk;
    std::string why;
  };
  std::vector<Problem> problems(parts);
  const std::uint64_t vStart = rowStart[header.vertex], fStart = rowStart[header.face];
  ParallelFor(parts, parts, [&](std::size_t p, std::size_t, unsigned) {
    std::uint64_t line = lines[p];
    Problem& problem = problems[p];
    auto fail = [&](ReadStatus status, std::string why) {
      problem.line = line;
      problem.status = status;
      problem.why = std::move(why);
    };
    const std::uint64_t lastRow = std::min(lines[p + 1], needed);
    const char* at = cut[p];
    for (; at < cut[p + 1] && line < lastRow; ++line) {
      const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(cut[p + 1] - at)));
      const char* stop = nl == nullptr ? cut[p + 1] : nl;
      const char* q = at;
      at = nl == nullptr ? cut[p + 1] : nl + 1;
      // a row cut short at the end of the file is a truncated file; elsewhere, a layout left to Assimp
      const bool last = line + 1 == total;
      const ReadStatus shortRow = last ? ReadStatus::kError : ReadStatus::kNotNative;
      if (line >= vStart && line < vStart + vertices.count) {
        const std::uint64_t row = line - vStart;
        float* key = &body.keys[static_cast<std::size_t>(row) * header.width];
        for (const Property& prop : vertices.properties) {
          float value;
          while (q < stop && IsSpace(*q)) ++q;
          if (q == stop) return fail(shortRow, Truncated(vertices, row));
          if (IsInteger(prop.type)) {
            // an integer property holds an integer of its type's range: other text is left to Assimp
            std::int64_t whole = 0;
            if (!ParseInt(q, stop, whole) || (q < stop && !IsSpace(*q)) || !InRange(whole, prop.type))
              return fail(ReadStatus::kNotNative, "a vertex value that is no integer of its type");
            key[prop.slot] = static_cast<float>(whole);
            continue;
          }
          const Number read = ParseFloat(q, stop, value);
          if (read == Number::kBeyondRange) return fail(ReadStatus::kError, BeyondRange("PLY", q, stop));
          if (read != Number::kOk || (q < stop && !IsSpace(*q)))
            return fail(ReadStatus::kNotNative, "a vertex value that is no number");
          key[prop.slot] = value;
        }
      } else if (line >= fStart && line < fStart + faces.count) {
        const std::uint64_t row = line - fStart;
        std::int64_t items = 0;
        while (q < stop && IsSpace(*q)) ++q;
        if (q == stop) return fail(shortRow, Truncated(faces, row));
        // a list length is written in digits alone: Assimp reads "+3" as a list of no corners, and the
        // loading check refuses a sign, so one fails the file here too
        const char* length = q;
        if (*q < '0' || *q > '9' || !ParseInt(q, stop, items) || (q < stop && !IsSpace(*q))) {
          std::string shown;
          for (const char* c = length; c < stop && !IsSpace(*c) && shown.size() < 40; ++c)
            shown += std::isprint(static_cast<unsigned char>(*c)) ? *c : '?';
          return fail(ReadStatus::kError,
                      "malformed PLY file: face " + std::to_string(row) + " has the list length '" + shown + "'");
        }
        if (items != 0 && items != 3) return fail(ReadStatus::kNotNative, "a face that is not a triangle");
        std::uint32_t index[3] = {0, 0, 0};
        for (std::int64_t k = 0; k < items; ++k) {
          std::int64_t value = 0;
          while (q < stop && IsSpace(*q)) ++q;
          if (q == stop) return fail(shortRow, Truncated(faces, row));
          // an index of 2^32 or more names no vertex a batch can hold; cut to 32 bits it would name
          // another, so the file is refused
          const char* word = q;
          const char* digits = q;
          while (digits < stop && *digits >= '0' && *digits <= '9') ++digits;
          if (!ParseInt(q, stop, value) || (q < stop && !IsSpace(*q))) {
            if (digits - word > 18 && (digits == stop || IsSpace(*digits)))
              return fail(ReadStatus::kError, IndexBeyond32Bits(row, word, digits));
            return fail(ReadStatus::kNotNative, "a face index that is no integer");
          }
          if (value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
            return fail(ReadStatus::kError, IndexBeyond32Bits(row, word, q));
          index[k] = static_cast<std::uint32_t>(value);
        }
        read[static_cast<std::size_t>(row)] = {index[0], index[1], index[2]};
        corners[static_cast<std::size_t>(row)] = items == 0 ? kDropped : 0;
      } else {
        continue;
      }
      while (q < stop && IsSpace(*q)) ++q;
      if (q != stop) return fail(ReadStatus::kNotNative, "a row with more values than its properties");
    }
    if (line < lastRow || (line == lines[p + 1] && at < cut[p + 1]))
      fail(ReadStatus::kError, "the file changed while it was read");
  });
  for (const Problem& problem : problems) {
    if (problem.status != ReadStatus::kOk) return Failed(problem.status, problem.why);
  }
  body.faces.reserve(read.size());
  for (std::size_t f = 0; f < read.size(); ++f) {
    if (corners[f] != kDropped) body.faces.push_back(read[f]);
  }
  ReadResult ok;
  ok.status = ReadStatus::kOk;
  return ok;
}

// The rows of `keys` (`width` floats each) joined by their values, with keys of the file's width
// (x y z, with normals, with a texture coordinate pair, or both) copied in a fixed size.
template <unsigned W>
Joined JoinRowsOf(std::uint32_t n, const float* keys, unsigned threads) {
  return JoinFloats<W>(
      n, W, [keys](std::uint32_t v, float* key) { std::memcpy(key, &keys[std::size_t{v} * W], 4 * W); }, threads, true);
}

Joined JoinRows(std::uint32_t n, unsigned width, const float* keys, unsigned threads) {
  switch (width) {
    case 3:
      return JoinRowsOf<3>(n, keys, threads);
    case 5:
      return JoinRowsOf<5>(n, keys, threads);
    case 6:
      return JoinRowsOf<6>(n, keys, threads);
    default:
      return JoinRowsOf<8>(n, keys, threads);
  }
}

}  // namespace

ReadResult ReadPly(const char* data, std::size_t size, const ReadOptions& options) {
  Header header;
  const std::string unread = ParseHeader(data, size, header);
  if (!unread.empty()) return Failed(ReadStatus::kNotNative, "PLY header: " + unread);
  const unsigned threads = ThreadCount(options.threads);
  Body body;
  ReadResult read = header.encoding == Encoding::kAscii ? ReadAsciiBody(data, size, header, threads, body)
                                                        : ReadBinaryBody(data, size, header, threads, body);
  if (read.status != ReadStatus::kOk) return read;
  const std::size_t faceCount = body.FaceCount();
  if (faceCount == 0) return Failed(ReadStatus::kNotNative, "no triangles");

  const std::uint32_t n = static_cast<std::uint32_t>(header.elements[header.vertex].count);
  const unsigned width = header.width;
  const float* keys = body.keys.get();
  const Joined joined = JoinRows(n, width, keys, threads);

  read.scene.meshes.emplace_back();
  Mesh& mesh = read.scene.meshes.back();
  mesh.hadNormals = header.normals;
  mesh.hasUV = header.uv;
  DataBatch& batch = mesh.batch;
  batch.m_pointChunkSize = ChunkFor(options.pointChunk, joined.first.size());
  batch.m_faceChunkSize = ChunkFor(options.faceChunk, faceCount);
  Allocate(batch.m_points, batch.m_pointChunkSize, joined.first.size(), threads);
  Allocate(batch.m_faces, batch.m_faceChunkSize, faceCount, threads);
  ParallelElements(joined.first.size(), threads, [&](std::size_t begin, std::size_t end, unsigned) {
    ForRange(batch.m_points, batch.m_pointChunkSize, begin, end, [&](DataPoint& point, std::size_t k) {
      const float* key = &keys[static_cast<std::size_t>(joined.first[k]) * width];
      point.position = {Widen(key[0]), Widen(key[1]), Widen(key[2])};
      if (header.normals) point.normal = {Widen(key[3]), Widen(key[4]), Widen(key[5])};
      if (header.uv) point.aux[0] = Widen(key[width - 2]), point.aux[1] = Widen(key[width - 1]);
    });
  });
  // a corner naming a missing vertex keeps its index, which lies beyond the point count too
  const bool same = joined.identity;
  auto remap = [&](std::uint32_t i) { return same || i >= n ? i : joined.pointOf[i]; };
  if (body.rows.data == nullptr) {
    ParallelElements(faceCount, threads, [&](std::size_t begin, std::size_t end, unsigned) {
      ForRange(batch.m_faces, batch.m_faceChunkSize, begin, end, [&](DataFace& face, std::size_t f) {
        const DataFace& in = body.faces[f];
        face = {remap(in.i0), remap(in.i1), remap(in.i2)};
      });
    });
    return read;
  }
  const Body::Rows& rows = body.rows;
  const unsigned item = SizeOf(rows.type);
  std::vector<unsigned char> changed(threads, 0);
  ParallelElements(faceCount, threads, [&](std::size_t begin, std::size_t end, unsigned part) {
    ForRange(batch.m_faces, batch.m_faceChunkSize, begin, end, [&](DataFace& face, std::size_t f) {
      const char* p = rows.data + f * rows.size;
      if (p[-1] != 3) changed[part] = 1;  // the bytes changed since the lengths were checked
      face = {remap(LoadIndex(p, rows.type, rows.big)), remap(LoadIndex(p + item, rows.type, rows.big)),
              remap(LoadIndex(p + 2 * item, rows.type, rows.big))};
    });
  });
  if (std::find(changed.begin(), changed.end(), 1) != changed.end())
    return Failed(ReadStatus::kError, "the file changed while it was read");
  return read;
}

}  // namespace modelopt::io::native::detail
