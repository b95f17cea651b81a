// The baseline that the smoothing benchmarks measure against: area-weighted vertex normals over
// flat float arrays, the plain single-thread loop a host would write without the library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace modelopt_bench {

inline void PlainNormals(const std::vector<float>& pos, const std::vector<std::uint32_t>& idx,
                         std::vector<float>& nrm) {
  std::fill(nrm.begin(), nrm.end(), 0.0f);
  const float* p = pos.data();
  float* n = nrm.data();
  for (std::size_t t = 0; t < idx.size(); t += 3) {
    const std::uint32_t a = idx[t], b = idx[t + 1], c = idx[t + 2];
    const float e1x = p[3 * b] - p[3 * a], e1y = p[3 * b + 1] - p[3 * a + 1], e1z = p[3 * b + 2] - p[3 * a + 2];
    const float e2x = p[3 * c] - p[3 * a], e2y = p[3 * c + 1] - p[3 * a + 1], e2z = p[3 * c + 2] - p[3 * a + 2];
    const float cx = e1y * e2z - e1z * e2y, cy = e1z * e2x - e1x * e2z, cz = e1x * e2y - e1y * e2x;
    for (std::uint32_t v : {a, b, c}) {
      n[3 * v] += cx;
      n[3 * v + 1] += cy;
      n[3 * v + 2] += cz;
    }
  }
  for (std::size_t v = 0; v < nrm.size(); v += 3) {
    const float len = std::sqrt(n[v] * n[v] + n[v + 1] * n[v + 1] + n[v + 2] * n[v + 2]);
    if (len > 0.0f) {
      const float inv = 1.0f / len;
      n[v] *= inv;
      n[v + 1] *= inv;
      n[v + 2] *= inv;
    }
  }
}

}  // namespace modelopt_bench
