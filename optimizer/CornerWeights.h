// The weights of triangles' corners in the crease pass's fans, a block of triangles at a time
// (CornerWeightBlock), and the corner angles' fast path, which gives exactly the bits of the
// std::atan2 formula and falls back on it whenever a rounding is close. Internal; not installed.
#pragma once

#include <cmath>
#include <cstdint>

#include "hostapi/DataBatch.h"
#include "optimizer/CornerNormals.h"
#include "optimizer/MeshOps.h"
#include "optimizer/SimdUnit.h"

namespace modelopt::crease {

// The angles atan2(area2, x0), atan2(area2, x1) and max(0, pi - first - second), each in double
// and rounded to float, a NaN angle as 0: the formula CornerAngles is held to.
void ExactCornerAngles(double area2, double x0, double x1, float* angle);

// The bits of ExactCornerAngles for any arguments (NaN and infinities included), mostly without
// std::atan2; for triangles 0 to count - 1 of the arrays (angle[k] gets triangle k's three), in
// SIMD lanes up to `width`.
void CornerAngles(double area2, double x0, double x1, float* angle);
void CornerAngles(std::uint32_t count, const double* area2, const double* x0, const double* x1, float (*angle)[3],
                  detail::SimdWidth width = detail::SimdWidth::kWidest);

// NearAtan2's arguments: y in [2^-400, 2^400] and |x| at most 2^400 (not NaN).
inline bool NearAtan2Takes(double y, double x) {
  return y >= 0x1p-400 && y <= 0x1p400 && x >= -0x1p400 && x <= 0x1p400;
}

// atan2(y, x) in radians for arguments NearAtan2Takes, within a relative 2^-49 of the true
// angle; kNearMargin bounds its distance from std::atan2 with room to spare.
double NearAtan2(double y, double x);
constexpr double kNearMargin = 0x1p-40;

// The weights of the corners of a block of triangles (none degenerate: the weights of a
// degenerate one are of no use), in double from the positions and rounded to float: each corner's
// angle in radians, or Max's sin(angle) / (|e1| |e2|), both from the one cross product of the
// edges at the first corner (twice the area) and the edges' dot products and lengths; the angle at
// the third corner is what the other two leave of pi. Max's weight is kept within the normal
// floats, so that a very small or very large mesh neither loses its triangles nor overflows; a NaN
// weight (a non-finite coordinate) counts as 0.
class CornerWeightBlock {
 public:
  // the corner normals' block's size: both are filled from one run of triangles
  static constexpr std::uint32_t kSize = detail::CornerNormalBlock::kSize;

  // Keeps triangle k's edges (k below kSize).
  void Load(std::uint32_t k, const Qarn3DViewAPI::AcGeVector3d& p0, const Qarn3DViewAPI::AcGeVector3d& p1,
            const Qarn3DViewAPI::AcGeVector3d& p2) {
    edge_[0][k] = p1.x - p0.x, edge_[1][k] = p1.y - p0.y, edge_[2][k] = p1.z - p0.z;  // u: p0 to p1
    edge_[3][k] = p2.x - p0.x, edge_[4][k] = p2.y - p0.y, edge_[5][k] = p2.z - p0.z;  // v: p0 to p2
    edge_[6][k] = p2.x - p1.x, edge_[7][k] = p2.y - p1.y, edge_[8][k] = p2.z - p1.z;  // w: p1 to p2
  }
  // The weights of triangles 0 to count - 1 by the rule (not kEqualNormals).
  void Compute(FaceWeights rule, std::uint32_t count);
  const float* Weights(std::uint32_t k) const { return weight_[k]; }

 private:
  double edge_[9][kSize];                        // [u, v, w][x, y, z][triangle]
  double area2_[kSize], x0_[kSize], x1_[kSize];  // twice the area; u.v and -(u.w)
  float weight_[kSize][3];
};

}  // namespace modelopt::crease
