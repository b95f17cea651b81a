// The size of a preview image, and its "WxH" form on the command line.
#pragma once

#include <cstdint>
#include <string_view>

#include "tools/modelopt/Error.h"

namespace modelopt::preview {

// Output size in pixels. The left panel is width / 2 wide, the right one the rest.
struct ImageSize {
  std::uint32_t width = 1200;
  std::uint32_t height = 600;
};
inline constexpr std::uint32_t kMinImageWidth = 2;    // one pixel column per panel
inline constexpr std::uint32_t kMaxImageSide = 8192;  // per side; keeps buffers below 1 GiB

// True when width is in [kMinImageWidth, kMaxImageSide] and height in [1, kMaxImageSide].
bool IsValidImageSize(ImageSize size);

// Parses "WxH" (decimal digits, a lowercase or uppercase x, decimal digits; nothing else, no
// spaces or signs). Fails with a message naming the text and the accepted range when it is
// malformed or out of range; `size` is then left unchanged.
Error ParseImageSize(std::string_view text, ImageSize& size);

}  // namespace modelopt::preview
