// The normal smoothing pass, through modelopt::SmoothNormals and through CModelOptimizer::Optimize:
// small meshes whose answer is computed by hand, failures that must leave every normal as it was,
// irregular batches, and a differential test against a plain rendering of the algorithm
// (tests/reference/SmoothingPass.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "optimizer/MeshOps.h"
#include "optimizer/ModelOptimizer.h"
#include "optimizer/NormalGroupGathering.h"
#include "optimizer/UnitSums.h"
#include "test_threads.h"
#include "test_util.h"
#include "tests/reference/SmoothingPass.h"

namespace {

using namespace testutil;
using modelopt::NormalGroupMap;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Vexo_VertexXYZType UnitOf(float x, float y, float z) { return CVexo_MathLib().VectorUnit({x, y, z}); }
Vexo_VertexXYZType UnitOf(const Vexo_VertexXYZType& v) { return CVexo_MathLib().VectorUnit(v); }

// Degrees between two normals the way the equal-normal test computes them.
double Degrees(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) {
  return (180.0 / static_cast<double>(CVexo_MathLib::PI())) * static_cast<double>(CVexo_MathLib().VectorAngle(a, b));
}

// ---------------------------------------------------------------------------------------------
// running the pass either way

// kReusedGroups: SmoothNormals into one map that every call shares, so each pass starts from the
// storage the previous one (of another batch) left behind.
// kThreadsN: SmoothNormals on an executor of N threads (kThreads7 into the shared map).
enum class Path { kSmoothNormals, kOptimizer, kReusedGroups, kThreads1, kThreads2, kThreads3, kThreads7, kThreads16 };
const Path kPaths[] = {Path::kSmoothNormals, Path::kOptimizer, Path::kReusedGroups, Path::kThreads1,
                       Path::kThreads2,      Path::kThreads3,  Path::kThreads7,     Path::kThreads16};
std::uint32_t ThreadsOf(Path p) {
  switch (p) {
    case Path::kThreads1:
      return 1;
    case Path::kThreads2:
      return 2;
    case Path::kThreads3:
      return 3;
    case Path::kThreads7:
      return 7;
    case Path::kThreads16:
      return 16;
    default:
      return 0;
  }
}
std::string Name(Path p) {
  if (ThreadsOf(p) != 0) return "SmoothNormals on " + std::to_string(ThreadsOf(p)) + " threads";
  return p == Path::kSmoothNormals ? "SmoothNormals" : p == Path::kOptimizer ? "Optimize" : "SmoothNormals, reused map";
}

struct PassResult {
  bool ok = false;
  bool threw = false;
  std::string what;
  NormalGroupMap groups;
  modelopt::SmoothReport report;  // of SmoothNormals and the threaded paths
};

PassResult RunPass(Path path, DataBatch& batch, double angle) {
  PassResult r;
  CModelOptimizer optimizer(true, angle);  // the constructor keeps the sign of the angle
  static NormalGroupMap shared;
  try {
    if (path == Path::kSmoothNormals)
      r.ok = modelopt::SmoothNormals(batch, angle, r.groups, &r.report);
    else if (path == Path::kThreads7)
      r.ok = modelopt::SmoothNormals(batch, angle, shared, &r.report, testthreads::Threads(7));
    else if (ThreadsOf(path) != 0)
      r.ok = modelopt::SmoothNormals(batch, angle, r.groups, &r.report, testthreads::Threads(ThreadsOf(path)));
    else if (path == Path::kReusedGroups)
      r.ok = modelopt::SmoothNormals(batch, angle, shared);
    else
      r.ok = optimizer.Optimize(&batch);
  } catch (const std::out_of_range& e) {
    r.threw = true;
    r.what = e.what();
  }
  if (path == Path::kOptimizer) r.groups = optimizer.GetNormalGroups();
  if (path == Path::kReusedGroups || path == Path::kThreads7) r.groups = shared;
  return r;
}

// ---------------------------------------------------------------------------------------------
// small meshes with hand-computed answers

struct VertexExpect {
  std::uint32_t vertex;
  Vexo_VertexXYZType normal;  // ignored when the pass fails: every normal must then be unchanged
  std::size_t kept;           // normals kept in the vertex's group
};

struct SmoothCase {
  std::string name;
  std::vector<AcGeVector3d> points;
  std::vector<DataFace> faces;
  double angle;
  bool ok;
  std::vector<VertexExpect> expect;  // every vertex of the batch
};

const std::vector<AcGeVector3d> kTwoPlanes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const std::vector<DataFace> kTwoPlaneFaces = {{0, 1, 2}, {0, 2, 3}};  // normals (0,0,1) and (1,0,0)

// Four triangles of different sizes in z = 0 around point 0, and one in x = 0 (third in order).
const std::vector<AcGeVector3d> kFan = {{0, 0, 0},  {2, 0, 0},     {1, 1, 0},  {0, 3, 0},
                                        {-1, 1, 0}, {-1, -0.5, 0}, {0, -1, 0}, {0, -1, 1}};
const std::vector<DataFace> kFanFaces = {{0, 1, 2}, {0, 2, 3}, {0, 7, 6}, {0, 3, 4}, {0, 4, 5}};

const std::vector<AcGeVector3d> kTriangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

std::vector<SmoothCase> SmoothCases() {
  const Vexo_VertexXYZType z{0, 0, 1}, px{1, 0, 0}, zero{0, 0, 0};
  const Vexo_VertexXYZType bisector{0.707106769f, 0, 0.707106769f};
  const Vexo_VertexXYZType diagonal = UnitOf(UnitOf(1, 1, 1));
  std::vector<SmoothCase> rows = {
      {"two planes at 90 degrees, 30",
       kTwoPlanes,
       kTwoPlaneFaces,
       30,
       true,
       {{0, bisector, 2}, {1, z, 1}, {2, bisector, 2}, {3, px, 1}}},
      {"two planes at 90 degrees, 100: the lower-numbered triangle wins",
       kTwoPlanes,
       kTwoPlaneFaces,
       100,
       true,
       {{0, z, 1}, {1, z, 1}, {2, z, 1}, {3, px, 1}}},
      {"two planes, 360", kTwoPlanes, kTwoPlaneFaces, 360, true, {{0, z, 1}, {1, z, 1}, {2, z, 1}, {3, px, 1}}},
      {"two planes, -30",
       kTwoPlanes,
       kTwoPlaneFaces,
       -30,
       true,
       {{0, bisector, 2}, {1, z, 1}, {2, bisector, 2}, {3, px, 1}}},
      {"one plane, shared edge",
       {{0, 0, 2}, {3, 0, 2}, {3, 1.5, 2}, {0, 1.5, 2}},
       {{0, 1, 2}, {0, 2, 3}},
       30,
       true,
       {{0, z, 1}, {1, z, 1}, {2, z, 1}, {3, z, 1}}},
      {"four to one fan gives the bisector",
       kFan,
       kFanFaces,
       30,
       true,
       {{0, bisector, 2}, {1, z, 1}, {2, z, 1}, {3, z, 1}, {4, z, 1}, {5, z, 1}, {6, px, 1}, {7, px, 1}}},
      {"four to one fan, 360: first triangle only",
       kFan,
       kFanFaces,
       360,
       true,
       {{0, z, 1}, {1, z, 1}, {2, z, 1}, {3, z, 1}, {4, z, 1}, {5, z, 1}, {6, px, 1}, {7, px, 1}}},
      {"four to one fan, negative angle counts every triangle",
       kFan,
       kFanFaces,
       -1,
       true,
       {{0, UnitOf(1, 0, 4), 5}, {1, z, 1}, {2, z, 2}, {3, z, 2}, {4, z, 2}, {5, z, 1}, {6, px, 1}, {7, px, 1}}},
      {"duplicate triangle", kTriangle, {{0, 1, 2}, {0, 1, 2}}, 30, true, {{0, z, 1}, {1, z, 1}, {2, z, 1}}},
      {"duplicate triangle, rotated", kTriangle, {{0, 1, 2}, {1, 2, 0}}, 30, true, {{0, z, 1}, {1, z, 1}, {2, z, 1}}},
      {"duplicate triangle, negative angle",
       kTriangle,
       {{0, 1, 2}, {0, 1, 2}},
       -0.5,
       true,
       {{0, z, 2}, {1, z, 2}, {2, z, 2}}},
      {"opposite windings cancel",
       kTriangle,
       {{0, 1, 2}, {0, 2, 1}},
       30,
       true,
       {{0, zero, 2}, {1, zero, 2}, {2, zero, 2}}},
      {"opposite windings, 179.9",
       kTriangle,
       {{0, 1, 2}, {0, 2, 1}},
       179.9,
       true,
       {{0, zero, 2}, {1, zero, 2}, {2, zero, 2}}},
      {"opposite windings, 360",
       kTriangle,
       {{0, 2, 1}, {0, 1, 2}},
       360,
       true,
       {{0, {0, 0, -1}, 1}, {1, {0, 0, -1}, 1}, {2, {0, 0, -1}, 1}}},
      {"skipped triangles",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 5, 5}, {6, 6, 6}, {7, 7, 7}},
       // repeated index, coincident positions, a proper one, all three the same, collinear
       {{4, 4, 5}, {3, 5, 4}, {0, 1, 2}, {2, 2, 2}, {3, 6, 7}},
       30,
       true,
       {{0, z, 1}, {1, z, 1}, {2, z, 1}, {3, zero, 0}, {4, zero, 0}, {5, zero, 0}, {6, zero, 0}, {7, zero, 0}}},
      {"points without triangles", kTwoPlanes, {}, 30, true, {{0, zero, 0}, {1, zero, 0}, {2, zero, 0}, {3, zero, 0}}},
      {"triangles without points", {}, {{0, 1, 2}, {2, 1, 0}, {5, 6, 7}}, 30, true, {}},
      {"triangle with two corners beyond the points is skipped",
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {{0, 3, 4}, {0, 1, 2}, {2, 3, 0xFFFFFFFFu}},
       30,
       true,
       {{0, diagonal, 1}, {1, diagonal, 1}, {2, diagonal, 1}}},
      {"triangle (0, 1, n) fails", {{1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, 30, false, {{0, zero, 1}, {1, zero, 1}}},
      {"failure after a good triangle keeps the corners handled before it",
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}},
       {{0, 1, 2}, {0, 1, 4}, {0, 1, 2}},
       30,
       false,
       {{0, zero, 2}, {1, zero, 2}, {2, zero, 1}, {3, zero, 0}}},
      {"failure at the first corner", {{1, 0, 0}, {0, 1, 0}}, {{2, 0, 1}}, 30, false, {{0, zero, 0}, {1, zero, 0}}},
  };
  return rows;
}

