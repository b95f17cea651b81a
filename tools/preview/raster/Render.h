// Software rasterizer of the preview: meshes as plain arrays in, pixels out. The same mesh drawn in
// panels side by side (as read, as written, and what else a caller wants to compare), each under
// a caption. No GPU, no display, no threads, no files; the same input gives the same pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/preview/UpAxis.h"

namespace modelopt::preview {

// A triangle mesh as flat arrays.
struct PreviewMesh {
  std::vector<float> positions;          // x, y, z per vertex
  std::vector<float> normals;            // x, y, z per vertex, or empty: flat facet shading
  std::vector<std::uint32_t> triangles;  // three vertex indices per triangle
  bool markers = false;                  // normal markers: drawn unlit in kMarkerColour from both sides
};

// Output size in pixels, all panels together (RenderPanels says how they share it).
struct ImageSize {
  std::uint32_t width = 1200;
  std::uint32_t height = 600;
};
inline constexpr std::uint32_t kMinImageWidth = 2;    // one pixel column per panel
inline constexpr std::uint32_t kMaxImageSide = 8192;  // per side; keeps buffers below 1 GiB

// True when width is in [kMinImageWidth, kMaxImageSide] and height in [1, kMaxImageSide].
bool IsValidImageSize(ImageSize size);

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
inline constexpr Rgb kMarkerColour{250, 196, 40};  // normal markers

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

// One panel of a preview: meshes drawn in one depth buffer under a caption of two lines.
struct PanelContent {
  std::vector<PreviewMesh> meshes;
  std::string caption;  // what the panel shows; may be empty
  std::string detail;   // a second, dimmer line (counts); may be empty
  // A corner whose normal is zero or not finite: shaded as its facet (a file without normals, or
  // with 0 0 0 for them), or drawn in kWarningColour (normals that should be there).
  bool flatWhereNoNormal = false;
};

// What a render drew, per panel in order.
struct PanelReport {
  std::size_t drawnTriangles = 0;      // triangles that reached the depth test, clipped or not
  std::size_t nonFiniteTriangles = 0;  // left out: a corner with a coordinate that is not finite
};

// Pixel height of the caption text for an image of `height` pixels, and of its band at the top
// of each panel; 0 for both when the image is too low to carry captions.
float CaptionTextSize(std::uint32_t height);
std::uint32_t CaptionBandHeight(std::uint32_t height);

// Draws the panels side by side, panel k over the columns [k * width / n, (k + 1) * width / n),
// each with its caption band on top (CaptionBandHeight) and its meshes below it, framed and lit as
// RenderPreview does but with `axes` for up, front and right, and one frame for all panels. A
// caption wider than its panel is cut with "...". `report` (may be null) receives one entry per
// panel. Throws std::invalid_argument like RenderPreview, for no panels, or for fewer columns than
// panels.
Image RenderPanels(const std::vector<PanelContent>& panels, ImageSize size, const ViewAxes& axes,
                   std::vector<PanelReport>* report = nullptr);

}  // namespace modelopt::preview
