// Face normals (winding, degenerate edges, differences taken before rounding) and the equal-normal
// test (threshold boundary, negative threshold, NaN).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mathlib/VexoKernels.h"
#include "optimizer/CornerNormals.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalsEqual.h"
#include "test_util.h"

namespace {

using namespace testutil;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// face normals

struct FaceCase {
  const char* name;
  AcGeVector3d p1, p2, p3;
  Vexo_VertexXYZType raw;   // unit flag false
  Vexo_VertexXYZType unit;  // unit flag true
};

const FaceCase kFaces[] = {
    {"counter-clockwise seen from +z", {0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 6}, {0, 0, 1}},
    {"second and third exchanged", {0, 0, 0}, {0, 3, 0}, {2, 0, 0}, {0, 0, -6}, {0, 0, -1}},
    {"same triangle from its second corner", {2, 0, 0}, {0, 3, 0}, {0, 0, 0}, {0, 0, 6}, {0, 0, 1}},
    {"same triangle from its third corner", {0, 3, 0}, {0, 0, 0}, {2, 0, 0}, {0, 0, 6}, {0, 0, 1}},
    {"first and second exchanged", {2, 0, 0}, {0, 0, 0}, {0, 3, 0}, {0, 0, -6}, {0, 0, -1}},
    {"in the x = 5 plane", {5, 0, 0}, {5, 1, 0}, {5, 0, 1}, {1, 0, 0}, {1, 0, 0}},
    {"tilted", {0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {0, -1, 1}, {0, -0.707106769f, 0.707106769f}},
    // degenerate: some edge is zero, whatever the flag
    {"second equals third", {0, 0, 0}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}},
    {"first equals second", {1, 2, 3}, {1, 2, 3}, {0, 5, 0}, {0, 0, 0}, {0, 0, 0}},
    {"first equals third", {1, 2, 3}, {7, 0, 0}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}},
    {"all three equal", {4, 4, 4}, {4, 4, 4}, {4, 4, 4}, {0, 0, 0}, {0, 0, 0}},
    {"negative zero edge", {0, 0, 0}, {-0.0, -0.0, -0.0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}},
    {"edge below the smallest float", {0, 0, 0}, {1e-46, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}},
    // the third edge alone is zero after rounding: the first two round apart and their cross
    // product would be -2^-149 in z
    {"only the third edge rounds to zero",
     {0, 0, 0},
     {1, 1.5 * 0x1p-149, 0},
     {1, 1.1 * 0x1p-149, 0},
     {0, 0, 0},
     {0, 0, 0}},
    // the differences are taken in double: 1e8 + 0.5 is not a float, but the edge 0.5 is
    {"far from the origin", {1e8, 0, 0}, {1e8 + 0.5, 0, 0}, {1e8, 0.5, 0}, {0, 0, 0.25f}, {0, 0, 1}},
    {"far from the origin, all axes",
     {1e8, -1e8, 1e8},
     {1e8, -1e8 + 0.25, 1e8},
     {1e8, -1e8, 1e8 + 0.25},
     {0.0625f, 0, 0},
     {1, 0, 0}},
    // three distinct collinear points pass the edge test; the cross product is zero and so is its
    // unit vector
    {"collinear", {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {"collinear, diagonal", {1, 1, 1}, {2, 2, 2}, {4, 4, 4}, {0, 0, 0}, {0, 0, 0}},
};

TEST(FaceNormal, Cases) {
  for (const FaceCase& row : kFaces) {
    SCOPED_TRACE(row.name);
    const Vexo_VertexXYZType raw = modelopt::FaceNormal(row.p1, row.p2, row.p3, false);
    const Vexo_VertexXYZType unit = modelopt::FaceNormal(row.p1, row.p2, row.p3, true);
    EXPECT_EQ(raw.x, row.raw.x) << Str(raw);
    EXPECT_EQ(raw.y, row.raw.y) << Str(raw);
    EXPECT_EQ(raw.z, row.raw.z) << Str(raw);
    EXPECT_EQ(unit.x, row.unit.x) << Str(unit);
    EXPECT_EQ(unit.y, row.unit.y) << Str(unit);
    EXPECT_EQ(unit.z, row.unit.z) << Str(unit);
  }
}

// Rounding the edge components is where degeneracy is decided; a NaN edge component is no zero.
// The smoothing pass takes its corner normals from CornerNormalBlock, which has a scalar, an SSE2
// and (where the processor has it) an AVX path. Each must give, bit for bit, the three corner
// normals FaceNormal gives, and flag a triangle exactly when an edge or a corner normal is zero.
// The triangles mix the table above, exact zeros of either sign, tiny, huge and non-finite
// coordinates, and a count that leaves a ragged tail for the narrower paths.
TEST(FaceNormal, EveryCornerNormalPathGivesTheSameBits) {
  using modelopt::detail::CornerNormalBlock;
  std::mt19937 rng(7);
  const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e-45, 1e-300, 1e18, -1e30, 3e38, kNaN, kInf, -kInf, 1e8 + 0.5};
  auto coordinate = [&]() -> double {
    const unsigned pick = rng() % 10;
    if (pick == 0) return specials[rng() % (sizeof specials / sizeof specials[0])];
    if (pick == 1) return std::ldexp(double(rng() % 5) - 2.0, int(rng() % 200) - 100);
    return double(int(rng() % 9) - 4) * 0.25;  // small lattice: many coplanar and equal points
  };
  for (std::uint32_t count : {CornerNormalBlock::kSize, 125u, 7u, 1u}) {
    std::vector<std::array<AcGeVector3d, 3>> triangles(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      if (k < sizeof kFaces / sizeof kFaces[0] && count == CornerNormalBlock::kSize) {
        triangles[k] = {kFaces[k].p1, kFaces[k].p2, kFaces[k].p3};
        continue;
      }
      for (AcGeVector3d& p : triangles[k]) p = {coordinate(), coordinate(), coordinate()};
      if (rng() % 6 == 0) triangles[k][rng() % 3] = triangles[k][rng() % 3];  // a repeated corner
    }
    for (auto width :
         {CornerNormalBlock::Width::kScalar, CornerNormalBlock::Width::kSse2, CornerNormalBlock::Width::kWidest}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", width " + std::to_string(int(width)));
      auto block = std::make_unique<CornerNormalBlock>();
      for (std::uint32_t k = 0; k < count; ++k) block->Load(k, triangles[k][0], triangles[k][1], triangles[k][2]);
      block->Compute(count, width);
      for (std::uint32_t k = 0; k < count; ++k) {
        const auto& t = triangles[k];
        Vexo_VertexXYZType expected[3];
        bool degenerate = false;
        for (int c = 0; c < 3; ++c) {
          expected[c] = modelopt::FaceNormal(t[c], t[(c + 1) % 3], t[(c + 2) % 3], true);
          degenerate = degenerate || (expected[c].x == 0.0f && expected[c].y == 0.0f && expected[c].z == 0.0f);
        }
        ASSERT_EQ(block->Degenerate(k), degenerate) << "triangle " << k;
        if (degenerate) continue;  // the pass skips the triangle: its normals are never read
        for (int c = 0; c < 3; ++c)
          EXPECT_TRUE(SameBitsOrNaN(block->Normal(k, c), expected[c]))
              << "triangle " << k << " corner " << c << ": " << Str(block->Normal(k, c)) << ", expected "
              << Str(expected[c]);
      }
    }
  }
}

