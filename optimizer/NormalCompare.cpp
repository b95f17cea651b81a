/*
 * Narrows two 64-bit normals to 32-bit and lets the exact angle test decide, so differences lost
 * in that rounding cannot separate them.
 */
#include "optimizer/NormalCompare.h"

#include "optimizer/MeshOps.h"

namespace modelopt {

bool NormalsEqual(const AcGeVector3d& a, const AcGeVector3d& b, double equalAngle) {
  const Vexo_VertexXYZType fa{static_cast<float>(a.x), static_cast<float>(a.y), static_cast<float>(a.z)};
  const Vexo_VertexXYZType fb{static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.z)};
  return detail::NormalsEqualExact(fa, fb, equalAngle);
}

}  // namespace modelopt