TEST(Smoothing, HandComputedMeshes) {
  for (Path path : kPaths) {
    for (const SmoothCase& row : SmoothCases()) {
      for (std::uint32_t chunk : {1u, 3u, 0u, 64u}) {
        SCOPED_TRACE(std::string(Name(path)) + ": " + row.name + ", chunk size " + std::to_string(chunk));
        DataBatch batch = MakeBatch(row.points, row.faces, chunk, chunk == 0 ? 2 : chunk);
        SetMarkerNormals(batch);
        const DataBatch before = batch;
        const PassResult r = RunPass(path, batch, row.angle);
        ASSERT_FALSE(r.threw) << r.what;
        EXPECT_EQ(r.ok, row.ok);
        ASSERT_EQ(row.expect.size(), row.points.size());
        EXPECT_EQ(r.groups.Size(), row.points.size());
        for (const VertexExpect& e : row.expect) {
          SCOPED_TRACE("vertex " + std::to_string(e.vertex));
          ASSERT_TRUE(r.groups.Contains(e.vertex));
          EXPECT_EQ(r.groups.NormalCount(e.vertex), e.kept);
          EXPECT_EQ(r.groups.Group(e.vertex).vertex, e.vertex);
          EXPECT_EQ(r.groups.Group(e.vertex).normals.size(), e.kept);
          const AcGeVector3d& n = batch.GetPoint(e.vertex).normal;
          if (row.ok) {
            EXPECT_EQ(n.x, double(e.normal.x)) << Str(n);
            EXPECT_EQ(n.y, double(e.normal.y)) << Str(n);
            EXPECT_EQ(n.z, double(e.normal.z)) << Str(n);
          }
        }
        if (!row.ok) {
          EXPECT_TRUE(SameNormals(StoredNormals(before), StoredNormals(batch)));
        }
        // positions, triangles and layout stay
        ASSERT_EQ(batch.GetPointCount(), before.GetPointCount());
        ASSERT_EQ(batch.GetFaceCount(), before.GetFaceCount());
        for (std::uint32_t i = 0; i < batch.GetPointCount(); ++i)
          EXPECT_TRUE(SameBits(batch.GetPoint(i).position, DataBatch(before).GetPoint(i).position));
        EXPECT_EQ(batch.m_points.chunks.size(), before.m_points.chunks.size());
        EXPECT_EQ(batch.m_faces.chunks.size(), before.m_faces.chunks.size());
      }
    }
  }
}

// The kept normals are the corner normals themselves: each from its own corner, widened to double.
TEST(Smoothing, GroupsHoldTheCornerNormals) {
  const std::vector<AcGeVector3d> p = {{0.1, 0.2, 0.3}, {1.7, -0.4, 0.9}, {0.3, 1.1, -0.6}, {-0.8, 0.5, 1.3}};
  DataBatch batch = MakeBatch(p, {{0, 1, 2}, {0, 2, 3}}, 3, 1);
  NormalGroupMap groups;
  ASSERT_TRUE(modelopt::SmoothNormals(batch, 1, groups));
  const Vexo_VertexXYZType a0 = modelopt::FaceNormal(p[0], p[1], p[2], true);
  const Vexo_VertexXYZType a1 = modelopt::FaceNormal(p[1], p[2], p[0], true);
  const Vexo_VertexXYZType a2 = modelopt::FaceNormal(p[2], p[0], p[1], true);
  const Vexo_VertexXYZType b0 = modelopt::FaceNormal(p[0], p[2], p[3], true);
  const Vexo_VertexXYZType b2 = modelopt::FaceNormal(p[2], p[3], p[0], true);
  const Vexo_VertexXYZType b3 = modelopt::FaceNormal(p[3], p[0], p[2], true);
  ASSERT_GT(Degrees(a0, b0), 1.0);
  const std::vector<std::vector<Vexo_VertexXYZType>> expected = {{a0, b0}, {a1}, {a2, b2}, {b3}};
  EXPECT_EQ(groups.TotalNormals(), 6u);
  for (std::uint32_t v = 0; v < 4; ++v) {
    SCOPED_TRACE("vertex " + std::to_string(v));
    const modelopt::NormalGroup g = groups.Group(v);
    ASSERT_EQ(g.normals.size(), expected[v].size());
    double sx = 0, sy = 0, sz = 0;
    for (std::size_t k = 0; k < g.normals.size(); ++k) {
      EXPECT_TRUE(SameBits(g.normals[k], Widen(expected[v][k]))) << Str(g.normals[k]);
      sx += expected[v][k].x;
      sy += expected[v][k].y;
      sz += expected[v][k].z;
    }
    const Vexo_VertexXYZType n = UnitOf(static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz));
    EXPECT_TRUE(SameBits(batch.GetPoint(v).normal, Widen(n))) << Str(batch.GetPoint(v).normal);
  }
  EXPECT_FALSE(groups.Contains(4));
  EXPECT_EQ(groups.NormalCount(4), 0u);
  EXPECT_THROW(groups.Group(4), std::out_of_range);
}

