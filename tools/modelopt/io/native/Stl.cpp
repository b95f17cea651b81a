// STL: binary (an 80-byte header, a facet count, 50 bytes a facet) and text (solid ... endsolid).
// Every facet's three corners come with the facet's normal; corners are joined into points by
// position and normal, or with the weld by position alone.
#include <cstring>

#include "tools/modelopt/io/ChunkSizes.h"
#include "tools/modelopt/io/TextNames.h"
#include "tools/modelopt/io/native/Formats.h"
#include "tools/modelopt/io/native/Join.h"
#include "tools/modelopt/io/native/Layout.h"
#include "tools/modelopt/io/native/Numbers.h"
#include "tools/modelopt/io/native/Threads.h"

namespace modelopt::io::native::detail {
namespace {

// Facets are 50 bytes long, so their floats often sit at addresses that are not multiples of four;
// the copy through memcpy reads them without an aligned access.
float LoadFloat(const char* p) {
  float v;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  char swapped[4] = {p[3], p[2], p[1], p[0]};
  std::memcpy(&v, swapped, 4);
#else
  std::memcpy(&v, p, 4);
#endif
  return v;
}

// Put together from single bytes, so the host's byte order does not matter. The cast to unsigned
// char comes first, because a negative char would spread its sign over the upper bits. Bytes 2, 1,
// 0, 0 give 258.
std::uint32_t LoadU32(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

// The reverse of LoadFloat: the four bytes at `p` end up little-endian on either kind of host.
void StoreFloat(char* p, float v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  char b[4];
  std::memcpy(b, &v, 4);
  p[0] = b[3], p[1] = b[2], p[2] = b[1], p[3] = b[0];
#else
  std::memcpy(p, &v, 4);
#endif
}

// The faces and points of `mesh` from the corners' points.
template <class Position, class Normal>
void BuildPoints(Joined joined, std::uint32_t triangles, const Position& position, const Normal& normal,
                 const ReadOptions& options, Mesh& mesh) {
  const unsigned threads = ThreadCount(options.threads);
  DataBatch& batch = mesh.batch;
  batch.m_faceChunkSize = ChunkFor(options.faceChunk, triangles);
  mesh.hadNormals = true;
  // the faces first, so that the corners' points can go before the points are made
  Allocate(batch.m_faces, batch.m_faceChunkSize, triangles, threads);
  ParallelElements(triangles, threads, [&](std::size_t begin, std::size_t end, unsigned) {
    ForRange(batch.m_faces, batch.m_faceChunkSize, begin, end, [&](DataFace& face, std::size_t t) {
      face = {joined.pointOf[3 * t], joined.pointOf[3 * t + 1], joined.pointOf[3 * t + 2]};
    });
  });
  std::vector<std::uint32_t>().swap(joined.pointOf);
  const std::size_t points = joined.first.size();
  batch.m_pointChunkSize = ChunkFor(options.pointChunk, points);
  Allocate(batch.m_points, batch.m_pointChunkSize, points, threads);
  ParallelElements(points, threads, [&](std::size_t begin, std::size_t end, unsigned) {
    ForRange(batch.m_points, batch.m_pointChunkSize, begin, end, [&](DataPoint& point, std::size_t k) {
      const std::uint32_t c = joined.first[k];
      float p[3], n[3];
      position(c, p);
      normal(c / 3, n);
      point.position = {Widen(p[0]), Widen(p[1]), Widen(p[2])};
      point.normal = {Widen(n[0]), Widen(n[1]), Widen(n[2])};
    });
  });
}

// Fills `mesh` from a soup of `triangles` facets: position(c, xyz) gives corner c (three a
// facet), normal(t, xyz) facet t's normal. Returns the points of equal position and normal (0 when
// the weld does not count them).
template <class Position, class Normal>
std::uint32_t BuildSoup(std::uint32_t triangles, const Position& position, const Normal& normal,
                        const ReadOptions& options, Mesh& mesh) {
  const std::uint32_t corners = triangles * 3;
  const unsigned threads = ThreadCount(options.threads);
  auto hashPosition = [&](std::uint32_t c) {
    float p[3];
    position(c, p);
    return Mix(Mix(Mix(0x2545F491u, HashBits(p[0])), HashBits(p[1])), HashBits(p[2]));
  };
  auto samePosition = [&](std::uint32_t a, std::uint32_t b) {
    float p[3], q[3];
    position(a, p);
    position(b, q);
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
  };
  auto sameNormal = [&](std::uint32_t a, std::uint32_t b) {
    float p[3], q[3];
    normal(a / 3, p);
    normal(b / 3, q);
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
  };
  auto hashNormal = [&](std::uint32_t h, std::uint32_t c) {
    float n[3];
    normal(c / 3, n);
    return Finish(Mix(Mix(Mix(h, HashBits(n[0])), HashBits(n[1])), HashBits(n[2])));
  };
  auto nanPosition = [&](std::uint32_t c) {
    float p[3];
    position(c, p);
    return IsNaN3(p);
  };
  auto nanNormal = [&](std::uint32_t c) {
    float n[3];
    normal(c / 3, n);
    return IsNaN3(n);
  };

  if (options.weld && !options.countBeforeWeld) {
    // by position alone, in one pass: the same points as the two passes below
    BuildPoints(JoinFloats<3>(corners, 3, position, threads), triangles, position, normal, options, mesh);
    return 0;
  }
  // corners of equal position and normal first: the points the file's corners make
  Joined joined = Join(
      corners, [&](std::uint32_t c) { return hashNormal(hashPosition(c), c); },
      [&](std::uint32_t c) { return nanPosition(c) || nanNormal(c); },
      [&](std::uint32_t a, std::uint32_t b) { return samePosition(a, b) && sameNormal(a, b); }, threads);
  const auto before = static_cast<std::uint32_t>(joined.first.size());
  if (options.weld) {
    // then those points by position: the first point of a position is the one of its first corner,
    // so the welded points come in the order of their first corners too
    const std::vector<std::uint32_t>& first = joined.first;
    const Joined welded = Join(
        before, [&](std::uint32_t k) { return Finish(hashPosition(first[k])); },
        [&](std::uint32_t k) { return nanPosition(first[k]); },
        [&](std::uint32_t a, std::uint32_t b) { return samePosition(first[a], first[b]); }, threads);
    Joined composed;
    composed.first.resize(welded.first.size());
    for (std::size_t k = 0; k < welded.first.size(); ++k) composed.first[k] = first[welded.first[k]];
    composed.pointOf = std::move(joined.pointOf);
    ParallelElements(corners, threads, [&](std::size_t b, std::size_t e, unsigned) {
      for (std::size_t c = b; c < e; ++c) composed.pointOf[c] = welded.pointOf[composed.pointOf[c]];
    });
    joined = std::move(composed);
  }
  BuildPoints(std::move(joined), triangles, position, normal, options, mesh);
  return before;
}

ReadResult ReadBinary(const char* data, std::uint32_t triangles, const ReadOptions& options) {
  // a colour in the header makes per-facet colours, which a batch does not hold
  const std::string header(data, 80);
  if (header.find("COLOR=") != std::string::npos || header.find("MATERIAL=") != std::string::npos)
    return Failed(ReadStatus::kNotNative, "binary STL with facet colours");
  if (triangles == 0) return Failed(ReadStatus::kNotNative, "binary STL without facets");
  if (triangles > std::numeric_limits<std::uint32_t>::max() / 3)
    return Failed(ReadStatus::kNotNative, "more facets than a batch holds");
  // the joining reads the facets from the bytes as often as it needs them: every read is bounded
  // by the count, taken once, so bytes that change under the reader change values, not places
  const char* facets = data + 84;
  // a facet whose attribute word has its top bit set carries a colour in the other fifteen, which
  // a batch does not hold either
  const unsigned threads = ThreadCount(options.threads);
  std::vector<unsigned char> coloured(threads, 0);
  ParallelElements(triangles, threads, [&](std::size_t begin, std::size_t end, unsigned part) {
    // (a flag of its own until the end: the threads' flags share a cache line)
    bool any = false;
    for (std::size_t t = begin; t < end && !any; ++t) any = (facets[50 * t + 49] & 0x80) != 0;
    coloured[part] = any ? 1 : 0;
  });
  if (std::find(coloured.begin(), coloured.end(), 1) != coloured.end())
    return Failed(ReadStatus::kNotNative, "binary STL with facet colours");
  auto position = [facets](std::uint32_t c, float p[3]) {
    const char* at = facets + 50 * static_cast<std::size_t>(c / 3) + 12 + 12 * (c % 3);
    p[0] = LoadFloat(at), p[1] = LoadFloat(at + 4), p[2] = LoadFloat(at + 8);
  };
  auto normal = [facets](std::uint32_t t, float n[3]) {
    const char* at = facets + 50 * static_cast<std::size_t>(t);
    n[0] = LoadFloat(at), n[1] = LoadFloat(at + 4), n[2] = LoadFloat(at + 8);
  };
  ReadResult result;
  result.scene.meshes.emplace_back();
  const std::uint32_t before = BuildSoup(triangles, position, normal, options, result.scene.meshes.back());
  if (options.weld && options.countBeforeWeld) result.scene.pointsBeforeWeld.push_back(before);
  result.status = ReadStatus::kOk;
  return result;
}

// A text STL, word by word.
class AsciiReader {
 public:
  // Holds pointers into the caller's bytes and owns nothing; the views Word() returns last as long
  // as those bytes do.
  AsciiReader(const char* data, std::size_t size) : p_(data), end_(data + size) {}

  // The next word, or an empty one at the end.
  std::string_view Word() {
    while (p_ < end_ && (IsSpace(*p_) || *p_ == '\n')) ++p_;
    const char* start = p_;
    while (p_ < end_ && !IsSpace(*p_) && *p_ != '\n') ++p_;
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
  }
  bool Floats(float* out, int count) {
    for (int k = 0; k < count; ++k) {
      const Number read = ParseFloat(p_, end_, out[k]);
      if (read == Number::kBeyondRange) beyond = BeyondRange("ASCII STL", p_, end_);
      if (read != Number::kOk) return false;
      if (p_ < end_ && !IsSpace(*p_) && *p_ != '\n') return false;
    }
    return true;
  }
  // The rest of the line, without surrounding spaces.
  std::string RestOfLine() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
    const char* start = p_;
    while (p_ < end_ && *p_ != '\n') ++p_;
    const char* stop = p_;
    while (stop > start && IsSpace(stop[-1])) --stop;
    return std::string(start, stop);
  }
  bool AtEnd() {
    while (p_ < end_ && (IsSpace(*p_) || *p_ == '\n' || *p_ == '\0')) ++p_;
    return p_ == end_;
  }

  std::string beyond;  // why Floats failed on a number too large for a float; empty otherwise

 private:
  const char* p_;
  const char* end_;
};

// Solids one after the other, each a mesh. Anything but the plain layout is left to Assimp.
ReadResult ReadAscii(const char* data, std::size_t size, const ReadOptions& options) {
  AsciiReader in(data, size);
  ReadResult result;
  const ReadResult other = Failed(ReadStatus::kNotNative, "ASCII STL beyond the plain layout");
  std::vector<float> positions, normals;
  while (!in.AtEnd()) {
    if (in.Word() != "solid") return other;
    std::string name = in.RestOfLine();
    positions.clear();
    normals.clear();
    for (;;) {
      const std::string_view word = in.Word();
      if (word == "endsolid") {
        in.RestOfLine();
        break;
      }
      if (word.empty())
        return Failed(ReadStatus::kError, "truncated ASCII STL file: it does not end in an endsolid line");
      float n[3], p[9];
      auto refused = [&] { return in.beyond.empty() ? other : Failed(ReadStatus::kError, in.beyond); };
      if (word != "facet" || in.Word() != "normal" || !in.Floats(n, 3)) return refused();
      if (in.Word() != "outer" || in.Word() != "loop") return other;
      for (int c = 0; c < 3; ++c) {
        if (in.Word() != "vertex" || !in.Floats(p + 3 * c, 3)) return refused();
      }
      if (in.Word() != "endloop" || in.Word() != "endfacet") return other;
      normals.insert(normals.end(), n, n + 3);
      positions.insert(positions.end(), p, p + 9);
      if (normals.size() / 3 > std::numeric_limits<std::uint32_t>::max() / 3)
        return Failed(ReadStatus::kNotNative, "more facets than a batch holds");
    }
    if (normals.empty()) continue;  // a solid without facets makes no mesh
    Mesh mesh;
    mesh.name = std::move(name);
    const std::uint32_t triangles = static_cast<std::uint32_t>(normals.size() / 3);
    const std::uint32_t before = BuildSoup(
        triangles, [&](std::uint32_t c, float out[3]) { std::memcpy(out, &positions[3 * std::size_t{c}], 12); },
        [&](std::uint32_t t, float out[3]) { std::memcpy(out, &normals[3 * std::size_t{t}], 12); }, options, mesh);
    result.scene.meshes.push_back(std::move(mesh));
    if (options.weld && options.countBeforeWeld) result.scene.pointsBeforeWeld.push_back(before);
  }
  if (result.scene.meshes.empty()) return Failed(ReadStatus::kNotNative, "ASCII STL without facets");
  result.status = ReadStatus::kOk;
  return result;
}

// A triangle as STL stores it, in 32-bit floats: its facet normal, then its three corners.
struct Facet {
  float values[12];
};

// The face must name points that exist; the writers pass only faces that Kept has accepted. The
// normal comes from the corners, and the normals stored with the points are not looked at.
Facet FacetOf(const Mesh& mesh, const DataFace& face) {
  const auto& a = ElementAt(mesh.batch.m_points, mesh.batch.m_pointChunkSize, face.i0).position;
  const auto& b = ElementAt(mesh.batch.m_points, mesh.batch.m_pointChunkSize, face.i1).position;
  const auto& c = ElementAt(mesh.batch.m_points, mesh.batch.m_pointChunkSize, face.i2).position;
  Facet facet;
  FacetNormal(a, b, c, facet.values);
  const Qarn3DViewAPI::AcGeVector3d* corners[3] = {&a, &b, &c};
  for (int k = 0; k < 3; ++k) {
    // Places 0 to 2 hold the normal, so corner k starts at 3 + 3k: the last corner fills 9, 10 and
    // 11.
    facet.values[3 + 3 * k] = static_cast<float>(corners[k]->x);
    facet.values[4 + 3 * k] = static_cast<float>(corners[k]->y);
    facet.values[5 + 3 * k] = static_cast<float>(corners[k]->z);
  }
  return facet;
}

}  // namespace

ReadResult ReadStl(const char* data, std::size_t size, const ReadOptions& options) {
  // binary when the size is what the count in the header makes it, as other readers decide
  if (size >= 84) {
    const std::uint32_t triangles = LoadU32(data + 80);
    if (84 + 50 * static_cast<std::uint64_t>(triangles) == size) return ReadBinary(data, triangles, options);
  }
  std::size_t at = 0;
  while (at < size && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
  if (size - at < 5 || std::memcmp(data + at, "solid", 5) != 0)
    return Failed(ReadStatus::kNotNative, "neither binary STL of the size its header gives nor ASCII STL");
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 500); ++i) {
    if (static_cast<unsigned char>(data[i]) > 127) return Failed(ReadStatus::kNotNative, "STL text with binary bytes");
  }
  if (HasStrayControl(data, data + size))
    return Failed(ReadStatus::kNotNative, "a NUL, form feed, vertical tab or lone carriage return");
  return ReadAscii(data, size, options);
}

