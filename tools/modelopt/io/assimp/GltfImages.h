// Images a glTF file can hold: PNG and JPEG only. Internal; not installed.
#pragma once

#include <cstddef>
#include <string>

struct aiTexture;

namespace modelopt::io {

// True when `bytes` start as a PNG or a JPEG file does.
bool IsPngOrJpeg(const unsigned char* bytes, std::size_t size);

// Makes `texture` a PNG image that a glTF file can hold: a compressed image of another kind (TGA,
// BMP, PSD, GIF, ...) is decoded with stb_image and encoded again as an 8-bit RGBA PNG, and raw
// texels (mHeight > 0) are encoded as they are. PNG and JPEG images are left alone. Returns an
// empty string, or why the image could not be converted (it is then left as it was). Throws
// std::bad_alloc.
std::string ConvertToPng(aiTexture& texture);

}  // namespace modelopt::io
