// Point welding: hand cases with known welds, the batch contract (only corners change, irregular
// batches, allocation failures) and the differential test against the plain quadratic scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimizer/MeshOps.h"
#include "optimizer/WeldGrid.h"
#include "test_threads.h"
#include "tests/reference/WeldScan.h"

// Allocation failures on demand: defined with the replacement operator new in test_overlay.cpp.
namespace testalloc {
void FailAllocation(long n);
bool Armed();
void Disarm();
}  // namespace testalloc

namespace {

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint32_t kFar = 1000000;  // a corner index beyond every test batch

// A regular batch, filled through AddPoint and AddFace.
DataBatch MakeBatch(const std::vector<AcGeVector3d>& positions, const std::vector<DataFace>& faces,
                    std::uint32_t pointChunk, std::uint32_t faceChunk) {
  DataBatch batch;
  batch.m_pointChunkSize = pointChunk;
  batch.m_faceChunkSize = faceChunk;
  for (const AcGeVector3d& p : positions) {
    DataPoint point;
    point.position = p;
    EXPECT_TRUE(batch.AddPoint(point));
  }
  for (const DataFace& f : faces) EXPECT_TRUE(batch.AddFace(f));
  return batch;
}

bool SameBits(const AcGeVector3d& a, const AcGeVector3d& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::uint32_t CountWelded(const std::vector<std::uint32_t>& targets) {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < targets.size(); ++i) count += targets[i] != i;
  return count;
}

std::vector<DataFace> Faces(DataBatch& batch) {
  std::vector<DataFace> faces;
  for (std::uint32_t f = 0; f < batch.GetFaceCount(); ++f) faces.push_back(batch.GetFace(f));
  return faces;
}

bool SameFaces(const std::vector<DataFace>& a, const std::vector<DataFace>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].i0 != b[k].i0 || a[k].i1 != b[k].i1 || a[k].i2 != b[k].i2) return false;
  return true;
}

std::string Str(const std::vector<DataFace>& faces) {
  std::string s;
  for (const DataFace& f : faces)
    s += "(" + std::to_string(f.i0) + " " + std::to_string(f.i1) + " " + std::to_string(f.i2) + ")";
  return s;
}

// The faces that the reference scan's welds give.
std::vector<DataFace> ReferenceFaces(const std::vector<AcGeVector3d>& positions, std::vector<DataFace> faces,
                                     double distance) {
  const std::vector<std::uint32_t> targets = reference::WeldTargets(positions, distance);
  auto redirect = [&](std::uint32_t& c) {
    if (c < targets.size()) c = targets[c];
  };
  for (DataFace& f : faces) {
    redirect(f.i0);
    redirect(f.i1);
    redirect(f.i2);
  }
  return faces;
}

// ---------------------------------------------------------------------------------------------
// hand cases

struct HandCase {
  const char* name;
  std::vector<AcGeVector3d> positions;
  std::vector<DataFace> faces;
  double distance;
  std::vector<DataFace> expected;
  std::uint32_t welded;
};

const float kTenth = 0.1f;

