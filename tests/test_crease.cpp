// Crease-aware smoothing (modelopt::SmoothNormalsCreased): shapes whose answer is known (a cube
// keeps its facets, a cylinder its rims, a seam closes, an authored edge stays), the equivalences
// with the weld and the pass, the copies of split points, failures that leave the batch as it was,
// and a comparison with the plain reference on batches built to reach every rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimizer/MeshOps.h"
#include "optimizer/ModelOptimizer.h"
#include "reference/CreaseReference.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

using namespace testutil;
using modelopt::CreaseOptions;
using modelopt::CreaseReport;
using modelopt::CreaseSource;
using modelopt::FaceWeights;
using modelopt::FanSource;
using modelopt::SmoothNormalsCreased;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- building meshes ---

struct Mesh {
  std::vector<AcGeVector3d> positions;
  std::vector<AcGeVector3d> normals;  // per position; empty: none given
  std::vector<DataFace> faces;
};

// Every point gets aux values of its own, so that a copy can be told to carry them.
DataBatch Indexed(const Mesh& mesh, std::uint32_t chunk = 4) {
  DataBatch batch;
  batch.m_pointChunkSize = chunk;
  batch.m_faceChunkSize = chunk;
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    DataPoint p = Point(mesh.positions[i], mesh.normals.empty() ? AcGeVector3d{} : mesh.normals[i]);
    p.aux[0] = 0.5 + i;
    p.aux[1] = -2.0 * i;
    EXPECT_TRUE(batch.AddPoint(p));
  }
  for (const DataFace& f : mesh.faces) EXPECT_TRUE(batch.AddFace(f));
  return batch;
}

// Three points of its own per triangle, each with the triangle's face normal, as STL readers give.
DataBatch Soup(const Mesh& mesh, std::uint32_t chunk = 4) {
  Mesh soup;
  for (const DataFace& f : mesh.faces) {
    const std::uint32_t base = static_cast<std::uint32_t>(soup.positions.size());
    const AcGeVector3d& a = mesh.positions[f.i0];
    const AcGeVector3d& b = mesh.positions[f.i1];
    const AcGeVector3d& c = mesh.positions[f.i2];
    const Vexo_VertexXYZType n = modelopt::FaceNormal(a, b, c, true);
    for (const AcGeVector3d& p : {a, b, c}) {
      soup.positions.push_back(p);
      soup.normals.push_back(Widen(n));
    }
    soup.faces.push_back({base, base + 1, base + 2});
  }
  return Indexed(soup, chunk);
}

Mesh Cube() {
  Mesh m;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) m.positions.push_back({double(x), double(y), double(z)});
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    m.faces.push_back({q[0], q[1], q[2]});
    m.faces.push_back({q[0], q[2], q[3]});
  }
  return m;
}

// A closed cylinder of radius 1 and height 2 with `segments` sides; the caps are fans from a
// centre point, the side is shared with the caps along the rims (indexed: the rim points are
// shared by the side and the caps).
Mesh Cylinder(std::uint32_t segments) {
  Mesh m;
  for (std::uint32_t s = 0; s < segments; ++s) {
    const double a = 2 * vexo::kPiDouble * s / segments;
    m.positions.push_back({std::cos(a), std::sin(a), 0.0});
    m.positions.push_back({std::cos(a), std::sin(a), 2.0});
  }
  const std::uint32_t bottom = 2 * segments, top = bottom + 1;
  m.positions.push_back({0, 0, 0});
  m.positions.push_back({0, 0, 2});
  for (std::uint32_t s = 0; s < segments; ++s) {
    const std::uint32_t a = 2 * s, b = 2 * ((s + 1) % segments);
    m.faces.push_back({a, b, b + 1});
    m.faces.push_back({a, b + 1, a + 1});
    m.faces.push_back({bottom, b, a});
    m.faces.push_back({top, a + 1, b + 1});
  }
  return m;
}

// A quarter cylinder (radius 4, `columns` facets around, 3 rows along y) with its analytic smooth
// normals; the column `seam` is given twice, the triangles left of it naming one copy and those
// right of it the other, as a texture seam splits it. `hardAt` (when below columns) gives the
// points of that column two copies with the normals of the facets on either side instead: an
// authored hard edge.
Mesh SeamStrip(std::uint32_t columns, std::uint32_t seam, std::uint32_t hardAt) {
  Mesh m;
  const std::uint32_t rows = 3;
  std::vector<std::vector<std::uint32_t>> left(columns + 1), right(columns + 1);
  for (std::uint32_t c = 0; c <= columns; ++c) {
    const double a = 0.5 * vexo::kPiDouble * c / columns;
    for (std::uint32_t r = 0; r <= rows; ++r) {
      const AcGeVector3d p{4 * std::cos(a), double(r), 4 * std::sin(a)};
      const AcGeVector3d smooth{std::cos(a), 0.0, std::sin(a)};
      auto add = [&](const AcGeVector3d& n) {
        m.positions.push_back(p);
        m.normals.push_back(n);
        return static_cast<std::uint32_t>(m.positions.size() - 1);
      };
      if (c == hardAt) {
        // the normals of the facets on either side of the column
        const double before = 0.5 * vexo::kPiDouble * (c - 0.5) / columns,
                     after = 0.5 * vexo::kPiDouble * (c + 0.5) / columns;
        left[c].push_back(add({std::cos(before), 0.0, std::sin(before)}));
        right[c].push_back(add({std::cos(after), 0.0, std::sin(after)}));
      } else {
        const std::uint32_t i = add(smooth);
        left[c].push_back(i);
        right[c].push_back(c == seam ? add(smooth) : i);
      }
    }
  }
  for (std::uint32_t c = 0; c < columns; ++c)
    for (std::uint32_t r = 0; r < rows; ++r) {
      // outward (+radial) facing
      const std::uint32_t a = right[c][r], b = right[c][r + 1], d = left[c + 1][r], e = left[c + 1][r + 1];
      m.faces.push_back({a, b, e});
      m.faces.push_back({a, e, d});
    }
  return m;
}

