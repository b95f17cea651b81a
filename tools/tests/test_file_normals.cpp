// A mesh's own normals judged as read, the weld that keeps attributes apart, the join of equal
// points after smoothing, and Debian's test models keeping their normals and texture coordinates.
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tools/modelopt/io/OutputFormats.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/job/FileNormals.h"
#include "tools/modelopt/job/Job.h"
#include "tools/modelopt/job/PointJoins.h"

namespace {

using modelopt::io::MeshBatch;
using modelopt::tool::CheckNormals;
using modelopt::tool::FileNormals;
using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Vertex {
  AcGeVector3d position;
  AcGeVector3d normal;
  double u = 0.0, v = 0.0;
};

MeshBatch MakeMesh(const std::vector<Vertex>& vertices, const std::vector<DataFace>& faces, bool normals = true) {
  MeshBatch mesh;
  mesh.batch.m_pointChunkSize = 4;  // several chunks even on these small meshes
  mesh.batch.m_faceChunkSize = 4;
  mesh.hadNormals = normals;
  mesh.hasUV = true;
  for (const Vertex& v : vertices) {
    DataPoint p;
    p.position = v.position;
    p.normal = v.normal;
    p.aux[0] = v.u, p.aux[1] = v.v;
    mesh.batch.AddPoint(p);
    mesh.source.push_back(static_cast<std::uint32_t>(mesh.source.size()));
  }
  for (const DataFace& f : faces) mesh.batch.AddFace(f);
  return mesh;
}

// A quarter of a cylinder about y, `columns` facets round and one high, outward facing, with its
// exact (radial) normals on shared points; with `cap`, a flat cap on top as a fan of its own
// points with the cap's normal, as a CAD exporter writes a flat face beside a curved one.
MeshBatch Quarter(int columns, bool cap) {
  std::vector<Vertex> v;
  std::vector<DataFace> f;
  for (int c = 0; c <= columns; ++c) {
    const double a = M_PI / 2 * c / columns;
    const AcGeVector3d n{std::cos(a), 0.0, std::sin(a)};
    v.push_back({{2 * n.x, 0.0, 2 * n.z}, n, double(c) / columns, 0.0});
    v.push_back({{2 * n.x, 1.0, 2 * n.z}, n, double(c) / columns, 1.0});
  }
  for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(columns); ++c) {
    const std::uint32_t a = 2 * c, b = a + 1, d = a + 2, e = a + 3;
    f.push_back({a, b, e});
    f.push_back({a, e, d});
  }
  if (cap) {
    const auto centre = static_cast<std::uint32_t>(v.size());
    v.push_back({{0.0, 1.0, 0.0}, {0.0, 1.0, 0.0}});
    for (int c = 0; c <= columns; ++c) v.push_back({v[2 * c + 1].position, {0.0, 1.0, 0.0}});
    for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(columns); ++c)
      f.push_back({centre, centre + 2 + c, centre + 1 + c});
  }
  return MakeMesh(v, f);
}

// `mesh` with each triangle given points of its own, all three with its facet's normal.
MeshBatch Faceted(const MeshBatch& mesh) {
  std::vector<Vertex> v;
  std::vector<DataFace> f;
  MeshBatch copy = mesh;
  for (std::uint32_t t = 0; t < copy.batch.GetFaceCount(); ++t) {
    const DataFace face = copy.batch.GetFace(t);
    const AcGeVector3d& p0 = copy.batch.GetPoint(face.i0).position;
    const AcGeVector3d& p1 = copy.batch.GetPoint(face.i1).position;
    const AcGeVector3d& p2 = copy.batch.GetPoint(face.i2).position;
    const Vexo_VertexXYZType n = modelopt::FaceNormal(p0, p1, p2, true);
    const auto k = static_cast<std::uint32_t>(v.size());
    for (const AcGeVector3d* p : {&p0, &p1, &p2}) v.push_back({*p, {n.x, n.y, n.z}});
    f.push_back({k, k + 1, k + 2});
  }
  return MakeMesh(v, f);
}

