#include "tools/modelopt/cli/Parsers.h"

#include <cstdint>
#include <string>

namespace modelopt::tool {

using preview::ImageSize;
using preview::kMaxImageSide;
using preview::kMinImageWidth;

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
  if (!preview::IsValidImageSize(candidate)) return fail();
  size = candidate;
  return {};
}

Error ParseUpAxis(std::string_view text, preview::UpAxis& up) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lowered.size() == 1) lowered.insert(lowered.begin(), '+');
  for (preview::UpAxis axis : preview::kUpAxes) {
    if (lowered == preview::UpAxisName(axis)) {
      up = axis;
      return {};
    }
  }
  return "invalid up axis '" + std::string(text) + "': expected +x, -x, +y, -y, +z or -z";
}

}  // namespace modelopt::tool
