// The weights of triangles' corners in the crease pass's fans, a block of triangles at a time
// (CornerWeightBlock), and the corner angles' fast path, which gives exactly the bits of the
// std::atan2 formula and falls back on it whenever a rounding is close. Internal; not installed.
#pragma once

#include <cmath>
#include <cstdint>

#include "hostapi/DataBatch.h"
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
  static constexpr std::uint32_t kSize = 128;

  // Keeps triangle k's terms (k below kSize).
  void Load(std::uint32_t k, const Qarn3DViewAPI::AcGeVector3d& p0, const Qarn3DViewAPI::AcGeVector3d& p1,
            const Qarn3DViewAPI::AcGeVector3d& p2) {
    const double ux = p1.x - p0.x, uy = p1.y - p0.y, uz = p1.z - p0.z;  // p0 to p1
    const double vx = p2.x - p0.x, vy = p2.y - p0.y, vz = p2.z - p0.z;  // p0 to p2
    const double wx = p2.x - p1.x, wy = p2.y - p1.y, wz = p2.z - p1.z;  // p1 to p2
    const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
    area2_[k] = std::sqrt(cx * cx + cy * cy + cz * cz);
    x0_[k] = ux * vx + uy * vy + uz * vz;
    x1_[k] = -(ux * wx + uy * wy + uz * wz);
    uu_[k] = ux * ux + uy * uy + uz * uz;
    vv_[k] = vx * vx + vy * vy + vz * vz;
    ww_[k] = wx * wx + wy * wy + wz * wz;
  }
  // The weights of triangles 0 to count - 1 by the rule (not kEqualNormals).
  void Compute(FaceWeights rule, std::uint32_t count);
  const float* Weights(std::uint32_t k) const { return weight_[k]; }

 private:
  double area2_[kSize], x0_[kSize], x1_[kSize];  // twice the area; the dot products at p0 and p1
  double uu_[kSize], vv_[kSize], ww_[kSize];     // the squared lengths of p0p1, p0p2, p1p2
  float weight_[kSize][3];
};

}  // namespace modelopt::crease
