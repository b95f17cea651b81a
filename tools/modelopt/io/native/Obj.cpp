// OBJ: v, vt, vn lines, triangles (f) of v, v/vt, v//vn or v/vt/vn corners, groups and objects
// (g, o), materials (usemtl, mtllib). A new group or object starts a mesh, as does a change of
// material within a mesh that has faces and a material already (the new mesh is named after the
// material); a mesh without one takes the first material named in it. Each mesh's corners become
// points joined by position, texture coordinate and normal, numbered in the order of their first
// corner. Polygons, lines, points, curves, vertex colours and line continuations are left to
// Assimp.
//
// The text is read on several threads: a first pass counts the lines of each kind in each slice
// of the file, so that every slice can then parse straight into its place in the shared arrays.
// The bytes may change between the passes (another process writing the mapped file): every write
// is held to the slice's counts from the first pass, and a slice whose lines no longer add up to
// them fails the file.
#include <cstring>
#include <set>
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

// Marks an absent index. ReadObj caps each count at one less than this value, so a real 0-based
// index cannot equal it.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Both passes classify lines through KindOf. They have to agree on what a v, vt, vn or f line is,
// since the second pass writes into space sized by the first.
enum class Kind { kV, kVt, kVn, kF, kOther };

// Words are parted by spaces and tabs alone. Assimp ends a line at a NUL, a form feed or a carriage
// return and takes a vertical tab for part of a word, so a line holding one (but for the carriage
// return that ends it) reads as other lines or words there: such lines are left to Assimp, as the
// checks below see each of these characters wherever they stand.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsOddControl(char c) { return c == '\0' || c == '\f' || c == '\v' || c == '\r'; }