const HandCase kHandCases[] = {
    {"no points", {}, {{0, 1, 2}}, 0.01, {{0, 1, 2}}, 0},
    {"a near point welds", {{0, 0, 0}, {0.005, 0, 0}, {1, 0, 0}}, {{1, 2, 0}}, 0.01, {{0, 2, 0}}, 1},
    {"not transitive: 0.016 from the candidate, 0.008 from a welded point",
     {{0, 0, 0}, {0.008, 0, 0}, {0.016, 0, 0}},
     {{2, 1, 0}, {1, 2, 2}},
     0.01,
     {{2, 0, 0}, {0, 2, 2}},
     1},
    {"the first candidate wins, not the nearest",
     {{0, 0, 0}, {0.015, 0, 0}, {0.009, 0, 0}},
     {{2, 1, 0}},
     0.01,
     {{0, 1, 0}},
     1},
    {"a distance equal to the setting welds", {{0, 0, 0}, {0.5, 0, 0}}, {{1, 1, 0}}, 0.5, {{0, 0, 0}}, 1},
    {"a setting just below the distance does not",
     {{0, 0, 0}, {0.5, 0, 0}},
     {{1, 1, 0}},
     std::nextafter(0.5, 0.0),
     {{1, 1, 0}},
     0},
    // float(0.1) is a little above the double 0.1: the 32-bit distance is compared unwidened
    {"32-bit distance above the 64-bit setting", {{0, 0, 0}, {0.1, 0, 0}}, {{1, 0, 1}}, 0.1, {{1, 0, 1}}, 0},
    {"32-bit distance equal to the widened setting", {{0, 0, 0}, {0.1, 0, 0}}, {{1, 0, 1}}, kTenth, {{0, 0, 0}}, 1},
    {"a negative setting welds nothing", {{1, 2, 3}, {1, 2, 3}}, {{1, 0, 1}}, -1.0, {{1, 0, 1}}, 0},
    {"a NaN setting welds nothing", {{1, 2, 3}, {1, 2, 3}}, {{1, 0, 1}}, kNaN, {{1, 0, 1}}, 0},
    {"-0 as a setting welds equal positions", {{1, 2, 3}, {1, 2, 3}}, {{1, 0, 1}}, -0.0, {{0, 0, 0}}, 1},
    {"setting 0 welds equal 32-bit positions only",
     {{1, 0, 0}, {1 + 1e-12, 0, 0}, {1 + 2e-7, 0, 0}},
     {{1, 2, 0}},
     0.0,
     {{0, 2, 0}},
     1},
    {"-0 equals +0", {{-0.0, 0, 0}, {0, -0.0, -0.0}}, {{1, 1, 1}}, 0.0, {{0, 0, 0}}, 1},
    {"positions are rounded to 32-bit first", {{1e6, 0, 0}, {1e6 + 0.03, 0, 0}}, {{1, 1, 0}}, 0.01, {{0, 0, 0}}, 1},
    {"a NaN coordinate never welds and takes no weld",
     {{kNaN, 0, 0}, {kNaN, 0, 0}, {0, 0, 0}, {0, 0, kNaN}, {0, 0, 0}},
     {{1, 0, 3}, {4, 4, 2}},
     1.0,
     {{1, 0, 3}, {2, 2, 2}},
     1},
    {"an infinite coordinate never welds at a finite setting",
     {{kInf, 0, 0}, {kInf, 0, 0}, {5, 0, 0}},
     {{1, 2, 0}},
     1e300,
     {{1, 2, 0}},
     0},
    // inf - inf is NaN, inf - 5 is inf, and inf is not greater than an infinite setting
    {"an infinite setting welds what does not give NaN",
     {{kInf, 0, 0}, {kInf, 0, 0}, {5, 0, 0}, {-kInf, 1, 0}},
     {{1, 2, 3}},
     kInf,
     {{1, 0, 0}},
     2},
    {"a 64-bit coordinate beyond the float range is infinite",
     {{1e39, 0, 0}, {FLT_MAX, 0, 0}},
     {{1, 0, 1}},
     1e300,
     {{1, 0, 1}},
     0},
    // the difference overflows to inf: only an infinite setting is not smaller
    {"an overflowing distance at a huge setting", {{3e38, 0, 0}, {-3e38, 0, 0}}, {{1, 0, 1}}, DBL_MAX, {{1, 0, 1}}, 0},
    {"an overflowing distance at an infinite setting",
     {{3e38, 0, 0}, {-3e38, 0, 0}},
     {{1, 0, 1}},
     kInf,
     {{0, 0, 0}},
     1},
    // squares of differences below 2^-75 underflow: the distance computes as 0
    {"underflowing squares weld at setting 0",
     {{1e-30, 0, 0}, {2e-30, 0, 0}, {1e-20, 0, 0}},
     {{1, 2, 0}},
     0.0,
     {{0, 2, 0}},
     1},
    {"corners at or beyond the point count stay",
     {{0, 0, 0}, {0, 0, 0}},
     {{1, 2, kFar}, {2, 1, 1}},
     0.01,
     {{0, 2, kFar}, {2, 0, 0}},
     1},
};

