/*
 * Adds each triangle's raw cross product to a sum at its three corners, then scales every vertex's
 * sum to unit length. The cross product stays unscaled because its length is the area weight.
 */
#include "tools/preview/AreaNormals.h"

#include <cmath>
#include <stdexcept>

namespace modelopt::preview {

std::vector<float> AreaWeightedNormals(const std::vector<float>& positions,
                                       const std::vector<std::uint32_t>& triangles) {
  if (positions.size() % 3 != 0) throw std::invalid_argument("AreaWeightedNormals: positions are not x, y, z triples");
  if (triangles.size() % 3 != 0) throw std::invalid_argument("AreaWeightedNormals: triangles are not index triples");
  const std::size_t vertices = positions.size() / 3;
  std::vector<double> sums(positions.size(), 0.0);
  for (std::size_t t = 0; t < triangles.size(); t += 3) {
    double p[3][3];
    bool usable = true;
    // Stops at the first bad corner and may leave `p` partly unset, so `usable` must be tested
    // before `p` is read. All three corners are checked before any sum changes.
    for (int k = 0; k < 3 && usable; ++k) {
      const std::uint32_t v = triangles[t + k];
      usable = v < vertices;
      for (int c = 0; c < 3 && usable; ++c) {
        p[k][c] = positions[std::size_t(v) * 3 + c];
        usable = std::isfinite(p[k][c]);
      }
    }
    if (!usable) continue;
    const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    // Corners (0,0,0), (2,0,0), (0,2,0) give (0,0,4): length 4 for an area of 2.
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    for (int k = 0; k < 3; ++k) {
      double* sum = &sums[std::size_t(triangles[t + k]) * 3];
      sum[0] += n[0];
      sum[1] += n[1];
      sum[2] += n[2];
    }
  }
  std::vector<float> normals(positions.size(), 0.0f);
  for (std::size_t v = 0; v < vertices; ++v) {
    const double* s = &sums[v * 3];
    const double length = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    // The negated test also catches NaN; skipped vertices keep the zeros they were filled with.
    if (!(length > 0.0) || !std::isfinite(length)) continue;
    for (int c = 0; c < 3; ++c) normals[v * 3 + c] = float(s[c] / length);
  }
  return normals;
}

}  // namespace modelopt::preview