// --- comparing ---

AcGeVector3d CornerNormal(DataBatch& batch, std::uint32_t f, int c) {
  const DataFace& face = batch.GetFace(f);
  return batch.GetPoint(c == 0 ? face.i0 : c == 1 ? face.i1 : face.i2).normal;
}

// The equal-normal rule at 30 degrees, which the reference and CModelOptimizer(true, 30) follow.
CreaseOptions Options(double crease, CreaseSource source = CreaseSource::kAuto, double weld = -1.0) {
  CreaseOptions o;
  o.weights = modelopt::FaceWeights::kEqualNormals;
  o.equalAngle = 30.0;
  o.creaseAngle = crease;
  o.source = source;
  o.weldDistance = weld;
  return o;
}

// --- shapes with a known answer ---

TEST(Crease, CubeSoupKeepsEveryCornerOnItsFacet) {
  for (std::uint32_t chunk : {1u, 3u, 64u}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const Mesh cube = Cube();
    DataBatch batch = Soup(cube, chunk);
    CreaseReport report;
    ASSERT_TRUE(SmoothNormalsCreased(batch, CreaseOptions{}, &report));
    EXPECT_EQ(report.source, FanSource::kAngle);  // flat incoming normals give no hint
    EXPECT_EQ(report.splitPoints, 0u);
    EXPECT_EQ(batch.GetPointCount(), 36u);
    for (std::uint32_t f = 0; f < batch.GetFaceCount(); ++f) {
      const DataFace& face = cube.faces[f];
      const AcGeVector3d facet =
          Widen(modelopt::FaceNormal(cube.positions[face.i0], cube.positions[face.i1], cube.positions[face.i2], true));
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(SameBits(CornerNormal(batch, f, c), facet)) << "face " << f;
    }
  }
}

TEST(Crease, IndexedCubeSplitsEveryCornerIntoThreeWithEveryField) {
  const Mesh cube = Cube();
  DataBatch batch = Indexed(cube, 5);
  const DataBatch before = batch;
  CreaseReport report;
  ASSERT_TRUE(SmoothNormalsCreased(batch, Options(40.0, CreaseSource::kAngle), &report));
  EXPECT_EQ(report.splitPoints, 16u);
  EXPECT_EQ(report.fans, 24u);
  ASSERT_EQ(batch.GetPointCount(), 24u);
  // each of the 8 corners has two copies, named in the report
  ASSERT_EQ(report.copiedFrom.size(), 16u);
  std::vector<int> copies(8, 0);
  for (std::uint32_t k = 0; k < 16; ++k) {
    ASSERT_LT(report.copiedFrom[k], 8u);
    ++copies[report.copiedFrom[k]];
    EXPECT_TRUE(SameBits(batch.GetPoint(8 + k).position, batch.GetPoint(report.copiedFrom[k]).position));
  }
  for (int c : copies) EXPECT_EQ(c, 2);
  for (std::uint32_t f = 0; f < 12; ++f) {
    const DataFace& face = cube.faces[f];
    const AcGeVector3d facet =
        Widen(modelopt::FaceNormal(cube.positions[face.i0], cube.positions[face.i1], cube.positions[face.i2], true));
    const DataFace& now = batch.GetFace(f);
    const std::uint32_t was[3] = {face.i0, face.i1, face.i2}, is[3] = {now.i0, now.i1, now.i2};
    for (int c = 0; c < 3; ++c) {
      EXPECT_TRUE(SameBits(batch.GetPoint(is[c]).normal, facet)) << "face " << f << " corner " << c;
      // a copy carries the position and aux values of the point it was made from
      DataPoint& original = const_cast<DataBatch&>(before).GetPoint(was[c]);
      const DataPoint& p = batch.GetPoint(is[c]);
      EXPECT_TRUE(SameBits(p.position, original.position));
      EXPECT_TRUE(SameBits(p.aux[0], original.aux[0]) && SameBits(p.aux[1], original.aux[1]));
    }
  }
}

