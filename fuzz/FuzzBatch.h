// Turns fuzzer input bytes into mesh batches, and the checks that every target shares.
//
// The byte format (little-endian; every read past the end yields 0, so any input decodes):
//   batch  := pointChunk:u8 faceChunk:u8 mode:u8 points faces
//   points := (mode bit 0 clear) count:u16                   -> built with AddPoint
//           | (mode bit 0 set)   chunks:u8 len:u8 * chunks   -> chunks filled directly; a length
//                                                               may differ from the chunk size
//             then per point: 6 coord codes (position x y z, normal x y z)
//   faces  := the same with mode bit 1, then per face: 3 index codes
//   chunk size code c: c < 0xF0 -> c (so 0 and 1 occur); otherwise kLargeChunkSizes[c - 0xF0]
//   coord code s:
//     s < 0xC0          (s - 96) * step                    small grid values, many coincident
//     0xC0..0xDF        kSpecialValues[s - 0xC0]           NaN, infinities, subnormal, huge, ...
//     0xE0..0xEF        previous value on this axis, moved by (s - 0xE8) 32-bit ulps
//     0xF0..0xF7        next 4 bytes as a float
//     0xF8..0xFF        next 8 bytes as a double
//   index code s (n = point count):
//     s < 0xF0 -> s % (n + 2), so an index at the count or one beyond comes up often
//     0xF0 u16 raw; 0xF1 n; 0xF2 n + 1; 0xF3 n - 1; 0xF4 0xFFFFFFFF; 0xF5 0x80000000; 0xF6 u32 raw;
//     0xF7..0xFF the same corner of the previous face plus (s - 0xF6)
// fuzz/make_seeds.py writes inputs in this format; keep the two in step.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "hostapi/DataBatch.h"

