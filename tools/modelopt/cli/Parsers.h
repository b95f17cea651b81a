// Parsers of option values that name a thing of the preview: its size and its up axis.
#pragma once

#include <string_view>

#include "tools/common/Error.h"
#include "tools/preview/UpAxis.h"
#include "tools/preview/raster/Render.h"

namespace modelopt::tool {

// Parses "WxH" (decimal digits, a lowercase or uppercase x, decimal digits; nothing else, no
// spaces or signs). Fails with a message naming the text and the accepted range when it is
// malformed or out of range (preview::IsValidImageSize); `size` is then left unchanged.
Error ParseImageSize(std::string_view text, preview::ImageSize& size);

// "+x", "-x", "+y", "-y", "+z", "-z", or the bare letter for the plus direction; either case.
// Fails with a message naming the text and the accepted values otherwise; `up` is then left
// unchanged.
Error ParseUpAxis(std::string_view text, preview::UpAxis& up);

}  // namespace modelopt::tool