// The keyword at the start of a line [p, stop) (after spaces); moves p past it.
std::string_view Keyword(const char*& p, const char* stop) {
  while (p < stop && IsBlank(*p)) ++p;
  const char* start = p;
  while (p < stop && !IsBlank(*p)) ++p;
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

Kind KindOf(std::string_view word) {
  if (word == "v") return Kind::kV;
  if (word == "vt") return Kind::kVt;
  if (word == "vn") return Kind::kVn;
  if (word == "f") return Kind::kF;
  return Kind::kOther;
}

// Serves three times: as the tally of one slice, as the running total before a slice, and as the
// parser's current place in the shared arrays.
struct Counts {
  std::uint64_t v = 0, vt = 0, vn = 0, f = 0;
  bool slashes = false;  // a face line holds a '/'
};

// A line that can affect how faces are divided into meshes, or that names a library. Slices only
// record these; SplitMeshes interprets them later in file order, because a slice cannot know which
// group or material was in force before it.
struct Event {
  enum Type { kGroup, kMaterial, kLibrary } type;
  std::uint64_t face;  // faces before it, counted from the start of the file
  std::string text;
};

// Where a slice's problem lies, and what it is; the first one in the file wins.
struct Problem {
  ReadStatus status = ReadStatus::kOk;
  std::string why;
};

// Sized once from the totals of the first pass and then filled by all slices at once, each writing
// only its own elements. It must not be resized while they run.
struct Arrays {
  std::vector<float> v, vt, vn;        // 3, 2, 3 floats each
  std::vector<std::uint32_t> corners;  // v, vt, vn of each corner, 0-based; kNone when absent
  std::vector<std::uint8_t> form;      // of each face: bit 0 UV, bit 1 normal
  unsigned stride = 9;                 // of a face in `corners`: 3 when no face of the file has a slash
};

std::string Trimmed(const char* p, const char* stop) {
  while (p < stop && IsBlank(*p)) ++p;
  while (stop > p && IsBlank(stop[-1])) --stop;
  return std::string(p, stop);
}

// One corner index: positive from 1, negative counted back from the last one read. `have` is the
// number read before this line. kNone on a bad or out-of-range index.
std::uint32_t Resolve(std::int64_t raw, std::uint64_t have) {
  if (raw > 0 && static_cast<std::uint64_t>(raw) <= have) return static_cast<std::uint32_t>(raw - 1);
  // -(raw + 1) rather than -raw, which the most negative value has no room for
  if (raw < 0 && static_cast<std::uint64_t>(-(raw + 1)) < have) return static_cast<std::uint32_t>(have + raw);
  return kNone;
}

class SliceParser {
 public:
  // `at` and `limit` are the counts before this slice and before the next one.
  SliceParser(const char* begin, const char* end, Counts at, Counts limit, Arrays& arrays, std::vector<Event>& events)
      : p_(begin), end_(end), at_(at), limit_(limit), arrays_(arrays), events_(events) {}

  Problem Run() {
    while (p_ < end_) {
      const char* nl = static_cast<const char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
      const char* stop = nl == nullptr ? end_ : nl;
      const char* line = p_;
      p_ = nl == nullptr ? end_ : nl + 1;
      if (!Line(line, stop)) return problem_;
    }
    if (at_.v != limit_.v || at_.vt != limit_.vt || at_.vn != limit_.vn || at_.f != limit_.f) Changed();
    return problem_;
  }

 private:
  // Returns false so that a caller can record the problem and leave in one statement.
  bool Fail(ReadStatus status, std::string why) {
    problem_.status = status;
    problem_.why = std::move(why);
    return false;
  }

  bool Changed() { return Fail(ReadStatus::kError, "the file changed while it was read"); }
  bool Odd() { return Fail(ReadStatus::kNotNative, "a NUL, form feed, vertical tab or lone carriage return"); }

  bool Floats(const char*& p, const char* stop, float* out, int count) {
    for (int k = 0; k < count; ++k) {
      while (p < stop && IsBlank(*p)) ++p;
      if (p < stop && IsOddControl(*p)) return Odd();
      const Number read = ParseFloat(p, stop, out[k]);
      if (read == Number::kBeyondRange) return Fail(ReadStatus::kError, BeyondRange("OBJ", p, stop));
      if (read != Number::kOk || (p < stop && !IsBlank(*p))) {
        if (p < stop && IsOddControl(*p)) return Odd();
        return Fail(ReadStatus::kNotNative, "a number it does not read");
      }
    }
    while (p < stop && IsBlank(*p)) ++p;
    if (p < stop && IsOddControl(*p)) return Odd();
    return true;
  }

  bool Line(const char* p, const char* stop) {
    if (stop > p && stop[-1] == '\r') --stop;  // CR LF
    const char* last = stop;
    while (last > p && IsBlank(last[-1])) --last;
    if (last > p && last[-1] == '\\') return Fail(ReadStatus::kNotNative, "a continued line");
    const std::string_view word = Keyword(p, stop);
    // (smoothing groups are not read either: the pass makes its own normals)
    if (word.empty() || word[0] == '#' || word == "s") {
      // the rest of the line is not read: it is searched for those characters instead, from the
      // '#' on, since the word it starts is no keyword and may hold one of them itself
      for (const char* q = word.data(); q < stop; ++q) {
        if (IsOddControl(*q)) return Odd();
      }
      return true;
    }
    switch (KindOf(word)) {
      case Kind::kV: {
        if (at_.v == limit_.v) return Changed();
        float* out = &arrays_.v[3 * at_.v++];
        if (!Floats(p, stop, out, 3)) return false;
        if (p != stop) return Fail(ReadStatus::kNotNative, "a vertex with colours or a weight");
        return true;
      }
      case Kind::kVt: {
        if (at_.vt == limit_.vt) return Changed();
        float* out = &arrays_.vt[2 * at_.vt++];
        if (!Floats(p, stop, out, 2)) return false;
        float w;
        if (p != stop && !Floats(p, stop, &w, 1)) return false;
        if (p != stop) return Fail(ReadStatus::kNotNative, "a texture coordinate of more than three values");
        return true;
      }
      case Kind::kVn: {
        if (at_.vn == limit_.vn) return Changed();
        float* out = &arrays_.vn[3 * at_.vn++];
        if (!Floats(p, stop, out, 3)) return false;
        if (p != stop) return Fail(ReadStatus::kNotNative, "a normal of more than three values");
        return true;
      }
      case Kind::kF:
        return Face(p, stop);
      case Kind::kOther:
        break;
    }
    if (word == "o" || word == "g" || word == "usemtl" || word == "mtllib") {
      std::string text = Trimmed(p, stop);
      for (const char c : text) {
        if (IsOddControl(c)) return Odd();
      }
      if (word != "mtllib" && (text.empty() || text.find_first_of(" \t") != std::string::npos))
        return Fail(ReadStatus::kNotNative, "a name that is empty or of several words");
      const Event::Type type = word == "usemtl" ? Event::kMaterial : word == "mtllib" ? Event::kLibrary : Event::kGroup;
      events_.push_back({type, at_.f, std::move(text)});
      return true;
    }
    return Fail(ReadStatus::kNotNative, "the keyword '" + std::string(word.substr(0, 20)) + "'");
  }

  bool Face(const char* p, const char* stop) {
    if (at_.f == limit_.f) return Changed();
    const std::uint64_t face = at_.f++;
    std::uint32_t* out = &arrays_.corners[arrays_.stride * face];
    const unsigned width = arrays_.stride / 3;  // 1: the file's faces name positions alone
    int form = -1;
    for (int c = 0; c < 3; ++c) {
      while (p < stop && IsBlank(*p)) ++p;
      if (p == stop) return Fail(ReadStatus::kNotNative, "a face of fewer than three corners");
      if (IsOddControl(*p)) return Odd();
      std::int64_t raw[3] = {0, 0, 0};
      bool has[3] = {true, false, false};
      if (!ParseInt(p, stop, raw[0]))
        return Fail(ReadStatus::kError, "malformed OBJ file: a face corner that is no index");
      for (int k = 1; k < 3 && p < stop && *p == '/'; ++k) {
        ++p;
        if (p < stop && (*p == '/' || IsBlank(*p))) continue;  // v//vn: no texture coordinate
        if (p < stop && IsOddControl(*p)) return Odd();
        if (!ParseInt(p, stop, raw[k]))
          return Fail(ReadStatus::kError, "malformed OBJ file: a face corner that is no index");
        has[k] = true;
      }
      if (p < stop && IsOddControl(*p)) return Odd();
      if (p < stop && !IsBlank(*p))
        return Fail(ReadStatus::kError, "malformed OBJ file: a face corner that is no index");
      const int f = (has[1] ? 1 : 0) | (has[2] ? 2 : 0);
      if (f != 0 && width == 1) return Changed();  // the first pass saw no slash in any face
      if (form >= 0 && f != form) return Fail(ReadStatus::kNotNative, "a face whose corners differ in form");
      form = f;
      const std::uint64_t have[3] = {at_.v, at_.vt, at_.vn};
      for (unsigned k = 0; k < width; ++k) {
        if (!has[k]) {
          out[width * c + k] = kNone;
          continue;
        }
        const std::uint32_t index = Resolve(raw[k], have[k]);
        if (index == kNone) {
          static const char* const kWhat[3] = {"vertex", "texture coordinate", "normal"};
          return Fail(ReadStatus::kError, std::string("malformed OBJ file: a face names ") + kWhat[k] + " " +
                                              std::to_string(raw[k]) + " of " + std::to_string(have[k]) +
                                              ", out of range");
        }
        out[width * c + k] = index;
      }
    }
    while (p < stop && IsBlank(*p)) ++p;
    if (p < stop && IsOddControl(*p)) return Odd();
    if (p != stop) return Fail(ReadStatus::kNotNative, "a face of more than three corners");
    arrays_.form[face] = static_cast<std::uint8_t>(form);
    return true;
  }

  const char* p_;
  const char* end_;
  Counts at_;
  const Counts limit_;
  Arrays& arrays_;
  std::vector<Event>& events_;
  Problem problem_;
};

// The faces [begin, end) of one mesh. It may be empty, as for a group directly followed by
// another; ReadObj skips those.
struct Range {
  std::string name, material;
  std::uint64_t begin = 0, end = 0;  // faces
};

// The meshes the groups, objects and materials make, in file order.
bool SplitMeshes(const std::vector<Event>& events, std::uint64_t faces, std::vector<Range>& ranges,
                 std::vector<std::string>& libraries) {
  std::string material, object;
  std::set<std::string> objects;
  bool open = false;
  // Closes the open range where the new one begins, so the ranges follow each other without a gap.
  // The new range inherits the material in force, since usemtl stays valid across groups.
  auto start = [&](const std::string& name, std::uint64_t at) {
    if (open) ranges.back().end = at;
    ranges.push_back({name, material, at, at});
    open = true;
  };
  for (const Event& event : events) {
    // Faces came before any group, so they get a default mesh. This has to precede the switch: for
    // usemtl A, faces, usemtl B, the default mesh must open with A before B replaces it.
    if (event.face > 0 && !open) start("defaultobject", 0);
    switch (event.type) {
      case Event::kLibrary:
        libraries.push_back(event.text);
        break;
      case Event::kGroup:
        // Repeating the current group changes nothing. `object` is not touched by a split on
        // material, so after such a split the group's name still counts as current and the faces
        // go on in the mesh named after the material.
        if (open && event.text == object) break;
        // a group named again continues the earlier one, out of file order: left to Assimp
        if (!objects.insert(event.text).second) return false;
        object = event.text;
        start(event.text, event.face);
        break;
      case Event::kMaterial:
        if (event.text == material) break;
        material = event.text;
        // a mesh takes the first material named in it; a different one after faces starts a mesh
        if (open && !ranges.back().material.empty() && ranges.back().begin < event.face) {
          start(event.text, event.face);
        } else if (open) {
          // Reached when the range has no material or no faces yet. In the first case the material
          // also covers faces already read: two faces, then usemtl m, put m on both. In the second
          // it replaces one inherited from the previous group.
          ranges.back().material = material;
        }
        break;
    }
  }
  // No event came after a face, for example in a file of only v and f lines, so the whole file is
  // one mesh.
  if (faces > 0 && !open) start("defaultobject", 0);
  if (open) ranges.back().end = faces;
  return true;
}

}  // namespace

