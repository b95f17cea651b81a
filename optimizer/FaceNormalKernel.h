// The face normal of one triangle (modelopt::FaceNormal), with the edge and zero tests that the
// smoothing pass's block computation (CornerNormals.h) and write-back (UnitSums.cpp) share with it,
// so that all of them give the same bits. Internal; not installed.
#pragma once

#include "hostapi/DataBatch.h"
#include "mathlib/VexoKernels.h"

namespace modelopt::detail {

inline Vexo_VertexXYZType Edge(const Qarn3DViewAPI::AcGeVector3d& from, const Qarn3DViewAPI::AcGeVector3d& to) {
  // the difference is taken in double before rounding, so far-from-origin triangles keep their shape
  return {static_cast<float>(to.x - from.x), static_cast<float>(to.y - from.y), static_cast<float>(to.z - from.z)};
}

// -0 compares equal to 0; NaN does not
inline bool IsZero(const Vexo_VertexXYZType& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

inline Vexo_VertexXYZType FaceNormal(const Qarn3DViewAPI::AcGeVector3d& p1, const Qarn3DViewAPI::AcGeVector3d& p2,
                                     const Qarn3DViewAPI::AcGeVector3d& p3, bool unit) {
  const Vexo_VertexXYZType e1 = Edge(p1, p2);
  const Vexo_VertexXYZType e2 = Edge(p1, p3);
  const Vexo_VertexXYZType e3 = Edge(p2, p3);  // tested only
  if (IsZero(e1) || IsZero(e2) || IsZero(e3)) return {0.0f, 0.0f, 0.0f};
  const Vexo_VertexXYZType n = vexo::Cross(e1, e2);
  return unit ? vexo::Unit(n) : n;
}

}  // namespace modelopt::detail
