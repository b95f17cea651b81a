// Geometry of the point weld's candidate grid (WeldPoints.cpp). Private to the library and its
// tests, which place points on the cell boundaries that these functions give.
#pragma once

namespace modelopt {
namespace weldgrid {

// The largest finite distance that Ogre::Vector3::distance returns between 32-bit positions:
// sqrt(FLT_MAX) rounds to just below 2^64, and larger squared sums overflow to +inf. A finite
// setting at or above it passes exactly the pairs whose distance is finite.
constexpr double kLargestDistance = 0x1p64;

// Along one axis, a pair that passes a setting D (<= kLargestDistance) lies at most
// D (1 + 2^-21) + 2^-74 apart: the 32-bit differences, squares, sums and square root each round
// by at most 2^-24 relative, and a difference below 2^-75 may square to 0 (so even distance 0
// passes such pairs). Reach bounds that with room to spare.
inline double Reach(double distance) {
  const double capped = distance < kLargestDistance ? distance : kLargestDistance;
  return (capped + 0x1p-72) * (1.0 + 0x1p-16);
}

// Cells a little over twice the reach wide: a passing partner of a point lies, along each axis,
// in the point's own cell or in the neighbour on the side of the half the point is in. For a
// finite distance >= 0 (negative and NaN settings weld nothing and never reach the grid).
inline double CellWidth(double distance) { return 2.0 * Reach(distance) * (1.0 + 0x1p-8); }

// Where |coordinate / cell width| reaches this, neighbouring 32-bit values lie thousands of cells
// apart, so a partner can pass only with the very same coordinate: the axis is keyed by the
// value's bits instead of a cell index (which would lose precision or overflow).
constexpr double kExactAxisLimit = 0x1p36;

}  // namespace weldgrid
}  // namespace modelopt