namespace fuzz {

// True when every chunk but the last holds exactly the chunk size and the last at most that
// (chunk size 0 counts as 1): the shape the batch's appends keep.
template <class T>
bool Regular(const std::vector<std::vector<T>>& chunks, std::uint32_t chunkSize) {
  const std::size_t step = chunkSize == 0 ? 1 : chunkSize;
  for (std::size_t c = 0; c < chunks.size(); ++c)
    if (c + 1 < chunks.size() ? chunks[c].size() != step : chunks[c].size() > step) return false;
  return true;
}

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

// A finding: print what was wrong and abort, so that libFuzzer saves the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "FINDING: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
#define FUZZ_CHECK(cond, what)       \
  do {                               \
    if (!(cond)) ::fuzz::Fail(what); \
  } while (0)

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
  std::uint32_t U32() {
    std::uint32_t v = U16();
    return v | (static_cast<std::uint32_t>(U16()) << 16);
  }
  std::uint64_t U64() {
    std::uint64_t v = U32();
    return v | (static_cast<std::uint64_t>(U32()) << 32);
  }
  float F32() {
    const std::uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  double F64() {
    const std::uint64_t bits = U64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// An angle in degrees from one byte: an entry of `special` (the values a target cares about most),
// a half-degree step from 0 to 109.5, or (the last 8 codes) any 64-bit value that follows.
inline double Angle(Bytes& in, const double (&special)[32]) {
  const std::uint8_t code = in.U8();
  if (code < 0x20) return special[code];
  if (code < 0xF8) return (code - 0x20) * 0.5;
  return in.F64();
}

inline constexpr std::uint32_t kLargeChunkSizes[16] = {
    256u,        1000u,       1024u,       4096u,       65535u,      65536u,      1u << 20, 0x7FFFFFFFu,
    0x80000000u, 0x80000001u, 0xFFFFFFFFu, 0xFFFFFFFEu, 3000000000u, 0x55555555u, 1u << 24, 1u << 31 | 3u};

inline const double kSpecialValues[32] = {
    0.0,
    -0.0,
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    1e-310,  // subnormal double, rounds to 0 as a float
    1e-40,   // subnormal float
    1e-46,   // below the smallest float subnormal
    1.401298464324817e-45,
    static_cast<double>(std::numeric_limits<float>::min()),
    std::numeric_limits<double>::min(),
    1e18,
    -1e18,
    1e19,
    1e20,
    1e30,
    3.4e38,
    static_cast<double>(std::numeric_limits<float>::max()),
    3.5e38,  // finite double, infinite float
    1e300,
    std::numeric_limits<double>::max(),
    1e6,
    1e6 + 0.03,
    1e8,
    1e8 + 0.5,
    0.01,
    0.005,
    16777216.0,
    16777217.0,
    0.1,
    1e-7,
};

// What a decoded batch may hold. Targets that append (or that compare against a quadratic scan)
// keep it small; chunk sizes beyond maxChunkSize are clamped for targets whose appends would
// reserve that much.
struct Limits {
  std::uint32_t maxPoints = 2048;
  std::uint32_t maxFaces = 2048;
  std::uint32_t maxChunkSize = 0xFFFFFFFFu;
  std::uint32_t maxChunks = 64;
};

class BatchDecoder {
 public:
  BatchDecoder(Bytes& in, const Limits& limits) : in_(in), limits_(limits) {}

  // Grid step of the small coordinate codes (default 1/8) and an offset added to every coordinate.
  void SetGrid(double step, double offset) {
    step_ = step;
    offset_ = offset;
  }

  std::uint32_t ChunkSize() {
    const std::uint8_t c = in_.U8();
    const std::uint32_t size = c < 0xF0 ? c : kLargeChunkSizes[c - 0xF0];
    return size > limits_.maxChunkSize ? limits_.maxChunkSize : size;
  }

  double Coord(int axis) {
    const std::uint8_t s = in_.U8();
    double v;
    if (s < 0xC0) {
      v = offset_ + (static_cast<int>(s) - 96) * step_;
    } else if (s < 0xE0) {
      v = kSpecialValues[s - 0xC0];
    } else if (s < 0xF0) {
      float f = static_cast<float>(previous_[axis]);
      const int steps = static_cast<int>(s) - 0xE8;
      const float toward = steps < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
      for (int k = 0; k < (steps < 0 ? -steps : steps); ++k) f = std::nextafter(f, toward);
      v = f;
    } else if (s < 0xF8) {
      v = in_.F32();
    } else {
      v = in_.F64();
    }
    previous_[axis] = v;
    return v;
  }

  AcGeVector3d Vector(int firstAxis) {
    AcGeVector3d v;
    v.x = Coord(firstAxis);
    v.y = Coord(firstAxis + 1);
    v.z = Coord(firstAxis + 2);
    return v;
  }

  DataPoint Point(std::uint32_t index) {
    DataPoint p;
    p.position = Vector(0);
    p.normal = Vector(3);
    p.aux[0] = index;
    p.aux[1] = -0.5 * index;
    return p;
  }

  std::uint32_t Index(std::uint32_t n, int corner) {
    const std::uint8_t s = in_.U8();
    std::uint32_t v;
    if (s < 0xF0) {
      v = static_cast<std::uint32_t>(s % (static_cast<std::uint64_t>(n) + 2u));
    } else {
      switch (s) {
        case 0xF0:
          v = in_.U16();
          break;
        case 0xF1:
          v = n;
          break;
        case 0xF2:
          v = n + 1;
          break;
        case 0xF3:
          v = n - 1;
          break;
        case 0xF4:
          v = 0xFFFFFFFFu;
          break;
        case 0xF5:
          v = 0x80000000u;
          break;
        case 0xF6:
          v = in_.U32();
          break;
        default:
          v = previousFace_[corner] + (s - 0xF6u);
          break;
      }
    }
    previousFace_[corner] = v;
    return v;
  }

  DataFace Face(std::uint32_t n) {
    DataFace f;
    f.i0 = Index(n, 0);
    f.i1 = Index(n, 1);
    f.i2 = Index(n, 2);
    return f;
  }

  // The chunk lengths of an array: either the layout that appends give (empty result and
  // `appendCount` set), or explicit lengths.
  struct Layout {
    bool append = true;
    std::uint32_t appendCount = 0;
    std::vector<std::uint32_t> lengths;
    std::uint32_t Total() const {
      if (append) return appendCount;
      std::uint32_t t = 0;
      for (std::uint32_t l : lengths) t += l;
      return t;
    }
  };

  Layout ReadLayout(bool explicitChunks, std::uint32_t maxElements) {
    Layout layout;
    if (!explicitChunks) {
      layout.appendCount = in_.U16() % (maxElements + 1u);
      return layout;
    }
    layout.append = false;
    const std::uint32_t chunks = in_.U8() % (limits_.maxChunks + 1u);
    std::uint32_t total = 0;
    for (std::uint32_t c = 0; c < chunks; ++c) {
      std::uint32_t len = in_.U8();
      if (total + len > maxElements) len = maxElements - total;
      layout.lengths.push_back(len);
      total += len;
    }
    return layout;
  }

  // Decodes a whole batch. Appends cannot fail here (the chunk sizes of appended arrays are
  // bounded by the limits), so a false AddPoint/AddFace is itself a finding.
  DataBatch Batch() {
    DataBatch batch;
    batch.m_pointChunkSize = ChunkSize();
    batch.m_faceChunkSize = ChunkSize();
    const std::uint8_t mode = in_.U8();
    pointsExplicit_ = (mode & 1) != 0;
    facesExplicit_ = (mode & 2) != 0;
    // an append opens a chunk with room for the chunk size: keep that bounded
    constexpr std::uint32_t kMaxReserve = 1u << 16;
    const Layout points = ReadLayout(pointsExplicit_ || batch.m_pointChunkSize > kMaxReserve, limits_.maxPoints);
    std::uint32_t index = 0;
    if (points.append) {
      for (std::uint32_t i = 0; i < points.appendCount; ++i)
        FUZZ_CHECK(batch.AddPoint(Point(index++)), "AddPoint failed while decoding");
    } else {
      for (std::uint32_t len : points.lengths) {
        batch.m_points.chunks.emplace_back();
        for (std::uint32_t k = 0; k < len; ++k) batch.m_points.chunks.back().push_back(Point(index++));
      }
    }
    const std::uint32_t n = batch.GetPointCount();
    const Layout faces = ReadLayout(facesExplicit_ || batch.m_faceChunkSize > kMaxReserve, limits_.maxFaces);
    if (faces.append) {
      for (std::uint32_t i = 0; i < faces.appendCount; ++i)
        FUZZ_CHECK(batch.AddFace(Face(n)), "AddFace failed while decoding");
    } else {
      for (std::uint32_t len : faces.lengths) {
        batch.m_faces.chunks.emplace_back();
        for (std::uint32_t k = 0; k < len; ++k) batch.m_faces.chunks.back().push_back(Face(n));
      }
    }
    return batch;
  }

 private:
  Bytes& in_;
  Limits limits_;
  double step_ = 0.125;
  double offset_ = 0.0;
  double previous_[6] = {};
  std::uint32_t previousFace_[3] = {};
  bool pointsExplicit_ = false;
  bool facesExplicit_ = false;
};

// --- comparisons ---

inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Equal to the bit, except that any NaN matches any NaN.
inline bool SameValue(double a, double b) { return SameBits(a, b) || (std::isnan(a) && std::isnan(b)); }
inline bool SameValue(float a, float b) { return SameValue(static_cast<double>(a), static_cast<double>(b)); }

inline bool SameVector(const AcGeVector3d& a, const AcGeVector3d& b) {
  return SameValue(a.x, b.x) && SameValue(a.y, b.y) && SameValue(a.z, b.z);
}
inline bool SamePoint(const DataPoint& a, const DataPoint& b) {
  return SameVector(a.position, b.position) && SameVector(a.normal, b.normal) && SameValue(a.aux[0], b.aux[0]) &&
         SameValue(a.aux[1], b.aux[1]);
}
inline bool SameFace(const DataFace& a, const DataFace& b) { return a.i0 == b.i0 && a.i1 == b.i1 && a.i2 == b.i2; }

// Same chunk layout and the same elements, chunk by chunk.
inline bool SameBatch(const DataBatch& a, const DataBatch& b) {
  if (a.m_pointChunkSize != b.m_pointChunkSize || a.m_faceChunkSize != b.m_faceChunkSize ||
      a.m_reserved != b.m_reserved || a.m_points.chunks.size() != b.m_points.chunks.size() ||
      a.m_faces.chunks.size() != b.m_faces.chunks.size())
    return false;
  for (std::size_t c = 0; c < a.m_points.chunks.size(); ++c) {
    const auto& ca = a.m_points.chunks[c];
    const auto& cb = b.m_points.chunks[c];
    if (ca.size() != cb.size()) return false;
    for (std::size_t k = 0; k < ca.size(); ++k)
      if (!SamePoint(ca[k], cb[k])) return false;
  }
  for (std::size_t c = 0; c < a.m_faces.chunks.size(); ++c) {
    const auto& ca = a.m_faces.chunks[c];
    const auto& cb = b.m_faces.chunks[c];
    if (ca.size() != cb.size()) return false;
    for (std::size_t k = 0; k < ca.size(); ++k)
      if (!SameFace(ca[k], cb[k])) return false;
  }
  return true;
}

// The shared defaults are process-wide and no operation may write them; a target that finds them
// changed has found a write outside the batch.
inline void CheckDefaults() {
  DataBatch empty;
  const DataPoint& p = empty.GetPoint(0);
  const DataFace& f = empty.GetFace(0);
  FUZZ_CHECK(SameBits(p.position.x, 0.0) && SameBits(p.position.y, 0.0) && SameBits(p.position.z, 0.0) &&
                 SameBits(p.normal.x, 0.0) && SameBits(p.normal.y, 0.0) && SameBits(p.normal.z, 1.0) &&
                 SameBits(p.aux[0], 0.0) && SameBits(p.aux[1], 0.0),
             "the shared default point was changed");
  FUZZ_CHECK(f.i0 == 0 && f.i1 == 0 && f.i2 == 0, "the shared default face was changed");
}

// The one error that indexed access may raise.
inline bool IsSubscriptError(const std::exception& e) {
  return std::strcmp(e.what(), "invalid vector<T> subscript") == 0;
}

}  // namespace fuzz
