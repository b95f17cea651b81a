/*
 * Gives callers of the exported function the same normal bits as the inline kernel.
 */
#include "optimizer/FaceNormalKernel.h"
#include "optimizer/MeshOps.h"

namespace modelopt {

Vexo_VertexXYZType FaceNormal(const AcGeVector3d& p1, const AcGeVector3d& p2, const AcGeVector3d& p3, bool unit) {
  return detail::FaceNormal(p1, p2, p3, unit);
}

}  // namespace modelopt
