// The corner angles' fast path (optimizer/CornerWeights.h): NearAtan2 against std::atan2 over hard
// arguments and a wide random sweep, and CornerAngles (one at a time, and in blocks with SIMD lanes
// and without) against the plain formula to the bit: on CornerWeightBlock's triangles of every
// shape and size, on arguments it must hand back, and on angles just beside the middle between two
// floats, where only the plain formula can decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "hostapi/DataBatch.h"
#include "mathlib/Pi.h"
#include "optimizer/CornerWeights.h"

namespace {

using modelopt::FaceWeights;
using modelopt::crease::CornerAngles;
using modelopt::crease::CornerWeightBlock;
using modelopt::crease::ExactCornerAngles;
using modelopt::crease::kNearMargin;
using modelopt::crease::NearAtan2;
using modelopt::crease::NearAtan2Takes;
using modelopt::detail::SimdWidth;
using Qarn3DViewAPI::AcGeVector3d;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = vexo::kPiDouble;

// What the error analysis promises NearAtan2 (2^-49 from the true angle) plus std::atan2's ulp,
// with a little room: well inside the margin the fast path relies on.
constexpr double kMeasuredBound = 0x1p-47;

std::uint32_t Bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Arguments of CornerAngles, checked together against the plain formula: one call at a time,
// and all at once in SIMD lanes and without.
struct Arguments {
  std::vector<double> area2, x0, x1;
  void Add(double a, double b, double c) {
    area2.push_back(a);
    x0.push_back(b);
    x1.push_back(c);
  }
};

void ExpectSameAngles(const Arguments& args) {
  const auto n = static_cast<std::uint32_t>(args.area2.size());
  std::vector<float> exact(3 * std::size_t{n}), single(3 * std::size_t{n}), lanes(3 * std::size_t{n}),
      scalar(3 * std::size_t{n});
  for (std::uint32_t k = 0; k < n; ++k) {
    ExactCornerAngles(args.area2[k], args.x0[k], args.x1[k], &exact[3 * k]);
    CornerAngles(args.area2[k], args.x0[k], args.x1[k], &single[3 * k]);
  }
  auto rows = [](std::vector<float>& v) { return reinterpret_cast<float(*)[3]>(v.data()); };
  CornerAngles(n, args.area2.data(), args.x0.data(), args.x1.data(), rows(lanes), SimdWidth::kWidest);
  CornerAngles(n, args.area2.data(), args.x0.data(), args.x1.data(), rows(scalar), SimdWidth::kScalar);
  for (std::uint32_t k = 0; k < 3 * n; ++k) {
    const std::uint32_t e = Bits(exact[k]);
    if (Bits(single[k]) == e && Bits(lanes[k]) == e && Bits(scalar[k]) == e) continue;
    FAIL() << "corner " << k % 3 << " of " << std::hexfloat << args.area2[k / 3] << ", " << args.x0[k / 3] << ", "
           << args.x1[k / 3] << ": " << exact[k] << " plain, " << single[k] << " one by one, " << lanes[k]
           << " in lanes, " << scalar[k] << " in blocks";
  }
}

// The relative distance of NearAtan2 from std::atan2.
double Deviation(double y, double x) {
  const double exact = std::atan2(y, x);
  return std::fabs(NearAtan2(y, x) - exact) / exact;
}

// A double of random sign whose binary exponent is uniform in [lo, hi].
double Wide(std::mt19937_64& rng, int lo, int hi) {
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(lo, hi);
  const double v = std::ldexp(mantissa(rng), exponent(rng));
  return rng() & 1 ? -v : v;
}

TEST(NearAtan2, TakesFiniteArgumentsOfModerateSize) {
  struct Case {
    double y, x;
    bool takes;
  } cases[] = {
      {1.0, 1.0, true},       {0x1p-400, 0x1p400, true}, {0x1p400, -0x1p400, true}, {1.0, 0.0, true},
      {1.0, -0.0, true},      {0x1p-401, 1.0, false},    {0x1p401, 1.0, false},     {1.0, 0x1p401, false},
      {1.0, -0x1p401, false}, {0.0, 1.0, false},         {-1.0, 1.0, false},        {kInf, 1.0, false},
      {1.0, kInf, false},     {1.0, -kInf, false},       {kNaN, 1.0, false},        {1.0, kNaN, false},
      {4.9e-324, 1.0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(NearAtan2Takes(c.y, c.x), c.takes) << c.y << ", " << c.x;
}

TEST(NearAtan2, HardArgumentsStayWithinTheBound) {
  std::vector<double> ratios = {0.0, 0x1p-800, 1e-200, 1e-20, 1e-9, 1e-5, 1.0 / 32, 1.0 / 16, 0.5, 1.0};
  // the edges between the table's entries, where the reduced argument is largest
  for (int k = 0; k <= 32; ++k) {
    const double t = k / 32.0;
    ratios.insert(ratios.end(), {t, std::nextafter(t, 0.0), std::nextafter(t, 2.0)});
  }
  for (double t : ratios) {
    if (t > 1.0) continue;
    for (double scale : {0x1p-400, 1e-30, 1.0, 3.7, 1e30, 0x1p399}) {
      const double small = t * scale;
      if (small != 0.0 && !NearAtan2Takes(small, scale)) continue;
      // below pi/4, its mirror about pi/2, and both on the side of negative x
      for (double sx : {1.0, -1.0}) {
        if (NearAtan2Takes(small, sx * scale)) {
          EXPECT_LE(Deviation(small, sx * scale), kMeasuredBound) << std::hexfloat << small << ", " << sx * scale;
        }
        EXPECT_LE(Deviation(scale, sx * small), kMeasuredBound) << std::hexfloat << scale << ", " << sx * small;
      }
    }
  }
  // pi/2 and pi exactly, and their neighbourhood
  EXPECT_EQ(NearAtan2(1.0, 0.0), kPi / 2);
  EXPECT_EQ(NearAtan2(1.0, -0.0), kPi / 2);
  EXPECT_LE(Deviation(1.0, -0x1p400), kMeasuredBound);
  EXPECT_LE(Deviation(0x1p-400, -1.0), kMeasuredBound);
  EXPECT_LE(Deviation(1.0, 0x1p-1000), kMeasuredBound);
}

TEST(NearAtan2, RandomSweepStaysWithinTheBound) {
  std::mt19937_64 rng(20270102);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  double worst = 0.0;
  for (int i = 0; i < 3000000; ++i) {
    double y, x;
    switch (i % 3) {
      case 0:  // any angle, arguments of like size
        y = std::fabs(unit(rng)) + 0x1p-60;
        x = unit(rng);
        break;
      case 1:  // ratios from tiny to huge
        y = std::fabs(Wide(rng, -400, 399));
        x = Wide(rng, -600, 399);
        break;
      default:  // a small angle at 0, pi/2 or pi
        y = std::ldexp(1.0 + std::fabs(unit(rng)), -static_cast<int>(rng() % 60));
        x = rng() & 1 ? 1.0 + unit(rng) * 1e-3 : -(1.0 + unit(rng) * 1e-3);
        if (rng() & 1) std::swap(y, x), y = std::fabs(y), x = x * (rng() & 1 ? 1.0 : -1.0) * 1e-3;
        break;
    }
    if (!NearAtan2Takes(y, x)) continue;
    worst = std::max(worst, Deviation(y, x));
  }
  EXPECT_LE(worst, kMeasuredBound);
  EXPECT_LT(kMeasuredBound * 64, kNearMargin);
}

TEST(CornerAngles, HardArgumentsGiveThePlainBits) {
  const double specials[] = {0.0,  -0.0,  0x1p-1074, 0x1p-1022, 0x1p-401, 0x1p-400, 1e-30,   1e-8,
                             0.5,  1.0,   2.0,       1e8,       1e30,     0x1p400,  0x1p401, 1e300,
                             kInf, -kInf, kNaN,      -1.0,      -1e-8,    -1e30,    -0x1p401};
  Arguments args;
  for (double area2 : specials)
    for (double x0 : specials)
      for (double x1 : specials) args.Add(area2, x0, x1);
  ExpectSameAngles(args);
}

// Triangles through CornerWeightBlock, block after block, against the plain formulas.
class Triangles {
 public:
  void Add(const double (&p)[3][3]) {
    AcGeVector3d c[3];
    for (int i = 0; i < 3; ++i) c[i] = {p[i][0], p[i][1], p[i][2]};
    triangles_.push_back({c[0], c[1], c[2]});
  }

  void ExpectPlainBits() {
    for (std::size_t first = 0; first < triangles_.size(); first += CornerWeightBlock::kSize) {
      const auto count =
          static_cast<std::uint32_t>(std::min<std::size_t>(CornerWeightBlock::kSize, triangles_.size() - first));
      for (std::uint32_t k = 0; k < count; ++k) {
        const auto& t = triangles_[first + k];
        block_.Load(k, t[0], t[1], t[2]);
      }
      for (FaceWeights rule : {FaceWeights::kCornerAngle, FaceWeights::kMax}) {
        block_.Compute(rule, count);
        for (std::uint32_t k = 0; k < count; ++k) {
          float exact[3];
          Plain(rule, triangles_[first + k], exact);
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(Bits(block_.Weights(k)[c]), Bits(exact[c])) << first + k << ", " << c << ", rule " << int(rule);
        }
      }
    }
  }

 private:
  // The corner angles, or Max's weights: twice the area over the squared lengths of the corner's
  // edges, kept within the normal floats, a NaN as 0.
  static void Plain(FaceWeights rule, const std::array<AcGeVector3d, 3>& p, float* weight) {
    const V u = {p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z},
            v = {p[2].x - p[0].x, p[2].y - p[0].y, p[2].z - p[0].z},
            w = {p[2].x - p[1].x, p[2].y - p[1].y, p[2].z - p[1].z};
    const V c = {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
    const double area2 = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    if (rule != FaceWeights::kMax) {
      ExactCornerAngles(area2, u.x * v.x + u.y * v.y + u.z * v.z, -(u.x * w.x + u.y * w.y + u.z * w.z), weight);
      return;
    }
    const double uu = u.x * u.x + u.y * u.y + u.z * u.z, vv = v.x * v.x + v.y * v.y + v.z * v.z,
                 ww = w.x * w.x + w.y * w.y + w.z * w.z;
    const double max[3] = {area2 / (uu * vv), area2 / (uu * ww), area2 / (vv * ww)};
    for (int k = 0; k < 3; ++k)
      weight[k] = max[k] != max[k] ? 0.0f : static_cast<float>(std::min(std::max(max[k], 0x1p-126), 0x1.fffffep127));
  }
  struct V {
    double x, y, z;
  };

  std::vector<std::array<AcGeVector3d, 3>> triangles_;
  CornerWeightBlock block_;
};

TEST(CornerAngles, TrianglesOfEveryShapeGiveThePlainBits) {
  const double shapes[][3][3] = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},                  // right angle at the first corner
      {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}},                  // right angle at the second
      {{0, 0, 0}, {1, 0, 0}, {0.5, std::sqrt(0.75), 0}},  // equilateral
      {{0, 0, 0}, {1, 0, 0}, {0.5, 1e-9, 0}},             // an angle near pi
      {{0, 0, 0}, {1, 0, 0}, {2, 1e-12, 0}},              // an angle near pi at the second corner
      {{0, 0, 0}, {1, 0, 0}, {1e6, 1, 0}},                // a needle
      {{0, 0, 0}, {1, 0, 0}, {0.5, 1e-300, 0}},           // a sliver below the fast range
      {{1e20, 1e20, 1e20}, {1e20 + 1e5, 1e20, 1e20}, {1e20, 1e20 + 1e5, 1e20}},  // far out
      {{0, 0, 0}, {1e-150, 0, 0}, {0, 1e-150, 0}},                               // tiny
      {{0, 0, 0}, {1e150, 0, 0}, {0, 1e150, 0}},                                 // huge
      {{0, 0, 0}, {1, 0, 0}, {kInf, 1, 0}},                                      // not finite
      {{0, 0, 0}, {1, 0, 0}, {kNaN, 1, 0}},
      {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},  // degenerate
  };
  Triangles triangles;
  for (const auto& shape : shapes) triangles.Add(shape);

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-60, 60);
  for (int i = 0; i < 1000000; ++i) {
    double p[3][3];
    const double scale = std::ldexp(1.0, exponent(rng));
    for (auto& corner : p)
      for (double& c : corner) c = unit(rng) * scale;
    if (i % 4 == 1) {  // a sliver: the third corner near the line of the first two
      const double s = unit(rng), off = std::ldexp(unit(rng), -static_cast<int>(rng() % 50));
      for (int k = 0; k < 3; ++k) p[2][k] = p[0][k] + s * (p[1][k] - p[0][k]) + off * scale * unit(rng);
    }
    if (i % 4 == 2) {  // float positions on a grid, as meshes are
      for (auto& corner : p)
        for (double& c : corner) c = static_cast<float>(std::nearbyint(c / scale * 64.0) / 64.0);
    }
    triangles.Add(p);
  }
  triangles.ExpectPlainBits();
}