TEST(Crease, CylinderKeepsSharpRimsAndASmoothSide) {
  const std::uint32_t segments = 24;  // 15 degrees a facet
  const Mesh cylinder = Cylinder(segments);
  for (bool soup : {false, true}) {
    SCOPED_TRACE(soup ? "soup" : "indexed");
    DataBatch batch = soup ? Soup(cylinder) : Indexed(cylinder);
    CreaseReport report;
    CreaseOptions options;
    options.equalAngle = 1.0;  // both facets beside a side point count, so it comes out radial
    ASSERT_TRUE(SmoothNormalsCreased(batch, options, &report));
    EXPECT_EQ(report.source, FanSource::kAngle);
    // the rim points, shared by the side and a cap, each get one copy
    EXPECT_EQ(report.splitPoints, soup ? 0u : 2 * segments);
    for (std::uint32_t f = 0; f < batch.GetFaceCount(); ++f) {
      const bool cap = f % 4 >= 2;
      for (int c = 0; c < 3; ++c) {
        const AcGeVector3d n = CornerNormal(batch, f, c);
        if (cap) {
          EXPECT_EQ(n.x, 0.0);
          EXPECT_EQ(n.y, 0.0);
          EXPECT_EQ(std::fabs(n.z), 1.0) << "face " << f;
        } else {
          // radial: smoothed around, not bent toward a cap
          const DataFace& face = batch.GetFace(f);
          const AcGeVector3d& p = batch.GetPoint(c == 0 ? face.i0 : c == 1 ? face.i1 : face.i2).position;
          EXPECT_EQ(n.z, 0.0) << "face " << f;
          EXPECT_NEAR(n.x * p.y - n.y * p.x, 0.0, 1e-6) << "face " << f;
          EXPECT_GT(n.x * p.x + n.y * p.y, 0.99);
        }
      }
    }
  }
}

TEST(Crease, SplitSeamSmoothsAsIfWhole) {
  const std::uint32_t columns = 8;
  DataBatch seamed = Indexed(SeamStrip(columns, 4, columns + 1));
  DataBatch whole = Indexed(SeamStrip(columns, columns + 1, columns + 1));
  const DataBatch before = seamed;
  CreaseReport report;
  ASSERT_TRUE(SmoothNormalsCreased(seamed, CreaseOptions{}, &report));
  EXPECT_EQ(report.source, FanSource::kFileNormals);
  EXPECT_EQ(report.splitPoints, 0u);
  ASSERT_TRUE(SmoothNormalsCreased(whole, CreaseOptions{}));
  // corner by corner the same normals as the mesh without a seam, on both sides of it
  for (std::uint32_t f = 0; f < seamed.GetFaceCount(); ++f)
    for (int c = 0; c < 3; ++c)
      EXPECT_TRUE(SameBits(CornerNormal(seamed, f, c), CornerNormal(whole, f, c))) << "face " << f << " corner " << c;
  // and every aux value (the texture coordinates) kept
  ASSERT_EQ(seamed.GetPointCount(), before.GetPointCount());
  for (std::uint32_t i = 0; i < seamed.GetPointCount(); ++i) {
    EXPECT_TRUE(SameBits(seamed.GetPoint(i).aux[0], const_cast<DataBatch&>(before).GetPoint(i).aux[0]));
    EXPECT_TRUE(SameBits(seamed.GetPoint(i).aux[1], const_cast<DataBatch&>(before).GetPoint(i).aux[1]));
  }
}

TEST(Crease, AuthoredHardEdgeStaysHardAndFlatNormalsFallBackToTheAngle) {
  // 8 columns over 90 degrees: neighbouring facets 11.25 degrees apart, well within the crease
  const std::uint32_t columns = 8, hard = 3;
  struct Row {
    const char* name;
    CreaseSource source;
    bool flat;  // incoming normals replaced by each point's facet normal
    FanSource expected;
    bool edgeStaysHard;
  } rows[] = {
      {"the file's normals", CreaseSource::kAuto, false, FanSource::kFileNormals, true},
      {"the angle forced", CreaseSource::kAngle, false, FanSource::kAngle, false},
      {"flat normals", CreaseSource::kAuto, true, FanSource::kAngle, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mesh mesh = SeamStrip(columns, columns + 1, hard);
    DataBatch batch = row.flat ? Soup(mesh) : Indexed(mesh);
    CreaseReport report;
    ASSERT_TRUE(SmoothNormalsCreased(batch, Options(40.0, row.source), &report));
    EXPECT_EQ(report.source, row.expected);
    // the corners at the hard column: those of the facets before it and after it
    std::uint32_t differing = 0, checked = 0;
    for (std::uint32_t r = 0; r < 3; ++r) {
      const std::uint32_t before = 2 * (3 * (hard - 1) + r), after = 2 * (3 * hard + r);
      // corner 2 of a facet's second triangle lies on its right column, corner 0 of its first on
      // its left, both in row r
      const AcGeVector3d a = CornerNormal(batch, before + 1, 2), b = CornerNormal(batch, after, 0);
      ++checked;
      differing += !SameBits(a, b);
    }
    EXPECT_EQ(differing, row.edgeStaysHard ? checked : 0u);
  }
}

// --- equivalences ---

Mesh NoisyField(std::uint32_t cells, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.4, 0.4);
  Mesh m;
  for (std::uint32_t y = 0; y <= cells; ++y)
    for (std::uint32_t x = 0; x <= cells; ++x) m.positions.push_back({double(x), double(y), noise(rng)});
  for (std::uint32_t y = 0; y < cells; ++y)
    for (std::uint32_t x = 0; x < cells; ++x) {
      const std::uint32_t a = y * (cells + 1) + x, b = a + 1, c = a + cells + 1, d = c + 1;
      m.faces.push_back({a, b, d});
      m.faces.push_back({a, d, c});
    }
  return m;
}

