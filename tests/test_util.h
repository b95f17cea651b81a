// Small helpers shared by the unit tests: building batches, comparing vectors to the bit, and
// checking the subscript error of irregular batches.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostapi/DataBatch.h"
#include "mathlib/VexoMathLib.h"

namespace testutil {

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

inline constexpr const char* kSubscriptError = "invalid vector<T> subscript";

inline std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline std::uint32_t Bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline bool SameBits(double a, double b) { return Bits(a) == Bits(b); }

// Same bits, except that any NaN matches any NaN: IEEE leaves the sign and payload of a NaN result
// open (x86 takes them from an operand, and operand order is the compiler's).
inline bool SameBitsOrNaN(double a, double b) { return (a != a && b != b) || Bits(a) == Bits(b); }
inline bool SameBitsOrNaN(float a, float b) { return (a != a && b != b) || Bits(a) == Bits(b); }
template <class V>
bool SameBitsOrNaN(const V& a, const V& b) {
  return SameBitsOrNaN(a.x, b.x) && SameBitsOrNaN(a.y, b.y) && SameBitsOrNaN(a.z, b.z);
}

inline bool SameBits(const AcGeVector3d& a, const AcGeVector3d& b) {
  return Bits(a.x) == Bits(b.x) && Bits(a.y) == Bits(b.y) && Bits(a.z) == Bits(b.z);
}

inline bool SameBits(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) {
  return Bits(a.x) == Bits(b.x) && Bits(a.y) == Bits(b.y) && Bits(a.z) == Bits(b.z);
}

inline std::string Str(const AcGeVector3d& v) {
  std::ostringstream s;
  s.precision(17);
  s << "(" << v.x << ", " << v.y << ", " << v.z << ")";
  return s.str();
}

inline std::string Str(const Vexo_VertexXYZType& v) {
  std::ostringstream s;
  s.precision(9);
  s << "(" << v.x << ", " << v.y << ", " << v.z << ")";
  return s.str();
}

inline AcGeVector3d Widen(const Vexo_VertexXYZType& v) { return {v.x, v.y, v.z}; }

inline DataPoint Point(const AcGeVector3d& position, const AcGeVector3d& normal = {0.0, 0.0, 0.0}) {
  DataPoint p;
  p.position = position;
  p.normal = normal;
  return p;
}

// A batch filled through AddPoint/AddFace, so its arrays are regular.
inline DataBatch MakeBatch(const std::vector<AcGeVector3d>& positions, const std::vector<DataFace>& faces,
                           std::uint32_t pointChunk = 4, std::uint32_t faceChunk = 4) {
  DataBatch batch;
  batch.m_pointChunkSize = pointChunk;
  batch.m_faceChunkSize = faceChunk;
  for (const AcGeVector3d& p : positions) EXPECT_TRUE(batch.AddPoint(Point(p)));
  for (const DataFace& f : faces) EXPECT_TRUE(batch.AddFace(f));
  return batch;
}

// A normal no pass would write, distinct per point, so that "unchanged" can be told from "rewritten".
inline AcGeVector3d MarkerNormal(std::uint32_t i) { return {i + 0.25, -(i + 0.5), 1000.0 + i}; }

inline void SetMarkerNormals(DataBatch& batch) {
  std::uint32_t i = 0;
  for (auto& chunk : batch.m_points.chunks)
    for (DataPoint& p : chunk) p.normal = MarkerNormal(i++);
}

// Every normal of every stored point, in storage order (chunk by chunk), irregular arrays included.
inline std::vector<AcGeVector3d> StoredNormals(const DataBatch& batch) {
  std::vector<AcGeVector3d> out;
  for (const auto& chunk : batch.m_points.chunks)
    for (const DataPoint& p : chunk) out.push_back(p.normal);
  return out;
}

inline ::testing::AssertionResult SameNormals(const std::vector<AcGeVector3d>& expected,
                                              const std::vector<AcGeVector3d>& actual) {
  if (expected.size() != actual.size())
    return ::testing::AssertionFailure() << "stored point count " << actual.size() << ", expected " << expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!SameBits(expected[i], actual[i]))
      return ::testing::AssertionFailure()
             << "stored point " << i << " has normal " << Str(actual[i]) << ", expected " << Str(expected[i]);
  return ::testing::AssertionSuccess();
}

// Runs f and checks that it raises std::out_of_range with the library's subscript message.
template <class F>
::testing::AssertionResult RaisesSubscriptError(F&& f) {
  try {
    f();
  } catch (const std::out_of_range& e) {
    if (std::string(e.what()) == kSubscriptError) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "std::out_of_range with message \"" << e.what() << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "other exception: " << e.what();
  }
  return ::testing::AssertionFailure() << "nothing was raised";
}

// True when every chunk but the last holds exactly the chunk size and the last at most that
// (chunk size 0 counts as 1): the shape the batch's appends keep.
template <class T>
bool Regular(const std::vector<std::vector<T>>& chunks, std::uint32_t chunkSize) {
  const std::size_t size = chunkSize == 0 ? 1 : chunkSize;
  for (std::size_t c = 0; c < chunks.size(); ++c)
    if (c + 1 < chunks.size() ? chunks[c].size() != size : chunks[c].size() > size) return false;
  return true;
}

// Elements per chunk of a chunked array.
template <class T>
std::vector<std::size_t> LayoutOf(const Qarn3DViewAPI::ChunkedArray<T>& array) {
  std::vector<std::size_t> out;
  for (const auto& chunk : array.chunks) out.push_back(chunk.size());
  return out;
}

// Every point (position, normal, aux values, to the bit or both NaN) and face the same, in the same
// chunk layout.
inline ::testing::AssertionResult SameBatch(const DataBatch& expected, const DataBatch& actual) {
  if (LayoutOf(expected.m_points) != LayoutOf(actual.m_points)) return ::testing::AssertionFailure() << "point layout";
  if (LayoutOf(expected.m_faces) != LayoutOf(actual.m_faces)) return ::testing::AssertionFailure() << "face layout";
  for (std::size_t c = 0; c < expected.m_points.chunks.size(); ++c)
    for (std::size_t k = 0; k < expected.m_points.chunks[c].size(); ++k) {
      const DataPoint& a = expected.m_points.chunks[c][k];
      const DataPoint& b = actual.m_points.chunks[c][k];
      if (!SameBitsOrNaN(a.position, b.position) || !SameBitsOrNaN(a.normal, b.normal) ||
          !SameBitsOrNaN(a.aux[0], b.aux[0]) || !SameBitsOrNaN(a.aux[1], b.aux[1]))
        return ::testing::AssertionFailure()
               << "point " << k << " of chunk " << c << ": normal " << Str(b.normal) << ", expected " << Str(a.normal);
    }
  for (std::size_t c = 0; c < expected.m_faces.chunks.size(); ++c)
    for (std::size_t k = 0; k < expected.m_faces.chunks[c].size(); ++k) {
      const DataFace& a = expected.m_faces.chunks[c][k];
      const DataFace& b = actual.m_faces.chunks[c][k];
      if (a.i0 != b.i0 || a.i1 != b.i1 || a.i2 != b.i2)
        return ::testing::AssertionFailure() << "face " << k << " of chunk " << c;
    }
  return ::testing::AssertionSuccess();
}

}  // namespace testutil
