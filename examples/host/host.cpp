// A host in twenty lines of real work: fill a batch with a tessellated CAD part (a cylinder whose
// side is cut into unequal strips, with fan caps), smooth its normals, print what changed.
#include <mathlib/Pi.h>
#include <optimizer/ModelOptimizer.h>

#include <cmath>
#include <cstdio>

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

namespace {

// A cylinder of radius 1 and height 2 around z. The side strips are tessellated unevenly (as CAD
// exporters do), so area-weighted normals would tilt at the rim; the caps are fans sharing the rim.
void AddCylinder(DataBatch& batch, int segments) {
  const double pi = vexo::kPiDouble;
  for (int ring = 0; ring < 2; ++ring) {
    for (int s = 0; s < segments; ++s) {
      // unequal angular steps: every other segment is three times as wide
      const double t = 2.0 * pi * (s + 0.5 * (s % 2)) / segments;
      DataPoint p;
      p.position = {std::cos(t), std::sin(t), ring == 0 ? -1.0 : 1.0};
      batch.AddPoint(p);
    }
  }
  const auto n = static_cast<std::uint32_t>(segments);
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t a = s, b = (s + 1) % n, c = n + s, d = n + (s + 1) % n;
    batch.AddFace({a, b, d});
    batch.AddFace({a, d, c});
  }
  for (std::uint32_t s = 1; s + 1 < n; ++s) {
    batch.AddFace({0, s + 1, s});          // bottom cap, facing -z
    batch.AddFace({n, n + s, n + s + 1});  // top cap, facing +z
  }
}

}  // namespace

int main() {
  DataBatch batch;
  batch.m_pointChunkSize = 64;
  batch.m_faceChunkSize = 64;
  AddCylinder(batch, 24);

  const std::uint32_t shown[] = {0u, 1u, 24u};
  Qarn3DViewAPI::AcGeVector3d before[3];
  for (int k = 0; k < 3; ++k) before[k] = batch.GetPoint(shown[k]).normal;
  CModelOptimizer optimizer(true, 1.0);  // smooth, normals within 1 degree count once
  if (!optimizer.Optimize(&batch)) {
    std::fprintf(stderr, "the batch was refused; its normals are unchanged\n");
    return 1;
  }
  std::printf("%u points, %u triangles\n", batch.GetPointCount(), batch.GetFaceCount());
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t i = shown[k];
    const auto& p = batch.GetPoint(i);
    std::printf(
        "point %2u at (%+.3f, %+.3f, %+.3f): normal was (%g, %g, %g), now (%+.4f, %+.4f, %+.4f), from %zu distinct "
        "face normals\n",
        i, p.position.x, p.position.y, p.position.z, before[k].x, before[k].y, before[k].z, p.normal.x, p.normal.y,
        p.normal.z, optimizer.GetNormalGroups().NormalCount(i));
  }
  return 0;
}