TEST(WeldPoints, HandCases) {
  for (const HandCase& c : kHandCases) {
    SCOPED_TRACE(c.name);
    DataBatch batch = MakeBatch(c.positions, c.faces, 2, 1);
    const DataBatch before = batch;
    std::uint32_t welded = 12345;
    EXPECT_TRUE(modelopt::WeldPoints(batch, c.distance, &welded));
    EXPECT_EQ(welded, c.welded);
    const std::vector<DataFace> faces = Faces(batch);
    EXPECT_TRUE(SameFaces(faces, c.expected)) << Str(faces) << " expected " << Str(c.expected);
    // the reference scan agrees with the expectation written here
    EXPECT_TRUE(SameFaces(ReferenceFaces(c.positions, c.faces, c.distance), c.expected));
    // points are neither moved nor changed nor removed
    ASSERT_EQ(batch.m_points.chunks.size(), before.m_points.chunks.size());
    for (std::uint32_t i = 0; i < batch.GetPointCount(); ++i) {
      const DataPoint& p = batch.GetPoint(i);
      const DataPoint& q = before.m_points.chunks[i / 2][i % 2];
      EXPECT_TRUE(SameBits(p.position, q.position) && SameBits(p.normal, q.normal));
    }
  }
}

TEST(WeldPoints, CountPointerMayBeNull) {
  DataBatch batch = MakeBatch({{0, 0, 0}, {0, 0, 0}}, {{1, 1, 1}}, 4, 4);
  EXPECT_TRUE(modelopt::WeldPoints(batch, 0.01));
  EXPECT_EQ(batch.GetFace(0).i0, 0u);
}

// ---------------------------------------------------------------------------------------------
// irregular batches and allocation failures: the faces stay as they were

struct IrregularCase {
  const char* name;
  std::uint32_t pointChunk;
  std::vector<std::size_t> pointChunks;  // points per chunk; all at the origin
  std::uint32_t faceChunk;
  std::vector<std::size_t> faceChunks;  // faces per chunk; all (1, 1, 1)
};

const IrregularCase kIrregular[] = {
    // point 1 lies in chunk 0, which holds one point
    {"points 1 and 2 of chunk size 2", 2, {1, 2}, 4, {3}},
    // point 4 would lie in chunk 2, which does not exist
    {"points 2 and 3 of chunk size 2", 2, {2, 3}, 4, {3}},
    // face 3 lies in chunk 1, which holds one face: faces 0 to 2 could be rewritten first
    {"faces 2, 1 and 2 of chunk size 2", 4, {3}, 2, {2, 1, 2}},
    // a count of 2^32 - 1 from three points: nothing may be sized by the count before the check
    {"points 1, 1 and 1 of chunk size 2^31 - 1", 0x7FFFFFFFu, {1, 1, 1}, 4, {3}},
};

TEST(WeldPoints, IrregularBatchThrowsBeforeAnyFaceChanges) {
  for (const IrregularCase& c : kIrregular) {
    SCOPED_TRACE(c.name);
    DataBatch batch;
    batch.m_pointChunkSize = c.pointChunk;
    batch.m_faceChunkSize = c.faceChunk;
    for (std::size_t size : c.pointChunks) batch.m_points.chunks.emplace_back(size, DataPoint{});
    for (std::size_t size : c.faceChunks) batch.m_faces.chunks.emplace_back(size, DataFace{1, 1, 1});
    try {
      modelopt::WeldPoints(batch, 0.01);
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
    }
    for (const auto& chunk : batch.m_faces.chunks)
      for (const DataFace& f : chunk) EXPECT_EQ(f.i0, 1u);
  }
}