TEST(Crease, OffGivesTheNormalsOfWeldThenOptimizeWithoutMerging) {
  struct Row {
    const char* name;
    DataBatch batch;
    double weld;  // below 0: none set
  };
  std::vector<Row> rows = {
      {"cube soup", Soup(Cube()), -1.0},
      {"cylinder soup", Soup(Cylinder(10), 7), -1.0},
      {"noisy field soup", Soup(NoisyField(6, 3), 16), -1.0},
      {"noisy field soup, weld 0", Soup(NoisyField(6, 3), 16), 0.0},
      {"indexed cube", Indexed(Cube()), -1.0},
      {"seamed strip", Indexed(SeamStrip(6, 2, 4)), -1.0},
  };
  // the same field with every point moved a little: only a distance weld joins the copies
  DataBatch moved = Soup(NoisyField(5, 9), 8);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> jitter(-0.01, 0.01);
  for (auto& chunk : moved.m_points.chunks)
    for (DataPoint& p : chunk) p.position = {p.position.x + jitter(rng), p.position.y + jitter(rng), p.position.z};
  rows.push_back({"jittered soup, weld 0.05", moved, 0.05});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    DataBatch welded = row.batch;
    ASSERT_TRUE(modelopt::WeldPoints(welded, row.weld < 0 ? 0.0 : row.weld));
    CModelOptimizer optimizer(true, 30.0);
    ASSERT_TRUE(optimizer.Optimize(&welded));

    DataBatch batch = row.batch;
    CreaseReport report;
    ASSERT_TRUE(SmoothNormalsCreased(batch, Options(180.0, CreaseSource::kAuto, row.weld), &report));
    EXPECT_EQ(report.source, FanSource::kOff);
    EXPECT_EQ(report.splitPoints, 0u);
    // nothing merged: the same points, faces and aux values; each corner has its point's normal
    // from the welded pass
    ASSERT_EQ(batch.GetPointCount(), row.batch.GetPointCount());
    for (std::uint32_t f = 0; f < batch.GetFaceCount(); ++f) {
      const DataFace& mine = batch.GetFace(f);
      const DataFace& theirs = welded.GetFace(f);
      const DataFace& original = row.batch.GetFace(f);
      EXPECT_TRUE(mine.i0 == original.i0 && mine.i1 == original.i1 && mine.i2 == original.i2);
      const std::uint32_t a[3] = {mine.i0, mine.i1, mine.i2}, b[3] = {theirs.i0, theirs.i1, theirs.i2};
      for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(SameBits(batch.GetPoint(a[c]).normal, welded.GetPoint(b[c]).normal)) << "face " << f;
    }
  }
}

TEST(Crease, OffOnDistinctPositionsIsOptimize) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    DataBatch batch = Indexed(NoisyField(7, seed), 6);
    DataBatch optimized = batch;
    CModelOptimizer optimizer(true, 30.0);
    ASSERT_TRUE(optimizer.Optimize(&optimized));
    ASSERT_TRUE(SmoothNormalsCreased(batch, Options(180.0)));
    EXPECT_TRUE(SameBatch(optimized, batch));
    // at any crease angle when no edge exceeds it
    DataBatch creased = Indexed(NoisyField(7, seed), 6);
    ASSERT_TRUE(SmoothNormalsCreased(creased, Options(179.0, CreaseSource::kAngle)));
    EXPECT_TRUE(SameBatch(optimized, creased));
  }
}

// --- failures ---

TEST(Crease, FailuresLeaveTheBatchAsItWas) {
  struct Row {
    const char* name;
    DataBatch batch;
    bool throws;
  };
  auto withFace = [](DataBatch b, DataFace f) {
    b.AddFace(f);
    return b;
  };
  DataBatch cube = Indexed(Cube(), 3);
  const std::uint32_t n = cube.GetPointCount();
  DataBatch shortPoints = cube;
  shortPoints.m_points.chunks[1].pop_back();  // a short chunk in the middle
  DataBatch shortFaces = cube;
  shortFaces.m_faces.chunks[1].pop_back();
  DataBatch badThenShort = withFace(cube, {1, 2, n});
  badThenShort.AddFace({0, 1, 2});
  badThenShort.AddFace({0, 1, 2});
  // a short chunk after the bad triangle's
  badThenShort.m_faces.chunks.push_back({{0, 1, 2}});
  badThenShort.m_faces.chunks.push_back({{0, 1, 2}});
  Row rows[] = {
      {"a kept triangle naming the point count", withFace(cube, {1, 2, n}), false},
      {"a kept triangle naming 2^32 - 1", withFace(cube, {0xFFFFFFFFu, 1, 2}), false},
      {"a short point chunk", shortPoints, true},
      {"a short face chunk", shortFaces, true},
      {"a bad triangle before a short face chunk", badThenShort, false},
  };
  // on one thread, and split on the executor (with and without a kept workspace)
  modelopt::CreaseWorkspace workspace;
  for (Row& row : rows)
    for (std::uint32_t threads : {0u, 3u, 16u}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(threads) + " threads");
      SetMarkerNormals(row.batch);
      const DataBatch before = row.batch;
      CreaseReport report;
      report.splitPoints = 77;
      auto call = [&] {
        if (threads == 0) return SmoothNormalsCreased(row.batch, Options(40.0), &report);
        const modelopt::Executor executor = testthreads::Threads(threads);
        return threads == 16 ? SmoothNormalsCreased(row.batch, Options(40.0), workspace, &report, executor)
                             : SmoothNormalsCreased(row.batch, Options(40.0), &report, executor);
      };
      if (row.throws) {
        EXPECT_TRUE(RaisesSubscriptError([&] { call(); }));
      } else {
        EXPECT_FALSE(call());
        EXPECT_EQ(report.source, FanSource::kNone);
      }
      EXPECT_TRUE(SameBatch(before, row.batch));
    }
}

