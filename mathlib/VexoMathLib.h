// 32-bit vector operations used by the optimizer: cross product, unit vector, angle and pi.
#pragma once

#include "mathlib/Pi.h"
#include "modeloptimizer_export.h"

// Three 32-bit components, filled and read field by field.
struct Vexo_VertexXYZType {
  float x;
  float y;
  float z;
};

// Holds no data. The operations are members (not static) so that an optimizer can own one object
// and call it; every result depends on the arguments alone.
class MODELOPTIMIZER_EXPORT CVexo_MathLib {
 public:
  CVexo_MathLib();
  ~CVexo_MathLib();

  // a x b, each component a 32-bit difference of 32-bit products (no fused multiply-add).
  Vexo_VertexXYZType VectorCross(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b);

  // v scaled to length 1. The zero vector gives the zero vector. Any other finite vector gives a
  // unit vector, however tiny or huge its length (the length is taken in 64-bit floating point).
  // A vector with an infinite or NaN component gives NaN or zero components; nothing is raised.
  Vexo_VertexXYZType VectorUnit(const Vexo_VertexXYZType& v);

  // Angle between the directions of a and b in radians, 0 to pi: atan2(|a x b|, a . b) evaluated
  // in 64-bit floating point and rounded to 32-bit, so it is accurate near 0 and pi alike. A zero
  // vector gives 0 against anything; a NaN component gives NaN.
  float VectorAngle(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b);

  // The 32-bit float nearest pi.
  static float PI();
};