// Every allocation that the weld makes, failed in turn: either the error passes through with the
// faces as they were, or the weld completes with the reference result.
TEST(WeldPoints, AllocationFailureLeavesFacesUnchanged) {
  std::vector<AcGeVector3d> positions;
  std::vector<DataFace> faces;
  for (std::uint32_t i = 0; i < 300; ++i) {
    positions.push_back({static_cast<double>(i % 50) * 0.003, static_cast<double>(i % 7), 0});
    faces.push_back({i, (i * 7) % 300, (i * 13) % 300});
  }
  const std::vector<DataFace> expected = ReferenceFaces(positions, faces, 0.01);
  bool completed = false;
  for (long n = 0; n < 200 && !completed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    DataBatch batch = MakeBatch(positions, faces, 64, 64);
    testalloc::FailAllocation(n);
    bool threw = false;
    try {
      modelopt::WeldPoints(batch, 0.01);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    completed = testalloc::Armed();  // fewer than n + 1 allocations: nothing failed
    testalloc::Disarm();
    EXPECT_NE(threw, completed);
    EXPECT_TRUE(SameFaces(Faces(batch), completed ? expected : faces));
  }
  EXPECT_TRUE(completed);
}

// ---------------------------------------------------------------------------------------------
// the differential test against the plain scan

// A batch with one face (i, i, i) per point: after welding, face i names the target of point i.
// With `threads`, through the executor of that many threads (`slabs` receives how many it used).
std::vector<std::uint32_t> GridTargets(const std::vector<AcGeVector3d>& positions, double distance, std::uint32_t chunk,
                                       std::uint32_t* welded, std::uint32_t threads = 0,
                                       std::uint32_t* slabs = nullptr) {
  std::vector<DataFace> faces;
  for (std::uint32_t i = 0; i < positions.size(); ++i) faces.push_back({i, i, i});
  DataBatch batch = MakeBatch(positions, faces, chunk, chunk);
  if (threads == 0)
    EXPECT_TRUE(modelopt::WeldPoints(batch, distance, welded));
  else
    EXPECT_TRUE(modelopt::WeldPoints(batch, distance, welded, testthreads::Threads(threads), slabs));
  std::vector<std::uint32_t> targets;
  for (const DataFace& f : Faces(batch)) {
    EXPECT_TRUE(f.i0 == f.i1 && f.i1 == f.i2);
    targets.push_back(f.i0);
  }
  return targets;
}

std::string Str(const AcGeVector3d& p) {
  char s[100];
  std::snprintf(s, sizeof s, "(%.9g %.9g %.9g)", p.x, p.y, p.z);
  return s;
}

// Single-threaded and on one of the thread counts in turn; returns the slabs the threaded weld used.
std::uint32_t ExpectSameAsReference(const std::vector<AcGeVector3d>& positions, double distance, std::uint32_t chunk) {
  static std::size_t turn = 0;
  const std::uint32_t threads = testthreads::kThreadCounts[turn++ % std::size(testthreads::kThreadCounts)];
  const std::vector<std::uint32_t> expected = reference::WeldTargets(positions, distance);
  std::uint32_t slabs = 0;
  for (std::uint32_t t : {0u, threads}) {
    SCOPED_TRACE(t == 0 ? "single-threaded" : std::to_string(t) + " threads");
    std::uint32_t welded = 0;
    const std::vector<std::uint32_t> got = GridTargets(positions, distance, chunk, &welded, t, &slabs);
    EXPECT_EQ(welded, CountWelded(expected));
    EXPECT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i) {
      if (got[i] == expected[i]) continue;
      ADD_FAILURE() << "point " << i << " " << Str(positions[i]) << " welded to " << got[i] << " "
                    << Str(positions[got[i] < positions.size() ? got[i] : i]) << ", the scan welds it to "
                    << expected[i] << " " << Str(positions[expected[i]]) << " (distance " << distance << ")";
      break;
    }
  }
  return slabs;
}

using Rng = std::mt19937_64;

