// Software-rendered PNG preview of a mesh before and after the normal pass: the same mesh drawn
// twice side by side, left with its original normals, right with the normals the tool wrote.
// No GPU, no display, no threads; the same input gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/DataBatch.h"
#include "tools/modelopt/Error.h"

namespace modelopt::place {
class OutputSet;
}

namespace modelopt::preview {

// A triangle mesh as flat arrays.
struct PreviewMesh {
  std::vector<float> positions;          // x, y, z per vertex
  std::vector<float> normals;            // x, y, z per vertex, or empty: flat facet shading
  std::vector<std::uint32_t> triangles;  // three vertex indices per triangle
};

// The points and triangles of `batch` as a mesh, positions and normals rounded to 32-bit; with
// `withNormals` the point normals are taken, without, the mesh has none (flat shading). Points are
// read in index order up to GetPointCount(); an element that an irregular batch does not have
// becomes a NaN position, so the triangles naming it are not drawn, and a missing face is left
// out. Triangle corners at or beyond the point count are kept; such triangles are not drawn.
PreviewMesh MeshFromBatch(const Qarn3DViewAPI::DataBatch& batch, bool withNormals);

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

// 8-bit RGB pixels, rows top to bottom, 3 bytes a pixel, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// Colours of the render, for callers that inspect an image.
struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kBackground{36, 38, 44};
inline constexpr Rgb kFrontColour{214, 218, 226};  // lit front faces, scaled by the shading
inline constexpr Rgb kBackColour{232, 128, 48};    // faces seen from behind: wrong winding shows
inline constexpr Rgb kWarningColour{255, 0, 255};  // corners whose normal is zero, not shaded

// Renders the meshes of `before` into the left panel and those of `after` into the right one,
// each list in one depth buffer, so meshes with and without normals can share a panel. Both
// panels share one
// camera: a perspective view from the front, right and above (y up), 30 degrees wide, aimed at the
// centre of the bounding box of the corners of both meshes' drawn triangles and far enough back
// that a sphere around that centre through the farthest corner fits the panel. Lambert shading from a
// point light at the eye plus ambient 0.15, gamma 2; colours are computed at the corners and
// interpolated (Gouraud). A mesh without normals gets each face's own normal at its corners. A
// corner whose normal is zero or not finite is drawn in kWarningColour; a triangle that faces
// away from the camera in kBackColour, shaded with its normals turned around. Triangles with a
// corner out of range or not finite, and triangles of no area on screen, are not drawn.
// Throws std::invalid_argument for an invalid size, for array lengths that are not multiples of
// 3, or for normals whose length differs from the positions'.
Image RenderPreview(const std::vector<PreviewMesh>& before, const std::vector<PreviewMesh>& after, ImageSize size);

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
