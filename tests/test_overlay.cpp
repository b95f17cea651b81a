// The normal overlay: the layout of marker points and faces, chunk growth, a second run, an
// irregular batch, and appends that fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimizer/MeshOps.h"
#include "test_util.h"

// ---------------------------------------------------------------------------------------------
// Allocation failures on demand. The replacement operator new serves the whole test binary and
// passes every request to malloc, except that once armed with n, the allocation n after arming
// (counted from 0) throws std::bad_alloc. The library's appends allocate through it too.

namespace testalloc {
namespace {
long g_countdown = -1;  // -1: disarmed
}
void FailAllocation(long n) { g_countdown = n; }
bool Armed() { return g_countdown >= 0; }
void Disarm() { g_countdown = -1; }
}  // namespace testalloc

namespace {
void* Allocate(std::size_t size) {
  if (testalloc::g_countdown >= 0 && testalloc::g_countdown-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

bool SameBits(const AcGeVector3d& a, const AcGeVector3d& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SamePoint(const DataPoint& a, const DataPoint& b) {
  return SameBits(a.position, b.position) && SameBits(a.normal, b.normal) &&
         std::memcmp(a.aux, b.aux, sizeof a.aux) == 0;
}

std::string Str(const AcGeVector3d& v) {
  char s[100];
  std::snprintf(s, sizeof s, "(%.17g %.17g %.17g)", v.x, v.y, v.z);
  return s;
}

DataPoint Point(const AcGeVector3d& position, const AcGeVector3d& normal, double aux = 0.0) {
  DataPoint p;
  p.position = position;
  p.normal = normal;
  p.aux[0] = aux;
  p.aux[1] = -aux;
  return p;
}

// The two markers of a point: x moved by 0.01, and the position moved by half the normal.
DataPoint SideMarker(DataPoint p) {
  p.position.x += 0.01;
  return p;
}

DataPoint TipMarker(DataPoint p) {
  p.position = {p.position.x + 0.5 * p.normal.x, p.position.y + 0.5 * p.normal.y, p.position.z + 0.5 * p.normal.z};
  return p;
}

DataBatch MakeBatch(const std::vector<DataPoint>& points, const std::vector<DataFace>& faces, std::uint32_t pointChunk,
                    std::uint32_t faceChunk) {
  DataBatch batch;
  batch.m_pointChunkSize = pointChunk;
  batch.m_faceChunkSize = faceChunk;
  for (const DataPoint& p : points) EXPECT_TRUE(batch.AddPoint(p));
  for (const DataFace& f : faces) EXPECT_TRUE(batch.AddFace(f));
  return batch;
}

// A batch of n points and m faces after a complete overlay: 3n points and m + n faces, the
// markers of point i at n + 2i and n + 2i + 1, face m + i naming (i, n + 2i, n + 2i + 1), and
// everything that was there before unchanged.
::testing::AssertionResult IsCompleteOverlay(DataBatch& batch, const std::vector<DataPoint>& points,
                                             const std::vector<DataFace>& faces) {
  const auto n = static_cast<std::uint32_t>(points.size());
  const auto m = static_cast<std::uint32_t>(faces.size());
  if (batch.GetPointCount() != 3 * n || batch.GetFaceCount() != m + n)
    return ::testing::AssertionFailure() << batch.GetPointCount() << " points and " << batch.GetFaceCount()
                                         << " faces, expected " << 3 * n << " and " << m + n;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!SamePoint(batch.GetPoint(i), points[i])) return ::testing::AssertionFailure() << "point " << i << " changed";
    const DataPoint& side = batch.GetPoint(n + 2 * i);
    const DataPoint& tip = batch.GetPoint(n + 2 * i + 1);
    if (!SamePoint(side, SideMarker(points[i])))
      return ::testing::AssertionFailure() << "side marker of " << i << " at " << Str(side.position);
    if (!SamePoint(tip, TipMarker(points[i])))
      return ::testing::AssertionFailure() << "tip marker of " << i << " at " << Str(tip.position);
    const DataFace& f = batch.GetFace(m + i);
    if (f.i0 != i || f.i1 != n + 2 * i || f.i2 != n + 2 * i + 1)
      return ::testing::AssertionFailure() << "face " << m + i << " is (" << f.i0 << " " << f.i1 << " " << f.i2 << ")";
  }
  for (std::uint32_t k = 0; k < m; ++k) {
    const DataFace& f = batch.GetFace(k);
    if (f.i0 != faces[k].i0 || f.i1 != faces[k].i1 || f.i2 != faces[k].i2)
      return ::testing::AssertionFailure() << "face " << k << " changed";
  }
  return ::testing::AssertionSuccess();
}

struct LayoutCase {
  const char* name;
  std::vector<DataPoint> points;
  std::vector<DataFace> faces;
  std::uint32_t pointChunk, faceChunk;
  std::vector<std::size_t> pointLayout, faceLayout;  // chunk sizes afterwards
};

const LayoutCase kLayouts[] = {
    {"no points: nothing appended, faces kept", {}, {{0, 1, 2}, {2, 1, 0}}, 4, 4, {}, {2}},
    {"3 points, 1 face",
     {Point({1, 2, 3}, {0, 0, 1}, 7), Point({-1, 0, 0.5}, {0.6, 0.8, 0}), Point({0, 0, 0}, {0, -2, 0})},
     {{0, 1, 2}},
     4,
     4,
     {4, 4, 1},
     {4}},
    {"points but no face chunk: the overlay opens one", {Point({1, 1, 1}, {0, 0, 2})}, {}, 8, 8, {3}, {1}},
    {"small chunks fill and open chunks",
     {Point({1, 0, 0}, {1, 0, 0}), Point({0, 1, 0}, {0, 1, 0}), Point({0, 0, 1}, {0, 0, 1})},
     {{0, 1, 2}},
     2,
     3,
     {2, 2, 2, 2, 1},
     {3, 1}},
    {"chunk size 1", {Point({5, 5, 5}, {1, 1, 1}), Point({6, 6, 6}, {-1, 0, 0})}, {}, 1, 1, {1, 1, 1, 1, 1, 1}, {1, 1}},
    {"normals not normalised, zero and along x",
     {Point({0, 0, 0}, {0, 0, 0}), Point({2, 0, 0}, {4, 0, 0}), Point({0, 0, 0}, {1e300, -1e-300, 3})},
     {},
     16,
     16,
     {9},
     {3}},
};

TEST(NormalOverlay, Layout) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    DataBatch batch = MakeBatch(c.points, c.faces, c.pointChunk, c.faceChunk);
    EXPECT_EQ(modelopt::AddNormalOverlay(batch), c.points.size());
    EXPECT_TRUE(IsCompleteOverlay(batch, c.points, c.faces));
    EXPECT_EQ(testutil::LayoutOf(batch.m_points), c.pointLayout);
    EXPECT_EQ(testutil::LayoutOf(batch.m_faces), c.faceLayout);
  }
}