ReadResult ReadObj(const char* data, std::size_t size, const ReadOptions& options) {
  const unsigned threads = ThreadCount(options.threads);
  const char* end = data + size;
  const unsigned parts = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, size >> 16)));
  std::vector<const char*> cut(parts + 1, end);
  cut[0] = data;
  for (unsigned p = 1; p < parts; ++p) {
    const char* at = std::max(data + size / parts * p, cut[p - 1]);
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    cut[p] = nl == nullptr ? end : nl + 1;
  }
  // first pass: lines of each kind per slice
  std::vector<Counts> counts(parts + 1);
  ParallelFor(parts, parts, [&](std::size_t s, std::size_t, unsigned) {
    Counts c;
    for (const char* p = cut[s]; p < cut[s + 1];) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(cut[s + 1] - p)));
      const char* stop = nl == nullptr ? cut[s + 1] : nl;
      const char* q = p;
      switch (KindOf(Keyword(q, stop))) {
        case Kind::kV:
          ++c.v;
          break;
        case Kind::kVt:
          ++c.vt;
          break;
        case Kind::kVn:
          ++c.vn;
          break;
        case Kind::kF:
          ++c.f;
          c.slashes = c.slashes || std::memchr(q, '/', static_cast<std::size_t>(stop - q)) != nullptr;
          break;
        case Kind::kOther:
          break;
      }
      p = nl == nullptr ? cut[s + 1] : nl + 1;
    }
    counts[s + 1] = c;
  });
  for (unsigned s = 0; s < parts; ++s) {
    counts[s + 1].v += counts[s].v;
    counts[s + 1].vt += counts[s].vt;
    counts[s + 1].vn += counts[s].vn;
    counts[s + 1].f += counts[s].f;
    counts[s + 1].slashes = counts[s + 1].slashes || counts[s].slashes;
  }
  const Counts total = counts[parts];
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max() - 1;
  if (total.f == 0) return Failed(ReadStatus::kNotNative, "no faces");
  if (total.v > kMax || total.vt > kMax || total.vn > kMax || total.f > kMax / 3)
    return Failed(ReadStatus::kNotNative, "more than a batch holds");

  Arrays arrays;
  arrays.v.resize(3 * total.v);
  arrays.vt.resize(2 * total.vt);
  arrays.vn.resize(3 * total.vn);
  arrays.stride = total.slashes ? 9 : 3;
  arrays.corners.resize(arrays.stride * total.f);
  arrays.form.resize(total.f);
  std::vector<std::vector<Event>> events(parts);
  std::vector<Problem> problems(parts);
  ParallelFor(parts, parts, [&](std::size_t s, std::size_t, unsigned) {
    problems[s] = SliceParser(cut[s], cut[s + 1], counts[s], counts[s + 1], arrays, events[s]).Run();
  });
  for (const Problem& problem : problems) {
    if (problem.status != ReadStatus::kOk) return Failed(problem.status, problem.why);
  }

  ReadResult result;
  std::vector<Range> ranges;
  std::vector<Event> all;
  for (auto& list : events)
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  if (!SplitMeshes(all, total.f, ranges, result.scene.materialLibraries))
    return Failed(ReadStatus::kNotNative, "a group named twice");

  // equal values of each kind share an id, so that corners compare by ids
  auto canonical = [&](const std::vector<float>& values, unsigned width, std::vector<std::uint8_t>& alone) {
    const std::uint32_t n = static_cast<std::uint32_t>(values.size() / width);
    const float* x = values.data();
    alone.assign(n, 0);
    Joined joined = Join(
        n,
        [&](std::uint32_t i) {
          std::uint32_t h = 0x3C6EF372u;
          for (unsigned k = 0; k < width; ++k) h = Mix(h, HashBits(x[i * width + k]));
          return Finish(h);
        },
        [&](std::uint32_t i) {
          for (unsigned k = 0; k < width; ++k)
            if (std::isnan(x[i * width + k])) return true;
          return false;
        },
        [&](std::uint32_t a, std::uint32_t b) {
          for (unsigned k = 0; k < width; ++k)
            if (!(x[a * width + k] == x[b * width + k])) return false;
          return true;
        },
        threads);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (unsigned k = 0; k < width; ++k) alone[i] |= std::isnan(x[i * width + k]);
    }
    return std::move(joined.pointOf);
  };
  std::vector<std::uint8_t> aloneV, aloneT, aloneN;
  const std::vector<std::uint32_t> idV = canonical(arrays.v, 3, aloneV);
  const std::vector<std::uint32_t> idT = canonical(arrays.vt, 2, aloneT);
  const std::vector<std::uint32_t> idN = canonical(arrays.vn, 3, aloneN);

  // per mesh, first its faces (the corners' points) and its points' first corners; once every
  // mesh has them the corner array goes, and the points are made
  const unsigned width = arrays.stride / 3;
  struct Built {
    Mesh mesh;
    std::vector<std::uint32_t> first;  // v, vt, vn of each point's first corner
  };
  std::vector<Built> built;
  std::vector<std::uint32_t> pointOfId(idV.size(), kNone);
  for (const Range& range : ranges) {
    if (range.end == range.begin) continue;
    const std::uint8_t form = arrays.form[range.begin];
    for (std::uint64_t f = range.begin; f < range.end; ++f) {
      if (arrays.form[f] != form) return Failed(ReadStatus::kNotNative, "a mesh whose faces differ in form");
    }
    const bool uv = (form & 1) != 0, normals = (form & 2) != 0;
    const std::uint32_t* corners = &arrays.corners[arrays.stride * range.begin];
    const std::uint32_t n = static_cast<std::uint32_t>(3 * (range.end - range.begin));
    Joined joined;
    if (!uv && !normals) {
      // positions alone: each position's first corner makes its point, through a table by id
      joined.pointOf.resize(n);
      for (std::uint32_t c = 0; c < n; ++c) {
        const std::uint32_t v = corners[width * c];
        std::uint32_t& point = pointOfId[idV[v]];
        if (point == kNone || aloneV[v]) {
          point = static_cast<std::uint32_t>(joined.first.size());
          joined.first.push_back(c);
        }
        joined.pointOf[c] = point;
      }
      for (const std::uint32_t c : joined.first) pointOfId[idV[corners[width * c]]] = kNone;
    } else {
      auto key = [&](std::uint32_t c, std::uint32_t out[3]) {
        const std::uint32_t* k = corners + 3 * c;
        out[0] = idV[k[0]];
        out[1] = uv ? idT[k[1]] : 0;
        out[2] = normals ? idN[k[2]] : 0;
      };
      joined = Join(
          n,
          [&](std::uint32_t c) {
            std::uint32_t k[3];
            key(c, k);
            return Finish(Mix(Mix(Mix(0x510E527Fu, k[0]), k[1]), k[2]));
          },
          [&](std::uint32_t c) {
            const std::uint32_t* k = corners + 3 * c;
            return aloneV[k[0]] || (uv && aloneT[k[1]]) || (normals && aloneN[k[2]]);
          },
          [&](std::uint32_t a, std::uint32_t b) {
            std::uint32_t p[3], q[3];
            key(a, p);
            key(b, q);
            return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
          },
          threads);
    }
    Built b;
    Mesh& mesh = b.mesh;
    mesh.name = range.name;
    mesh.material = range.material;
    mesh.hadNormals = normals;
    mesh.hasUV = uv;
    DataBatch& batch = mesh.batch;
    batch.m_pointChunkSize = options.pointChunk;  // made to fit the points below, once they are counted
    batch.m_faceChunkSize = ChunkFor(options.faceChunk, n / 3);
    Allocate(batch.m_faces, batch.m_faceChunkSize, n / 3, threads);
    ParallelElements(n / 3, threads, [&](std::size_t begin, std::size_t stop, unsigned) {
      ForRange(batch.m_faces, batch.m_faceChunkSize, begin, stop, [&](DataFace& face, std::size_t t) {
        face = {joined.pointOf[3 * t], joined.pointOf[3 * t + 1], joined.pointOf[3 * t + 2]};
      });
    });
    std::vector<std::uint32_t>().swap(joined.pointOf);
    b.first.resize(3 * joined.first.size(), kNone);
    for (std::size_t k = 0; k < joined.first.size(); ++k) {
      for (unsigned c = 0; c < width; ++c) b.first[3 * k + c] = corners[width * joined.first[k] + c];
    }
    built.push_back(std::move(b));
  }
  std::vector<std::uint32_t>().swap(arrays.corners);
  for (Built& b : built) {
    Mesh& mesh = b.mesh;
    DataBatch& batch = mesh.batch;
    const std::size_t points = b.first.size() / 3;
    batch.m_pointChunkSize = ChunkFor(batch.m_pointChunkSize, points);
    Allocate(batch.m_points, batch.m_pointChunkSize, points, threads);
    ParallelElements(points, threads, [&](std::size_t begin, std::size_t stop, unsigned) {
      ForRange(batch.m_points, batch.m_pointChunkSize, begin, stop, [&](DataPoint& point, std::size_t k) {
        const std::uint32_t* c = &b.first[3 * k];
        const float* p = &arrays.v[3 * static_cast<std::size_t>(c[0])];
        point.position = {Widen(p[0]), Widen(p[1]), Widen(p[2])};
        if (mesh.hadNormals) {
          const float* q = &arrays.vn[3 * static_cast<std::size_t>(c[2])];
          point.normal = {Widen(q[0]), Widen(q[1]), Widen(q[2])};
        }
        if (mesh.hasUV) {
          const float* t = &arrays.vt[2 * static_cast<std::size_t>(c[1])];
          point.aux[0] = Widen(t[0]);
          point.aux[1] = Widen(t[1]);
        }
      });
    });
    std::vector<std::uint32_t>().swap(b.first);
    result.scene.meshes.push_back(std::move(mesh));
  }
  result.status = ReadStatus::kOk;
  return result;
}