double Uniform(Rng& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

AcGeVector3d RandomDirection(Rng& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  for (;;) {
    const AcGeVector3d v{g(rng), g(rng), g(rng)};
    const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (len > 1e-3) return {v.x / len, v.y / len, v.z / len};
  }
}

AcGeVector3d Offset(Rng& rng, double reach) {
  return {Uniform(rng, -reach, reach), Uniform(rng, -reach, reach), Uniform(rng, -reach, reach)};
}

AcGeVector3d Add(const AcGeVector3d& a, const AcGeVector3d& b, double s = 1.0) {
  return {a.x + s * b.x, a.y + s * b.y, a.z + s * b.z};
}

// Point sets built around a distance d; `origin` moves them away from 0 (large coordinates).
struct Generator {
  const char* name;
  std::vector<AcGeVector3d> (*make)(Rng& rng, double d, const AcGeVector3d& origin);
};

const Generator kGenerators[] = {
    {"dense uniform",
     [](Rng& rng, double d, const AcGeVector3d& o) {
       std::vector<AcGeVector3d> p;
       const AcGeVector3d base = Add(o, Offset(rng, 50 * d));
       for (int i = 0; i < 600; ++i)
         p.push_back(Add(base, {Uniform(rng, 0, 8 * d), Uniform(rng, 0, 8 * d), Uniform(rng, 0, 8 * d)}));
       return p;
     }},
    {"sparse uniform",
     [](Rng& rng, double d, const AcGeVector3d& o) {
       std::vector<AcGeVector3d> p;
       for (int i = 0; i < 600; ++i) p.push_back(Add(o, Offset(rng, 15 * d)));
       return p;
     }},
    {"clusters",
     [](Rng& rng, double d, const AcGeVector3d& o) {
       std::vector<AcGeVector3d> centers, p;
       for (int c = 0; c < 25; ++c) centers.push_back(Add(o, Offset(rng, 30 * d)));
       std::normal_distribution<double> g(0.0, 0.6 * d);
       for (int i = 0; i < 600; ++i) p.push_back(Add(centers[rng() % centers.size()], {g(rng), g(rng), g(rng)}));
       return p;
     }},
    {"chains at just under and over the distance",
     [](Rng& rng, double d, const AcGeVector3d& o) {
       std::vector<AcGeVector3d> p;
       for (int chain = 0; chain < 4; ++chain) {
         const AcGeVector3d start = Add(o, Offset(rng, 20 * d));
         // along an axis and along a random direction
         const AcGeVector3d dir = chain % 2 ? RandomDirection(rng) : AcGeVector3d{0, 1, 0};
         const double step = d * (1.0 + (static_cast<double>(chain) - 1.5) * 2e-7);
         for (int k = 0; k < 120; ++k) p.push_back(Add(start, dir, step * k));
       }
       return p;
     }},
    {"lattice of the distance, shuffled",
     [](Rng& rng, double d, const AcGeVector3d& o) {
       std::vector<AcGeVector3d> p;
       const AcGeVector3d base = Add(o, Offset(rng, 40 * d));
       for (int i = 0; i < 8; ++i)
         for (int j = 0; j < 8; ++j)
           for (int k = 0; k < 8; ++k) p.push_back(Add(base, {i * d, j * d, k * d}));
       std::shuffle(p.begin(), p.end(), rng);
       return p;
     }},
    {"pairs and triples at about the distance",
     [](Rng& rng, double d, const AcGeVector3d& o) {
       std::vector<AcGeVector3d> p;
       for (int i = 0; i < 200; ++i) {
         const AcGeVector3d a = Add(o, Offset(rng, 25 * d));
         const AcGeVector3d b = Add(a, RandomDirection(rng), d * (1.0 + Uniform(rng, -4e-7, 4e-7)));
         const AcGeVector3d c = Add(b, RandomDirection(rng), d * (1.0 + Uniform(rng, -4e-7, 4e-7)));
         p.push_back(a);
         p.push_back(b);
         p.push_back(c);
       }
       std::shuffle(p.begin(), p.end(), rng);
       return p;
     }},
    {"triangle soup with copies",
     [](Rng& rng, double d, const AcGeVector3d& o) {
       std::vector<AcGeVector3d> corners, p;
       for (int i = 0; i < 120; ++i) corners.push_back(Add(o, Offset(rng, 10 * d)));
       for (int i = 0; i < 600; ++i) {
         const AcGeVector3d c = corners[rng() % corners.size()];
         // exact copies, and copies moved by far less than the distance
         p.push_back(i % 3 ? c : Add(c, Offset(rng, 1e-3 * d)));
       }
       return p;
     }},
    {"pairs across cell boundaries and cell middles",
     [](Rng& rng, double d, const AcGeVector3d& o) {
       // the grid's own cells: pairs at about the distance around a face, edge or corner of a
       // cell, or around the middle of a cell, where the neighbour that is looked at changes side
       const double w = modelopt::weld::CellWidth(d);
       std::vector<AcGeVector3d> p;
       for (int i = 0; i < 200; ++i) {
         const unsigned axes = 1 + rng() % 7;
         const double shift = i % 2 ? 0.5 : 0.0;
         double c[3], u[3], len = 0;
         for (unsigned a = 0; a < 3; ++a) {
           const bool across = (axes >> a) & 1;
           c[a] = across ? (static_cast<double>(rng() % 40) - 20 + shift) * w : Uniform(rng, -20 * w, 20 * w);
           u[a] = across ? (rng() % 2 ? 1.0 : -1.0) * Uniform(rng, 0.2, 1.0) : 0.0;
           len += u[a] * u[a];
         }
         len = std::sqrt(len);
         const double t = i % 5 ? Uniform(rng, 0, 1) : 0.0;  // sometimes a point right on the line
         const double step = d * (1.0 + Uniform(rng, -4e-7, 4e-7));
         const AcGeVector3d center = Add(o, {c[0], c[1], c[2]});
         const AcGeVector3d dir{u[0] / len, u[1] / len, u[2] / len};
         p.push_back(Add(center, dir, -t * step));
         p.push_back(Add(center, dir, (1 - t) * step));
       }
       std::shuffle(p.begin(), p.end(), rng);
       return p;
     }},
};

// Scales of the distance: underflowing squares, subnormal and normal floats, beyond the largest
// finite distance (2^64), near the float range.
const double kScales[] = {1e-40, 1e-30, 3e-20, 1e-9, 1e-5, 0.01, 1, 3e4, 1e19, 0x1p66, 1e35};

TEST(WeldPoints, SameAsThePlainScan) {
  Rng rng(20240601);
  int configuration = 0, split = 0;
  for (const Generator& g : kGenerators) {
    for (double d : kScales) {
      // the last but one puts x where the grid stops using cell indices
      const double limit = modelopt::weld::kExactAxisLimit * modelopt::weld::CellWidth(d) / d;
      for (double offset : {0.0, 0x1p20, 0x1p26, limit, 0x1p40}) {
        const AcGeVector3d origin{offset * d, -offset * d * 0.75, offset * d * 0.5};
        if (offset * d > 1e37) continue;
        const std::vector<AcGeVector3d> positions = g.make(rng, d, origin);
        const auto f = static_cast<double>(static_cast<float>(d));
        const double settings[] = {d, f, static_cast<double>(std::nextafter(static_cast<float>(d), FLT_MAX)),
                                   d * (1 - 1e-7)};
        for (double setting : settings) {
          SCOPED_TRACE(std::string(g.name) + ", distance " + std::to_string(setting) + " (" + std::to_string(d) +
                       "), origin " + std::to_string(offset) + " distances");
          split += ExpectSameAsReference(positions, setting, 1 + configuration++ % 97) > 1;
        }
      }
    }
  }
  // the threaded weld cut the points into slabs in a share of the runs, not only fell back
  std::cout << split << " of " << configuration << " threaded runs split into slabs\n";
  EXPECT_GT(split, configuration / 10);
}

// Distances that a grid cannot use, on point sets of other scales.
TEST(WeldPoints, SameAsThePlainScanAtSpecialDistances) {
  Rng rng(7);
  const double settings[] = {-1.0, -0.0, 0.0, 1e-300, 1e-45, 1e-38, 1e19, 0x1p64, 1e300, DBL_MAX, kInf, -kInf, kNaN};
  for (const Generator& g : kGenerators) {
    for (double d : {1e-30, 1e-3, 1.0, 1e30}) {
      const std::vector<AcGeVector3d> positions = g.make(rng, d, {0, 0, 0});
      for (double setting : settings) {
        SCOPED_TRACE(std::string(g.name) + " at scale " + std::to_string(d) + ", distance " + std::to_string(setting));
        ExpectSameAsReference(positions, setting, 16);
      }
    }
  }
}

// Coordinates drawn from a small set of special values, so that most points repeat: NaN, both
// infinities, values beyond the float range, both zeros, subnormals, the largest floats.
TEST(WeldPoints, SameAsThePlainScanWithSpecialCoordinates) {
  const double values[] = {0.0,     -0.0,     1.0,      -1.0,      1.0 + 0x1p-23, kNaN,  kInf,    -kInf,   1e39, -1e39,
                           FLT_MAX, -FLT_MAX, 0x1p-149, -0x1p-149, 3e-45,         1e-38, 0x1p-75, 0x1p-74, 0.5,  0.25};
  Rng rng(99);
  std::vector<AcGeVector3d> positions;
  for (int i = 0; i < 800; ++i) {
    auto pick = [&] { return values[rng() % (sizeof values / sizeof values[0])]; };
    positions.push_back({pick(), pick(), pick()});
  }
  for (double setting : {-1.0, 0.0, 1e-45, 0x1p-75, 0.25, 0.5, 1.0, 2.0, 1e19, 0x1p64, 1e300, kInf, kNaN}) {
    SCOPED_TRACE("distance " + std::to_string(setting));
    ExpectSameAsReference(positions, setting, 5);
  }
}

// Differences near 2^-75, where squares round to 0 or to the smallest subnormals.
TEST(WeldPoints, SameAsThePlainScanWhereSquaresUnderflow) {
  Rng rng(3);
  std::vector<AcGeVector3d> positions;
  for (int i = 0; i < 600; ++i) {
    positions.push_back({Uniform(rng, -8, 8) * 0x1p-75, Uniform(rng, -8, 8) * 0x1p-75, (i % 4) * 0x1p-76});
  }
  for (double setting : {0.0, 0x1p-149, 0x1p-76, 0x1p-75, 0x1p-74, 0x1p-72, 1e-20}) {
    SCOPED_TRACE("distance " + std::to_string(setting));
    ExpectSameAsReference(positions, setting, 600);
  }
}

// Batches large enough that the threaded weld takes its axis and range from every few points only:
// pairs of points far outside that range sit where none is read (so they fall into the end bins),
// some on another axis than the one the others spread along; clusters apart leave room for cuts.
// The points come cluster by cluster (each slab in long runs) or shuffled (slabs interleaved point
// by point), at counts that do and do not fill the last eight slab bytes.
TEST(WeldPoints, ThreadedSameAsSingleThreadedWithPointsOutsideTheSample) {
  const double d = 0.01;
  struct Case {
    const char* name;
    std::uint32_t count;
    bool shuffled;
  };
  const Case cases[] = {
      {"in runs", 8205, false}, {"shuffled", 8205, true}, {"in runs", 16384, false}, {"shuffled", 12291, true}};
  for (const Case& c : cases) {
    Rng rng(c.count);
    std::vector<AcGeVector3d> positions;
    for (std::uint32_t i = 0; positions.size() < c.count; ++i) {
      const double x = static_cast<double>(i % 64) * 10 * d;  // 64 clusters, 10 distances apart
      positions.push_back({x + Uniform(rng, 0, 2 * d), Uniform(rng, 0, 2 * d), Uniform(rng, 0, 2 * d)});
    }
    if (c.shuffled) {
      std::shuffle(positions.begin(), positions.end(), rng);
    } else {
      std::sort(positions.begin(), positions.end(),
                [](const AcGeVector3d& a, const AcGeVector3d& b) { return a.x < b.x; });
    }
    // the threaded weld reads every (count / 2048)-th point for its range: these lie between them
    const AcGeVector3d far[] = {{-1e4, 0, 0}, {1e4, 0, 0}, {3, 1e5, 0}, {3, 0, -1e5}};
    const std::uint32_t stride = c.count / 2048;
    for (std::uint32_t k = 0; k < std::size(far); ++k) {
      const std::uint32_t at = (1 + 37 * k) * stride + 1;
      positions[at] = far[k];
      positions[at + 1] = Add(far[k], {0.5 * d, 0, 0});  // welds to the one before
    }
    positions[5 * stride + 2] = {kNaN, 0, 0};
    positions[9 * stride + 3] = {kInf, 0, 0};

    std::uint32_t expectedWelded = 0;
    const std::vector<std::uint32_t> expected = GridTargets(positions, d, 4096, &expectedWelded);
    for (std::uint32_t k = 0; k < std::size(far); ++k) {
      const std::uint32_t at = (1 + 37 * k) * stride + 1;
      EXPECT_EQ(expected[at + 1], at) << c.name;
    }
    for (std::uint32_t threads : testthreads::kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.count) + " points, " + std::to_string(threads) +
                   " threads");
      std::uint32_t welded = 0, slabs = 0;
      EXPECT_EQ(GridTargets(positions, d, 4096, &welded, threads, &slabs), expected);
      EXPECT_EQ(welded, expectedWelded);
      if (threads > 1) {
        EXPECT_GT(slabs, 1u);
      }
    }
  }
}
// A second weld on the welded batch changes nothing: the same points weld to the same
// candidates, and the faces already name candidates only.
TEST(WeldPoints, SecondCallChangesNothing) {
  Rng rng(11);
  for (const Generator& g : kGenerators) {
    SCOPED_TRACE(g.name);
    const std::vector<AcGeVector3d> positions = g.make(rng, 0.01, {1, 2, 3});
    std::vector<DataFace> faces;
    for (std::uint32_t i = 0; i + 2 < positions.size(); i += 3) faces.push_back({i, i + 1, i + 2});
    DataBatch batch = MakeBatch(positions, faces, 32, 32);
    std::uint32_t first = 0, second = 0;
    modelopt::WeldPoints(batch, 0.01, &first);
    const std::vector<DataFace> once = Faces(batch);
    EXPECT_TRUE(SameFaces(once, ReferenceFaces(positions, faces, 0.01)));
    modelopt::WeldPoints(batch, 0.01, &second);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(SameFaces(Faces(batch), once));
  }
}

}  // namespace
