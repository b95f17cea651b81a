// A triangle's unit face normal written as plainly as it reads, for the references that build on
// it: the three edges rounded to 32-bit, the zero vector when any of them is zero in every
// component, otherwise the unit cross product of the first two, through CVexo_MathLib.
#pragma once

#include "hostapi/DataBatch.h"
#include "mathlib/VexoMathLib.h"

namespace reference {

inline bool IsZero(const Vexo_VertexXYZType& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

inline Vexo_VertexXYZType FaceNormal(CVexo_MathLib& math, const Qarn3DViewAPI::AcGeVector3d& p1,
                                     const Qarn3DViewAPI::AcGeVector3d& p2, const Qarn3DViewAPI::AcGeVector3d& p3) {
  const Vexo_VertexXYZType e1{static_cast<float>(p2.x - p1.x), static_cast<float>(p2.y - p1.y),
                              static_cast<float>(p2.z - p1.z)};
  const Vexo_VertexXYZType e2{static_cast<float>(p3.x - p1.x), static_cast<float>(p3.y - p1.y),
                              static_cast<float>(p3.z - p1.z)};
  const Vexo_VertexXYZType e3{static_cast<float>(p3.x - p2.x), static_cast<float>(p3.y - p2.y),
                              static_cast<float>(p3.z - p2.z)};
  if (IsZero(e1) || IsZero(e2) || IsZero(e3)) return {0.0f, 0.0f, 0.0f};
  return math.VectorUnit(math.VectorCross(e1, e2));
}

}  // namespace reference
