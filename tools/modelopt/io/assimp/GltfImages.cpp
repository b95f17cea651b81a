#include "tools/modelopt/io/assimp/GltfImages.h"

#include <assimp/texture.h>
#include <spng.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#define STBI_ONLY_TGA
#define STBI_ONLY_BMP
#define STBI_ONLY_PSD
#define STBI_ONLY_GIF
#define STBI_ONLY_HDR
#define STBI_ONLY_PIC
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace modelopt::io {
namespace {

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// `rgba` (width x height, 4 bytes a pixel) as PNG bytes, or an error.
std::string EncodeRgba(const unsigned char* rgba, unsigned width, unsigned height, std::string& png) {
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return "cannot start the PNG encoder";
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx.get(), rgba, std::size_t(width) * height * 4, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t length = 0;
  std::unique_ptr<void, FreeDeleter> buffer;
  if (rc == 0) buffer.reset(spng_get_png_buffer(ctx.get(), &length, &rc));
  if (rc != 0 || !buffer) return std::string("cannot encode it as PNG: ") + spng_strerror(rc);
  png.assign(static_cast<const char*>(buffer.get()), length);
  return {};
}

// Replaces the texture's data with `png`, as a compressed image.
void HoldPng(aiTexture& texture, const std::string& png) {
  // allocated as texels, which is how the texture's destructor frees them
  auto* data = new aiTexel[(png.size() + sizeof(aiTexel) - 1) / sizeof(aiTexel)];
  std::memcpy(data, png.data(), png.size());
  delete[] texture.pcData;
  texture.pcData = data;
  texture.mWidth = static_cast<unsigned>(png.size());
  texture.mHeight = 0;
  std::memset(texture.achFormatHint, 0, sizeof texture.achFormatHint);
  std::strncpy(texture.achFormatHint, "png", HINTMAXTEXTURELEN - 1);
}

}  // namespace

bool IsPngOrJpeg(const unsigned char* bytes, std::size_t size) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size >= 8 && std::memcmp(bytes, kPng, 8) == 0) return true;
  return size >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

std::string ConvertToPng(aiTexture& texture) {
  if (texture.pcData == nullptr) return "the image holds no data";
  std::string png;
  if (texture.mHeight > 0) {
    // raw texels, stored as BGRA
    const std::size_t count = std::size_t(texture.mWidth) * texture.mHeight;
    std::vector<unsigned char> rgba(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      const aiTexel& t = texture.pcData[i];
      rgba[4 * i] = t.r;
      rgba[4 * i + 1] = t.g;
      rgba[4 * i + 2] = t.b;
      rgba[4 * i + 3] = t.a;
    }
    const std::string error = EncodeRgba(rgba.data(), texture.mWidth, texture.mHeight, png);
    if (!error.empty()) return error;
    HoldPng(texture, png);
    return {};
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(texture.pcData);
  if (IsPngOrJpeg(bytes, texture.mWidth)) return {};
  if (texture.mWidth > INT_MAX) return "the image is too large to decode";
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<unsigned char, FreeDeleter> rgba(
      stbi_load_from_memory(bytes, static_cast<int>(texture.mWidth), &width, &height, &channels, 4));
  if (!rgba) return std::string("cannot decode it (") + stbi_failure_reason() + ")";
  const std::string error = EncodeRgba(rgba.get(), unsigned(width), unsigned(height), png);
  if (!error.empty()) return error;
  HoldPng(texture, png);
  return {};
}

}  // namespace modelopt::io
