// When two normals count as one direction: the rule itself (NormalsEqualExact, which
// modelopt::NormalsEqual and CModelOptimizer::IsNormalEqual answer with), and the fast form of it
// that the smoothing pass uses on unit vectors. Internal; not installed.
#pragma once

#include "mathlib/VexoKernels.h"

namespace modelopt::detail {

// Degrees of a 32-bit angle in radians: (180 / pi) first, then the product, both in double.
inline double Degrees(float radians) { return (180.0 / static_cast<double>(vexo::kPi)) * static_cast<double>(radians); }

// True when the angle between a and b, in degrees, is not greater than `equalAngle`.
inline bool NormalsEqualExact(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b, double equalAngle) {
  // not greater: equal at the threshold, and equal when the comparison is unordered (NaN)
  return !(Degrees(vexo::Angle(a, b)) > equalAngle);
}

// Same answer as NormalsEqualExact for vectors that are results of vexo::Unit (length 1 within
// 1e-6, or holding a NaN): most pairs are decided by a float dot product, most of the rest by a
// double one, each against bounds with a proven margin; only pairs near the threshold (and NaN)
// reach the exact angle test.
class UnitNormalsEqual {
 public:
  explicit UnitNormalsEqual(double equalAngle);

  bool operator()(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) const {
    // most pairs are decided by a dot product in float, whose error the wider margins cover
    const float quick = a.x * b.x + a.y * b.y + a.z * b.z;
    if (quick >= quickEqual_) return true;
    if (quick <= quickUnequal_) return false;
    const double dot = static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
    if (dot >= sureEqual_) return true;
    if (dot <= sureUnequal_) return false;
    return NormalsEqualExact(a, b, equalAngle_);  // near the threshold, or NaN
  }

 private:
  void SetBounds(double equalAngle);

  double equalAngle_;
  double sureEqual_;    // a dot product at or above this is an angle within the threshold
  double sureUnequal_;  // at or below this, an angle beyond it
  float quickEqual_;    // the same bounds for the float dot product, widened by its rounding error
  float quickUnequal_;
};

}  // namespace modelopt::detail
