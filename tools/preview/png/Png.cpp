#include "tools/preview/png/Png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace modelopt::preview {
namespace {

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

}  // namespace

Error EncodePng(const Image& image, std::vector<std::uint8_t>& png) {
  png.clear();
  if (image.width == 0 || image.height == 0 || image.rgb.size() != std::size_t(image.width) * image.height * 3)
    return "the image is empty or its pixels do not match its size";
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return "cannot start the PNG encoder";
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx.get(), image.rgb.data(), image.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t length = 0;
  void* buffer = nullptr;
  if (rc == 0) buffer = spng_get_png_buffer(ctx.get(), &length, &rc);
  if (rc != 0 || buffer == nullptr) {
    std::free(buffer);
    return std::string("cannot encode the PNG: ") + spng_strerror(rc);
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  try {
    png.assign(bytes, bytes + length);
  } catch (...) {
    std::free(buffer);
    throw;
  }
  std::free(buffer);
  return {};
}

}  // namespace modelopt::preview