// To the bit, the sign of zero components included: in the plane z = 0 the corner normals of one
// triangle are (-0, 0, 1) at one corner and (0, 0, 1) at another.
TEST(Smoothing, KeptNormalsKeepTheSignOfZero) {
  const std::vector<AcGeVector3d> p = {{0, 1, 0}, {0, 0, 0}, {1, 1, 0}};
  for (Path path : kPaths) {
    SCOPED_TRACE(Name(path));
    DataBatch batch = MakeBatch(p, {{0, 1, 2}});
    const PassResult r = RunPass(path, batch, 30);
    ASSERT_TRUE(r.ok);
    for (std::uint32_t v = 0; v < 3; ++v) {
      const Vexo_VertexXYZType corner = modelopt::FaceNormal(p[v], p[(v + 1) % 3], p[(v + 2) % 3], true);
      const modelopt::NormalGroup g = r.groups.Group(v);
      ASSERT_EQ(g.normals.size(), 1u);
      EXPECT_TRUE(SameBits(g.normals[0], Widen(corner)))
          << "vertex " << v << " keeps " << Str(g.normals[0]) << " (x bits " << std::hex << Bits(g.normals[0].x)
          << "), its corner normal is " << Str(corner) << " (x bits " << Bits(corner.x) << ")";
      // the written normal is the same either way: the sum starts from +0
      EXPECT_TRUE(SameBits(batch.GetPoint(v).normal, {0, 0, 1}));
    }
  }
}

// A map whose groups hold `wanted`, laid out and filled through the pass's own steps: vertex v is
// named by one triangle corner per normal it is to keep, and nothing offered counts as equal.
NormalGroupMap GroupsHolding(const std::vector<std::vector<NormalGroupMap::Normal>>& wanted) {
  using Gathering = modelopt::detail::NormalGroupGathering;
  const auto n = static_cast<std::uint32_t>(wanted.size());
  DataBatch corners;
  corners.m_faceChunkSize = 16;
  for (std::uint32_t v = 0; v < n; ++v)
    for (std::size_t k = 0; k < wanted[v].size(); ++k) EXPECT_TRUE(corners.AddFace({v, n, n}));  // n names no group
  const modelopt::detail::ChunkIndex<DataFace> faces(corners.m_faces, corners.m_faceChunkSize, corners.GetFaceCount());
  NormalGroupMap groups;
  Gathering::ReserveForCorners(groups, faces, n);
  for (std::uint32_t v = 0; v < n; ++v)
    for (const auto& k : wanted[v])
      Gathering::Offer(groups, v, k.x, k.y, k.z, [](const NormalGroupMap::Normal&) { return false; });
  return groups;
}

// The write-back sums each group and normalises four vertices at a time where the processor has
// AVX. It must give, bit for bit, what the one-vertex scalar form gives, write the 24 bytes of the
// normal and nothing around them, and count the zero vectors alike. The groups mix ordinary
// normals with zeros of either sign, pairs that cancel, sums beyond float range, subnormals and
// non-finite values, in counts of 0 to 7 so that every window leaves ragged tails.
TEST(Smoothing, EveryUnitSumPathGivesTheSameBits) {
  using modelopt::detail::SimdWidth;
  using modelopt::detail::WriteUnitSums;
  std::mt19937 rng(11);
  const float specials[] = {0.0f,
                            -0.0f,
                            3e38f,
                            -3e38f,
                            1e-45f,
                            -1e-40f,
                            1.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()};
  auto component = [&]() -> float {
    const unsigned pick = rng() % 8;
    if (pick == 0) return specials[rng() % (sizeof specials / sizeof specials[0])];
    return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  };
  constexpr std::uint32_t kVertices = 61;
  std::vector<std::vector<NormalGroupMap::Normal>> wanted(kVertices);
  for (std::uint32_t v = 0; v < kVertices; ++v) {
    const std::uint32_t count = (v * 5 + rng() % 3) % 8;
    for (std::uint32_t k = 0; k < count; ++k) wanted[v].push_back({component(), component(), component()});
    if (v % 9 == 4 && count >= 2) wanted[v][1] = {-wanted[v][0].x, -wanted[v][0].y, -wanted[v][0].z};  // cancels
  }
  // sums start from +0, so a component that is -0 in every kept normal sums to +0
  wanted[6] = {{-0.0f, 0.6f, -0.8f}};
  wanted[9] = {{-0.0f, 1.0f, 0.0f}, {-0.0f, 0.0f, 1.0f}};
  const NormalGroupMap groups = GroupsHolding(wanted);

  DataPoint fresh;
  fresh.position = {1.5, -2.5, 3.5};
  fresh.normal = {7.0, 8.0, 9.0};
  fresh.aux[0] = 10.0;
  fresh.aux[1] = 11.0;
  const struct { std::uint32_t first, count; } windows[] = {{0, kVertices}, {1, 13}, {2, 4}, {3, 1}, {5, 0}, {57, 4}};
  for (const auto& w : windows) {
    SCOPED_TRACE("vertices " + std::to_string(w.first) + " + " + std::to_string(w.count));
    std::vector<DataPoint> scalar(w.count + 1, fresh), widest(w.count + 1, fresh);  // one beyond, untouched
    const std::uint32_t zerosScalar = WriteUnitSums(groups, w.first, scalar.data(), w.count, SimdWidth::kScalar);
    const std::uint32_t zerosWidest = WriteUnitSums(groups, w.first, widest.data(), w.count, SimdWidth::kWidest);
    EXPECT_EQ(zerosScalar, zerosWidest);
    for (std::uint32_t k = 0; k <= w.count; ++k) {
      const DataPoint& a = scalar[k];
      const DataPoint& b = widest[k];
      EXPECT_TRUE(SameBitsOrNaN(a.normal, b.normal))
          << "vertex " << w.first + k << ": " << Str(b.normal) << ", expected " << Str(a.normal);
      EXPECT_TRUE(SameBits(b.position, fresh.position) && Bits(b.aux[0]) == Bits(fresh.aux[0]) &&
                  Bits(b.aux[1]) == Bits(fresh.aux[1]));
    }
    EXPECT_TRUE(SameBits(widest[w.count].normal, fresh.normal)) << "wrote past the run";
  }
  // the scalar form is the pass's own arithmetic: one vertex checked by hand
  std::vector<DataPoint> one(1, fresh);
  const NormalGroupMap two = GroupsHolding({{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}}});
  EXPECT_EQ(WriteUnitSums(two, 0, one.data(), 1), 0u);
  const double h = static_cast<double>(static_cast<float>(1.0 / std::sqrt(2.0)));
  EXPECT_TRUE(SameBits(one[0].normal, AcGeVector3d{h, h, 0.0})) << Str(one[0].normal);
}