TEST(Crease, SkippedTrianglesNeverFailAndNameTheirPositionsFan) {
  // two facets of a fold, a degenerate triangle at one of their points, one that names points
  // beyond the count, and a point that no triangle names
  DataBatch batch = MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {5, 5, 5}, {7, 7, 7}},
                              {{0, 1, 2}, {0, 2, 3}, {4, 4, 5}, {0, 9, 9}, {6, 6, 6}});
  SetMarkerNormals(batch);
  CreaseReport report;
  ASSERT_TRUE(SmoothNormalsCreased(batch, Options(40.0, CreaseSource::kAngle), &report));
  EXPECT_EQ(report.skippedTriangles, 3u);
  // point 4 lies where point 0 is, and gets its first fan (the first facet's normal)
  EXPECT_TRUE(SameBits(batch.GetPoint(4).normal, AcGeVector3d{0, 0, 1}));
  EXPECT_TRUE(SameBits(batch.GetPoint(0).normal, AcGeVector3d{0, 0, 1}));
  // points 5 and 6 have no fan at their positions
  EXPECT_TRUE(SameBits(batch.GetPoint(5).normal, AcGeVector3d{0, 0, 0}));
  EXPECT_TRUE(SameBits(batch.GetPoint(6).normal, AcGeVector3d{0, 0, 0}));
  EXPECT_EQ(batch.GetPointCount(), 9u);  // points 0 and 2 split across the fold
  DataBatch unused = MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {3, 3, 3}}, {{0, 1, 2}});
  SetMarkerNormals(unused);
  ASSERT_TRUE(SmoothNormalsCreased(unused, Options(40.0)));
  EXPECT_TRUE(SameBits(unused.GetPoint(3).normal, MarkerNormal(3)));
}

TEST(Crease, CopiesGoIntoAHostChunkWithoutRoom) {
  DataBatch batch = Indexed(Cube(), 16);
  batch.m_points.chunks.back().shrink_to_fit();  // 8 points, chunk size 16, no room to spare
  DataBatch expected = batch;
  reference::Crease ref;
  ASSERT_EQ(ref.Run(expected, Options(40.0)), reference::Crease::Outcome::kTrue);
  ASSERT_TRUE(SmoothNormalsCreased(batch, Options(40.0)));
  EXPECT_TRUE(SameBatch(expected, batch));
}

// --- against the plain reference ---