std::string WriteStl(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped) {
  std::vector<KeptFaces> faces;
  std::uint64_t total = 0;
  for (const Mesh& mesh : scene.meshes) {
    faces.emplace_back(mesh, skipped);
    total += faces.back().kept();
  }
  if (!options.ascii && total > std::numeric_limits<std::uint32_t>::max())
    return "more triangles than binary STL can count";
  const unsigned threads = ThreadCount(options.threads);
  if (options.ascii) {
    const std::string name =
        SafeName(scene.meshes.empty() || scene.meshes[0].name.empty() ? "modelopt" : scene.meshes[0].name);
    const std::string head = "solid " + name + "\n";
    if (!sink(head.data(), head.size())) return "the sink refused the data";
    for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
      const Mesh& mesh = scene.meshes[m];
      const KeptFaces& list = faces[m];
      auto format = [&](std::size_t begin, std::size_t end, std::string& text) {
        char line[160];
        for (std::size_t f = begin; f < end; ++f) {
          DataFace face;
          if (!list.Kept(f, face)) continue;
          const Facet facet = FacetOf(mesh, face);
          const float* v = facet.values;
          char* out = line;
          auto put3 = [&out](const char* what, float x, float y, float z) {
            std::memcpy(out, what, std::strlen(what));
            out += std::strlen(what);
            out = PutFloat(out, x);
            *out++ = ' ';
            out = PutFloat(out, y);
            *out++ = ' ';
            out = PutFloat(out, z);
            *out++ = '\n';
          };
          put3("facet normal ", v[0], v[1], v[2]);
          text.append(line, out);
          text += "  outer loop\n";
          for (int k = 1; k <= 3; ++k) {
            out = line;
            put3("    vertex ", v[3 * k], v[3 * k + 1], v[3 * k + 2]);
            text.append(line, out);
          }
          text += "  endloop\nendfacet\n";
        }
      };
      if (!WriteText(list.size(), 4096, threads, format, sink)) return "the sink refused the data";
    }
    const std::string tail = "endsolid " + name + "\n";
    if (!sink(tail.data(), tail.size())) return "the sink refused the data";
    return {};
  }
  char header[84];
  std::memset(header, ' ', 80);
  const char title[] = "binary STL written by modelopt";
  std::memcpy(header, title, sizeof title - 1);
  const auto count = static_cast<std::uint32_t>(total);
  for (int b = 0; b < 4; ++b) header[80 + b] = static_cast<char>(count >> (8 * b));
  if (!sink(header, sizeof header)) return "the sink refused the data";
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    const Mesh& mesh = scene.meshes[m];
    const KeptFaces& list = faces[m];
    // facets are formatted in blocks on several threads, and handed over in order
    auto format = [&](std::size_t begin, std::size_t end, std::string& bytes) {
      bytes.resize((end - begin) * 50);
      char* room = bytes.data();
      for (std::size_t f = begin; f < end; ++f) {
        DataFace face;
        if (!list.Kept(f, face)) continue;
        const Facet facet = FacetOf(mesh, face);
        for (int k = 0; k < 12; ++k) StoreFloat(room + 4 * k, facet.values[k]);
        room[48] = room[49] = 0;
        room += 50;
      }
      bytes.resize(static_cast<std::size_t>(room - bytes.data()));
    };
    if (!WriteText(list.size(), 8192, threads, format, sink)) return "the sink refused the data";
  }
  return {};
}

}  // namespace modelopt::io::native::detail