TEST(CornerAngles, AnglesBesideTheMiddleOfTwoFloatsGiveThePlainBits) {
  // an angle within a few ulps of the double between two floats, as the first, the second or the
  // third angle of the triangle, the others any, or a third angle of a few ulps about 0: there
  // NearAtan2 and std::atan2 often round to different floats, and only the plain formula may decide
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> angle(1e-6, kPi - 1e-6);
  auto cot = [](double t) { return std::cos(t) / std::sin(t); };  // the x of atan2(1, x) = t
  int apart = 0;
  Arguments args;
  for (int i = 0; i < 8000; ++i) {
    const int which = i % 4;
    const float f = static_cast<float>(angle(rng) * (which == 2 ? 0.5 : 1.0));
    const double middle = (static_cast<double>(f) + std::nextafter(f, 4.0f)) / 2;
    const double other = angle(rng) * (kPi - middle) / kPi;  // leaves room for a third angle
    double x = cot(which == 3 ? kPi - other : which == 2 ? kPi - other - middle : middle);
    for (int k = 0; k < 16; ++k) x = std::nextafter(x, kInf);
    for (int k = 0; k < 32; ++k, x = std::nextafter(x, -kInf)) {
      if (which == 0) args.Add(1.0, x, cot(other));
      if (which >= 1) args.Add(1.0, cot(other), x);
      if (which < 2) apart += static_cast<float>(NearAtan2(1.0, x)) != static_cast<float>(std::atan2(1.0, x));
    }
  }
  ExpectSameAngles(args);
  EXPECT_GT(apart, 100);  // the sweep reaches the cases the checks are for
}

TEST(CornerAngles, RandomArgumentsGiveThePlainBits) {
  std::mt19937_64 rng(5);
  Arguments args;
  for (int i = 0; i < 1000000; ++i)
    args.Add(std::fabs(Wide(rng, -420, 420)), Wide(rng, -420, 420), Wide(rng, -420, 420));
  ExpectSameAngles(args);
}

}  // namespace