// Batches that reach the rules: non-manifold edges, opposite windings, repeated triangles, a
// position with more corners than the pairwise matching takes, seams, coincident points from
// different 64-bit positions, signed zeros and NaN.
std::vector<std::pair<std::string, DataBatch>> ReferenceBatches() {
  std::vector<std::pair<std::string, DataBatch>> out;
  out.push_back({"cube soup", Soup(Cube(), 5)});
  out.push_back({"indexed cube", Indexed(Cube(), 2)});
  out.push_back({"indexed cylinder", Indexed(Cylinder(9), 7)});
  out.push_back({"cylinder soup", Soup(Cylinder(40), 64)});  // the caps' centres have 40 corners
  out.push_back({"indexed cylinder of 40", Indexed(Cylinder(40), 64)});
  out.push_back({"seamed strip", Indexed(SeamStrip(6, 2, 4), 3)});
  out.push_back({"flat seamed strip", Soup(SeamStrip(6, 2, 4), 3)});
  out.push_back({"noisy field", Indexed(NoisyField(6, 11), 8)});
  out.push_back({"noisy field soup", Soup(NoisyField(5, 12), 8)});
  {
    // cones whose tips are apexes: 12 triangles round a shared tip (joined in bit sets), 30 (by
    // union-find), 7 whose tips are points of their own (the ring path), uneven, with a base
    for (const auto& [segments, shared] : {std::pair<std::uint32_t, bool>{12, true}, {30, true}, {7, false}}) {
      Mesh m;
      if (shared) m.positions.push_back({0, 0, 1.5});
      const auto rim = static_cast<std::uint32_t>(m.positions.size());
      for (std::uint32_t k = 0; k < segments; ++k) {
        const double a = 6.283185307179586 * (k + 0.3 * (k % 3)) / segments;
        m.positions.push_back({std::cos(a), std::sin(a), 0.0});
      }
      for (std::uint32_t k = 0; k < segments; ++k) {
        std::uint32_t tip = 0;
        if (!shared) {
          tip = static_cast<std::uint32_t>(m.positions.size());
          m.positions.push_back({0, 0, 1.5});
        }
        m.faces.push_back({rim + k, rim + (k + 1) % segments, tip});
        if (k >= 2) m.faces.push_back({rim, rim + k, rim + k - 1});
      }
      out.push_back({"cone of " + std::to_string(segments), Indexed(m, 5)});
    }
  }
  {
    // 150 triangles round one tip on an uneven rim, the tip a point of its own per triangle, and
    // normals of the file's own at every point, scattered and some repeated: positions with enough
    // corners and normals that fans and distinct normals are looked up in a grid
    Mesh m;
    std::uint64_t seed = 7;
    auto next = [&] {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    const std::uint32_t segments = 150;
    for (std::uint32_t k = 0; k < segments; ++k) {
      const double a = 6.283185307179586 * k / segments;
      m.positions.push_back({std::cos(a), std::sin(a), 0.3 * next()});
    }
    for (std::uint32_t k = 0; k < segments; ++k) {
      m.positions.push_back({0, 0, 1.0});
      m.faces.push_back({k, (k + 1) % segments, segments + k});
    }
    for (std::size_t i = 0; i < m.positions.size(); ++i) {
      const double z = 2.0 * next() - 1.0, a = 6.283185307179586 * next(), r = std::sqrt(1.0 - z * z);
      m.normals.push_back(i % 7 == 3 ? m.normals[i - 2] : AcGeVector3d{r * std::cos(a), r * std::sin(a), z});
    }
    out.push_back({"tip of 150, scattered normals", Indexed(m, 64)});
    for (AcGeVector3d& n : m.normals) n = {n.x * 0.2 + 0.0, n.y * 0.2, 1.0};  // within 12 degrees of +z
    out.push_back({"tip of 150, close normals", Indexed(m, 64)});
  }
  {
    // a fin: three triangles on one edge; a triangle given twice; one given with both windings
    DataBatch b = MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {2, 2, 0}, {3, 2, 0}, {2, 3, 0.2}},
                            {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {5, 6, 7}, {5, 6, 7}, {5, 7, 6}, {1, 5, 2}});
    out.push_back({"fin, repeated and flipped triangles", b});
  }
  {
    // a star around one point: 30 triangles alternating up and down, so that the apex's edges
    // alternate between smooth and sharp
    Mesh m;
    m.positions.push_back({0, 0, 0});
    for (int s = 0; s < 30; ++s) {
      const double a = 2 * vexo::kPiDouble * s / 30;
      m.positions.push_back({std::cos(a), std::sin(a), s % 3 == 0 ? 0.8 : 0.0});
    }
    for (std::uint32_t s = 0; s < 30; ++s) m.faces.push_back({0, 1 + s, 1 + (s + 1) % 30});
    out.push_back({"star of 30", Indexed(m, 4)});
    out.push_back({"star of 30 soup", Soup(m, 4)});
    // and with a fin on one of the apex's edges, and a triangle given twice
    m.positions.push_back({0.5, 0.0, 0.3});
    m.faces.push_back({0, 1, 31});
    m.faces.push_back(m.faces[5]);
    out.push_back({"star of 30 with a fin", Indexed(m, 4)});
  }
  {
    // closed fans of 3 to 9 triangles around one point whose rim climbs like a spiral stair, so
    // that the ring has no sharp edge, only the one where the rim drops back, or several; and two
    // closed fans of three that meet only at their apex (two rings at one position)
    for (std::uint32_t k = 3; k <= 9; ++k)
      for (double climb : {0.05, 0.3, 1.5}) {
        Mesh m;
        m.positions.push_back({0, 0, 0.2});
        for (std::uint32_t s = 0; s < k; ++s) {
          const double a = 2 * vexo::kPiDouble * s / k;
          m.positions.push_back({std::cos(a), std::sin(a), climb * s});
        }
        for (std::uint32_t s = 0; s < k; ++s) m.faces.push_back({0, 1 + s, 1 + (s + 1) % k});
        out.push_back({"spiral fan of " + std::to_string(k) + ", climb " + std::to_string(climb), Indexed(m, 3)});
      }
    Mesh m;
    m.positions = {{0, 0, 0},  {1, 0, 1},       {-0.5, 0.8, 1},  {-0.5, -0.8, 1},
                   {1, 0, -1}, {-0.5, 0.8, -1}, {-0.5, -0.8, -1}};
    for (std::uint32_t s = 0; s < 3; ++s) {
      m.faces.push_back({0, 1 + s, 1 + (s + 1) % 3});
      m.faces.push_back({0, 4 + (s + 1) % 3, 4 + s});
    }
    out.push_back({"two fans meeting at their apex", Indexed(m, 4)});
    // a closed fan of three and, first, a fourth triangle folded onto one of them: the fold's edge
    // has three triangles, so the fourth is a fan of its own
    m.positions = {{0, 0, 0}, {1, 0, 0}, {-0.5, 0.8, 0}, {-0.5, -0.8, 0}, {-0.3, -0.6, 0.05}};
    m.faces = {{0, 1, 4}, {0, 2, 1}, {0, 3, 2}, {0, 1, 3}};
    out.push_back({"closed fan of three with a fold", Indexed(m, 4)});
  }
  {
    // a fold whose given normals differ only between each triangle's second and third corners:
    // the first two corners of both triangles agree, so that the file's normals are seen to vary
    // (an authored hard edge, not one facet normal per corner) only when the third is compared too
    const AcGeVector3d a{0, 0, 1}, mid{0.0, 0.0871557427, 0.9961946981};  // 5 degrees apart
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.35}};
    m.normals = {a, a, mid, mid};
    m.faces = {{0, 1, 2}, {3, 2, 1}};
    out.push_back({"normals varying between second and third corners", Indexed(m, 2)});
  }
  {
    // a flat face around a point inside it (0), beside a strip leaning 10 degrees along x = 1 and
    // one leaning 30 degrees along y = 1: where the corner angles close 360 degrees at 0, and
    // what leans how far from the plane at the edges
    const double c10 = std::cos(10.0 * vexo::kPiDouble / 180.0), s10 = std::sin(10.0 * vexo::kPiDouble / 180.0);
    const double c30 = std::cos(30.0 * vexo::kPiDouble / 180.0), s30 = std::sin(30.0 * vexo::kPiDouble / 180.0);
    DataBatch b = MakeBatch(
        {{0, 0, 0},
         {1, -1, 0},
         {1, 0.3, 0},
         {1, 1, 0},
         {-1, 1, 0},
         {-1, -1, 0},
         {1 + c10, -1, -s10},
         {1 + c10, 1, -s10},
         {1, 1 + c30, -s30},
         {-1, 1 + c30, -s30}},
        {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {0, 5, 1}, {1, 6, 2}, {2, 6, 7}, {2, 7, 3}, {3, 8, 4}, {4, 8, 9}});
    out.push_back({"flat face beside two leaning strips", b});
  }
  {
    // positions equal in 32 bits but not in 64, signed zeros, a NaN point
    DataBatch b = MakeBatch(
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-0.0, 1e-50, -0.0}, {1.00000001, 0, 0}, {0, 0, 1}, {kNaN, 0, 0}, {1, 1, 0}},
        {{0, 1, 2}, {3, 5, 4}, {6, 1, 2}, {1, 7, 2}, {2, 6, 5}});
    out.push_back({"near and signed positions, NaN", b});
  }
  return out;
}