// Three triangles around points 0 and 1 whose normals lie at 0, 20 and 40 degrees about the x
// axis: with a threshold of 30 the first normal met of a cluster stands for it.
TEST(Smoothing, FirstKeptNormalDependsOnTriangleOrder) {
  const double degrees[] = {0, 20, 40};
  std::vector<AcGeVector3d> points = {{0, 0, 0}, {1, 0, 0}};
  for (double d : degrees) {
    const double t = d * vexo::kPiDouble / 180;
    points.push_back({0, std::cos(t), std::sin(t)});
  }
  struct Row {
    std::vector<int> order;  // which tilt each triangle has, in index order
    std::vector<int> kept;   // the tilts that point 0 keeps
  };
  const Row rows[] = {
      {{0, 1, 2}, {0, 2}},  // B within 30 of A, C within 30 of B but not of A
      {{1, 0, 2}, {1}},     // B first: A and C are both within 30 of it
      {{0, 2, 1}, {0, 2}},  // B is dropped for A although it is within 30 of C too
      {{2, 1, 0}, {2, 0}},
  };
  for (Path path : kPaths) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(Name(path)) + ": order " + std::to_string(row.order[0]) + std::to_string(row.order[1]) +
                   std::to_string(row.order[2]));
      std::vector<DataFace> faces;
      for (int tilt : row.order) faces.push_back({0, 1, static_cast<std::uint32_t>(2 + tilt)});
      DataBatch batch = MakeBatch(points, faces, 2, 2);
      const PassResult r = RunPass(path, batch, 30);
      ASSERT_TRUE(r.ok);
      const modelopt::NormalGroup g = r.groups.Group(0);
      ASSERT_EQ(g.normals.size(), row.kept.size());
      double sx = 0, sy = 0, sz = 0;
      for (std::size_t k = 0; k < row.kept.size(); ++k) {
        const Vexo_VertexXYZType n = modelopt::FaceNormal(points[0], points[1], points[2 + row.kept[k]], true);
        EXPECT_TRUE(SameBits(g.normals[k], Widen(n))) << k;
        sx += n.x;
        sy += n.y;
        sz += n.z;
      }
      const Vexo_VertexXYZType n = UnitOf(static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz));
      EXPECT_TRUE(SameBits(batch.GetPoint(0).normal, Widen(n))) << Str(batch.GetPoint(0).normal);
      EXPECT_EQ(r.groups.NormalCount(1), row.kept.size());
    }
  }
}

// A normal exactly at the threshold angle from a kept one is dropped; one a hair beyond is kept.
// The thresholds are the degrees that the comparison itself computes for the two corner normals.
TEST(Smoothing, ThresholdIsInclusive) {
  const double tilts[] = {1e-4, 0.5, 1, 29.9, 30, 45, 89.99, 90, 135, 179.9};
  for (Path path : kPaths) {
    for (double tilt : tilts) {
      SCOPED_TRACE(std::string(Name(path)) + ": tilt " + std::to_string(tilt));
      const double t = tilt * vexo::kPiDouble / 180;
      const std::vector<AcGeVector3d> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, std::cos(t), std::sin(t)}};
      const double at =
          Degrees(modelopt::FaceNormal(p[0], p[1], p[2], true), modelopt::FaceNormal(p[0], p[1], p[3], true));
      ASSERT_GT(at, 0.0);
      const struct {
        double angle;
        std::size_t kept;
      } cases[] = {{at, 1},
                   {std::nextafter(at, -kInf), 2},
                   {std::nextafter(at, kInf), 1},
                   {static_cast<float>(at), static_cast<float>(at) >= at ? 1u : 2u}};
      for (const auto& c : cases) {
        DataBatch batch = MakeBatch(p, {{0, 1, 2}, {0, 1, 3}});
        const PassResult r = RunPass(path, batch, c.angle);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.groups.NormalCount(0), c.kept) << "threshold " << c.angle << " against " << at;
      }
    }
  }
}

// Nothing but the positions decides the result: the normals held before are discarded.
TEST(Smoothing, PreviousNormalsDoNotMatter) {
  DataBatch a = MakeBatch(kFan, kFanFaces, 3, 2);
  DataBatch b = a;
  SetMarkerNormals(b);
  for (auto& chunk : a.m_points.chunks)
    for (DataPoint& p : chunk) p.normal = {kNaN, kInf, -1};
  NormalGroupMap ga, gb;
  ASSERT_TRUE(modelopt::SmoothNormals(a, 30, ga));
  ASSERT_TRUE(modelopt::SmoothNormals(b, 30, gb));
  EXPECT_TRUE(SameNormals(StoredNormals(a), StoredNormals(b)));
}

// The groups are reset by every pass: a map left from a larger batch holds the new batch's only.
TEST(Smoothing, GroupsAreReset) {
  NormalGroupMap groups;
  DataBatch big = MakeBatch(kFan, kFanFaces);
  ASSERT_TRUE(modelopt::SmoothNormals(big, -1, groups));
  DataBatch small = MakeBatch(kTriangle, {{0, 1, 2}});
  ASSERT_TRUE(modelopt::SmoothNormals(small, 30, groups));
  EXPECT_EQ(groups.Size(), 3u);
  EXPECT_EQ(groups.TotalNormals(), 3u);
  for (std::uint32_t v = 0; v < 3; ++v) EXPECT_EQ(groups.NormalCount(v), 1u);
}

TEST(Smoothing, Report) {
  DataBatch batch =
      MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 5, 5}}, {{0, 1, 2}, {0, 2, 1}, {3, 3, 4}, {3, 5, 6}});
  NormalGroupMap groups;
  modelopt::SmoothReport report;
  ASSERT_TRUE(modelopt::SmoothNormals(batch, 30, groups, &report));
  EXPECT_EQ(report.skippedTriangles, 2u);       // (3, 3, 4) and (3, 5, 6), whose corners 5 and 6 coincide
  EXPECT_EQ(report.verticesWithoutNormal, 5u);  // 0 to 2 cancel, 3 and 4 keep nothing
}

// ---------------------------------------------------------------------------------------------
// irregular batches: the subscript error passes through and no normal changes

struct IrregularCase {
  const char* name;
  std::uint32_t pointChunk;
  std::vector<std::size_t> pointLayout;
  std::uint32_t faceChunk;
  std::vector<std::size_t> faceLayout;
  std::size_t groups;       // groups left behind
  std::size_t keptNormals;  // normals kept in them
};

const IrregularCase kIrregular[] = {
    {"points 2,1,2 of 2", 2, {2, 1, 2}, 6, {6}, 3, 0},
    {"points 1,2 of 2", 2, {1, 2}, 6, {6}, 1, 0},
    {"points 2,3 of 2", 2, {2, 3}, 6, {6}, 4, 0},
    {"points 1,3 of 0xFFFFFFFF (the count wraps to 2)", 0xFFFFFFFFu, {1, 3}, 6, {6}, 1, 0},
    {"points 2,0,2 of 2", 2, {2, 0, 2}, 6, {6}, 2, 0},
    {"faces 2,1,2 of 2: faces 0 to 2 are handled", 6, {6}, 2, {2, 1, 2}, 6, 9},
    {"faces 1,2 of 2", 6, {6}, 2, {1, 2}, 6, 3},
    {"faces 1,2 of 0", 1, {1, 1, 1, 1, 1, 1}, 0, {1, 2}, 6, 6},
    {"faces 2,4 of 0xFFFFFFFF (the count wraps to 3)", 6, {6}, 0xFFFFFFFFu, {2, 4}, 6, 6},
    {"both irregular: the points fail first", 2, {1, 2}, 2, {1, 2}, 1, 0},
};

// Points on a hexagonal prism; face k of the layout is triangle k of this list, all proper.
const std::vector<AcGeVector3d> kIrregularPoints = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {2, 0, 1}};
const DataFace kIrregularFaces[] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}, {1, 4, 5}, {2, 4, 3}, {3, 4, 5}};

