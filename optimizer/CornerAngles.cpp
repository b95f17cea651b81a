// Corner angles without std::atan2 where the float they round to is certain.
//
// NearAtan2 reduces atan2(y, x) to atan(t), t = min(y, |x|) / max(y, |x|) in [0, 1], then to
// atan(c) + atan(d) with c = k/16 nearest t and d = (t - c) / (1 + t c), |d| at most about 1/32
// (t - c is exact: both are whole multiples of t's ulp, and they are close); atan(d) is its series
// to d^9, whose remainder is below |d|^11 / 11, a relative 2^-53 of d. The table holds atan(k/16) rounded to nearest.
// Each step adds a few roundings of 2^-53 relative, and the steps pi/2 - a and pi - a start from a <= pi/4 or end at
// least at pi/4, so the result is within a relative 2^-49 of the true angle; std::atan2 is within an ulp of it (2^-52).
// kNearMargin, a relative 2^-40, bounds the distance between the two with room for the roundings of the checks below.
//
// Float rounding is monotonic: when w - m and w + m round to the same float, so does every value
// between them, std::atan2's among them. The third angle is computed from the first two in the
// same order as the plain formula, so it lies within the sum of their margins plus the two
// subtractions' roundings on either side (each below 2^-52, the angles being at most pi). Any
// triangle whose three floats are not all settled that way takes the plain formula.

#include "optimizer/CornerAngles.h"

#include <algorithm>
#include <cmath>

#include "mathlib/Pi.h"

namespace modelopt::crease {
namespace {

// atan(k/16), k = 0 to 16, rounded to nearest.
constexpr double kAtanSixteenths[17] = {
    0.0,
    0x1.ff55bb72cfdeap-5,
    0x1.fd5ba9aac2f6ep-4,
    0x1.7b97b4bce5b02p-3,
    0x1.f5b75f92c80ddp-3,
    0x1.362773707ebccp-2,
    0x1.6f61941e4def1p-2,
    0x1.a64eec3cc23fdp-2,
    0x1.dac670561bb4fp-2,
    0x1.0657e94db30d0p-1,
    0x1.1e00babdefeb4p-1,
    0x1.345f01cce37bbp-1,
    0x1.4978fa3269ee1p-1,
    0x1.5d58987169b18p-1,
    0x1.700a7c5784634p-1,
    0x1.819d0b7158a4dp-1,
    0x1.921fb54442d18p-1,
};

constexpr double kHalfPi = 0x1.921fb54442d18p+0;

// The slack for the subtractions that make the third angle, on both sides, and its check.
constexpr double kThirdSlack = 0x1p-48;

// True when every value within m of w rounds to the float that w does.
inline bool Settled(double w, double m) { return static_cast<float>(w - m) == static_cast<float>(w + m); }

}  // namespace

void ExactCornerAngles(double area2, double x0, double x1, float* angle) {
  double w[3];
  w[0] = std::atan2(area2, x0);
  w[1] = std::atan2(area2, x1);
  w[2] = std::max(0.0, vexo::kPiDouble - w[0] - w[1]);
  for (int c = 0; c < 3; ++c) angle[c] = w[c] == w[c] ? static_cast<float>(w[c]) : 0.0f;
}

double NearAtan2(double y, double x) {
  const double ax = std::fabs(x);
  const bool steep = y > ax;
  const double t = steep ? ax / y : y / ax;
  const int k = static_cast<int>(t * 16.0 + 0.5);
  const double c = k * 0.0625;
  const double d = (t - c) / (1.0 + t * c);
  const double z = d * d;
  const double series = d + d * z * (-1.0 / 3.0 + z * (1.0 / 5.0 + z * (-1.0 / 7.0 + z * (1.0 / 9.0))));
  double a = kAtanSixteenths[k] + series;
  if (steep) a = kHalfPi - a;
  if (x < 0.0) a = vexo::kPiDouble - a;
  return a;
}

void CornerAngles(double area2, double x0, double x1, float* angle) {
  if (NearAtan2Takes(area2, x0) && NearAtan2Takes(area2, x1)) {
    const double w0 = NearAtan2(area2, x0), w1 = NearAtan2(area2, x1);
    const double m0 = w0 * kNearMargin, m1 = w1 * kNearMargin;
    const double w2 = vexo::kPiDouble - w0 - w1, m2 = m0 + m1 + kThirdSlack;
    // the third angle is settled at a float, or surely clamped to 0
    const bool third = w2 + m2 < 0.0 || (w2 - m2 > 0.0 && Settled(w2, m2));
    if (third && Settled(w0, m0) && Settled(w1, m1)) {
      angle[0] = static_cast<float>(w0);
      angle[1] = static_cast<float>(w1);
      angle[2] = w2 > 0.0 ? static_cast<float>(w2) : 0.0f;
      return;
    }
  }
  ExactCornerAngles(area2, x0, x1, angle);
}

}  // namespace modelopt::crease
