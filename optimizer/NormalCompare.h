// The equal-normal test in two forms: the exact one, and a fast one for unit vectors that decides
// most pairs from their dot product and falls back to the exact one near the threshold.
// Internal; not installed.
#pragma once

#include "mathlib/VexoKernels.h"

namespace modelopt::detail {

// Degrees of a 32-bit angle in radians: (180 / pi) first, then the product, both in double.
inline double Degrees(float radians) { return (180.0 / static_cast<double>(vexo::kPi)) * static_cast<double>(radians); }

inline bool NormalsEqualExact(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b, double equalAngle) {
  // not greater: equal at the threshold, and equal when the comparison is unordered (NaN)
  return !(Degrees(vexo::Angle(a, b)) > equalAngle);
}

// Same answer as NormalsEqualExact for vectors that are results of vexo::Unit (length 1 within
// 1e-6, or holding a NaN), at a dot product in the common case.
class EqualNormalTest {
 public:
  explicit EqualNormalTest(double equalAngle);

  bool operator()(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) const {
    const double dot = static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
    if (dot >= sureEqual_) return true;
    if (dot <= sureUnequal_) return false;
    return NormalsEqualExact(a, b, equalAngle_);  // near the threshold, or NaN
  }

 private:
  double equalAngle_;
  double sureEqual_;    // a dot product at or above this is an angle within the threshold
  double sureUnequal_;  // at or below this, an angle beyond it
};

}  // namespace modelopt::detail
