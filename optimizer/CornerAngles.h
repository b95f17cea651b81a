// The three angles of a triangle in radians, rounded to float, from twice its area and the dot
// products of the edges at two of its corners: a fast path that gives exactly the bits of the
// std::atan2 formula, which it falls back on whenever a rounding is close. Internal; not installed.
#pragma once

namespace modelopt::crease {

// The angles atan2(area2, x0), atan2(area2, x1) and max(0, pi - first - second), each in double
// and rounded to float, a NaN angle as 0: the formula CornerAngles is held to.
void ExactCornerAngles(double area2, double x0, double x1, float* angle);

// The bits of ExactCornerAngles for any arguments (NaN and infinities included), mostly without
// std::atan2.
void CornerAngles(double area2, double x0, double x1, float* angle);

// NearAtan2's arguments: y in [2^-400, 2^400] and |x| at most 2^400 (not NaN).
inline bool NearAtan2Takes(double y, double x) {
  return y >= 0x1p-400 && y <= 0x1p400 && x >= -0x1p400 && x <= 0x1p400;
}

// atan2(y, x) in radians for arguments NearAtan2Takes, within a relative 2^-49 of the true
// angle; kNearMargin bounds its distance from std::atan2 with room to spare.
double NearAtan2(double y, double x);
constexpr double kNearMargin = 0x1p-40;

}  // namespace modelopt::crease