// Options that reach the rules: every crease angle and source, the equal-normal angle, welds,
// the normal tolerance and the weightings with the apex rule.
struct OptionsRow {
  const char* name;
  CreaseOptions options;
};

std::vector<OptionsRow> ReferenceOptions() {
  std::vector<OptionsRow> rows;
  for (double crease : {40.0, 10.0, 0.0, -1.0, 90.0, 180.0, kNaN})
    for (CreaseSource source : {CreaseSource::kAuto, CreaseSource::kAngle}) {
      CreaseOptions o = Options(crease, source);
      rows.push_back({"", o});
    }
  {
    CreaseOptions o = Options(40.0);
    o.equalAngle = 1.0;
    rows.push_back({"equal angle 1", o});
    o.equalAngle = -5.0;
    rows.push_back({"equal angle -5", o});
    o = Options(40.0, CreaseSource::kAuto, 0.0);
    rows.push_back({"weld 0", o});
    o = Options(40.0, CreaseSource::kAuto, 0.3);
    rows.push_back({"weld 0.3", o});
    o = Options(30.0);
    o.normalTolerance = 20.0;
    rows.push_back({"tolerance 20", o});
    // the other weightings, with the apex rule at its default, off, and at its extremes
    for (FaceWeights weights : {FaceWeights::kCornerAngle, FaceWeights::kMax, FaceWeights::kCornerAngleFlat}) {
      const char* name = weights == FaceWeights::kMax ? "max" : weights == FaceWeights::kCornerAngle ? "angle" : "flat";
      for (double crease : {40.0, 10.0, 180.0})
        for (CreaseSource source : {CreaseSource::kAuto, CreaseSource::kAngle}) {
          o = Options(crease, source);
          o.weights = weights;
          o.apexAngle = 45.0;
          rows.push_back({name, o});
        }
      for (double apex : {0.0, -5.0, 30.0, 89.9, 90.0, kNaN}) {
        o = Options(60.0, CreaseSource::kAngle);
        o.weights = weights;
        o.apexAngle = apex;
        rows.push_back({name, o});
      }
      o = Options(40.0, CreaseSource::kAuto, 0.3);
      o.weights = weights;
      rows.push_back({name, o});
    }
  }
  return rows;
}

std::string Describe(const std::string& batch, const OptionsRow& row) {
  return batch + ", crease " + std::to_string(row.options.creaseAngle) +
         (row.options.source == CreaseSource::kAngle ? " forced" : " auto") + " " + row.name + ", apex " +
         std::to_string(row.options.apexAngle);
}

