// Pixel helpers and the shading measure that the renderer's tests and the tool's tests share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "tools/preview/raster/Render.h"

namespace modelopt::preview::test {

inline Rgb Pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.rgb[(std::size_t(y) * image.width + x) * 3];
  return {p[0], p[1], p[2]};
}
inline bool Same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
inline bool IsBackground(const Image& image, std::uint32_t x, std::uint32_t y) {
  return Same(Pixel(image, x, y), kBackground);
}
inline int Luma(Rgb c) { return c.r + c.g + c.b; }

// Shading measured over one panel. A jump is a step between neighbouring pixels (summed RGB) of
// more than kJump that is also more than twice the steps on either side of it along the same row or
// column: a facet edge, not the steep but steady fall of the light towards the rim. Only pixels
// whose whole 5x5 neighbourhood is covered are measured, so the silhouette never counts.
struct PanelStats {
  std::size_t covered = 0;  // non-background pixels
  std::size_t steps = 0;    // steps measured
  std::size_t jumps = 0;
  int largestStep = 0;
  double centreX = 0, centreY = 0;  // of the covered pixels, relative to the panel
};
inline constexpr int kJump = 6;

// Over the columns [left, left + width) and the rows from `top` down (below a caption band).
inline PanelStats Measure(const Image& image, std::uint32_t left, std::uint32_t width, std::uint32_t top = 0) {
  PanelStats stats;
  const auto inside = [&](std::int64_t x, std::int64_t y) {
    for (std::int64_t dy = -2; dy <= 2; ++dy)
      for (std::int64_t dx = -2; dx <= 2; ++dx) {
        const std::int64_t px = x + dx, py = y + dy;
        if (px < left || px >= std::int64_t(left + width) || py < top || py >= image.height) return false;
        if (IsBackground(image, std::uint32_t(px), std::uint32_t(py))) return false;
      }
    return true;
  };
  const auto luma = [&](std::int64_t x, std::int64_t y) {
    return Luma(Pixel(image, std::uint32_t(x), std::uint32_t(y)));
  };
  for (std::uint32_t y = top; y < image.height; ++y) {
    for (std::uint32_t x = left; x < left + width; ++x) {
      if (IsBackground(image, x, y)) continue;
      ++stats.covered;
      stats.centreX += x - left;
      stats.centreY += y - top;
      // the step from (x, y) to the next pixel, between the steps before and after it
      for (const auto& [dx, dy] : {std::pair<int, int>{1, 0}, std::pair<int, int>{0, 1}}) {
        if (!inside(x - dx, y - dy) || !inside(x + 2 * dx, y + 2 * dy)) continue;
        int step[3];
        for (int k = 0; k < 3; ++k)
          step[k] = std::abs(luma(x + (k * dx), y + (k * dy)) - luma(x + (k - 1) * dx, y + (k - 1) * dy));
        ++stats.steps;
        if (step[1] > kJump && step[1] > 2 * std::max(step[0], step[2])) ++stats.jumps;
        stats.largestStep = std::max(stats.largestStep, step[1]);
      }
    }
  }
  if (stats.covered > 0) {
    stats.centreX /= double(stats.covered);
    stats.centreY /= double(stats.covered);
  }
  return stats;
}

inline std::size_t CountCovered(const Image& image) { return Measure(image, 0, image.width).covered; }

}  // namespace modelopt::preview::test