TEST(FaceNormal, NonFiniteEdgesAreNotDegenerate) {
  const struct {
    const char* name;
    AcGeVector3d p2;
  } rows[] = {{"NaN", {kNaN, 0, 0}}, {"infinite", {kInf, 0, 0}}, {"beyond float range", {1e39, 0, 0}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Vexo_VertexXYZType n = modelopt::FaceNormal({0, 0, 0}, row.p2, {0, 1, 0}, false);
    EXPECT_FALSE(n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) << Str(n);
    modelopt::FaceNormal({0, 0, 0}, row.p2, {0, 1, 0}, true);  // no crash
  }
}

// Exchanging two points negates the normal exactly (up to the sign of zero), on any triangle.
TEST(FaceNormal, ExchangingTwoPointsNegates) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> coord(-10.0, 10.0);
  for (int i = 0; i < 500; ++i) {
    const AcGeVector3d a{coord(rng), coord(rng), coord(rng)};
    const AcGeVector3d b{coord(rng), coord(rng), coord(rng)};
    const AcGeVector3d c{coord(rng), coord(rng), coord(rng)};
    for (bool unit : {false, true}) {
      const Vexo_VertexXYZType n = modelopt::FaceNormal(a, b, c, unit);
      const Vexo_VertexXYZType m = modelopt::FaceNormal(a, c, b, unit);
      ASSERT_EQ(m.x, -n.x) << i;
      ASSERT_EQ(m.y, -n.y) << i;
      ASSERT_EQ(m.z, -n.z) << i;
      if (unit) {
        ASSERT_NEAR(std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z), 1.0, 3e-7);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// equal-normal test

// Degrees of the angle between a and b the way the comparison computes them: the math library's
// 32-bit angle, times 180 over its 32-bit pi, in double.
double Degrees(const AcGeVector3d& a, const AcGeVector3d& b) {
  CVexo_MathLib math;
  const Vexo_VertexXYZType fa{static_cast<float>(a.x), static_cast<float>(a.y), static_cast<float>(a.z)};
  const Vexo_VertexXYZType fb{static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.z)};
  return (180.0 / static_cast<double>(CVexo_MathLib::PI())) * static_cast<double>(math.VectorAngle(fa, fb));
}

struct EqualCase {
  const char* name;
  AcGeVector3d a, b;
  double threshold;
  bool equal;
};

const EqualCase kEqual[] = {
    {"right angle, 89", {1, 0, 0}, {0, 1, 0}, 89, false},
    {"right angle, 91", {1, 0, 0}, {0, 1, 0}, 91, true},
    {"same vector, 0", {0, 1, 0}, {0, 1, 0}, 0, true},
    {"same vector, -0", {0, 1, 0}, {0, 1, 0}, -0.0, true},
    {"same vector, negative", {0, 1, 0}, {0, 1, 0}, -1e-300, false},
    {"same vector, -30", {0, 0, 1}, {0, 0, 1}, -30, false},
    {"opposite, -30", {0, 0, 1}, {0, 0, -1}, -30, false},
    {"opposite, 179", {0, 0, 1}, {0, 0, -1}, 179, false},
    {"opposite, 181", {0, 0, 1}, {0, 0, -1}, 181, true},
    {"lengths do not matter", {0, 0, 5}, {0, 0, 1}, 0, true},
    {"lengths do not matter, negative threshold", {0, 0, 5}, {0, 0, 1}, -1, false},
    {"difference beyond float precision", {1, 0, 0}, {1, 1e-50, 0}, 0, true},
    {"tiny angle is an angle", {1, 0, 0}, {1, 1e-9, 0}, 0, false},
    {"tiny angle within a tiny threshold", {1, 0, 0}, {1, 1e-9, 0}, 1e-6, true},
    // an unordered comparison counts as equal
    {"NaN in the first", {kNaN, 0, 1}, {0, 0, -1}, 30, true},
    {"NaN in the second", {0, 0, 1}, {0, kNaN, 0}, -30, true},
    {"NaN threshold", {0, 0, 1}, {0, 0, -1}, kNaN, true},
    {"infinite threshold", {0, 0, 1}, {0, 0, -1}, kInf, true},
    {"minus infinite threshold", {0, 0, 1}, {0, 0, 1}, -kInf, false},
};

TEST(NormalsEqual, Cases) {
  for (const EqualCase& row : kEqual) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(modelopt::NormalsEqual(row.a, row.b, row.threshold), row.equal);
    EXPECT_EQ(modelopt::NormalsEqual(row.b, row.a, row.threshold), row.equal);
  }
}

// A degree value exactly at the threshold is equal; the next double below it is not.
TEST(NormalsEqual, ThresholdBoundaryIsInclusive) {
  const AcGeVector3d pairs[][2] = {
      {{1, 0, 0}, {0, 1, 0}},     {{1, 0, 0}, {1, 1, 0}},
      {{0, 0, 1}, {0, 0.5, 0.8}}, {{0, 0, 1}, {1e-3, 0, 1}},
      {{0, 0, 1}, {1e-7, 0, 1}},  {{1, 0, 0}, {-1, 0, 0}},
      {{1, 0, 0}, {-1, 1e-4, 0}}, {{0.3, -0.4, 0.866}, {-0.2, 0.9, 0.1}},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(Str(pair[0]) + " " + Str(pair[1]));
    const double degrees = Degrees(pair[0], pair[1]);
    EXPECT_TRUE(modelopt::NormalsEqual(pair[0], pair[1], degrees));
    EXPECT_FALSE(modelopt::NormalsEqual(pair[0], pair[1], std::nextafter(degrees, -kInf)));
    EXPECT_TRUE(modelopt::NormalsEqual(pair[0], pair[1], std::nextafter(degrees, kInf)));
  }
}

// The smoothing pass decides most comparisons from a float dot product, then a double one, with
// margins, and asks the exact angle test only near the threshold. On unit vectors (what the pass
// compares) the answer must always be the exact test's: pairs at angles a few parts in 10^7 either
// side of each threshold, pairs at the threshold's own angle, random pairs and NaN.
TEST(NormalsEqual, QuickTestAgreesWithTheExactOne) {
  using modelopt::detail::NormalsEqualExact;
  using modelopt::detail::UnitNormalsEqual;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto randomUnit = [&]() {
    for (;;) {
      const Vexo_VertexXYZType v = vexo::Unit({uniform(rng), uniform(rng), uniform(rng)});
      if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f) return v;
    }
  };
  const double pi = static_cast<double>(CVexo_MathLib::PI());
  std::vector<double> thresholds = {0, 1e-6, 0.01, 0.5, 1, 5, 30, 45, 60, 89.99, 90, 120, 179.9, 180, 200, -1, kNaN};
  const Vexo_VertexXYZType x{1.0f, 0.0f, 0.0f}, tilted = vexo::Unit({0.0f, 0.6f, 0.8f});
  thresholds.push_back((180.0 / pi) * static_cast<double>(vexo::Angle(x, tilted)));  // a pair's own angle
  long checked = 0;
  for (const double threshold : thresholds) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    const UnitNormalsEqual quick(threshold);
    auto check = [&](const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) {
      ++checked;
      ASSERT_EQ(quick(a, b), NormalsEqualExact(a, b, threshold)) << Str(a) << " " << Str(b);
    };
    check(x, tilted);
    for (int i = 0; i < 300; ++i) {
      const Vexo_VertexXYZType a = randomUnit(), r = randomUnit();
      check(a, r);
      // b at the threshold's angle from a (times 1 + k * 1e-7), in the plane of a and r
      const double ax = a.x, ay = a.y, az = a.z;
      const double d = ax * r.x + ay * r.y + az * r.z;
      double px = r.x - d * ax, py = r.y - d * ay, pz = r.z - d * az;
      const double pl = std::sqrt(px * px + py * py + pz * pz);
      if (!(pl > 1e-3) || std::isnan(threshold)) continue;
      px /= pl, py /= pl, pz /= pl;
      for (int k = -3; k <= 3; ++k) {
        const double angle = std::fabs(threshold) * (pi / 180.0) * (1.0 + k * 1e-7);
        const Vexo_VertexXYZType b = vexo::Unit({static_cast<float>(ax * std::cos(angle) + px * std::sin(angle)),
                                                 static_cast<float>(ay * std::cos(angle) + py * std::sin(angle)),
                                                 static_cast<float>(az * std::cos(angle) + pz * std::sin(angle))});
        check(a, b);
        check(b, a);
      }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    check(x, {nan, 0.0f, 0.0f});
    check({0.0f, nan, 1.0f}, tilted);
  }
  EXPECT_GT(checked, 50000);
}

}  // namespace
