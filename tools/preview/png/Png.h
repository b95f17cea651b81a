// The preview as PNG bytes, encoded with libspng. Writing them is the caller's business.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/common/Error.h"
#include "tools/preview/raster/Render.h"

namespace modelopt::preview {

// Encodes `image` as an 8-bit RGB PNG with no time stamp or other ancillary chunk, so that the same
// image gives the same bytes. Fails, with `png` empty, for an image that is empty or whose pixels do
// not match its size, and for a failed encode.
Error EncodePng(const Image& image, std::vector<std::uint8_t>& png);

}  // namespace modelopt::preview
