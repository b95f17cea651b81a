// One line of caption text drawn into 8-bit RGB pixels, with the DejaVu Sans face built into the
// program (no font is looked up at run time, so the same text gives the same pixels everywhere).
// Plain arrays in, pixels out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace modelopt::preview::raster {

// The part of an image that text may change: columns [left, right), rows [top, bottom).
struct PixelBox {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct TextColour {
  std::uint8_t r, g, b;
};

// Vertical size of a line at `pixelHeight` (the height from the font's highest ascender to its
// lowest descender, in pixels): rows above the baseline, below it, and the height of a line.
struct LineMetrics {
  std::int32_t ascent = 0;
  std::int32_t descent = 0;
  std::int32_t height = 0;
};
LineMetrics MeasureLine(float pixelHeight);

// Advance width in pixels of `text` (UTF-8) at `pixelHeight`, kerning included. Characters the
// face lacks, and bytes that are not UTF-8, count as a '?'. 0 for an empty text or a height that is
// not positive and finite.
std::int32_t TextWidth(std::string_view text, float pixelHeight);

// `text` cut to at most `maxWidth` pixels at `pixelHeight`: unchanged when it fits, else its
// longest leading part that fits with "..." after it, or empty when not even that does.
std::string FitText(std::string_view text, float pixelHeight, std::int32_t maxWidth);

// Draws `text` (UTF-8, one line; characters as for TextWidth) with its pen starting at column `x`
// and its baseline on row `baseline`, blending `colour` over the pixels in proportion to the
// glyphs' coverage. Only pixels inside both `clip` and the image change; `rgb` holds
// width * height pixels, 3 bytes each, rows top to bottom. Nothing is drawn for a height that is
// not positive and finite.
void DrawText(std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, PixelBox clip, std::string_view text,
              float pixelHeight, std::int32_t x, std::int32_t baseline, TextColour colour);

}  // namespace modelopt::preview::raster
