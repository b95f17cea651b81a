// The equal-normal rule on 64-bit vectors (modelopt::NormalsEqual), and the dot-product bounds with
// which the fast test decides most pairs.
#include "optimizer/NormalsEqual.h"

#include <cmath>
#include <limits>

#include "optimizer/MeshOps.h"

namespace modelopt::detail {
namespace {

// |cos(angle) - dot| for vectors of length 1 within 1e-6, with room for the rounding of the dot
// product and of atan2
constexpr double kDotSlack = 4e-6;
constexpr double kAngleSlack = 1e-6;  // relative

}  // namespace

UnitNormalsEqual::UnitNormalsEqual(double equalAngle) : equalAngle_(equalAngle) {
  SetBounds(equalAngle);
  // a float dot product of two vectors of length 1 within 1e-6 is within 3e-7 of the exact one
  constexpr double kFloatSlack = 1e-6;
  constexpr float kFloatInf = std::numeric_limits<float>::infinity();
  quickEqual_ = static_cast<float>(sureEqual_ + kFloatSlack);
  if (static_cast<double>(quickEqual_) < sureEqual_ + kFloatSlack) quickEqual_ = std::nextafter(quickEqual_, kFloatInf);
  quickUnequal_ = static_cast<float>(sureUnequal_ - kFloatSlack);
  if (static_cast<double>(quickUnequal_) > sureUnequal_ - kFloatSlack)
    quickUnequal_ = std::nextafter(quickUnequal_, -kFloatInf);
}

void UnitNormalsEqual::SetBounds(double equalAngle) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // the largest 32-bit angle whose degrees do not exceed the threshold
  if (std::isnan(equalAngle) || Degrees(vexo::kPi) <= equalAngle) {
    sureEqual_ = -kInf;  // every angle is within it
    sureUnequal_ = -kInf;
    return;
  }
  if (equalAngle < 0.0) {
    sureEqual_ = kInf;  // no angle is within it (a NaN still falls through to the exact test)
    sureUnequal_ = kInf;
    return;
  }
  float t = static_cast<float>(equalAngle / Degrees(1.0f));
  while (t > 0.0f && Degrees(t) > equalAngle) t = std::nextafter(t, 0.0f);
  while (t < vexo::kPi && Degrees(std::nextafter(t, vexo::kPi)) <= equalAngle) t = std::nextafter(t, vexo::kPi);
  const double below = static_cast<double>(t) * (1.0 - kAngleSlack);
  const double above = static_cast<double>(std::nextafter(t, vexo::kPi)) * (1.0 + kAngleSlack);
  sureEqual_ = std::cos(below) + kDotSlack;
  sureUnequal_ = above >= vexo::kPiDouble ? -kInf : std::cos(above) - kDotSlack;
}

}  // namespace modelopt::detail

namespace modelopt {

bool NormalsEqual(const AcGeVector3d& a, const AcGeVector3d& b, double equalAngle) {
  const Vexo_VertexXYZType fa{static_cast<float>(a.x), static_cast<float>(a.y), static_cast<float>(a.z)};
  const Vexo_VertexXYZType fb{static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.z)};
  return detail::NormalsEqualExact(fa, fb, equalAngle);
}

}  // namespace modelopt
