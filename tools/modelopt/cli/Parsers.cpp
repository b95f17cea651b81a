#include <string>

#include "tools/preview/raster/Render.h"

namespace modelopt::preview {

bool IsValidImageSize(ImageSize size) {
  return size.width >= kMinImageWidth && size.width <= kMaxImageSide && size.height >= 1 &&
         size.height <= kMaxImageSide;
}

Error ParseImageSize(std::string_view text, ImageSize& size) {
  const auto fail = [&]() -> Error {
    return "invalid preview size '" + std::string(text) + "': expected WxH such as 1200x600, width " +
           std::to_string(kMinImageWidth) + " to " + std::to_string(kMaxImageSide) + ", height 1 to " +
           std::to_string(kMaxImageSide);
  };
  const std::size_t cross = text.find_first_of("xX");
  if (cross == std::string_view::npos) return fail();
  std::uint32_t parsed[2] = {0, 0};
  const std::string_view parts[2] = {text.substr(0, cross), text.substr(cross + 1)};
  for (int i = 0; i < 2; ++i) {
    // at most 5 digits: enough for the largest side, and no overflow
    if (parts[i].empty() || parts[i].size() > 5) return fail();
    for (char ch : parts[i]) {
      if (ch < '0' || ch > '9') return fail();
      parsed[i] = parsed[i] * 10 + std::uint32_t(ch - '0');
    }
  }
  const ImageSize candidate{parsed[0], parsed[1]};
  if (!IsValidImageSize(candidate)) return fail();
  size = candidate;
  return {};
}

}  // namespace modelopt::preview