TEST(CheckNormals, TellsKeptNormalsFromTheOnesToCompute) {
  struct Case {
    const char* name;
    MeshBatch mesh;
    FileNormals found;
    bool smooth;
  };
  std::vector<Case> cases;
  cases.push_back({"exact normals on a curved face", Quarter(6, false), FileNormals::kPlausible, true});
  // the cap's triangles repeat one normal, as a faceted file does, yet the curved face is smooth
  cases.push_back({"a flat face beside a curved one", Quarter(6, true), FileNormals::kPlausible, true});
  {
    MeshBatch m = Quarter(6, false);
    m.hadNormals = false;
    cases.push_back({"none in the file", m, FileNormals::kMissing, false});
  }
  {
    MeshBatch m = Quarter(6, false);
    m.batch.GetPoint(5).normal = {0.0, 0.0, 0.0};
    cases.push_back({"one zero normal", m, FileNormals::kZero, false});
  }
  {
    MeshBatch m = Quarter(6, false);
    m.batch.GetPoint(3).normal.y = kNaN;
    cases.push_back({"one NaN", m, FileNormals::kNonFinite, false});
  }
  {
    MeshBatch m = Quarter(6, false);
    m.batch.GetPoint(3).normal.x = HUGE_VAL;
    cases.push_back({"one infinite", m, FileNormals::kNonFinite, false});
  }
  cases.push_back({"faceted", Faceted(Quarter(6, true)), FileNormals::kFlat, false});
  {
    MeshBatch m = Quarter(6, true);
    m.facetNormals = true;  // an STL soup joined by position
    cases.push_back({"facet normals joined by position", m, FileNormals::kFlat, false});
  }
  {
    MeshBatch m = Quarter(6, false);
    for (auto& chunk : m.batch.m_points.chunks)
      for (DataPoint& p : chunk) p.normal = {-p.normal.x, -p.normal.y, -p.normal.z};
    cases.push_back({"turned inwards", m, FileNormals::kInverted, true});
  }
  {
    // a point only a degenerate triangle names is not looked at
    MeshBatch m = Quarter(6, false);
    DataPoint p;
    p.position = {9.0, 9.0, 9.0};
    m.batch.AddPoint(p);
    const std::uint32_t last = m.batch.GetPointCount() - 1;
    m.batch.AddFace({last, last, 0});
    cases.push_back({"zero normal on a degenerate triangle", m, FileNormals::kPlausible, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const modelopt::tool::NormalsCheck check = CheckNormals(c.mesh, 1.0);
    EXPECT_EQ(check.found, c.found) << modelopt::tool::FileNormalsName(check.found);
    EXPECT_EQ(check.smooth, c.smooth);
  }
}

TEST(MakeNormalsUnit, ScalesNormalsAndFillsTheLackingFromTheirPosition) {
  // points 3 and 4 lie where 0 and 2 do, 5 alone
  MeshBatch m = MakeMesh({{{0, 0, 0}, {0, 3, 4}},
                          {{1, 0, 0}, {0, 0, 2}},
                          {{0, 1, 0}, {kNaN, 0, 1}},
                          {{0, 0, 0}, {0, 0, 0}},
                          {{0, 1, 0}, {0, 0, 0}},
                          {{5, 5, 5}, {0, 0, 0}}},
                         {{0, 1, 2}});
  modelopt::tool::MakeNormalsUnit(m.batch);
  EXPECT_EQ(m.batch.GetPoint(0).normal.y, double(0.6f));
  EXPECT_EQ(m.batch.GetPoint(0).normal.z, double(0.8f));
  EXPECT_EQ(m.batch.GetPoint(1).normal.z, 1.0);
  EXPECT_TRUE(std::isnan(m.batch.GetPoint(2).normal.x));  // no other point there has one
  EXPECT_EQ(m.batch.GetPoint(3).normal.z, double(0.8f));
  EXPECT_EQ(m.batch.GetPoint(4).normal.z, 0.0);
  EXPECT_EQ(m.batch.GetPoint(5).normal.z, 0.0);
}

// Two triangles over the unit square meeting along x = 1 (points 1, 2 of the first and 3, 4 of
// the second at the same or nearly the same places): what differs between the pairs decides
// whether the weld merges them.
struct WeldCase {
  const char* name;
  double gap;          // along x between the pairs
  double du;           // texture coordinate difference
  double normalTurn;   // radians between the pairs' normals
  bool normalsMatter;  // the weld's setting
  bool sameExtras;     // what SameExtras says
  std::uint32_t merged, keptApart;
};

const WeldCase kWeldCases[] = {
    {"equal in everything", 0.0, 0.0, 0.0, true, true, 2, 0},
    {"a texture seam", 0.0, 0.5, 0.0, false, true, 0, 2},
    {"near, across a texture seam", 1e-4, 0.5, 0.0, false, true, 0, 2},
    {"near, equal", 1e-4, 0.0, 0.0, true, true, 2, 0},
    {"a hard edge the normals keep", 0.0, 0.0, 0.5, true, true, 0, 2},
    {"normals that are computed anyway", 0.0, 0.0, 0.5, false, true, 2, 0},
    {"normals within the tolerance", 0.0, 0.0, 0.01, true, true, 2, 0},
    {"other colours", 0.0, 0.0, 0.0, true, false, 0, 2},
};

TEST(WeldKeepingAttributes, MergesOnlyPointsThatCarryTheSame) {
  for (const WeldCase& c : kWeldCases) {
    SCOPED_TRACE(c.name);
    const AcGeVector3d up{0, 0, 1}, turned{std::sin(c.normalTurn), 0, std::cos(c.normalTurn)};
    MeshBatch m = MakeMesh({{{0, 0, 0}, up, 0.0, 0.0},
                            {{1, 0, 0}, up, 0.5, 0.0},
                            {{1, 1, 0}, up, 0.5, 1.0},
                            {{1 + c.gap, 0, 0}, turned, 0.5 + c.du, 0.0},
                            {{1 + c.gap, 1, 0}, turned, 0.5 + c.du, 1.0},
                            {{2, 0, 0}, turned, 1.0, 0.0}},
                           {{0, 1, 2}, {3, 5, 4}});
    const modelopt::tool::SameExtras extras = [&c](unsigned, std::uint32_t a, std::uint32_t b) {
      return a == b || c.sameExtras;
    };
    modelopt::tool::WeldCounts counts;
    ASSERT_EQ(modelopt::tool::WeldKeepingAttributes(m, 1e-3, c.normalsMatter, 1.0, extras, counts), "");
    EXPECT_EQ(counts.merged, c.merged);
    EXPECT_EQ(counts.keptApart, c.keptApart);
    EXPECT_EQ(counts.removed, c.merged);
    ASSERT_EQ(m.batch.GetPointCount(), 6 - c.merged);
    // every corner keeps its texture coordinate; the second triangle's corners on the shared edge
    // lie exactly where the first's do
    const DataFace second = m.batch.GetFace(1);
    EXPECT_EQ(m.batch.GetPoint(second.i0).aux[0], 0.5 + c.du);
    EXPECT_EQ(m.batch.GetPoint(second.i2).aux[0], 0.5 + c.du);
    EXPECT_EQ(m.batch.GetPoint(second.i0).position.x, 1.0);
    EXPECT_EQ(m.batch.GetPoint(second.i2).position.x, 1.0);
    EXPECT_EQ(m.batch.GetPoint(second.i1).position.x, 2.0);
    for (std::uint32_t k = 0; k < m.batch.GetPointCount(); ++k) EXPECT_LT(m.source[k], 6u);
  }
}

TEST(JoinEqualPoints, JoinsOnlyPointsEqualInEverything) {
  struct Case {
    const char* name;
    DataPoint changed;  // point 3, a copy of point 1 as given
    std::uint32_t joined;
  };
  DataPoint base;
  base.position = {1, 0, 0};
  base.normal = {0, 0, 1};
  std::vector<Case> cases;
  cases.push_back({"equal", base, 1});
  DataPoint minusZero = base;
  minusZero.normal.x = -0.0;
  cases.push_back({"-0 against +0", minusZero, 1});
  DataPoint otherNormal = base;
  otherNormal.normal = {0, 1, 0};
  cases.push_back({"another normal", otherNormal, 0});
  DataPoint otherUV = base;
  otherUV.aux[1] = 0.25;
  cases.push_back({"another texture coordinate", otherUV, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshBatch m = MakeMesh({{{0, 0, 0}, {0, 0, 1}}, {base.position, base.normal}, {{0, 1, 0}, {0, 0, 1}}}, {{0, 1, 2}});
    m.batch.AddPoint(c.changed);
    m.source.push_back(3);
    DataPoint unused;
    unused.position = {7, 7, 7};
    m.batch.AddPoint(unused);  // no triangle names it: it stays, after the others
    m.source.push_back(4);
    m.batch.AddFace({3, 0, 2});
    const modelopt::tool::JoinCount result = modelopt::tool::JoinEqualPoints(m, {}, 2);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.joined, c.joined);
    ASSERT_EQ(m.batch.GetPointCount(), 5 - c.joined);
    EXPECT_EQ(m.batch.GetFace(1).i0, c.joined ? 1u : 3u);
    EXPECT_EQ(m.batch.GetFace(1).i2, 2u);
    EXPECT_EQ(m.batch.GetPoint(m.batch.GetPointCount() - 1).position.x, 7.0);
    EXPECT_EQ(m.source.back(), 4u);
  }
  // a NaN joins nothing, not even its own copy
  MeshBatch m = MakeMesh({{{kNaN, 0, 0}, {0, 0, 1}}, {{kNaN, 0, 0}, {0, 0, 1}}}, {{0, 1, 1}});
  EXPECT_EQ(modelopt::tool::JoinEqualPoints(m, {}, 1).joined, 0u);
}

// Points at distinct positions and copies of them as the crease pass appends them: comparing a
// point with its copies alone joins what the join over all points joins.
TEST(JoinEqualPoints, CopiesAloneJoinAsAllPointsDo) {
  const AcGeVector3d up{0, 0, 1}, side{1, 0, 0};
  const std::vector<Vertex> points = {{{0, 0, 0}, up}, {{1, 0, 0}, up}, {{0, 1, 0}, up}};
  // copy k of point copiedFrom[k], with normal[k]
  const std::vector<std::uint32_t> copiedFrom = {0, 0, 0, 1, 0};
  const std::vector<AcGeVector3d> normals = {side, up, side, side, {0, 1, 0}};
  MeshBatch all = MakeMesh(points, {{0, 1, 2}});
  for (std::size_t k = 0; k < copiedFrom.size(); ++k) {
    DataPoint p = all.batch.GetPoint(copiedFrom[k]);
    p.normal = normals[k];
    all.batch.AddPoint(p);
    all.source.push_back(copiedFrom[k]);
    const std::uint32_t copy = all.batch.GetPointCount() - 1;
    all.batch.AddFace({copy, copiedFrom[k] == 0 ? 1u : 0u, 2});
  }
  MeshBatch copies = all;
  const modelopt::tool::JoinCount a = modelopt::tool::JoinEqualPoints(all, {}, 2);
  const modelopt::tool::JoinCount b = modelopt::tool::JoinEqualPoints(copies, {}, 2, &copiedFrom);
  EXPECT_EQ(a.joined, 2u);  // the second copy into point 0, the third into the first copy
  EXPECT_EQ(b.joined, a.joined);
  ASSERT_EQ(copies.batch.GetPointCount(), all.batch.GetPointCount());
  for (std::uint32_t k = 0; k < all.batch.GetPointCount(); ++k) {
    EXPECT_EQ(copies.batch.GetPoint(k).normal.x, all.batch.GetPoint(k).normal.x);
    EXPECT_EQ(copies.batch.GetPoint(k).normal.y, all.batch.GetPoint(k).normal.y);
    EXPECT_EQ(copies.source[k], all.source[k]);
  }
  for (std::uint32_t f = 0; f < all.batch.GetFaceCount(); ++f)
    EXPECT_EQ(copies.batch.GetFace(f).i0, all.batch.GetFace(f).i0);
}

// --- Debian's test models, through the whole job ---

struct Corner {
  aiVector3D normal, uv;
};

// Every triangle corner of the scene's meshes in order, with its normal and first texture
// coordinate.
std::vector<Corner> CornersOf(const aiScene& scene) {
  std::vector<Corner> corners;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      if (mesh.mFaces[f].mNumIndices != 3) continue;
      for (unsigned k = 0; k < 3; ++k) {
        const unsigned v = mesh.mFaces[f].mIndices[k];
        corners.push_back({mesh.mNormals ? mesh.mNormals[v] : aiVector3D(),
                           mesh.mTextureCoords[0] ? mesh.mTextureCoords[0][v] : aiVector3D()});
      }
    }
  }
  return corners;
}