TEST(Smoothing, IrregularBatchRaisesAndChangesNoNormal) {
  for (Path path : kPaths) {
    for (const IrregularCase& row : kIrregular) {
      SCOPED_TRACE(std::string(Name(path)) + ": " + row.name);
      DataBatch batch;
      batch.m_pointChunkSize = row.pointChunk;
      batch.m_faceChunkSize = row.faceChunk;
      std::size_t k = 0;
      for (std::size_t size : row.pointLayout) {
        batch.m_points.chunks.emplace_back();
        for (std::size_t i = 0; i < size; ++i, ++k)
          batch.m_points.chunks.back().push_back(Point(kIrregularPoints[k % 6]));
      }
      k = 0;
      for (std::size_t size : row.faceLayout) {
        batch.m_faces.chunks.emplace_back();
        for (std::size_t i = 0; i < size; ++i, ++k) batch.m_faces.chunks.back().push_back(kIrregularFaces[k % 6]);
      }
      SetMarkerNormals(batch);
      const DataBatch before = batch;
      PassResult r;
      EXPECT_TRUE(RaisesSubscriptError([&] {
        r = RunPass(path, batch, 30);
        if (r.threw) throw std::out_of_range(r.what);
      }));
      EXPECT_TRUE(SameNormals(StoredNormals(before), StoredNormals(batch)));
      EXPECT_EQ(r.groups.Size(), row.groups);
      EXPECT_EQ(r.groups.TotalNormals(), row.keptNormals);
      EXPECT_FALSE(r.ok);
    }
  }
}

// An over-full chunk is readable; its elements past the chunk size are never reached, so their
// normals stay while every reachable point is rewritten.
TEST(Smoothing, UnreachableElementsKeepTheirNormals) {
  DataBatch batch;
  batch.m_pointChunkSize = 2;
  batch.m_points.chunks = {{Point({0, 0, 0}), Point({1, 0, 0}), Point({9, 9, 9})}, {Point({0, 1, 0})}};
  ASSERT_TRUE(batch.AddFace({0, 1, 2}));
  SetMarkerNormals(batch);
  ASSERT_EQ(batch.GetPointCount(), 3u);
  NormalGroupMap groups;
  ASSERT_TRUE(modelopt::SmoothNormals(batch, 30, groups));
  for (std::uint32_t v = 0; v < 3; ++v) EXPECT_TRUE(SameBits(batch.GetPoint(v).normal, {0, 0, 1})) << v;
  EXPECT_TRUE(SameBits(batch.m_points.chunks[0][2].normal, MarkerNormal(2)));
}

// ---------------------------------------------------------------------------------------------
// differential test: a plain rendering of the pass, step by step, compared to the bit

using Reference = reference::SmoothingResult;

// The batch as C++ that rebuilds it, for reproducing a failure.
std::string Describe(const DataBatch& batch, double angle) {
  std::ostringstream s;
  s.precision(17);
  s << "DataBatch b; b.m_pointChunkSize = " << batch.m_pointChunkSize
    << "u; b.m_faceChunkSize = " << batch.m_faceChunkSize << "u;\n";
  for (const auto& chunk : batch.m_points.chunks) {
    s << "b.m_points.chunks.push_back({";
    for (const DataPoint& p : chunk) s << "P(" << p.position.x << ", " << p.position.y << ", " << p.position.z << "), ";
    s << "});\n";
  }
  for (const auto& chunk : batch.m_faces.chunks) {
    s << "b.m_faces.chunks.push_back({";
    for (const DataFace& f : chunk) s << "{" << f.i0 << "u, " << f.i1 << "u, " << f.i2 << "u}, ";
    s << "});\n";
  }
  s << "angle = " << angle << ";\n";
  return s.str();
}

// Same value, same NaN-ness, differing at most in the sign of a zero component.
bool SameButZeroSign(const AcGeVector3d& a, const AcGeVector3d& b) {
  auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y) && Bits(x) == Bits(y)); };
  return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z);
}

// Compares one pass with the reference. A kept normal that differs from the reference only in the
// sign of a zero component is reported through `zeroSign` (with its description) instead of as a
// failure, so that the search goes on for differences that change a written normal.
::testing::AssertionResult MatchesReference(const DataBatch& input, double angle, Path path,
                                            std::string* zeroSign = nullptr) {
  const Reference ref = reference::SmoothingPass(input, angle);
  DataBatch batch = input;
  const PassResult r = RunPass(path, batch, angle);
  auto fail = [&]() {
    return ::testing::AssertionFailure() << Name(path) << " differs from the reference on\n" << Describe(input, angle);
  };

  if (r.threw != (ref.kind == Reference::kThrew)) return fail() << "raised: " << r.threw << " (" << r.what << ")";
  if (r.threw && r.what != ref.what) return fail() << "message " << r.what;
  if (!r.threw && r.ok != (ref.kind == Reference::kTrue)) return fail() << "result " << r.ok;

  // normals: rewritten at 0 to n - 1 on success, all unchanged otherwise
  DataBatch expected = input;
  if (ref.kind == Reference::kTrue)
    for (std::uint32_t v = 0; v < ref.normals.size(); ++v) expected.GetPoint(v).normal = ref.normals[v];
  const ::testing::AssertionResult normals = SameNormals(StoredNormals(expected), StoredNormals(batch));
  if (!normals) return fail() << normals.message();

  // nothing else of the batch changes
  if (batch.m_pointChunkSize != input.m_pointChunkSize || batch.m_faceChunkSize != input.m_faceChunkSize ||
      batch.m_points.chunks.size() != input.m_points.chunks.size() ||
      batch.m_faces.chunks.size() != input.m_faces.chunks.size())
    return fail() << "layout changed";
  for (std::size_t c = 0; c < input.m_points.chunks.size(); ++c) {
    if (batch.m_points.chunks[c].size() != input.m_points.chunks[c].size()) return fail() << "point chunk changed";
    for (std::size_t i = 0; i < input.m_points.chunks[c].size(); ++i) {
      const DataPoint &a = input.m_points.chunks[c][i], &b = batch.m_points.chunks[c][i];
      if (!SameBits(a.position, b.position) || Bits(a.aux[0]) != Bits(b.aux[0]) || Bits(a.aux[1]) != Bits(b.aux[1]))
        return fail() << "point changed";
    }
  }
  for (std::size_t c = 0; c < input.m_faces.chunks.size(); ++c) {
    if (batch.m_faces.chunks[c].size() != input.m_faces.chunks[c].size()) return fail() << "face chunk changed";
    for (std::size_t i = 0; i < input.m_faces.chunks[c].size(); ++i) {
      const DataFace &a = input.m_faces.chunks[c][i], &b = batch.m_faces.chunks[c][i];
      if (a.i0 != b.i0 || a.i1 != b.i1 || a.i2 != b.i2) return fail() << "face changed";
    }
  }

  // groups
  if (r.groups.Size() != ref.groups.size())
    return fail() << r.groups.Size() << " groups, expected " << ref.groups.size();
  std::size_t total = 0;
  for (std::uint32_t v = 0; v < ref.groups.size(); ++v) {
    std::vector<AcGeVector3d> want;
    for (const Vexo_VertexXYZType& kept : ref.groups[v]) want.push_back(Widen(kept));
    total += want.size();
    if (r.groups.NormalCount(v) != want.size())
      return fail() << "vertex " << v << " keeps " << r.groups.NormalCount(v) << " normals, expected " << want.size();
    const modelopt::NormalGroup g = r.groups.Group(v);
    if (g.vertex != v) return fail() << "group " << v << " names vertex " << g.vertex;
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (SameBits(g.normals[k], want[k])) continue;
      std::ostringstream what;
      what << "vertex " << v << " normal " << k << " is " << Str(g.normals[k]) << ", expected " << Str(want[k])
           << " (bits " << std::hex << Bits(g.normals[k].x) << " " << Bits(g.normals[k].y) << " "
           << Bits(g.normals[k].z) << " against " << Bits(want[k].x) << " " << Bits(want[k].y) << " " << Bits(want[k].z)
           << ")";
      if (zeroSign && SameButZeroSign(g.normals[k], want[k])) {
        if (zeroSign->empty()) *zeroSign = Describe(input, angle) + what.str();
        continue;
      }
      return fail() << what.str();
    }
  }
  if (r.groups.TotalNormals() != total) return fail() << "total " << r.groups.TotalNormals() << ", expected " << total;

  // a threaded pass reports what the single-threaded one does
  if (ThreadsOf(path) != 0 && r.ok) {
    DataBatch single = input;
    const PassResult one = RunPass(Path::kSmoothNormals, single, angle);
    if (one.report.skippedTriangles != r.report.skippedTriangles ||
        one.report.verticesWithoutNormal != r.report.verticesWithoutNormal)
      return fail() << "report " << r.report.skippedTriangles << " skipped, " << r.report.verticesWithoutNormal
                    << " without normal; single-threaded " << one.report.skippedTriangles << ", "
                    << one.report.verticesWithoutNormal;
  }
  return ::testing::AssertionSuccess();
}