// The marker positions written out by hand.
TEST(NormalOverlay, MarkerPositions) {
  struct Row {
    const char* name;
    AcGeVector3d position, normal, side, tip;
  };
  const Row rows[] = {
      {"normal (0, 0, 2): the tip is one unit up", {1, 1, 1}, {0, 0, 2}, {1.01, 1, 1}, {1, 1, 2}},
      // the offset is along x whatever the normal: here the three corners lie on one line
      {"normal along x", {0, 0, 0}, {1, 0, 0}, {0.01, 0, 0}, {0.5, 0, 0}},
      {"zero normal: the tip is the vertex", {3, -4, 5}, {0, 0, 0}, {3.01, -4, 5}, {3, -4, 5}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DataBatch batch = MakeBatch({Point(r.position, r.normal)}, {}, 4, 4);
    ASSERT_EQ(modelopt::AddNormalOverlay(batch), 1u);
    EXPECT_TRUE(SameBits(batch.GetPoint(1).position, r.side)) << Str(batch.GetPoint(1).position);
    EXPECT_TRUE(SameBits(batch.GetPoint(2).position, r.tip)) << Str(batch.GetPoint(2).position);
    EXPECT_TRUE(SameBits(batch.GetPoint(1).normal, r.normal));
    EXPECT_TRUE(SameBits(batch.GetPoint(2).normal, r.normal));
  }
}

// The sized overlay: the side marker moves x by the width, the tip lies length times the stored
// normal away; the rest of the point is copied.
TEST(NormalOverlay, SizedMarkers) {
  struct Row {
    const char* name;
    double length, width;
    AcGeVector3d position, normal, side, tip;
  };
  const Row rows[] = {
      {"millimetre part: 4 units long, 0.25 wide", 4.0, 0.25, {10, 20, 30}, {0, 1, 0}, {10.25, 20, 30}, {10, 24, 30}},
      {"normal not unit: scaled as stored", 2.0, 0.5, {1, 1, 1}, {0, 0, 3}, {1.5, 1, 1}, {1, 1, 7}},
      {"negative length points backwards", -1.0, 0.125, {0, 0, 0}, {0.6, 0.8, 0}, {0.125, 0, 0}, {-0.6, -0.8, 0}},
      {"zero size: all three corners coincide", 0.0, 0.0, {-2, 3, -4}, {0, 0, 1}, {-2, 3, -4}, {-2, 3, -4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const DataPoint p = Point(r.position, r.normal, 5.0);
    DataBatch batch = MakeBatch({p}, {}, 4, 4);
    ASSERT_EQ(modelopt::AddNormalOverlay(batch, r.length, r.width), 1u);
    ASSERT_EQ(batch.GetPointCount(), 3u);
    DataPoint side = p, tip = p;
    side.position = r.side;
    tip.position = r.tip;
    EXPECT_TRUE(SamePoint(batch.GetPoint(0), p));
    EXPECT_TRUE(SamePoint(batch.GetPoint(1), side)) << Str(batch.GetPoint(1).position);
    EXPECT_TRUE(SamePoint(batch.GetPoint(2), tip)) << Str(batch.GetPoint(2).position);
    const DataFace f = batch.GetFace(0);
    EXPECT_EQ(f.i0, 0u);
    EXPECT_EQ(f.i1, 1u);
    EXPECT_EQ(f.i2, 2u);
  }
}

// A second run visits the markers of the first: n points become 3n, then 9n.
TEST(NormalOverlay, SecondRunVisitsTheFirstRunsMarkers) {
  const std::vector<DataPoint> points = {Point({0, 0, 0}, {0, 0, 1}), Point({1, 0, 0}, {0, 1, 0})};
  DataBatch batch = MakeBatch(points, {{0, 1, 1}}, 3, 2);
  ASSERT_EQ(modelopt::AddNormalOverlay(batch), 2u);
  std::vector<DataPoint> once;
  std::vector<DataFace> onceFaces;
  for (std::uint32_t i = 0; i < batch.GetPointCount(); ++i) once.push_back(batch.GetPoint(i));
  for (std::uint32_t f = 0; f < batch.GetFaceCount(); ++f) onceFaces.push_back(batch.GetFace(f));
  EXPECT_EQ(modelopt::AddNormalOverlay(batch), 6u);
  EXPECT_EQ(batch.GetPointCount(), 18u);
  EXPECT_TRUE(IsCompleteOverlay(batch, once, onceFaces));
}

// An irregular batch: point 1 lies in a chunk that holds one point. The error passes through with
// the overlay of point 0 in place.
TEST(NormalOverlay, IrregularBatchKeepsTheMarkersBeforeTheError) {
  DataBatch batch;
  batch.m_pointChunkSize = 2;
  batch.m_faceChunkSize = 4;
  const DataPoint first = Point({1, 2, 3}, {0, 2, 0});
  batch.m_points.chunks.push_back({first});
  batch.m_points.chunks.push_back({Point({4, 0, 0}, {0, 0, 1}), Point({5, 0, 0}, {0, 0, 1})});
  try {
    modelopt::AddNormalOverlay(batch);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
  }
  ASSERT_EQ(batch.GetFaceCount(), 1u);
  const DataFace f = batch.GetFace(0);
  EXPECT_EQ(f.i0, 0u);
  EXPECT_TRUE(SamePoint(batch.GetPoint(f.i1), SideMarker(first)));
  EXPECT_TRUE(SamePoint(batch.GetPoint(f.i2), TipMarker(first)));
}

// Every allocation of an overlay failed in turn. Whatever fails, a face that the overlay appends
// names the vertex and its two markers, and so never a point that the batch lacks: when a marker
// is missing, its vertex gets no face. The run where all allocations succeed ends the loop.
TEST(NormalOverlay, FailedAppendsLeaveNoFaceWithoutItsPoints) {
  std::vector<DataPoint> points;
  for (int i = 0; i < 5; ++i) points.push_back(Point({1.0 * i, 2.0, -1.0 * i}, {0, 1.0 * i, 1}, i));
  bool completed = false, lostAMarker = false;
  for (long n = 0; n < 200 && !completed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    DataBatch batch = MakeBatch(points, {{0, 1, 2}}, 2, 2);
    testalloc::FailAllocation(n);
    const std::uint32_t returned = modelopt::AddNormalOverlay(batch);
    completed = testalloc::Armed();
    testalloc::Disarm();

    const std::uint32_t count = batch.GetPointCount();
    const std::uint32_t faces = batch.GetFaceCount();
    EXPECT_EQ(returned, faces - 1);
    std::uint32_t previous = 0;
    for (std::uint32_t k = 1; k < faces; ++k) {
      const DataFace f = batch.GetFace(k);
      ASSERT_LT(f.i0, points.size());
      ASSERT_LT(f.i1, count);
      ASSERT_LT(f.i2, count);
      EXPECT_TRUE(k == 1 || f.i0 > previous) << "two faces for one vertex, or out of order";
      previous = f.i0;
      EXPECT_TRUE(SamePoint(batch.GetPoint(f.i1), SideMarker(points[f.i0]))) << "face " << k;
      EXPECT_TRUE(SamePoint(batch.GetPoint(f.i2), TipMarker(points[f.i0]))) << "face " << k;
    }
    // an odd number of markers: a vertex kept one of its two, the case where a face (i, base,
    // base + 1) would have named a point the batch does not have, or another vertex's marker
    if ((count - points.size()) % 2 == 1) lostAMarker = true;
    if (completed) {
      EXPECT_TRUE(IsCompleteOverlay(batch, points, {{0, 1, 2}}));
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(lostAMarker);
}

}  // namespace