TEST(CreaseReference, MatchesThePlainReadingToTheBit) {
  const std::vector<OptionsRow> rows = ReferenceOptions();
  for (const auto& entry : ReferenceBatches()) {
    for (const OptionsRow& row : rows) {
      SCOPED_TRACE(Describe(entry.first, row));
      DataBatch expected = entry.second;
      reference::Crease ref;
      const auto outcome = ref.Run(expected, row.options);
      DataBatch batch = entry.second;
      CreaseReport report;
      bool ok = false;
      try {
        ok = SmoothNormalsCreased(batch, row.options, &report);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      ASSERT_EQ(ok, outcome == reference::Crease::Outcome::kTrue);
      EXPECT_TRUE(SameBatch(ok ? expected : entry.second, batch));
      if (ok) {
        EXPECT_EQ(report.source, ref.source);
        EXPECT_EQ(report.splitPoints, ref.splits);
        EXPECT_EQ(report.fans, ref.fans);
        EXPECT_EQ(report.apexCorners, ref.apexCorners);
        EXPECT_EQ(report.verticesWithoutNormal, ref.withoutNormal);
      }
    }
  }
}

// --- on threads ---

// What one call gave: its outcome, the batch and the report.
struct Result {
  enum Outcome { kFalse, kTrue, kSubscriptError } outcome = kFalse;
  DataBatch batch;
  CreaseReport report;
  std::uint32_t threadsUsed = 0;
};

// `call(batch, report, threadsUsed)` on a copy of `input`, with a report that holds stale values.
template <class Call>
Result RunCall(const DataBatch& input, Call&& call) {
  Result r;
  r.batch = input;
  r.report.splitPoints = 99;
  r.report.copiedFrom = {5, 6};
  r.report.fans = 7;
  try {
    r.outcome = call(r.batch, r.report, r.threadsUsed) ? Result::kTrue : Result::kFalse;
  } catch (const std::out_of_range&) {
    r.outcome = Result::kSubscriptError;
  }
  return r;
}

::testing::AssertionResult SameResult(const Result& expected, const Result& actual) {
  if (actual.outcome != expected.outcome)
    return ::testing::AssertionFailure() << "outcome " << actual.outcome << ", expected " << expected.outcome;
  const ::testing::AssertionResult same = SameBatch(expected.batch, actual.batch);
  if (!same) return same;
  const CreaseReport &e = expected.report, &a = actual.report;
  if (a.source != e.source || a.splitPoints != e.splitPoints || a.copiedFrom != e.copiedFrom || a.fans != e.fans ||
      a.skippedTriangles != e.skippedTriangles || a.verticesWithoutNormal != e.verticesWithoutNormal ||
      a.apexCorners != e.apexCorners)
    return ::testing::AssertionFailure() << "another report: " << a.splitPoints << " splits, " << a.fans << " fans, "
                                         << a.apexCorners << " apex corners, " << a.verticesWithoutNormal
                                         << " without a normal; expected " << e.splitPoints << ", " << e.fans << ", "
                                         << e.apexCorners << ", " << e.verticesWithoutNormal;
  return ::testing::AssertionSuccess();
}

// Batches of more than one block of positions, so that parts read windows of the triangles rather
// than all of them: fields indexed and as soups, and one whose triangles and points come in no
// order at all (each part then reads nearly every triangle).
std::vector<std::pair<std::string, DataBatch>> LargerBatches() {
  std::vector<std::pair<std::string, DataBatch>> out;
  out.push_back({"indexed field of 48", Indexed(NoisyField(48, 21), 1024)});
  out.push_back({"field soup of 30", Soup(NoisyField(30, 22), 4096)});
  out.push_back({"indexed cylinder of 700", Indexed(Cylinder(700), 1000)});
  Mesh shuffled = NoisyField(40, 23);
  std::mt19937 rng(24);
  std::vector<std::uint32_t> order(shuffled.positions.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<AcGeVector3d> moved(order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) moved[order[i]] = shuffled.positions[i];
  shuffled.positions = moved;
  for (DataFace& f : shuffled.faces) f = {order[f.i0], order[f.i1], order[f.i2]};
  std::shuffle(shuffled.faces.begin(), shuffled.faces.end(), rng);
  out.push_back({"shuffled field of 40", Indexed(shuffled, 512)});
  // the batch's own normals decide only when every kept corner has one and some disagree: given on
  // the first half of the points only, and agreeing everywhere but near the last points, so that
  // one part's triangles alone would decide otherwise
  Mesh half = NoisyField(48, 25), late = half;
  const std::size_t n = half.positions.size();
  for (std::size_t i = 0; i < n; ++i) {
    const AcGeVector3d varied{0.1 * std::sin(double(i)), 0.1 * std::cos(double(i)), 1.0};
    half.normals.push_back(i < n / 2 ? varied : AcGeVector3d{});
    late.normals.push_back(i + 60 >= n ? varied : AcGeVector3d{0.0, 0.0, 1.0});
  }
  out.push_back({"field with normals on half its points", Indexed(half, 1024)});
  out.push_back({"field with normals that vary at its end", Indexed(late, 1024)});
  return out;
}

TEST(CreaseThreads, GiveTheSingleThreadedResultToTheBit) {
  std::vector<std::pair<std::string, DataBatch>> batches = ReferenceBatches();
  for (auto& entry : LargerBatches()) batches.push_back(std::move(entry));
  std::vector<OptionsRow> rows = ReferenceOptions();
  // the weld on threads splits only points parted by gaps wider than its distance
  CreaseOptions far = Options(40.0, CreaseSource::kAngle, 0.001);
  far.weights = FaceWeights::kCornerAngle;
  rows.push_back({"weld 0.001", far});
  // one workspace for every call on 7 threads, and another for the executor that runs its parts
  // last first: each grows to the largest batch and is reused for every other
  modelopt::CreaseWorkspace workspace, reversedWorkspace;
  for (const auto& entry : batches) {
    bool split = false;
    for (const OptionsRow& row : rows) {
      SCOPED_TRACE(Describe(entry.first, row));
      const Result expected = RunCall(entry.second, [&](DataBatch& b, CreaseReport& r, std::uint32_t&) {
        return SmoothNormalsCreased(b, row.options, &r);
      });
      for (std::uint32_t threads : testthreads::kThreadCounts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const modelopt::Executor executor = testthreads::Threads(threads);
        const Result got = RunCall(entry.second, [&](DataBatch& b, CreaseReport& r, std::uint32_t& used) {
          return threads == 7 ? SmoothNormalsCreased(b, row.options, workspace, &r, executor, &used)
                              : SmoothNormalsCreased(b, row.options, &r, executor, &used);
        });
        EXPECT_TRUE(SameResult(expected, got));
        EXPECT_LE(got.threadsUsed, threads);
        if (threads == 1) {
          EXPECT_EQ(got.threadsUsed, 1u);
        }
        split = split || got.threadsUsed > 1;
      }
      const modelopt::Executor reversed = testthreads::Reversed(5);
      EXPECT_TRUE(SameResult(expected, RunCall(entry.second, [&](DataBatch& b, CreaseReport& r, std::uint32_t&) {
                               return SmoothNormalsCreased(b, row.options, reversedWorkspace, &r, reversed);
                             })));
    }
    EXPECT_TRUE(split) << entry.first << " never ran on more than one thread";
  }
}

}  // namespace