std::string WriteObj(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped) {
  const unsigned threads = ThreadCount(options.threads);
  std::string head = "# written by modelopt\n";
  for (const std::string& library : scene.materialLibraries) head += "mtllib " + SafeName(library) + "\n";
  if (!sink(head.data(), head.size())) return "the sink refused the data";
  const char* refused = "the sink refused the data";

  // v, then vt of the meshes with UVs, then vn: one of each per point
  auto triples = [&](const char* key, auto&& value) {
    for (const Mesh& mesh : scene.meshes) {
      const DataBatch& batch = mesh.batch;
      auto format = [&](std::size_t begin, std::size_t end, std::string& text) {
        char line[80];
        for (std::size_t k = begin; k < end; ++k) {
          float v[3];
          value(ElementAt(batch.m_points, batch.m_pointChunkSize, k), v);
          char* out = line;
          for (const char* c = key; *c != '\0'; ++c) *out++ = *c;
          for (int c = 0; c < 3; ++c) {
            *out++ = ' ';
            out = PutFloat(out, v[c]);
          }
          *out++ = '\n';
          text.append(line, out);
        }
      };
      if (!WriteText(batch.GetPointCount(), 16384, threads, format, sink)) return false;
    }
    return true;
  };
  if (!triples("v", [](const DataPoint& p, float v[3]) {
        v[0] = static_cast<float>(p.position.x), v[1] = static_cast<float>(p.position.y),
        v[2] = static_cast<float>(p.position.z);
      }))
    return refused;
  for (const Mesh& mesh : scene.meshes) {
    if (!mesh.hasUV) continue;
    const DataBatch& batch = mesh.batch;
    auto format = [&](std::size_t begin, std::size_t end, std::string& text) {
      char line[64];
      for (std::size_t k = begin; k < end; ++k) {
        const DataPoint& p = ElementAt(batch.m_points, batch.m_pointChunkSize, k);
        char* out = line;
        *out++ = 'v', *out++ = 't', *out++ = ' ';
        out = PutFloat(out, static_cast<float>(p.aux[0]));
        *out++ = ' ';
        out = PutFloat(out, static_cast<float>(p.aux[1]));
        *out++ = '\n';
        text.append(line, out);
      }
    };
    if (!WriteText(batch.GetPointCount(), 16384, threads, format, sink)) return refused;
  }
  if (options.normals && !triples("vn", [](const DataPoint& p, float v[3]) {
        v[0] = static_cast<float>(p.normal.x), v[1] = static_cast<float>(p.normal.y),
        v[2] = static_cast<float>(p.normal.z);
      }))
    return refused;

  std::uint64_t offset = 0, uvOffset = 0;
  for (const Mesh& mesh : scene.meshes) {
    std::string group;
    if (!mesh.name.empty()) group += "g " + SafeName(mesh.name) + "\n";
    if (!mesh.material.empty()) group += "usemtl " + SafeName(mesh.material) + "\n";
    if (!group.empty() && !sink(group.data(), group.size())) return refused;
    const KeptFaces faces(mesh, skipped);
    const bool uv = mesh.hasUV, normals = options.normals;
    auto format = [&](std::size_t begin, std::size_t end, std::string& text) {
      char line[128];
      for (std::size_t f = begin; f < end; ++f) {
        DataFace face;
        if (!faces.Kept(f, face)) continue;
        char* out = line;
        *out++ = 'f';
        for (const std::uint32_t i : {face.i0, face.i1, face.i2}) {
          *out++ = ' ';
          out = PutUint(out, offset + i + 1);
          if (uv || normals) *out++ = '/';
          if (uv) out = PutUint(out, uvOffset + i + 1);
          if (normals) {
            *out++ = '/';
            out = PutUint(out, offset + i + 1);
          }
        }
        *out++ = '\n';
        text.append(line, out);
      }
    };
    if (!WriteText(faces.size(), 16384, threads, format, sink)) return refused;
    offset += mesh.batch.GetPointCount();
    if (uv) uvOffset += mesh.batch.GetPointCount();
  }
  return {};
}

}  // namespace modelopt::io::native::detail