// Random meshes: patches of a few planes, spheres, shallow fans whose normals lie close together,
// with duplicates, reversed and rotated copies, repeated and out-of-range corners, non-finite and
// huge coordinates, and regular and irregular chunk layouts.
class MeshGenerator {
 public:
  explicit MeshGenerator(std::uint32_t seed) : rng_(seed) {}

  DataBatch Next() {
    points_.clear();
    faces_.clear();
    const int kind = Int(0, 3);
    const double scale = Chance(0.1) ? std::pow(10.0, Real(19, 38)) : Chance(0.5) ? 1.0 : Real(0.01, 100);
    const AcGeVector3d offset = Chance(0.15) ? AcGeVector3d{1e8, -1e8, 1e8} : AcGeVector3d{0, 0, 0};
    const int parts = Int(1, 3);
    for (int part = 0; part < parts; ++part) {
      if (kind == 0) Planes();
      if (kind == 1) Sphere();
      if (kind == 2) Fan();
      if (kind == 3) Box();
    }
    for (AcGeVector3d& p : points_) p = {p.x * scale + offset.x, p.y * scale + offset.y, p.z * scale + offset.z};
    Scramble();
    return Build();
  }

  // Degrees between two corner normals offered to the same vertex, and their neighbouring doubles:
  // thresholds where the answer turns.
  std::vector<double> ThresholdsNearAngles(int pairs) {
    std::vector<double> out;
    const std::uint32_t n = static_cast<std::uint32_t>(points_.size());
    std::vector<std::vector<Vexo_VertexXYZType>> offered(n);
    for (const DataFace& f : faces_) {
      const std::uint32_t c[3] = {f.i0, f.i1, f.i2};
      if (c[0] >= n || c[1] >= n || c[2] >= n) continue;
      for (int k = 0; k < 3; ++k) {
        const Vexo_VertexXYZType v =
            modelopt::FaceNormal(points_[c[k]], points_[c[(k + 1) % 3]], points_[c[(k + 2) % 3]], true);
        if (!(v.x == 0.0f && v.y == 0.0f && v.z == 0.0f)) offered[c[k]].push_back(v);
      }
    }
    for (int i = 0; i < pairs * 8 && static_cast<int>(out.size()) < pairs * 3 && n > 0; ++i) {
      const std::vector<Vexo_VertexXYZType>& at = offered[Int(0, static_cast<int>(n) - 1)];
      if (at.size() < 2) continue;
      const double d =
          Degrees(at[Int(0, static_cast<int>(at.size()) - 1)], at[Int(0, static_cast<int>(at.size()) - 1)]);
      if (std::isnan(d)) continue;
      out.push_back(d);
      out.push_back(std::nextafter(d, -kInf));
      out.push_back(std::nextafter(d, kInf));
    }
    return out;
  }

 private:
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  double Real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::uint32_t Add(const AcGeVector3d& p) {
    points_.push_back(p);
    return static_cast<std::uint32_t>(points_.size() - 1);
  }
  AcGeVector3d RandomUnit() {
    for (;;) {
      const AcGeVector3d v{Real(-1, 1), Real(-1, 1), Real(-1, 1)};
      const double l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
      if (l > 0.1 && l <= 1) return {v.x / l, v.y / l, v.z / l};
    }
  }

