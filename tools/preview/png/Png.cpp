/*
 * Encodes an RGB image in memory with libspng, then hands the finished bytes to an output set, so
 * an encoding error is known before a file is opened. WritePreview renders and calls WritePng,
 * which stages into a local set and commits it; StagePng leaves the commit to its caller. An empty
 * Error means success throughout.
 */
#include "tools/preview/png/Png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

#include "tools/modelopt/place/OutputSet.h"

namespace modelopt::preview {
namespace {

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
// The buffer from spng_get_png_buffer belongs to the caller and comes from malloc, so it needs
// free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

Error EncodePng(const Image& image, std::unique_ptr<void, FreeDeleter>& png, std::size_t& length) {
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return "cannot start the PNG encoder";
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  // Each later step runs only while `rc` is 0, so the first failure's code reaches the message.
  // The option and header must be set before encoding starts.
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx.get(), image.rgb.data(), image.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  void* buffer = nullptr;
  if (rc == 0) buffer = spng_get_png_buffer(ctx.get(), &length, &rc);
  if (rc != 0 || buffer == nullptr) {
    std::free(buffer);
    return std::string("cannot encode the PNG: ") + spng_strerror(rc);
  }
  png.reset(buffer);
  return {};
}

}  // namespace

Error StagePng(const Image& image, const std::string& path, place::OutputSet& outputs) {
  if (path.empty()) return "no path given for the preview";
  // Widening the width first keeps the product out of 32-bit arithmetic. A 1200x600 image needs
  // exactly 2,160,000 bytes.
  if (image.width == 0 || image.height == 0 || image.rgb.size() != std::size_t(image.width) * image.height * 3)
    return "cannot write " + path + ": the image is empty or its pixels do not match its size";
  std::unique_ptr<void, FreeDeleter> png;
  std::size_t length = 0;
  const Error error = EncodePng(image, png, length);
  if (!error.empty()) return "cannot write " + path + ": " + error;
  // a set of its own first, so that a failure leaves `outputs` as it was
  place::OutputSet staged;
  place::OutputSet::File* file = nullptr;
  Error opened = staged.Open(path, file);
  if (!opened.empty()) return opened;
  file->Write(png.get(), length);
  const Error written = file->Close();
  if (!written.empty()) return written;
  outputs.Adopt(staged);
  return {};
}

Error WritePng(const Image& image, const std::string& path) {
  place::OutputSet outputs;
  const Error error = StagePng(image, path, outputs);
  return error.empty() ? outputs.Commit() : error;
}

Error WritePreview(const std::vector<PreviewMesh>& before, const std::vector<PreviewMesh>& after, ImageSize size,
                   const std::string& path) {
  // Checked here because RenderPreview throws for a bad size, while this function reports it as an
  // Error.
  if (!IsValidImageSize(size))
    return "invalid preview size " + std::to_string(size.width) + "x" + std::to_string(size.height);
  return WritePng(RenderPreview(before, after, size), path);
}

}  // namespace modelopt::preview
