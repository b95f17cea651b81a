// The 32-bit vector math layer: cross product, unit vector, angle and pi.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "mathlib/VexoMathLib.h"
#include "test_util.h"

namespace {

using testutil::Bits;
using testutil::SameBits;
using testutil::Str;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMin = std::numeric_limits<float>::denorm_min();

double Length(const Vexo_VertexXYZType& v) {
  const double x = v.x, y = v.y, z = v.z;
  return std::sqrt(x * x + y * y + z * z);
}

// The angle between a and b computed in long double from the float inputs, as the reference.
long double ReferenceAngle(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) {
  const long double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z;
  const long double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz);
}

// Distance in units of the last place of float between a result and a reference value.
double UlpsFrom(float result, long double reference) {
  const float ulp = std::nextafter(result, kInf) - result;
  return static_cast<double>(std::fabs(static_cast<long double>(result) - reference) / ulp);
}

TEST(MathCross, ExactProducts) {
  struct Row {
    const char* name;
    Vexo_VertexXYZType a, b, expected;
  };
  const float e12 = 1.0f + 0x1p-12f, e11 = 1.0f + 0x1p-11f;
  const Row rows[] = {
      {"x cross y", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {"y cross x", {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
      {"y cross z", {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
      {"general", {1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
      {"parallel", {2, 4, 6}, {1, 2, 3}, {0, 0, 0}},
      // (1 + 2^-12)^2 rounds to 1 + 2^-11 in float; a fused multiply-add would leave 2^-24
      {"products rounded before the difference", {0, e12, e11}, {0, 1, e12}, {0, 0, 0}},
      // products are 32-bit: 1e30 * 1e30 overflows
      {"float products", {1e30f, 0, 0}, {0, 1e30f, 0}, {0, 0, kInf}},
  };
  CVexo_MathLib math;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Vexo_VertexXYZType c = math.VectorCross(row.a, row.b);
    EXPECT_EQ(c.x, row.expected.x);
    EXPECT_EQ(c.y, row.expected.y);
    EXPECT_EQ(c.z, row.expected.z);
    // anti-commutative, to the bit up to the sign of zero
    const Vexo_VertexXYZType r = math.VectorCross(row.b, row.a);
    EXPECT_EQ(r.x, -c.x);
    EXPECT_EQ(r.y, -c.y);
    EXPECT_EQ(r.z, -c.z);
  }
}

TEST(MathUnit, ExactResults) {
  struct Row {
    const char* name;
    Vexo_VertexXYZType v, expected;
  };
  const Row rows[] = {
      {"zero", {0, 0, 0}, {0, 0, 0}},
      {"negative zero", {-0.0f, -0.0f, -0.0f}, {0, 0, 0}},
      {"axis", {0, 0, 5}, {0, 0, 1}},
      {"negative axis", {0, -2, 0}, {0, -1, 0}},
      {"3-4-5", {3, 4, 0}, {0.6f, 0.8f, 0}},
      {"diagonal", {1, 0, 1}, {0.707106769f, 0, 0.707106769f}},
      {"smallest subnormal", {kMin, 0, 0}, {1, 0, 0}},
      {"subnormal diagonal", {kMin, kMin, 0}, {0.707106769f, 0.707106769f, 0}},
      {"largest float", {0, -FLT_MAX, 0}, {0, -1, 0}},
      {"largest float diagonal", {FLT_MAX, FLT_MAX, FLT_MAX}, {0.577350259f, 0.577350259f, 0.577350259f}},
      {"huge and tiny", {FLT_MAX, kMin, 0}, {1, 0, 0}},
  };
  CVexo_MathLib math;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Vexo_VertexXYZType u = math.VectorUnit(row.v);
    EXPECT_EQ(u.x, row.expected.x) << Str(u);
    EXPECT_EQ(u.y, row.expected.y) << Str(u);
    EXPECT_EQ(u.z, row.expected.z) << Str(u);
  }
}

// Every finite non-zero vector gives length 1 in the same direction, however its squared length
// would overflow or underflow in float.
TEST(MathUnit, FiniteVectorsGiveUnitLength) {
  const Vexo_VertexXYZType rows[] = {
      {1e-40f, 2e-40f, -3e-40f}, {3e38f, -3e38f, 3e38f}, {1e-20f, 0, 1e-20f},        {1e20f, 1e20f, 0},
      {0.1f, 0.2f, 0.3f},        {-7, 1e-3f, 12345},     {kMin, 2 * kMin, 3 * kMin}, {1e19f, -1e-19f, 2e19f},
  };
  CVexo_MathLib math;
  for (const Vexo_VertexXYZType& v : rows) {
    SCOPED_TRACE(Str(v));
    const Vexo_VertexXYZType u = math.VectorUnit(v);
    EXPECT_NEAR(Length(u), 1.0, 3e-7);
    // same direction: the angle to the input is tiny
    EXPECT_LT(ReferenceAngle(u, v), 1e-6L);
  }
}

TEST(MathUnit, NonFiniteInputDoesNotCrash) {
  const Vexo_VertexXYZType rows[] = {
      {kInf, 0, 0}, {kNaN, 1, 0}, {kInf, -kInf, kNaN}, {1, 1, kInf}, {kNaN, kNaN, kNaN},
  };
  CVexo_MathLib math;
  for (const Vexo_VertexXYZType& v : rows) {
    SCOPED_TRACE(Str(v));
    const Vexo_VertexXYZType u = math.VectorUnit(v);
    // NaN or zero components, as the header says
    for (float c : {u.x, u.y, u.z}) EXPECT_TRUE(std::isnan(c) || c == 0.0f) << Str(u);
  }
}

TEST(MathAngle, ExactValues) {
  struct Row {
    const char* name;
    Vexo_VertexXYZType a, b;
    float expected;
  };
  const Row rows[] = {
      {"equal", {1, 0, 0}, {1, 0, 0}, 0.0f},
      {"equal directions, other lengths", {0, 0, 5}, {0, 0, 1}, 0.0f},
      {"right angle", {1, 0, 0}, {0, 1, 0}, static_cast<float>(vexo::kPiDouble / 2)},
      {"right angle, other lengths", {5, 0, 0}, {0, 0, 0.5f}, static_cast<float>(vexo::kPiDouble / 2)},
      {"opposite", {1, 0, 0}, {-1, 0, 0}, CVexo_MathLib::PI()},
      {"opposite, other lengths", {0, 3, 0}, {0, -1e-30f, 0}, CVexo_MathLib::PI()},
      {"zero vector", {0, 0, 0}, {1, 0, 0}, 0.0f},
  };
  CVexo_MathLib math;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(math.VectorAngle(row.a, row.b), row.expected);
    EXPECT_EQ(math.VectorAngle(row.b, row.a), row.expected);
  }
  EXPECT_TRUE(std::isnan(math.VectorAngle({kNaN, 0, 0}, {1, 0, 0})));
  EXPECT_TRUE(std::isnan(math.VectorAngle({1, 0, 0}, {0, 1, kNaN})));
}

// Accurate over the whole range: tiny angles (where acos of the dot product would give 0) and
// angles near pi (where asin of the cross product would lose them) alike.
TEST(MathAngle, AccurateFromZeroToPi) {
  CVexo_MathLib math;
  struct Row {
    const char* name;
    Vexo_VertexXYZType a, b;
  };
  const Row rows[] = {
      {"1e-6 rad", {1, 0, 0}, {1, 1e-6f, 0}},
      {"1e-20 rad", {1, 0, 0}, {1, 1e-20f, 0}},
      {"subnormal", {1, 0, 0}, {1, 0, kMin}},
      {"pi - 1e-6", {1, 0, 0}, {-1, 1e-6f, 0}},
      {"pi - 1e-20", {1, 0, 0}, {-1, 0, 1e-20f}},
      {"unit normals 1e-4 apart", {0.6f, 0.8f, 0}, {0.6f, 0.79994f, 0.0001f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const float angle = math.VectorAngle(row.a, row.b);
    EXPECT_LE(UlpsFrom(angle, ReferenceAngle(row.a, row.b)), 1.0) << angle;
  }
  // a sweep over the range, with unit vectors rounded to float
  for (int i = 0; i <= 2000; ++i) {
    const double t = i == 0 ? 1e-7 : i == 2000 ? vexo::kPiDouble - 1e-7 : vexo::kPiDouble * i / 2000.0;
    const Vexo_VertexXYZType a{1, 0, 0};
    const Vexo_VertexXYZType b{static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t)), 0};
    const float angle = math.VectorAngle(a, b);
    ASSERT_LE(UlpsFrom(angle, ReferenceAngle(a, b)), 1.0) << "t = " << t << ", angle = " << angle;
    ASSERT_EQ(Bits(math.VectorAngle(b, a)), Bits(angle)) << "t = " << t;
  }
}

TEST(MathPi, IsTheFloatNearestPi) {
  const float pi = CVexo_MathLib::PI();
  EXPECT_EQ(pi, 3.14159274f);
  const long double exact = 3.14159265358979323846264338327950288L;
  const long double error = std::fabs(pi - exact);
  EXPECT_LT(error, std::fabs(std::nextafter(pi, 0.0f) - exact));
  EXPECT_LT(error, std::fabs(std::nextafter(pi, 4.0f) - exact));
}

}  // namespace