  // A grid on each of a few planes; neighbouring planes share the points of one grid row, so that
  // vertices there see both planes.
  void Planes() {
    const int rows = Int(2, 6), cols = Int(2, 6);
    std::vector<std::uint32_t> shared;
    const int planes = Int(1, 3);
    for (int k = 0; k < planes; ++k) {
      const AcGeVector3d n = Chance(0.3) ? AcGeVector3d{0, 0, 1} : RandomUnit();
      AcGeVector3d u = std::fabs(n.x) < 0.9 ? AcGeVector3d{0, n.z, -n.y} : AcGeVector3d{-n.z, 0, n.x};
      const double lu = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
      u = {u.x / lu, u.y / lu, u.z / lu};
      const AcGeVector3d v{n.y * u.z - n.z * u.y, n.z * u.x - n.x * u.z, n.x * u.y - n.y * u.x};
      const AcGeVector3d o{Real(-2, 2), Real(-2, 2), Real(-2, 2)};
      std::vector<std::uint32_t> grid;
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
          if (r == 0 && !shared.empty()) {
            grid.push_back(shared[c]);
            continue;
          }
          const double a = c + (Chance(0.3) ? Real(-0.2, 0.2) : 0.0), b = r + (Chance(0.3) ? Real(-0.2, 0.2) : 0.0);
          grid.push_back(Add({o.x + a * u.x + b * v.x, o.y + a * u.y + b * v.y, o.z + a * u.z + b * v.z}));
        }
      }
      GridFaces(grid, rows, cols);
      shared.assign(grid.end() - cols, grid.end());
    }
  }

  void Sphere() {
    const int rows = Int(3, 8), cols = Int(3, 10);
    const AcGeVector3d c{Real(-3, 3), Real(-3, 3), Real(-3, 3)};
    const double radius = Real(0.1, 5);
    std::vector<std::uint32_t> grid;
    for (int r = 0; r < rows; ++r) {
      const double theta = vexo::kPiDouble * (r + 0.5) / rows;
      for (int k = 0; k < cols; ++k) {
        const double phi = 2 * vexo::kPiDouble * k / cols + (Chance(0.2) ? Real(-0.05, 0.05) : 0.0);
        grid.push_back(Add({c.x + radius * std::sin(theta) * std::cos(phi),
                            c.y + radius * std::sin(theta) * std::sin(phi), c.z + radius * std::cos(theta)}));
      }
    }
    GridFaces(grid, rows, cols);
  }

  // A centre and a ring of points slightly above or below its plane: normals a few degrees apart.
  void Fan() {
    const std::uint32_t centre = Add({Real(-1, 1), Real(-1, 1), Real(-1, 1)});
    const int spokes = Int(3, 16);
    const double tilt = std::pow(10.0, Real(-5, -0.5));
    std::vector<std::uint32_t> ring;
    for (int k = 0; k < spokes; ++k) {
      const double phi = 2 * vexo::kPiDouble * k / spokes;
      const AcGeVector3d& o = points_[centre];
      ring.push_back(Add({o.x + std::cos(phi), o.y + std::sin(phi), o.z + Real(-tilt, tilt)}));
    }
    for (int k = 0; k < spokes; ++k) faces_.push_back({centre, ring[k], ring[(k + 1) % spokes]});
  }

  // An axis-aligned box, each side as two triangles: corners where three sides meet at 90 degrees.
  void Box() {
    const AcGeVector3d o{Real(-2, 2), Real(-2, 2), Real(-2, 2)};
    const double s = Real(0.5, 2);
    std::uint32_t c[8];
    for (int k = 0; k < 8; ++k) c[k] = Add({o.x + s * (k & 1), o.y + s * ((k >> 1) & 1), o.z + s * ((k >> 2) & 1)});
    const int sides[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : sides) {
      faces_.push_back({c[q[0]], c[q[1]], c[q[2]]});
      faces_.push_back({c[q[0]], c[q[2]], c[q[3]]});
    }
  }

  void GridFaces(const std::vector<std::uint32_t>& g, int rows, int cols) {
    for (int r = 0; r + 1 < rows; ++r) {
      for (int c = 0; c + 1 < cols; ++c) {
        const std::uint32_t a = g[r * cols + c], b = g[r * cols + c + 1], d = g[(r + 1) * cols + c],
                            e = g[(r + 1) * cols + c + 1];
        if (Chance(0.5)) {
          faces_.push_back({a, b, e});
          faces_.push_back({a, e, d});
        } else {
          faces_.push_back({a, b, d});
          faces_.push_back({b, e, d});
        }
      }
    }
  }

  void Scramble() {
    const std::uint32_t n = static_cast<std::uint32_t>(points_.size());
    // shuffled triangle order changes which normal is kept first
    if (Chance(0.5)) std::shuffle(faces_.begin(), faces_.end(), rng_);
    const int extra = Int(0, static_cast<int>(faces_.size()) / 3 + 2);
    for (int k = 0; k < extra; ++k) {
      const DataFace f = faces_.empty() ? DataFace{0, 1, 2} : faces_[Int(0, static_cast<int>(faces_.size()) - 1)];
      const int what = Int(0, 9);
      if (what == 0) faces_.push_back(f);                   // duplicate
      if (what == 1) faces_.push_back({f.i0, f.i2, f.i1});  // reversed
      if (what == 2) faces_.push_back({f.i1, f.i2, f.i0});  // rotated
      if (what == 3) faces_.push_back({f.i0, f.i0, f.i1});  // repeated corner
      if (what == 4 && n > 0)
        faces_.push_back({static_cast<std::uint32_t>(Int(0, n - 1)), static_cast<std::uint32_t>(Int(0, n - 1)),
                          static_cast<std::uint32_t>(Int(0, n - 1))});
      if (what == 5 && Chance(0.3)) faces_.push_back({f.i0, n, n + 1});  // skipped
      if (what == 6 && Chance(0.2)) {
        const std::uint32_t far = Chance(0.5) ? n : Chance(0.5) ? n + 7 : 0xFFFFFFFFu;
        DataFace g = f;
        (Int(0, 2) == 0 ? g.i0 : Int(0, 1) == 0 ? g.i1 : g.i2) = far;  // may fail the pass
        faces_.insert(faces_.begin() + Int(0, static_cast<int>(faces_.size())), g);
      }
      if (what == 7 && n > 0 && Chance(0.3)) {
        // a coordinate that is not an ordinary number
        const double specials[] = {kNaN, kInf, -kInf, 1e38, -3e38, 1e19, 1e-40, -0.0, 4e38, 1e300};
        AcGeVector3d& p = points_[Int(0, n - 1)];
        (Int(0, 2) == 0 ? p.x : Int(0, 1) == 0 ? p.y : p.z) = specials[Int(0, 9)];
      }
      if (what == 8 && n > 1) {
        // two points at the same position
        points_[Int(0, n - 1)] = points_[Int(0, n - 1)];
      }
    }
  }

  DataBatch Build() {
    const std::uint32_t sizes[] = {1, 2, 3, 0, 4, 7, 8, 16, 64, 128, 1000, 1024};
    DataBatch b;
    b.m_pointChunkSize = sizes[Int(0, 11)];
    b.m_faceChunkSize = sizes[Int(0, 11)];
    for (const AcGeVector3d& p : points_) {
      DataPoint dp = Point(p, {Real(-1, 1), Real(-1, 1), Real(-1, 1)});
      dp.aux[0] = Real(0, 1);
      EXPECT_TRUE(b.AddPoint(dp));
    }
    for (const DataFace& f : faces_) EXPECT_TRUE(b.AddFace(f));
    if (Chance(0.1)) Irregular(b.m_points, b.m_pointChunkSize);
    if (Chance(0.1)) Irregular(b.m_faces, b.m_faceChunkSize);
    return b;
  }

  template <class T>
  void Irregular(Qarn3DViewAPI::ChunkedArray<T>& a, std::uint32_t& chunkSize) {
    if (a.chunks.empty()) return;
    const int what = Int(0, 4);
    auto& chunk = a.chunks[Int(0, static_cast<int>(a.chunks.size()) - 1)];
    if (what == 0 && !chunk.empty()) chunk.pop_back();         // a short chunk
    if (what == 1) chunk.push_back(a.chunks.front().front());  // an over-full chunk
    if (what == 2) a.chunks.insert(a.chunks.begin() + Int(0, static_cast<int>(a.chunks.size())), {});
    if (what == 3) chunkSize = chunkSize == 0 ? 2 : chunkSize * 2;  // the host changed its mind
    if (what == 4 && a.chunks.size() > 1) chunkSize = 0xFFFFFFFFu;  // the count wraps
  }

  std::mt19937 rng_;
  std::vector<AcGeVector3d> points_;
  std::vector<DataFace> faces_;
};

TEST(SmoothingDifferential, MatchesAPlainRenderingToTheBit) {
  const double pi = static_cast<double>(CVexo_MathLib::PI());
  const std::vector<double> fixed = {0,   1e-30, 1e-6, 1,    30,   89.99, 179.9, 180, (180.0 / pi) * pi,
                                     200, 360,   -1,   -0.0, kNaN, kInf,  -kInf, 0.5, 5};
  int runs = 0, failures = 0, zeroSignRuns = 0;
  std::size_t trues = 0, falses = 0, raised = 0;
  std::string firstZeroSign;
  for (std::uint32_t seed = 1; seed <= 400 && failures < 5; ++seed) {
    MeshGenerator gen(seed);
    const DataBatch mesh = gen.Next();
    std::vector<double> thresholds = fixed;
    for (double t : gen.ThresholdsNearAngles(4)) thresholds.push_back(t);
    for (std::size_t t = 0; t < thresholds.size() && failures < 5; ++t) {
      // the optimizer's path is a thin wrapper: check it on a share of the runs; a share of the
      // others reuses one map across meshes of every size
      const std::size_t pick = (seed + t) % 9;
      const Path path = pick == 0   ? Path::kOptimizer
                        : pick < 4  ? Path::kReusedGroups
                        : pick < 7  ? Path::kSmoothNormals
                        : pick == 7 ? kPaths[3 + seed % 5]
                                    : Path::kThreads16;
      std::string zeroSign;
      const ::testing::AssertionResult same = MatchesReference(mesh, thresholds[t], path, &zeroSign);
      ++runs;
      if (!zeroSign.empty()) {
        ++zeroSignRuns;
        if (firstZeroSign.empty()) firstZeroSign = "seed " + std::to_string(seed) + ":\n" + zeroSign;
      }
      if (!same) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << ", threshold " << thresholds[t] << ": " << same.message();
      }
    }
    const Reference ref = reference::SmoothingPass(mesh, 30);
    (ref.kind == Reference::kTrue ? trues : ref.kind == Reference::kFalse ? falses : raised)++;
  }
  EXPECT_EQ(zeroSignRuns, 0) << "runs whose kept normals differ in the sign of a zero component; the first:\n"
                             << firstZeroSign;
  // the generator reaches every outcome
  EXPECT_GT(trues, 100u);
  EXPECT_GT(falses, 5u);
  EXPECT_GT(raised, 5u);
  std::cout << runs << " runs; at 30 degrees " << trues << " true, " << falses << " false, " << raised << " raised\n";
}

