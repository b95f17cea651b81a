// Inline forms of the vector operations, shared by CVexo_MathLib and the optimizer's inner loops so
// that both give the same bits. Internal; not installed.
#pragma once

#include <cmath>

#include "mathlib/VexoMathLib.h"

namespace vexo {

inline Vexo_VertexXYZType Cross(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) {
  // each product is rounded to float before the difference, as a compiler without contraction does
  const float xa = a.y * b.z, xb = a.z * b.y;
  const float ya = a.z * b.x, yb = a.x * b.z;
  const float za = a.x * b.y, zb = a.y * b.x;
  return {xa - xb, ya - yb, za - zb};
}

// Scale factor of Unit: 1 / |v| in double. Squares of 32-bit values neither overflow nor underflow
// in double, so no pre-scaling is needed. Returns 0 for the zero vector.
inline double InverseLength(float x, float y, float z) {
  const double dx = x, dy = y, dz = z;
  const double squared = dx * dx + dy * dy + dz * dz;
  if (squared == 0.0) return 0.0;
  return 1.0 / std::sqrt(squared);
}

inline Vexo_VertexXYZType Unit(const Vexo_VertexXYZType& v) {
  const double scale = InverseLength(v.x, v.y, v.z);
  return {static_cast<float>(v.x * scale), static_cast<float>(v.y * scale), static_cast<float>(v.z * scale)};
}

inline float Angle(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) {
  // products of two floats are exact in double; the sums round once each
  const double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z;
  const double cx = ay * bz - az * by;
  const double cy = az * bx - ax * bz;
  const double cz = ax * by - ay * bx;
  const double cross = std::sqrt(cx * cx + cy * cy + cz * cz);
  const double dot = ax * bx + ay * by + az * bz;
  return static_cast<float>(std::atan2(cross, dot));
}

inline constexpr float kPi = static_cast<float>(kPiDouble);

}  // namespace vexo
