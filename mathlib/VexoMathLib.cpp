/*
 * Forwards the exported class's operations to the inline kernels, so any change to the arithmetic
 * belongs there.
 */
#include "mathlib/VexoMathLib.h"

#include "mathlib/VexoKernels.h"

CVexo_MathLib::CVexo_MathLib() = default;

CVexo_MathLib::~CVexo_MathLib() = default;

Vexo_VertexXYZType CVexo_MathLib::VectorCross(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) {
  return vexo::Cross(a, b);
}

// For (3, 0, 4) the scale is 1 / 5, giving (0.6, 0, 0.8).
Vexo_VertexXYZType CVexo_MathLib::VectorUnit(const Vexo_VertexXYZType& v) { return vexo::Unit(v); }

float CVexo_MathLib::VectorAngle(const Vexo_VertexXYZType& a, const Vexo_VertexXYZType& b) { return vexo::Angle(a, b); }

float CVexo_MathLib::PI() { return vexo::kPi; }