// Meshes of many blocks of a thousand vertices, where the threaded pass clears the heads of each
// block as its triangles come and writes its normals once they are behind: laid out row by row
// (blocks in triangle order), with the vertices shuffled or the triangles reversed (blocks out of
// order), with runs of points that no triangle names, and with degenerate triangles and one that
// names a point beyond the count (the pass then refuses the batch). Every thread count gives the
// single-threaded result: return value, report, normals and groups, into a new map and into one
// kept from the call before (which clears heads on the threads).
struct LargeMesh {
  const char* name;
  bool shuffle, reverse, gaps, broken;
};

DataBatch MakeLargeMesh(const LargeMesh& shape) {
  const std::uint32_t cells = 150, row = cells + 1;
  std::mt19937 rng(row);
  std::uniform_real_distribution<double> noise(-0.3, 0.3);
  std::vector<AcGeVector3d> points;
  std::vector<std::uint32_t> at;  // the point of grid vertex k
  for (std::uint32_t y = 0; y < row; ++y) {
    // a run of points that no triangle names after every 40 rows
    if (shape.gaps && y % 40 == 20)
      for (int k = 0; k < 1500; ++k) points.push_back({noise(rng), noise(rng), -5.0});
    for (std::uint32_t x = 0; x < row; ++x) {
      at.push_back(static_cast<std::uint32_t>(points.size()));
      points.push_back({static_cast<double>(x), static_cast<double>(y), noise(rng)});
    }
  }
  std::vector<std::uint32_t> order(points.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (shape.shuffle) std::shuffle(order.begin(), order.end(), rng);
  std::vector<AcGeVector3d> placed(points.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) placed[order[i]] = points[i];
  std::vector<DataFace> faces;
  for (std::uint32_t y = 0; y < cells; ++y) {
    for (std::uint32_t x = 0; x < cells; ++x) {
      const std::uint32_t a = order[at[y * row + x]], b = order[at[y * row + x + 1]];
      const std::uint32_t c = order[at[(y + 1) * row + x]], d = order[at[(y + 1) * row + x + 1]];
      faces.push_back({a, b, d});
      faces.push_back({a, d, c});
    }
  }
  if (shape.broken) {
    for (std::size_t f = 100; f < faces.size(); f += 997) faces[f].i2 = faces[f].i1;  // degenerate
    faces[faces.size() * 2 / 3].i1 = static_cast<std::uint32_t>(points.size()) + 5;
  }
  if (shape.reverse) std::reverse(faces.begin(), faces.end());
  DataBatch batch = MakeBatch(placed, faces, 4096, 4096);
  SetMarkerNormals(batch);
  return batch;
}

::testing::AssertionResult SameGroups(const NormalGroupMap& expected, const NormalGroupMap& actual) {
  if (expected.Size() != actual.Size() || expected.TotalNormals() != actual.TotalNormals())
    return ::testing::AssertionFailure() << "sizes " << expected.Size() << "/" << expected.TotalNormals() << " and "
                                         << actual.Size() << "/" << actual.TotalNormals();
  for (std::uint32_t v = 0; v < expected.Size(); ++v) {
    if (expected.NormalCount(v) != actual.NormalCount(v))
      return ::testing::AssertionFailure()
             << "vertex " << v << " keeps " << actual.NormalCount(v) << " normals, not " << expected.NormalCount(v);
    for (std::uint32_t k = 0; k < expected.NormalCount(v); ++k) {
      const NormalGroupMap::Normal &e = expected.Kept(v, k), &a = actual.Kept(v, k);
      if (!SameBits(Vexo_VertexXYZType{e.x, e.y, e.z}, Vexo_VertexXYZType{a.x, a.y, a.z}))
        return ::testing::AssertionFailure() << "vertex " << v << ", normal " << k;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(SmoothingThreads, LargeMeshesGiveTheSingleThreadedResult) {
  const LargeMesh shapes[] = {{"rows", false, false, false, false},
                              {"shuffled vertices", true, false, false, false},
                              {"reversed triangles", false, true, false, false},
                              {"unnamed runs of points", false, false, true, false},
                              {"unnamed runs, reversed", false, true, true, false},
                              {"degenerate and beyond the count", false, false, false, true}};
  for (const LargeMesh& shape : shapes) {
    const DataBatch input = MakeLargeMesh(shape);
    DataBatch expected = input;
    NormalGroupMap expectedGroups;
    modelopt::SmoothReport expectedReport;
    const bool ok = modelopt::SmoothNormals(expected, 30.0, expectedGroups, &expectedReport);
    EXPECT_EQ(ok, !shape.broken) << shape.name;
    if (!ok) expected = input;
    for (std::uint32_t threads : testthreads::kThreadCounts) {
      NormalGroupMap kept;
      for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(threads) + " threads" +
                     (call == 1 ? ", a map kept from the call before" : ""));
        DataBatch batch = input;
        modelopt::SmoothReport report;
        EXPECT_EQ(modelopt::SmoothNormals(batch, 30.0, kept, &report, testthreads::Threads(threads)), ok);
        EXPECT_TRUE(SameNormals(StoredNormals(expected), StoredNormals(batch)));
        if (!ok) continue;
        EXPECT_TRUE(SameGroups(expectedGroups, kept));
        EXPECT_EQ(report.skippedTriangles, expectedReport.skippedTriangles);
        EXPECT_EQ(report.verticesWithoutNormal, expectedReport.verticesWithoutNormal);
      }
    }
  }
}

// The pass reads the shared default point for corners beyond the count, whatever it holds.
TEST(SmoothingDifferential, SharedDefaultPositionIsRead) {
  DataBatch empty;
  const DataPoint saved = empty.GetPoint(0);
  const AcGeVector3d positions[] = {{0, 0, 0}, {0.5, 0.25, 2}, {kNaN, 0, 0}};
  for (const AcGeVector3d& at : positions) {
    SCOPED_TRACE(Str(at));
    empty.GetPoint(0).position = at;
    // (0, 1, n) fails; (0, n, n + 1) is skipped whatever the default holds
    const DataBatch a = MakeBatch({{1, 0, 0}, {0, 1, 0}, {3, 3, 0}}, {{0, 1, 2}, {0, 3, 4}, {0, 1, 3}});
    const DataBatch b = MakeBatch({{1, 0, 0}, {0, 1, 0}, {3, 3, 0}}, {{0, 1, 2}, {2, 3, 4}, {1, 4, 3}});
    for (Path path : kPaths) {
      EXPECT_TRUE(MatchesReference(a, 30, path));
      EXPECT_TRUE(MatchesReference(b, 30, path));
    }
  }
  empty.GetPoint(0) = saved;
}

}  // namespace
