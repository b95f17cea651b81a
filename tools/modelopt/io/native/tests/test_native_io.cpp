// The native STL, PLY and OBJ readers and writers, held against the tool's Assimp path on the same
// bytes: the batches they make must be the ones LoadSceneFromMemory + SceneToBatches make, to the
// bit. Also: malformed and truncated files, declared counts that the file cannot hold, byte order,
// thread-count independence, the STL weld against WeldPoints + RemoveUnreferencedPoints, and
// round trips of what the writers write through both readers.
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "optimizer/MeshOps.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/io/native/Join.h"
#include "tools/modelopt/io/native/NativeIO.h"
#include "tools/modelopt/worker/Isolate.h"

// The largest single allocation since the last reset (largest_allocation.cpp replaces operator new):
// declared counts must not turn into memory before the bytes for them are there.
std::size_t LargestAllocation();
void ResetLargestAllocation();

namespace {

namespace io = modelopt::io;
namespace native = modelopt::io::native;
using native::Format;
using native::ReadStatus;
using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

// ---- building files ----

struct V3 {
  float x, y, z;
};

// Copies the value's bytes in the host's order, or backwards when `big` is set. The files come out
// in the order their headers name only on a little-endian host.
void PutLE(std::string& out, const void* value, std::size_t size, bool big = false) {
  const char* b = static_cast<const char*>(value);
  for (std::size_t k = 0; k < size; ++k) out += b[big ? size - 1 - k : k];
}
// The type of the argument decides how many bytes go out. Callers therefore cast counts and
// indices to 32 bits first; a plain size_t would usually write eight bytes where the formats
// expect four.
template <class T>
void Put(std::string& out, T value, bool big = false) {
  PutLE(out, &value, sizeof value, big);
}

// Nine significant digits are enough to bring any finite float back exactly, which the bit-for-bit
// comparisons with text files depend on. -0 keeps its sign as "-0".
std::string Num(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

// Works in double and narrows at the end. Corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1). A
// triangle without area gives the zero vector instead of dividing by zero, while a NaN coordinate
// gets past that test and makes the whole normal NaN.
V3 Normal(const V3& a, const V3& b, const V3& c) {
  const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z, vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  const double l = std::sqrt(nx * nx + ny * ny + nz * nz);
  if (l == 0) return {0, 0, 0};
  return {static_cast<float>(nx / l), static_cast<float>(ny / l), static_cast<float>(nz / l)};
}

// An indexed mesh with values that exercise joining: repeated rows, -0 beside 0.
struct Indexed {
  // `normals` and `uv` are either empty or as long as `points`, row for row. The file builders
  // look at whether they are empty to decide which columns to write.
  std::vector<V3> points, normals;
  std::vector<std::pair<float, float>> uv;
  std::vector<std::array<std::uint32_t, 3>> faces;
};

// A cells x cells grid with bumpy heights; point 0 is repeated at the end with -0 for its zeros,
// and one more row repeats point 5 exactly.
Indexed Grid(int cells, bool normals, bool uv) {
  // The result has (cells + 1)² + 2 points and 2 * cells² + 2 faces, so Grid(9) gives 102 points
  // and 164 faces. Several expected numbers in the tests follow from this.
  Indexed m;
  for (int j = 0; j <= cells; ++j) {
    for (int i = 0; i <= cells; ++i) {
      const float h = static_cast<float>(std::sin(i * 0.7) * std::cos(j * 1.3) * 0.25);
      m.points.push_back({i * 0.1f, j * 0.1f, h});
      // A unit vector that changes with the height, which is enough to tell the rows apart; it is
      // not the normal of the grid's surface.
      if (normals) m.normals.push_back(Normal({0, 0, 0}, {1, 0, h}, {0, 1, h * 0.5f}));
      if (uv) m.uv.push_back({i / static_cast<float>(cells), j / static_cast<float>(cells)});
    }
  }
  const std::uint32_t row = static_cast<std::uint32_t>(cells) + 1;
  for (std::uint32_t j = 0; j < static_cast<std::uint32_t>(cells); ++j) {
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(cells); ++i) {
      const std::uint32_t a = j * row + i;
      // The two triangles of a cell share the diagonal from `a` to a + row + 1. In Grid(9), where
      // a row has 10 points, the cell at i = 1, j = 0 gives {1, 2, 12} and {1, 12, 11}.
      m.faces.push_back({a, a + 1, a + row + 1});
      m.faces.push_back({a, a + row + 1, a + row});
    }
  }
  // Appends a copy of row k to each column in use, so the columns stay equally long, and returns
  // the index of the new row.
  auto repeat = [&](std::uint32_t k, bool negativeZero) {
    V3 p = m.points[k];
    if (negativeZero) {
      // The comparison holds for either zero, so coordinates with another value stay as they are.
      // The height is left alone.
      if (p.x == 0) p.x = -0.0f;
      if (p.y == 0) p.y = -0.0f;
    }
    m.points.push_back(p);
    if (normals) m.normals.push_back(m.normals[k]);
    if (uv) m.uv.push_back(m.uv[k]);
    return static_cast<std::uint32_t>(m.points.size() - 1);
  };
  const std::uint32_t zero = repeat(0, true), five = repeat(5, false);
  // The repeated points need faces of their own, or they would never get into an STL file, which
  // holds nothing but facets. In Grid(9) these faces are {100, 1, 10} and {101, 15, 16}.
  m.faces.push_back({zero, 1, row});
  m.faces.push_back({five, row + 5, row + 6});
  return m;
}

// `format` is the word the header gets and `big` the order of the bytes. The two are not checked
// against each other, so "binary_big_endian" must come with big = true.
std::string Ply(const Indexed& m, const char* format, bool big = false, const char* uvNames = "u v",
                const std::string& extraFace = "") {
  std::string out = std::string("ply\nformat ") + format + " 1.0\ncomment test\nelement vertex " +
                    std::to_string(m.points.size()) + "\nproperty float x\nproperty float y\nproperty float z\n";
  if (!m.normals.empty()) out += "property float nx\nproperty float ny\nproperty float nz\n";
  if (!m.uv.empty()) {
    std::string names = uvNames;
    const std::size_t space = names.find(' ');
    out += "property float " + names.substr(0, space) + "\nproperty float " + names.substr(space + 1) + "\n";
  }
  out += "element face " + std::to_string(m.faces.size() + (extraFace.empty() ? 0 : 1)) +
         "\nproperty list uchar int vertex_indices\nend_header\n";
  const bool ascii = std::string(format) == "ascii";
  for (std::size_t k = 0; k < m.points.size(); ++k) {
    // The order of the values has to follow the property lines above: position, then normal, then
    // texture coordinates.
    std::vector<float> values = {m.points[k].x, m.points[k].y, m.points[k].z};
    if (!m.normals.empty()) values.insert(values.end(), {m.normals[k].x, m.normals[k].y, m.normals[k].z});
    if (!m.uv.empty()) values.insert(values.end(), {m.uv[k].first, m.uv[k].second});
    for (std::size_t c = 0; c < values.size(); ++c) {
      if (ascii) {
        out += (c > 0 ? " " : "") + Num(values[c]);
      } else {
        Put(out, values[c], big);
      }
    }
    if (ascii) out += "\n";
  }
  for (const auto& f : m.faces) {
    if (ascii) {
      out += "3 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + "\n";
    } else {
      // The corner count is a single byte, as "list uchar int" declares, followed by three 4-byte
      // indices. A face therefore takes 13 bytes, which the truncated files in RefusedCases count
      // on.
      out += '\3';
      for (const std::uint32_t i : f) Put(out, static_cast<std::int32_t>(i), big);
    }
  }
  return out + extraFace;
}

// Of `groups` only its being empty or not matters; its text is never written.
std::string Obj(const Indexed& m, const std::string& groups = "") {
  std::string out = "# test\n";
  for (const V3& p : m.points) out += "v " + Num(p.x) + " " + Num(p.y) + " " + Num(p.z) + "\n";
  for (const auto& t : m.uv) out += "vt " + Num(t.first) + " " + Num(t.second) + "\n";
  for (const V3& n : m.normals) out += "vn " + Num(n.x) + " " + Num(n.y) + " " + Num(n.z) + "\n";
  std::size_t f = 0;
  for (const auto& face : m.faces) {
    // a group line every so often when asked: "g" / "usemtl" lines cycled from `groups`
    if (!groups.empty() && f % 97 == 0) {
      // Counts the blocks of 97 faces round in threes: face 0 gets "g part0", face 97 "usemtl
      // mat1", face 194 "o object2", face 291 "g part3" and face 388 "usemtl mat0".
      const std::size_t pick = (f / 97) % 3;
      if (pick == 0) {
        out += "g part" + std::to_string(f / 97) + "\n";
      } else if (pick == 1) {
        out += "usemtl mat" + std::to_string(f / 97 % 2) + "\n";
      } else {
        out += "o object" + std::to_string(f / 97) + "\n";
      }
    }
    ++f;
    out += "f";
    for (const std::uint32_t i : face) {
      // OBJ counts from 1. The same number serves position, texture coordinate and normal because
      // the columns run row for row: point 0 becomes "1", "1/1", "1//1" or "1/1/1", depending on
      // which columns exist.
      const std::string k = std::to_string(i + 1);
      out += " " + k;
      if (!m.uv.empty() && !m.normals.empty()) out += "/" + k + "/" + k;
      if (!m.uv.empty() && m.normals.empty()) out += "/" + k;
      if (m.uv.empty() && !m.normals.empty()) out += "//" + k;
    }
    out += "\n";
  }
  return out;
}

// Each facet gets its own copy of its corners. The shared indices are lost, as they are in an STL
// file, and the reader has to find the common points again.
std::vector<std::array<V3, 3>> Soup(const Indexed& m) {
  std::vector<std::array<V3, 3>> soup;
  for (const auto& f : m.faces) soup.push_back({m.points[f[0]], m.points[f[1]], m.points[f[2]]});
  return soup;
}

// The title is padded with spaces, or cut, to 80 bytes. With the count and 50 bytes a facet this
// makes exactly the size by which ReadStl recognises a binary file.
std::string StlBinary(const std::vector<std::array<V3, 3>>& soup, const std::string& title = "test part") {
  std::string out = title;
  out.resize(80, ' ');
  Put(out, static_cast<std::uint32_t>(soup.size()));
  for (std::size_t t = 0; t < soup.size(); ++t) {
    const auto& tri = soup[t];
    // every seventh facet carries a zero normal, as some exporters write
    const V3 n = t % 7 == 3 ? V3{0, 0, 0} : Normal(tri[0], tri[1], tri[2]);
    for (const float v : {n.x, n.y, n.z}) Put(out, v);
    for (const V3& p : tri)
      for (const float v : {p.x, p.y, p.z}) Put(out, v);
    // The attribute word, zero for a facet without a colour.
    out += std::string(2, '\0');
  }
  return out;
}

std::string StlAscii(const std::vector<std::array<V3, 3>>& soup, int solids = 1) {
  std::string out;
  // Rounded up, so that no facet is left over: five facets in two solids are split into three and
  // two. The min below keeps the last solid within the soup.
  const std::size_t per = (soup.size() + solids - 1) / solids;
  for (int s = 0; s < solids; ++s) {
    out += "solid part" + std::to_string(s) + "\n";
    for (std::size_t t = s * per; t < std::min(soup.size(), (s + 1) * per); ++t) {
      const auto& tri = soup[t];
      const V3 n = Normal(tri[0], tri[1], tri[2]);
      out += "  facet normal " + Num(n.x) + " " + Num(n.y) + " " + Num(n.z) + "\n    outer loop\n";
      for (const V3& p : tri) out += "      vertex " + Num(p.x) + " " + Num(p.y) + " " + Num(p.z) + "\n";
      out += "    endloop\n  endfacet\n";
    }
    out += "endsolid part" + std::to_string(s) + "\n";
  }
  return out;
}

// ---- comparing ----

std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
bool Same(const AcGeVector3d& a, const AcGeVector3d& b) {
  return Bits(a.x) == Bits(b.x) && Bits(a.y) == Bits(b.y) && Bits(a.z) == Bits(b.z);
}

// Puts the chunks end to end, so that a place in the result is the point's index in the batch,
// whatever the chunk size.
std::vector<DataPoint> Points(const DataBatch& b) {
  std::vector<DataPoint> out;
  for (const auto& chunk : b.m_points.chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}
std::vector<DataFace> Faces(const DataBatch& b) {
  std::vector<DataFace> out;
  for (const auto& chunk : b.m_faces.chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// The two batches hold the same points and faces, to the bit, in chunks of the same layout.
void ExpectSameBatch(const DataBatch& a, const DataBatch& b, bool uv) {
  // An ASSERT leaves this function alone; the test that called it goes on with its next step.
  ASSERT_EQ(a.m_pointChunkSize, b.m_pointChunkSize);
  ASSERT_EQ(a.m_points.chunks.size(), b.m_points.chunks.size());
  ASSERT_EQ(a.m_faces.chunks.size(), b.m_faces.chunks.size());
  for (std::size_t c = 0; c < a.m_points.chunks.size(); ++c) {
    ASSERT_EQ(a.m_points.chunks[c].size(), b.m_points.chunks[c].size());
    // Capacity is compared besides size, so a chunk that reserves more room than its counterpart
    // fails even when the contents agree.
    ASSERT_EQ(a.m_points.chunks[c].capacity(), b.m_points.chunks[c].capacity());
  }
  const std::vector<DataPoint> p = Points(a), q = Points(b);
  ASSERT_EQ(p.size(), q.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    ASSERT_TRUE(Same(p[k].position, q[k].position)) << "point " << k;
    ASSERT_TRUE(Same(p[k].normal, q[k].normal)) << "point " << k;
    // `aux` is looked at on request, for callers that expect it to hold texture coordinates.
    if (uv) {
      ASSERT_TRUE(Bits(p[k].aux[0]) == Bits(q[k].aux[0]) && Bits(p[k].aux[1]) == Bits(q[k].aux[1])) << k;
    }
  }
  const std::vector<DataFace> f = Faces(a), g = Faces(b);
  ASSERT_EQ(f.size(), g.size());
  for (std::size_t k = 0; k < f.size(); ++k) {
    ASSERT_TRUE(f[k].i0 == g[k].i0 && f[k].i1 == g[k].i1 && f[k].i2 == g[k].i2) << "face " << k;
  }
}

io::ConvertResult ViaAssimp(const std::string& bytes, const char* hint, const io::ConvertOptions& chunks) {
  io::LoadResult loaded = io::LoadSceneFromMemory(bytes.data(), bytes.size(), hint);
  // EXPECT and a separate return, because googletest's ASSERT macros work only in functions that
  // return void. The empty result then fails the caller's check on the number of meshes.
  EXPECT_TRUE(loaded.scene) << loaded.error;
  if (!loaded.scene) return {};
  return io::SceneToBatches(*loaded.scene, chunks);
}

void ExpectAsAssimp(const std::string& bytes, Format format, const char* hint, std::uint32_t chunk = 4096) {
  native::ReadOptions options;
  options.pointChunk = chunk;
  // Deliberately unequal to the point chunk, 2049 beside 4096, so that a reader mixing up the two
  // sizes would not pass.
  options.faceChunk = chunk / 2 + 1;
  const native::ReadResult got = native::ReadMemory(bytes.data(), bytes.size(), format, options);
  ASSERT_EQ(got.status, ReadStatus::kOk) << got.error;
  const io::ConvertResult want = ViaAssimp(bytes, hint, {options.pointChunk, options.faceChunk});
  // Lists the meshes of both sides with their face counts, ours before the slash, for the message
  // when the numbers of meshes differ.
  std::string names;
  for (const auto& m : got.scene.meshes) names += " '" + m.name + "'" + std::to_string(m.batch.GetFaceCount());
  names += " /";
  for (const auto& m : want.meshes) names += " '" + m.name + "'" + std::to_string(m.batch.GetFaceCount());
  // Has to stop here on a difference, since the loop below indexes both lists with the same
  // number.
  ASSERT_EQ(got.scene.meshes.size(), want.meshes.size()) << names;
  for (std::size_t m = 0; m < want.meshes.size(); ++m) {
    SCOPED_TRACE("mesh " + std::to_string(m));
    const native::Mesh& mine = got.scene.meshes[m];
    const io::MeshBatch& theirs = want.meshes[m];
    EXPECT_EQ(mine.name, theirs.name);
    EXPECT_EQ(mine.hadNormals, theirs.hadNormals);
    EXPECT_EQ(mine.hasUV, theirs.hasUV);
    ExpectSameBatch(mine.batch, theirs.batch, theirs.hasUV);
  }
}

// ---- the readers against the Assimp path ----

struct SameCase {
  const char* name;
  std::string bytes;
  Format format;
  const char* hint;
};

std::vector<SameCase> SameCases() {
  const Indexed plain = Grid(9, false, false), lit = Grid(9, true, false), full = Grid(9, true, true);
  Indexed missing = plain;
  missing.faces.push_back({0, 1, static_cast<std::uint32_t>(plain.points.size() + 3)});
  std::string doubles = Ply(plain, "ascii");
  doubles.replace(doubles.find("property float x"), 16, "property double x");
  // a face without corners, which holds nothing and is dropped
  Indexed empty = plain;
  std::string emptyFace = Ply(empty, "ascii");
  emptyFace.replace(emptyFace.find("element face ") + 13, std::to_string(empty.faces.size()).size(),
                    std::to_string(empty.faces.size() + 1));
  emptyFace += "0\n";
  std::string comments = Ply(full, "ascii");
  comments.replace(comments.find("property float y"), 0, "comment between\n");
  comments.replace(comments.find("property float nz"), 0, "obj_info also\n");
  comments.replace(comments.find("property list"), 0, "comment in the face element\n");
  // a binary body whose first byte is 10, a line feed: the low byte of 1.0000012 (0x3F80000A), or the
  // high byte of a big-endian value; Assimp read such a body a byte late
  auto feedFirst = [&](std::uint32_t bits, const char* format, bool big) {
    Indexed feed = plain;
    std::memcpy(&feed.points[0].x, &bits, sizeof bits);
    return Ply(feed, format, big);
  };
  // faces without corners before the triangles, and a triangle's bytes after the last face
  std::string feedEmpty = feedFirst(0x3F80000Au, "binary_little_endian", false);
  const std::string lastFace = feedEmpty.substr(feedEmpty.size() - 13);
  feedEmpty.insert(feedEmpty.find("end_header\n") + 11 + plain.points.size() * 12, 2, '\0');
  feedEmpty.replace(feedEmpty.find("element face ") + 13, std::to_string(plain.faces.size()).size(),
                    std::to_string(plain.faces.size() + 2));
  feedEmpty += lastFace;
  std::string feedCrLf = feedFirst(0x3F80000Au, "binary_little_endian", false);
  feedCrLf.replace(feedCrLf.find("end_header\n"), 11, "end_header\r\n");
  // a material named before any group (the library itself is left out: Assimp's path reads it)
  const std::string mtl = "o first\n" + Obj(plain).substr(7).insert(0, "usemtl red\n");
  return {
      {"binary STL", StlBinary(Soup(plain)), Format::kStl, "stl"},
      {"ASCII STL, two solids", StlAscii(Soup(lit), 2), Format::kStl, "stl"},
      {"ASCII PLY", Ply(plain, "ascii"), Format::kPly, "ply"},
      {"ASCII PLY with normals and uv", Ply(full, "ascii"), Format::kPly, "ply"},
      {"ASCII PLY with a double coordinate", doubles, Format::kPly, "ply"},
      {"ASCII PLY with a face without corners", emptyFace, Format::kPly, "ply"},
      {"little-endian PLY with normals", Ply(lit, "binary_little_endian"), Format::kPly, "ply"},
      {"big-endian PLY with normals and s t", Ply(full, "binary_big_endian", true, "s t"), Format::kPly, "ply"},
      {"PLY naming a missing vertex", Ply(missing, "binary_little_endian"), Format::kPly, "ply"},
      {"PLY uv as texture_u texture_v", Ply(full, "ascii", false, "texture_u texture_v"), Format::kPly, "ply"},
      {"OBJ positions", Obj(plain), Format::kObj, "obj"},
      {"OBJ with normals", Obj(lit), Format::kObj, "obj"},
      {"OBJ with uv and normals", Obj(full), Format::kObj, "obj"},
      {"OBJ groups, objects and materials", Obj(full, "groups"), Format::kObj, "obj"},
      {"OBJ material before any group", mtl, Format::kObj, "obj"},
      {"OBJ negative indices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 1 1 0\nf -3 -1 -2\n", Format::kObj, "obj"},
      // Assimp ends an element's properties at a comment line: the loading code takes such lines out
      {"PLY with comments between property lines", comments, Format::kPly, "ply"},
      // where Assimp's reading differs, the loading code hands it bytes it reads as the native reader
      {"OBJ object, then a group of its name", "o a\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\ng a\nf 2 4 3\n",
       Format::kObj, "obj"},
      {"OBJ indices with plus signs and leading zeros",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nf +1/01 +2/1 +3/001\nf 02/1 004/+1 3/-01\n", Format::kObj, "obj"},
      {"OBJ faces before a group named defaultobject",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\ng defaultobject\nf 2 4 3\nusemtl red\nf 1 2 4\n", Format::kObj,
       "obj"},
      {"ASCII STL solids named by several words", StlAscii(Soup(plain), 3).replace(0, 11, "solid my part"),
       Format::kStl, "stl"},
      {"OBJ numbers written from their point and of more than 20 digits",
       "v .5 0 0\nv 1 -.25 0\nv 0 1 333333333333333333333333333330\nvt .5 .75\nf 1/1 2/1 3/1\n", Format::kObj, "obj"},
      {"binary STL whose header starts like a byte order mark", "\xFE\xFF" + StlBinary(Soup(plain)).substr(2),
       Format::kStl, "stl"},
      {"OBJ lines after spaces and tabs", "v 0 0 0\n v 1 0 0\n\tv 0 1 0\n vn 0 0 1\n \tf 1//1 2//1 3//1\n",
       Format::kObj, "obj"},
      {"OBJ names with tabs around them",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\ng a\t\nf 1 2 3\ng\tb  \nusemtl\tm\t\nf 2 4 3\n", Format::kObj, "obj"},
      {"little-endian PLY starting with a line feed, faces without corners first, bytes after", feedEmpty, Format::kPly,
       "ply"},
      {"big-endian PLY starting with a line feed", feedFirst(0x0A3F8000u, "binary_big_endian", true), Format::kPly,
       "ply"},
      {"PLY starting with a line feed after an end_header line ended by CR LF", feedCrLf, Format::kPly, "ply"},
      {"OBJ coordinates too small for a float", "v 1e-60 0 0\nv 1 -1e-999 0\nv 0 1 0\nf 1 2 3\n", Format::kObj, "obj"},
  };
}

TEST(NativeRead, GivesTheBatchesOfTheAssimpPath) {
  for (const SameCase& row : SameCases()) {
    SCOPED_TRACE(row.name);
    ExpectAsAssimp(row.bytes, row.format, row.hint);
  }
}

TEST(NativeRead, ChunkSizesOfOneAndZero) {
  const std::string ply = Ply(Grid(3, true, false), "binary_little_endian");
  // The Assimp path gets the same sizes, so for a size of zero, too, the expected layout is
  // whatever that path makes of it.
  for (const std::uint32_t chunk : {1u, 0u}) {
    native::ReadOptions options;
    options.pointChunk = options.faceChunk = chunk;
    const native::ReadResult got = native::ReadMemory(ply.data(), ply.size(), Format::kPly, options);
    ASSERT_EQ(got.status, ReadStatus::kOk);
    const io::ConvertResult want = ViaAssimp(ply, "ply", {chunk, chunk});
    ExpectSameBatch(got.scene.meshes[0].batch, want.meshes[0].batch, false);
  }
}

TEST(NativeRead, ObjMeshesFollowGroupsAndMaterials) {
  const std::string obj =
      "mtllib a.mtl\nmtllib b.mtl\no first\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
      "g g1\nusemtl red\nf 1 2 3\nusemtl blue\nf 2 4 3\ng g2\nf 1 2 4\n";
  const native::ReadResult got = native::ReadMemory(obj.data(), obj.size(), Format::kObj);
  ASSERT_EQ(got.status, ReadStatus::kOk) << got.error;
  ASSERT_EQ(got.scene.meshes.size(), 3u);
  // A new material within a group starts a mesh named after the material, so the second face lands
  // in "blue". A new group starts a mesh under its own name and keeps the material in force, which
  // gives "g2" with blue.
  const std::pair<const char*, const char*> want[] = {{"g1", "red"}, {"blue", "blue"}, {"g2", "blue"}};
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(got.scene.meshes[m].name, want[m].first);
    EXPECT_EQ(got.scene.meshes[m].material, want[m].second);
    // The file has four vertices, yet a mesh holds just the three its face uses.
    EXPECT_EQ(got.scene.meshes[m].batch.GetPointCount(), 3u);
  }
  EXPECT_EQ(got.scene.materialLibraries, (std::vector<std::string>{"a.mtl", "b.mtl"}));
  // Starts at "o first" to leave the mtllib lines out of the comparison with Assimp.
  ExpectAsAssimp(obj.substr(obj.find("o first")), Format::kObj, "obj");
}

// Whatever the thread count, the same batches: large enough files that every thread gets a slice.
TEST(NativeRead, SameBatchesWhateverTheThreadCount) {
  // 161 * 161 + 2 = 25923 points and 51202 faces.
  const Indexed big = Grid(160, true, true);
  const std::pair<std::string, Format> files[] = {{Obj(big, "groups"), Format::kObj},
                                                  {Ply(big, "ascii"), Format::kPly},
                                                  {Ply(big, "binary_little_endian"), Format::kPly},
                                                  {StlBinary(Soup(big)), Format::kStl}};
  for (const auto& [bytes, format] : files) {
    native::ReadOptions one;
    one.threads = 1;
    const native::ReadResult first = native::ReadMemory(bytes.data(), bytes.size(), format, one);
    ASSERT_EQ(first.status, ReadStatus::kOk) << first.error;
    // Counts that are not powers of two put the borders between slices at uneven places, where a
    // row lost or read twice would show.
    for (const unsigned threads : {2u, 3u, 7u, 16u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, format " + std::to_string(static_cast<int>(format)));
      native::ReadOptions options;
      options.threads = threads;
      const native::ReadResult again = native::ReadMemory(bytes.data(), bytes.size(), format, options);
      ASSERT_EQ(again.status, ReadStatus::kOk);
      ASSERT_EQ(again.scene.meshes.size(), first.scene.meshes.size());
      for (std::size_t m = 0; m < first.scene.meshes.size(); ++m) {
        EXPECT_EQ(again.scene.meshes[m].name, first.scene.meshes[m].name);
        // Texture coordinates are compared for STL too, although it has none, so that a leftover
        // value in `aux` would also count as a difference.
        ExpectSameBatch(again.scene.meshes[m].batch, first.scene.meshes[m].batch, true);
      }
    }
  }
}

// Read and written back as text, both on `threads` threads: the bytes a thread count must not change.
std::string ReadAndWriteBack(const std::string& bytes, Format format, unsigned threads) {
  native::ReadOptions read;
  read.threads = threads;
  const native::ReadResult got = native::ReadMemory(bytes.data(), bytes.size(), format, read);
  if (got.status != ReadStatus::kOk) return "not read: " + got.error;
  native::WriteOptions write;
  write.ascii = true;
  write.threads = threads;
  std::string out;
  const std::string error = native::Write(
      got.scene, format, write,
      [&out](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
      },
      nullptr);
  return error.empty() ? out : "not written: " + error;
}

std::uint64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A child where threads have stacks of 1 GiB and the address space has room for `stacks` of them
// (and the reads' memory) starts that many threads beside its own and no more; what it reads and
// writes on 16 threads is what one thread reads and writes.
struct ThreadStartCase {
  const char* name;
  unsigned stacks;
};

TEST(NativeThreads, ThreadsThatCannotStartLeaveTheirSlicesToTheCallingThread) {
  constexpr std::size_t kStack = std::size_t{1} << 30;
  const ThreadStartCase cases[] = {{"no thread starts", 0}, {"two threads start", 2}};
  const Indexed big = Grid(160, true, true);
  // one mesh: each of an OBJ's groups reserves chunks of address space of its own
  const std::vector<std::pair<std::string, Format>> files = {{Obj(big), Format::kObj},
                                                             {Ply(big, "ascii"), Format::kPly},
                                                             {Ply(big, "binary_little_endian"), Format::kPly},
                                                             {StlBinary(Soup(big)), Format::kStl}};
  std::string want;
  for (const auto& [bytes, format] : files) want += ReadAndWriteBack(bytes, format, 1) + "\n";
  for (const ThreadStartCase& row : cases) {
    SCOPED_TRACE(row.name);
    const io::ChildOutcome outcome = io::RunInChild({0, 120.0}, [&](io::ChildChannel&) {
      pthread_attr_t attr;
      if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, kStack) != 0 ||
          ::pthread_setattr_default_np(&attr) != 0) {
        return std::string("cannot set the stack size");
      }
      const rlimit space{AddressSpaceInUse() + row.stacks * kStack + (kStack * 3) / 4, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_AS, &space) != 0) return std::string("cannot limit the address space");
      // the threads that start while all of them are held
      std::vector<std::thread> held;
      std::atomic<bool> go{false};
      try {
        while (held.size() < 8)
          held.emplace_back([&go] {
            while (!go.load()) std::this_thread::yield();
          });
      } catch (const std::system_error&) {
      }
      go = true;
      for (std::thread& t : held) t.join();
      std::string got = std::to_string(held.size()) + " started\n";
      for (const auto& [bytes, format] : files) got += ReadAndWriteBack(bytes, format, 16) + "\n";
      return got;
    });
    ASSERT_EQ(outcome.end, io::ChildOutcome::End::kFinished) << outcome.cause;
    const std::string started = std::to_string(row.stacks) + " started\n";
    ASSERT_EQ(outcome.result.substr(0, started.size()), started);
    EXPECT_TRUE(outcome.result.substr(started.size()) == want);
  }
}

TEST(NativeRead, BothByteOrdersGiveOneBatch) {
  const Indexed m = Grid(6, true, true);
  const std::string little = Ply(m, "binary_little_endian"), big = Ply(m, "binary_big_endian", true);
  ASSERT_NE(little, big);
  const native::ReadResult a = native::ReadMemory(little.data(), little.size(), Format::kPly);
  const native::ReadResult b = native::ReadMemory(big.data(), big.size(), Format::kPly);
  ASSERT_EQ(a.status, ReadStatus::kOk);
  ASSERT_EQ(b.status, ReadStatus::kOk);
  ExpectSameBatch(a.scene.meshes[0].batch, b.scene.meshes[0].batch, true);
}

// The weld on the way in leaves what the tool's --weld 0 leaves: WeldPoints at 0, then the
// removal of unused points, on the Assimp path's batch.
TEST(NativeRead, StlWeldIsWeldAtZeroThenRemoval) {
  Indexed m = Grid(12, false, false);
  // a corner with a NaN coordinate joins nothing; -0 joins 0 (the grid holds both)
  m.points.push_back({std::nanf(""), 0.5f, 0.5f});
  m.faces.push_back({0, 1, static_cast<std::uint32_t>(m.points.size() - 1)});
  m.faces.push_back({2, 3, static_cast<std::uint32_t>(m.points.size() - 1)});
  for (const std::string& bytes : {StlBinary(Soup(m)), StlAscii(Soup(m))}) {
    native::ReadOptions options;
    options.weld = true;
    options.pointChunk = 100;
    options.faceChunk = 64;
    const native::ReadResult got = native::ReadMemory(bytes.data(), bytes.size(), Format::kStl, options);
    ASSERT_EQ(got.status, ReadStatus::kOk) << got.error;
    io::ConvertResult want = ViaAssimp(bytes, "stl", {100, 64});
    ASSERT_EQ(want.meshes.size(), 1u);
    io::MeshBatch& theirs = want.meshes[0];
    ASSERT_EQ(got.scene.pointsBeforeWeld, std::vector<std::uint32_t>{theirs.batch.GetPointCount()});
    modelopt::WeldPoints(theirs.batch, 0.0);
    ASSERT_TRUE(io::RemoveUnreferencedPoints(theirs).error.empty());
    // the -0 and 5 repeats join the points they repeat; the NaN corner stays two points
    EXPECT_EQ(got.scene.meshes[0].batch.GetPointCount(), m.points.size() - 3 + 2);
    ExpectSameBatch(got.scene.meshes[0].batch, theirs.batch, false);
    // joined by position in one pass: the same batch, without the count
    options.countBeforeWeld = false;
    const native::ReadResult once = native::ReadMemory(bytes.data(), bytes.size(), Format::kStl, options);
    ASSERT_EQ(once.status, ReadStatus::kOk) << once.error;
    EXPECT_TRUE(once.scene.pointsBeforeWeld.empty());
    ExpectSameBatch(once.scene.meshes[0].batch, got.scene.meshes[0].batch, true);
  }
}

// ---- files the readers refuse or leave to Assimp ----

std::string CubePly(const char* format) {
  Indexed cube;
  // The bits of k are the coordinates: point 5, binary 101, is (1, 0, 1). The eight points take 96
  // bytes in a binary file and the twelve faces 156.
  for (int k = 0; k < 8; ++k) cube.points.push_back({float(k & 1), float((k >> 1) & 1), float((k >> 2) & 1)});
  cube.faces = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
  return Ply(cube, format);
}

// `bytes` must not exceed the length of `s`; otherwise the subtraction wraps and the whole string
// comes back.
std::string Cut(std::string s, std::size_t bytes) { return s.substr(0, s.size() - bytes); }

struct RefusedCase {
  const char* name;
  std::string bytes;
  Format format;
  ReadStatus status;
  const char* error;  // a part of the reason
};

std::vector<RefusedCase> RefusedCases() {
  const std::string text = CubePly("ascii"), binary = CubePly("binary_little_endian");
  const std::string stl = StlBinary(Soup(Grid(2, false, false))), ascii = StlAscii(Soup(Grid(2, false, false)));
  std::string coloured = stl;
  coloured[84 + 50 * 3 + 49] = static_cast<char>(0x80);  // facet 3's attribute word says it has a colour
  const std::string head =
      "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\n"
      "property float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\n"
      "end_header\n";
  const std::string faces =
      "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
      "property float y\nproperty float z\nelement face 4000000000\nproperty list uchar int "
      "vertex_indices\nend_header\n" +
      std::string(36, '\0') + "\3";
  const std::string asciiHuge =
      "ply\nformat ascii 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\n"
      "property float z\nelement face 2\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n";
  return {
      {"empty", "", Format::kObj, ReadStatus::kError, "empty"},
      {"binary PLY cut in its points", Cut(binary, 12 * 13 + 30), Format::kPly, ReadStatus::kError,
       "truncated PLY file: it ends in vertex 5 of 8"},
      {"binary PLY cut in its faces", Cut(binary, 5), Format::kPly, ReadStatus::kError,
       "truncated PLY file: it ends in face 11 of 12"},
      {"ASCII PLY cut between faces", text.substr(0, text.size() - 16), Format::kPly, ReadStatus::kError,
       "truncated PLY file: it ends in face 10 of 12"},
      {"ASCII PLY cut in its last face", Cut(text, 3), Format::kPly, ReadStatus::kError,
       "truncated PLY file: it ends in face 11 of 12"},
      {"binary PLY declaring 4e9 points", head + std::string(24, '\0'), Format::kPly, ReadStatus::kError,
       "it ends in vertex 2 of 4000000000"},
      {"binary PLY declaring 4e9 faces", faces, Format::kPly, ReadStatus::kError, "it ends in face 0 of 4000000000"},
      {"ASCII PLY declaring 4e9 points", asciiHuge, Format::kPly, ReadStatus::kError,
       "it ends in vertex 2 of 4000000000"},
      {"PLY header without its end", text.substr(0, 40), Format::kPly, ReadStatus::kNotNative, "end_header"},
      {"PLY with vertex colours",
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
       "property uchar red\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
       "0 0 0 1\n1 0 0 1\n0 1 0 1\n3 0 1 2\n",
       Format::kPly, ReadStatus::kNotNative, "red"},
      {"PLY with a quad", text.substr(0, text.find("3 0 2 3")) + "4 0 2 3 1\n" + text.substr(text.find("3 0 2 3") + 8),
       Format::kPly, ReadStatus::kNotNative, "not a triangle"},
      {"PLY bad magic", "plx" + text.substr(3), Format::kPly, ReadStatus::kNotNative, "magic"},
      {"binary STL cut short", Cut(stl, 20), Format::kStl, ReadStatus::kNotNative, "STL"},
      {"binary STL with a facet colour", coloured, Format::kStl, ReadStatus::kNotNative, "colours"},
      {"ASCII STL without endsolid", ascii.substr(0, ascii.rfind("endsolid")), Format::kStl, ReadStatus::kError,
       "does not end in an endsolid line"},
      {"ASCII STL with a bad number",
       ascii.substr(0, ascii.find("vertex ") + 7) + "x" + ascii.substr(ascii.find("vertex ") + 8), Format::kStl,
       ReadStatus::kNotNative, "ASCII STL"},
      {"OBJ naming a missing vertex", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 9\n", Format::kObj, ReadStatus::kError,
       "out of range"},
      {"OBJ naming vertex 0", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", Format::kObj, ReadStatus::kError, "out of range"},
      {"OBJ naming a missing normal", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//2\n", Format::kObj,
       ReadStatus::kError, "normal 2 of 1, out of range"},
      {"OBJ with a quad", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 4 3\n", Format::kObj, ReadStatus::kNotNative,
       "more than three"},
      {"OBJ with a line", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nl 1 2\n", Format::kObj, ReadStatus::kNotNative, "'l'"},
      {"OBJ without faces", "v 0 0 0\nv 1 0 0\nv 0 1 0\n", Format::kObj, ReadStatus::kNotNative, "no faces"},
      {"OBJ with vertex colours", "v 0 0 0 1 0 0\nv 1 0 0 1 0 0\nv 0 1 0 1 0 0\nf 1 2 3\n", Format::kObj,
       ReadStatus::kNotNative, "colours"},
      {"OBJ face with a letter", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 x\n", Format::kObj, ReadStatus::kError, "no index"},
      // -2^63 has no positive counterpart in 64 bits; beyond 64 bits it is no number at all
      {"OBJ index of -2^63", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 -9223372036854775808\n", Format::kObj,
       ReadStatus::kError, "vertex -9223372036854775808 of 3, out of range"},
      {"OBJ index beyond 64 bits", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 99999999999999999999 3\n", Format::kObj,
       ReadStatus::kError, "no index"},
      {"OBJ coordinate beyond the float range", "v 1e999 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", Format::kObj,
       ReadStatus::kError, "malformed OBJ file: the number '1e999' lies beyond the range of 32-bit floats"},
      {"OBJ normal just past the largest float", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 -3.5e38\nf 1//1 2//1 3//1\n",
       Format::kObj, ReadStatus::kError, "'-3.5e38' lies beyond"},
      {"ASCII PLY coordinate beyond the float range",
       text.substr(0, text.find("end_header\n") + 11) + "1e39" + text.substr(text.find("end_header\n") + 12),
       Format::kPly, ReadStatus::kError, "malformed PLY file: the number '1e39' lies beyond the range"},
      {"ASCII STL coordinate beyond the float range",
       ascii.substr(0, ascii.find("vertex ") + 7) + "1e999" + ascii.substr(ascii.find("vertex ") + 8), Format::kStl,
       ReadStatus::kError, "malformed ASCII STL file: the number '1e999'"},
      // cut to 32 bits, 2^32 + 1 would name vertex 1
      // a list length with a sign, which Assimp reads as no corners and the loading check refuses
      {"PLY list length written +3", text.substr(0, text.rfind("3 ")) + "+3 0 1 2\n", Format::kPly, ReadStatus::kError,
       "malformed PLY file: face 11 has the list length '+3'"},
      {"PLY list length written -0", text.substr(0, text.rfind("3 ")) + "-0\n", Format::kPly, ReadStatus::kError,
       "malformed PLY file: face 11 has the list length '-0'"},
      {"PLY face index of 2^32 + 1", text.substr(0, text.rfind("3 ")) + "3 0 4294967297 2\n", Format::kPly,
       ReadStatus::kError, "malformed PLY file: face 11 holds the index '4294967297', beyond 32 bits"},
      {"PLY face index beyond 64 bits", text.substr(0, text.rfind("3 ")) + "3 0 1 99999999999999999999\n", Format::kPly,
       ReadStatus::kError, "holds the index '99999999999999999999', beyond 32 bits"},
      // text Assimp reads otherwise: left to it
      {"OBJ with a NUL in a comment", std::string("# a\0g b\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 36), Format::kObj,
       ReadStatus::kNotNative, "a NUL, form feed"},
      // the comment's first word is no keyword: a NUL in it counts as much as one after a blank
      {"OBJ with a NUL right after its #", std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n#\0p -", 37), Format::kObj,
       ReadStatus::kNotNative, "a NUL, form feed"},
      // Assimp reads on after the NUL of a smoothing-group line: here a point the native reading skipped
      {"OBJ with a NUL in a smoothing-group line",
       std::string("s 1\0v 5 5 5\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 44), Format::kObj, ReadStatus::kNotNative,
       "a NUL, form feed"},
      {"OBJ with a form feed between indices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\f3\n", Format::kObj,
       ReadStatus::kNotNative, "form feed"},
      {"OBJ with a lone carriage return", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf \r1 2 3\r\n", Format::kObj,
       ReadStatus::kNotNative, "lone carriage return"},
      {"ASCII PLY body with a vertical tab", text.substr(0, text.size() - 3) + "\v" + text.substr(text.size() - 2),
       Format::kPly, ReadStatus::kNotNative, "vertical tab"},
      {"ASCII STL with a form feed",
       ascii.substr(0, ascii.find("vertex ") + 6) + "\f" + ascii.substr(ascii.find("vertex ") + 7), Format::kStl,
       ReadStatus::kNotNative, "form feed"},
      {"OBJ index written +-1", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 +-1\n", Format::kObj, ReadStatus::kError, "no index"},
      {"PLY coordinate written +-1",
       text.substr(0, text.find("end_header\n") + 11) + "+-1" + text.substr(text.find("end_header\n") + 12),
       Format::kPly, ReadStatus::kNotNative, "no number"},
      {"PLY header without a format line", text.substr(0, 4) + text.substr(text.find("comment")), Format::kPly,
       ReadStatus::kNotNative, "no format line"},
      {"PLY fraction in an integer property",
       [&] {
         std::string t = text;
         t.replace(t.find("float x"), 7, "short x");
         return t.replace(t.find("end_header\n") + 11, 1, "0.5");
       }(),
       Format::kPly, ReadStatus::kNotNative, "no integer of its type"},
      {"PLY magic after a tab", "\t" + text, Format::kPly, ReadStatus::kNotNative, "magic"},
      {"PLY header with two format lines", text.substr(0, 4) + "format ascii 1.0\n" + text.substr(4), Format::kPly,
       ReadStatus::kNotNative, "two format lines"},
      {"PLY header with a blank line", text.substr(0, 4) + "\n" + text.substr(4), Format::kPly, ReadStatus::kNotNative,
       "reads otherwise"},
      {"PLY header with two spaces", text.substr(0, text.find("list") + 4) + " " + text.substr(text.find("list") + 4),
       Format::kPly, ReadStatus::kNotNative, "reads otherwise"},
      {"PLY header line after a space", text.substr(0, text.find("element")) + " " + text.substr(text.find("element")),
       Format::kPly, ReadStatus::kNotNative, "reads otherwise"},
      {"PLY header with a vertical tab beside end_header",
       text.substr(0, text.find("end_header") + 10) + "\v" + text.substr(text.find("end_header") + 10), Format::kPly,
       ReadStatus::kNotNative, "control character"},
      {"PLY header with a vertical tab between words",
       text.substr(0, text.find("float y") + 5) + "\v" + text.substr(text.find("float y") + 6), Format::kPly,
       ReadStatus::kNotNative, "control character"},
  };
}

TEST(NativeRead, RefusesWhatItCannotReadWithTheReason) {
  for (const RefusedCase& row : RefusedCases()) {
    SCOPED_TRACE(row.name);
    // Reset just before the read, so that building the table does not count. Four billion points
    // would take 48 GB even as three floats each, against the limit of 1 MiB checked below.
    ResetLargestAllocation();
    const native::ReadResult got = native::ReadMemory(row.bytes.data(), row.bytes.size(), row.format);
    EXPECT_EQ(got.status, row.status) << got.error;
    // The expected text is a part of the message, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(got.error.find(row.error), std::string::npos) << got.error;
    EXPECT_TRUE(got.scene.meshes.empty());
    // nothing is made for rows the bytes cannot hold
    EXPECT_LT(LargestAllocation(), std::size_t{1} << 20);
  }
}

// ---- a file that changes while it is read ----

// Bytes of a file toggled between two values by another thread, through a mapping of its own,
// while the readers map and read the file: the count pass and the fill pass see different lines.
struct ChangingCase {
  const char* name;
  std::string bytes;
  Format format;
  std::vector<std::size_t> at;  // the bytes toggled between their value and `to`
  char to;
};

std::vector<ChangingCase> ChangingCases() {
  std::vector<ChangingCase> cases;
  // OBJ: comment lines that become vertex or face lines and back
  for (const char kind : {'v', 'f'}) {
    std::string obj;
    std::vector<std::size_t> at;
    for (int k = 0; k < 12000; ++k) obj += "v 1 2 3\n";
    for (int k = 0; k < 12000; ++k) {
      if (kind == 'v' && k % 200 == 0) at.push_back(obj.size()), obj += "# 4 5 6\n";
      obj += "f 1 2 3\n";
      if (kind == 'f' && k % 200 == 0) at.push_back(obj.size()), obj += "# 1 2 3\n";
    }
    cases.push_back({kind == 'v' ? "OBJ vertex lines" : "OBJ face lines", obj, Format::kObj, at, kind});
  }
  // ASCII PLY: line ends that come and go, so that rows fall into other slices
  const std::string text = Ply(Grid(120, true, false), "ascii");
  std::vector<std::size_t> ends;
  for (std::size_t k = text.find("end_header") + 11; k < text.size(); ++k) {
    if (text[k] == '\n' && ends.size() < 3 * k / text.size()) ends.push_back(k);
  }
  cases.push_back({"ASCII PLY line ends", text, Format::kPly, ends, ' '});
  // binary PLY: face list lengths that stop being 3
  const Indexed grid = Grid(120, false, false);
  const std::string binary = Ply(grid, "binary_little_endian");
  std::vector<std::size_t> lengths;
  const std::size_t faces = binary.size() - 13 * grid.faces.size();
  for (std::size_t f = 0; f < grid.faces.size(); f += 3) lengths.push_back(faces + 13 * f);
  cases.push_back({"binary PLY list lengths", binary, Format::kPly, lengths, '\4'});
  // STL: a facet count and coordinates
  const std::string stl = StlBinary(Soup(grid));
  std::vector<std::size_t> coordinates = {82};
  for (std::size_t t = 0; t < grid.faces.size(); t += 2) coordinates.push_back(84 + 50 * t + 15);
  cases.push_back({"binary STL", stl, Format::kStl, coordinates, '\x7f'});
  const std::string ascii = StlAscii(Soup(grid));
  std::vector<std::size_t> words;
  std::vector<std::size_t> digits;  // the first character of coordinates ('-' or a digit)
  for (std::size_t k = ascii.find("vertex "); k != std::string::npos; k = ascii.find("vertex ", k + 1))
    digits.push_back(k + 7);
  cases.push_back({"ASCII STL", ascii, Format::kStl, digits, '7'});
  return cases;
}

// Meant for the sanitizer build, where a write past an array is reported: every read ends in a
// scene of meshes with triangles, an error, or "not native", and nothing is written out of place.
TEST(NativeRead, FileChangingWhileReadIsReadOrRefused) {
  for (const ChangingCase& row : ChangingCases()) {
    SCOPED_TRACE(row.name);
    char path[] = "/tmp/modelopt-changing-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, row.bytes.data(), row.bytes.size()), static_cast<ssize_t>(row.bytes.size()));
    void* map = ::mmap(nullptr, row.bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    volatile char* bytes = static_cast<volatile char*>(map);
    std::atomic<bool> stop{false};
    // all the bytes at once, then a pause of 0 to 255 microseconds, so that the passes of one
    // read see the file in different states more often than one line does
    std::thread writer([&] {
      unsigned pause = 1;
      for (bool flip = true; !stop.load(std::memory_order_relaxed); flip = !flip) {
        for (const std::size_t k : row.at) bytes[k] = flip ? row.to : row.bytes[k];
        pause = pause * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds(pause >> 24));
      }
    });
    int read = 0, changed = 0, other = 0;
    for (int run = 0; run < 100; ++run) {
      native::ReadOptions options;
      options.threads = 1 + run % 4;
      const native::ReadResult got = native::ReadFile(path, row.format, options);
      changed += got.error == "the file changed while it was read";
      if (got.status != ReadStatus::kOk) {
        ++other;
        continue;
      }
      ++read;
      for (const native::Mesh& mesh : got.scene.meshes) EXPECT_GT(mesh.batch.GetFaceCount(), 0u);
    }
    stop = true;
    writer.join();
    std::printf("%s: %d read, %d refused or left to Assimp (%d as changed between passes)\n", row.name, read, other,
                changed);
    ::munmap(map, row.bytes.size());
    ::close(fd);
    ::unlink(path);
  }
}

TEST(NativeRead, MissingFileAndDirectoryInTheSystemsWords) {
  // These are the words of a POSIX system, and the next check needs /tmp to exist as a directory.
  EXPECT_EQ(native::ReadFile("/nonexistent/x.ply", Format::kPly).error, "No such file or directory");
  EXPECT_EQ(native::ReadFile("/tmp", Format::kPly).error, "is a directory");
}

TEST(NativeRead, FormatOfPath) {
  EXPECT_EQ(native::FormatOfPath("a/b.STL"), Format::kStl);
  EXPECT_EQ(native::FormatOfPath("x.Ply"), Format::kPly);
  EXPECT_EQ(native::FormatOfPath("x.obj"), Format::kObj);
  EXPECT_EQ(native::FormatOfPath("x.glb"), std::nullopt);
  // A bare "obj" is a file name and not an extension: without a dot there is no format.
  EXPECT_EQ(native::FormatOfPath("obj"), std::nullopt);
}

// ---- the writers ----

std::string WriteToString(const native::Scene& scene, Format format, const native::WriteOptions& options,
                          std::uint64_t* skipped = nullptr) {
  std::string out;
  // The sink takes whatever it is given, so a message here would not be a refusal by the sink. An
  // empty string means success.
  const std::string error = native::Write(
      scene, format, options,
      [&out](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
      },
      skipped);
  EXPECT_EQ(error, "");
  return out;
}

// Two meshes with their own points, normals made unit, UVs on the first: what the writers get.
native::Scene Source() {
  const Indexed m = Grid(7, true, true);
  // The negative indices name the three vertices just added, whatever the size of the grid before
  // them. The face has a normal and no texture coordinate, which makes this the mesh without UVs.
  const std::string obj = Obj(m) +
                          "g second\nusemtl steel\nv 5 5 5\nv 6 5 5\nv 5 6 5.5\nvn 0 0 1\n"
                          "f -3//1 -2//1 -1//1\n";
  native::ReadResult read = native::ReadMemory(obj.data(), obj.size(), Format::kObj);
  EXPECT_EQ(read.status, ReadStatus::kOk) << read.error;
  // A member of a local is not moved by itself on return; without std::move the whole scene would
  // be copied.
  return std::move(read.scene);
}

struct WriteCase {
  const char* name;
  Format format;
  bool ascii, big;
  const char* hint;
};

// What the writers write reads back, through the native readers and the Assimp path, with the
// positions, normals and UVs of the batch (PLY merges the meshes into one).
TEST(NativeWrite, ReadsBackThroughBothReaders) {
  // STL is not in the table because it keeps facet normals and not those of the points, so a batch
  // cannot come back unchanged.
  const WriteCase cases[] = {{"binary PLY", Format::kPly, false, false, "ply"},
                             {"big-endian PLY", Format::kPly, false, true, "ply"},
                             {"ASCII PLY", Format::kPly, true, false, "ply"},
                             {"OBJ", Format::kObj, true, false, "obj"}};
  const native::Scene source = Source();
  for (const WriteCase& row : cases) {
    SCOPED_TRACE(row.name);
    native::WriteOptions options;
    options.ascii = row.ascii;
    options.bigEndian = row.big;
    const std::string bytes = WriteToString(source, row.format, options);
    native::ReadOptions chunks;
    // Must equal the chunk size that Source() reads with by default, since ExpectSameBatch
    // compares the layout of the chunks as well as the contents.
    chunks.pointChunk = chunks.faceChunk = 65536;
    const native::ReadResult mine = native::ReadMemory(bytes.data(), bytes.size(), row.format, chunks);
    ASSERT_EQ(mine.status, ReadStatus::kOk) << mine.error;
    const io::ConvertResult theirs = ViaAssimp(bytes, row.hint, {65536, 65536});
    // OBJ keeps the meshes apart, with name and material, so each can be compared with its source
    // directly.
    if (row.format == Format::kObj) {
      ASSERT_EQ(mine.scene.meshes.size(), 2u);
      EXPECT_EQ(mine.scene.meshes[1].name, "second");
      EXPECT_EQ(mine.scene.meshes[1].material, "steel");
      for (std::size_t m = 0; m < 2; ++m) {
        ExpectSameBatch(mine.scene.meshes[m].batch, source.meshes[m].batch, source.meshes[m].hasUV);
        ExpectSameBatch(theirs.meshes[m].batch, source.meshes[m].batch, source.meshes[m].hasUV);
      }
      continue;
    }
    // one mesh: the first source mesh's points, then the second's
    ASSERT_EQ(mine.scene.meshes.size(), 1u);
    const std::vector<DataPoint> got = Points(mine.scene.meshes[0].batch);
    const std::vector<DataPoint> viaAssimp = Points(theirs.meshes[0].batch);
    std::vector<DataPoint> want = Points(source.meshes[0].batch);
    // Taken by value, so clearing the coordinates leaves the source scene as it is for the
    // remaining rows.
    for (DataPoint p : Points(source.meshes[1].batch)) {
      p.aux[0] = p.aux[1] = 0;  // the first mesh's UVs make the column; the second has none
      want.push_back(p);
    }
    // The sizes must agree before the loop, which uses the same index in all three lists.
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(viaAssimp.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_TRUE(Same(got[k].position, want[k].position) && Same(got[k].normal, want[k].normal)) << k;
      EXPECT_TRUE(Bits(got[k].aux[0]) == Bits(want[k].aux[0]) && Bits(got[k].aux[1]) == Bits(want[k].aux[1])) << k;
      EXPECT_TRUE(Same(viaAssimp[k].position, want[k].position) && Same(viaAssimp[k].normal, want[k].normal)) << k;
    }
    EXPECT_EQ(Faces(mine.scene.meshes[0].batch).size(),
              Faces(source.meshes[0].batch).size() + Faces(source.meshes[1].batch).size());
  }
}

// STL keeps each facet's own normal, computed from its corners, whatever the points' normals say.
TEST(NativeWrite, StlGetsTrueFacetNormals) {
  native::Scene scene = Source();
  // Gives the first mesh normals that do not fit its triangles, so a writer that copied them
  // instead of computing its own would be caught.
  for (auto& chunk : scene.meshes[0].batch.m_points.chunks)
    for (DataPoint& p : chunk) p.normal = {0.0, 1.0, 0.0};
  for (const bool ascii : {false, true}) {
    SCOPED_TRACE(ascii ? "ASCII" : "binary");
    native::WriteOptions options;
    options.ascii = ascii;
    const std::string bytes = WriteToString(scene, Format::kStl, options);
    const io::ConvertResult theirs = ViaAssimp(bytes, "stl", {65536, 65536});
    ASSERT_EQ(theirs.meshes.size(), 1u);
    DataBatch batch = theirs.meshes[0].batch;
    const std::vector<DataFace> faces = Faces(batch);
    // One more than the first mesh has, for the single triangle of the second; the writer puts
    // both into one solid.
    ASSERT_EQ(faces.size(), Faces(scene.meshes[0].batch).size() + 1);
    for (const DataFace& f : faces) {
      const DataPoint &a = batch.GetPoint(f.i0), &b = batch.GetPoint(f.i1), &c = batch.GetPoint(f.i2);
      const V3 want = Normal({float(a.position.x), float(a.position.y), float(a.position.z)},
                             {float(b.position.x), float(b.position.y), float(b.position.z)},
                             {float(c.position.x), float(c.position.y), float(c.position.z)});
      // The corners were joined by position and normal together, so all three must carry the
      // facet's own normal. The tolerance is there because `want` is computed from corners already
      // narrowed to float, which may change the last digits.
      for (const DataPoint* p : {&a, &b, &c}) {
        EXPECT_NEAR(p->normal.x, want.x, 1e-6);
        EXPECT_NEAR(p->normal.y, want.y, 1e-6);
        EXPECT_NEAR(p->normal.z, want.z, 1e-6);
      }
    }
  }
}

TEST(NativeWrite, SameBytesWhateverTheThreadCount) {
  const native::Scene scene = Source();
  for (const Format format : {Format::kObj, Format::kPly, Format::kStl}) {
    native::WriteOptions one;
    // Text makes the harder case, as its lines differ in length and a block's place in the file is
    // known only once the blocks before it are formatted.
    one.ascii = true;
    one.threads = 1;
    const std::string first = WriteToString(scene, format, one);
    for (const unsigned threads : {2u, 5u, 16u}) {
      native::WriteOptions options = one;
      options.threads = threads;
      EXPECT_EQ(WriteToString(scene, format, options), first) << threads;
    }
  }
}

TEST(NativeWrite, LeavesOutTrianglesNamingMissingPointsAndStopsWhenTheSinkDoes) {
  native::Scene scene = Source();
  // The second mesh has three points, so 99 names none. The face goes straight into the chunk,
  // next to the good triangle.
  scene.meshes[1].batch.m_faces.chunks[0].push_back({0, 1, 99});
  for (const Format format : {Format::kObj, Format::kPly, Format::kStl}) {
    std::uint64_t skipped = 0;
    const std::string bytes = WriteToString(scene, format, {}, &skipped);
    EXPECT_EQ(skipped, 1u);
    const native::ReadResult back = native::ReadMemory(bytes.data(), bytes.size(), format);
    ASSERT_EQ(back.status, ReadStatus::kOk) << back.error;
    // Added up over the meshes, because OBJ gives two of them back while PLY and STL give one.
    std::uint32_t faces = 0;
    for (const native::Mesh& m : back.scene.meshes) faces += m.batch.GetFaceCount();
    EXPECT_EQ(faces, scene.meshes[0].batch.GetFaceCount() + 1);

    // The sink refuses at once. A single call shows that the writer stops there and offers none of
    // the blocks that would follow.
    int calls = 0;
    const std::string error = native::Write(scene, format, {}, [&calls](const char*, std::size_t) {
      ++calls;
      return false;
    });
    EXPECT_EQ(error, "the sink refused the data");
    EXPECT_EQ(calls, 1);
  }
}

// Shortest text that reads back to the same float: 0.1f is "0.1", not 0.100000001.
TEST(NativeWrite, NumbersAreShortestRoundTrip) {
  native::Scene scene;
  scene.meshes.emplace_back();
  DataBatch& batch = scene.meshes[0].batch;
  // A short decimal, a small number that needs an exponent, the largest finite float, a zero with
  // a sign and a number that needs eight digits.
  for (const float v : {0.1f, 1e-7f, 3.4028235e38f, -0.0f, 123456.79f}) {
    DataPoint p;
    p.position = {static_cast<double>(v), 1.0, 2.5};
    batch.AddPoint(p);
  }
  // Uses three of the five points, yet the expected text has all five, so points without a face
  // must be written too.
  batch.AddFace({0, 1, 2});
  native::WriteOptions options;
  // The points above are added without setting a normal, so none are asked for.
  options.normals = false;
  const std::string obj = WriteToString(scene, Format::kObj, options);
  EXPECT_NE(obj.find("v 0.1 1 2.5\nv 1e-07 1 2.5\nv 3.4028235e+38 1 2.5\nv -0 1 2.5\nv 123456.79 1 2.5\n"),
            std::string::npos)
      << obj;
}

}  // namespace

// The joins by key: whatever the thread count and however the hash collides, element i belongs to
// the point of the first element equal to it, points are numbered by first element, -0 joins +0
// and a key holding a NaN joins nothing.
namespace join {

struct Case {
  const char* name;
  std::uint32_t modulus;  // the hash: the key's first value's bits modulo this (1: every hash equal)
};

std::vector<std::array<float, 3>> Keys(std::uint32_t n) {
  std::vector<std::array<float, 3>> keys(n);
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float a = static_cast<float>(state % 997) - 498.0f, b = static_cast<float>((state >> 12) % 5);
    keys[i] = {a == 0.0f && (state & 1) ? -0.0f : a, b, 1.0f};
    if (state % 211 == 0) keys[i][1] = std::nanf("");
  }
  return keys;
}

// the join as a reference: each element against the first elements of the points before it
modelopt::io::native::detail::Joined Reference(const std::vector<std::array<float, 3>>& keys) {
  modelopt::io::native::detail::Joined out;
  out.pointOf.resize(keys.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    std::uint32_t point = 0;
    while (point < out.first.size() && !(keys[out.first[point]] == keys[i])) ++point;
    if (point == out.first.size()) out.first.push_back(i);
    out.pointOf[i] = point;
  }
  return out;
}

TEST(Join, SameAsInOrderForEveryThreadCountAndHash) {
  const std::vector<std::array<float, 3>> keys = Keys(60000);
  const modelopt::io::native::detail::Joined expected = Reference(keys);
  ASSERT_GT(expected.first.size(), 4000u);  // many points, most of several elements
  const Case cases[] = {{"spread hashes", 0xFFFFFFFFu}, {"colliding hashes", 7}, {"one hash", 1}};
  for (const Case& row : cases) {
    for (const unsigned threads : {1u, 2u, 3u, 7u, 16u}) {
      SCOPED_TRACE(std::string(row.name) + ", threads " + std::to_string(threads));
      const std::uint32_t n = row.modulus == 1 ? 6000 : static_cast<std::uint32_t>(keys.size());
      const std::vector<std::array<float, 3>> part(keys.begin(), keys.begin() + n);
      const modelopt::io::native::detail::Joined want = row.modulus == 1 ? Reference(part) : expected;
      auto hash = [&](std::uint32_t i) {
        std::uint32_t bits = 0;
        const float v = part[i][0] == 0.0f ? 0.0f : part[i][0];
        std::memcpy(&bits, &v, 4);
        return row.modulus == 0xFFFFFFFFu ? modelopt::io::native::detail::Finish(bits) : bits % row.modulus;
      };
      auto alone = [&](std::uint32_t i) { return std::isnan(part[i][1]); };
      auto equal = [&](std::uint32_t a, std::uint32_t b) { return part[a] == part[b]; };
      const auto joined = modelopt::io::native::detail::Join(n, hash, alone, equal, threads, threads % 2 == 1);
      EXPECT_EQ(joined.first, want.first);
      EXPECT_EQ(joined.pointOf, want.pointOf);
      const auto floats = modelopt::io::native::detail::JoinFloats<3>(
          n, 3, [&](std::uint32_t i, float* key) { std::memcpy(key, part[i].data(), 12); }, threads);
      EXPECT_EQ(floats.first, want.first);
      EXPECT_EQ(floats.pointOf, want.pointOf);
    }
  }
}

}  // namespace join