// in double: near 0 degrees a 32-bit dot product loses the angle
double AngleDegrees(const aiVector3D& a, const aiVector3D& b) {
  const double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z;
  const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz) * 180.0 / M_PI;
}

TEST(TestModels, KeepTheirOwnNormalsAndEveryTextureCoordinate) {
  const std::string models = "/usr/share/assimp/models/";
  struct Case {
    const char* file;
    const char* output;  // COLLADA keeps the duck's nodes; Wuson has none to bake into a PLY
    std::optional<double> weld;
    bool compute;  // --normals compute: the texture coordinates must stay all the same
  };
  const Case cases[] = {
      {"Collada/duck.dae", "duck.dae", std::nullopt, false},
      {"Collada/duck.dae", "duck-welded.dae", 0.0, false},
      {"Collada/duck.dae", "duck-computed-welded.dae", 0.0, true},
      {"OBJ/WusonOBJ.obj", "wuson.ply", std::nullopt, false},
      {"OBJ/WusonOBJ.obj", "wuson-welded.ply", 0.0, false},
  };
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "modelopt-test-models";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.output);
    const std::string input = models + c.file;
    if (!std::filesystem::exists(input)) GTEST_SKIP() << "assimp-testmodels is not installed";
    modelopt::tool::ToolOptions options;
    options.weld = c.weld;
    options.computeNormals = c.compute;
    modelopt::tool::FileJob job;
    job.input = input;
    job.output = (dir / c.output).string();
    std::string error;
    job.format = *modelopt::io::FindOutputFormat(job.output, "", error);
    const modelopt::tool::FileReport report = modelopt::tool::ProcessFile(options, job);
    ASSERT_EQ(report.status, modelopt::tool::kOk) << report.error;
    for (const modelopt::tool::MeshReport& mr : report.meshes)
      EXPECT_EQ(mr.normals, c.compute ? "--normals compute" : "kept");

    const modelopt::io::LoadResult before = modelopt::io::LoadScene(input);
    // from memory: the written file's texture references lead back to the models' folder
    std::ifstream in(job.output, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const modelopt::io::LoadResult after = modelopt::io::LoadSceneFromMemory(
        written.data(), written.size(), std::filesystem::path(job.output).extension().string().substr(1));
    ASSERT_TRUE(before.scene && after.scene) << before.error << after.error;
    const std::vector<Corner> want = CornersOf(*before.scene), got = CornersOf(*after.scene);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0, worstUV = 0.0;
    for (std::size_t k = 0; k < want.size(); ++k) {
      worst = std::max(worst, AngleDegrees(got[k].normal, want[k].normal));
      worstUV = std::max(
          {worstUV, double(std::abs(got[k].uv.x - want[k].uv.x)), double(std::abs(got[k].uv.y - want[k].uv.y))});
    }
    if (!c.compute) {
      EXPECT_LT(worst, 0.01);  // the rounding of the written text, no more
    }
    EXPECT_LT(worstUV, 1e-6);
  }
}

}  // namespace
