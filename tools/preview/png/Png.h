// The preview as a PNG file: encoded with libspng, put on disk through an output set.
#pragma once

#include <string>
#include <vector>

#include "tools/modelopt/Error.h"
#include "tools/preview/raster/Render.h"

namespace modelopt::place {
class OutputSet;
}

namespace modelopt::preview {

// Encodes `image` as an 8-bit RGB PNG (no time stamp or other ancillary chunk) and adds it to
// `outputs` for `path`, complete and synced under its temporary name; committing the set puts it in
// place. Does not create directories. Fails, with `outputs` as it was, for an empty path, an image
// whose pixels do not match its size, a failed encode and a file that cannot be made.
Error StagePng(const Image& image, const std::string& path, place::OutputSet& outputs);

// StagePng into a set of its own, committed at once: a failure leaves no partial file and whatever
// was at `path` before stays. A new file gets the usual permissions, a replaced one keeps its mode.
Error WritePng(const Image& image, const std::string& path);

// RenderPreview, then WritePng. Fails for an invalid size or a failed write; throws like
// RenderPreview for malformed meshes.
Error WritePreview(const std::vector<PreviewMesh>& before, const std::vector<PreviewMesh>& after, ImageSize size,
                   const std::string& path);

}  // namespace modelopt::preview
