/*
 * Turns a line of UTF-8 into glyphs of a font embedded in the program, then measures, shortens or
 * blends it into RGB pixels with stb_truetype. Text passes through Glyphs, which decodes it with
 * NextCodePoint, and then Layout, which places a pen for each glyph. TextWidth and DrawText share
 * that path, so a measured width matches the pen positions drawn, and FitText decides its cuts by
 * TextWidth. The only shared state is the font record, set up on first use and constant
 * afterwards.
 */
#include "tools/preview/raster/Text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

// The font file, assembled into the program's read-only data (its path comes from the build).
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl modelopt_caption_font\n"
    ".hidden modelopt_caption_font\n"
    "modelopt_caption_font:\n"
    ".incbin \"" MODELOPT_CAPTION_FONT
    "\"\n"
    ".globl modelopt_caption_font_end\n"
    ".hidden modelopt_caption_font_end\n"
    "modelopt_caption_font_end:\n"
    ".previous\n");
// Only the addresses matter: the labels in the assembly above mark the first byte of the font and
// the byte past its last, so their difference is the font's size. The names must match those
// labels.
extern "C" const unsigned char modelopt_caption_font[];
extern "C" const unsigned char modelopt_caption_font_end[];

namespace modelopt::preview::raster {
namespace {

constexpr char32_t kReplacement = U'?';

const stbtt_fontinfo& Font() {
  // Initialised once, on the first call; if the initialiser throws, the next call tries again. The
  // record keeps pointing into the embedded bytes, which last as long as the program.
  static const stbtt_fontinfo font = [] {
    stbtt_fontinfo info{};
    // stbtt_InitFont takes no length, so the size is checked before it reads anything.
    if (modelopt_caption_font_end - modelopt_caption_font < 12 || !stbtt_InitFont(&info, modelopt_caption_font, 0))
      throw std::logic_error("the built-in caption font cannot be read");
    return info;
  }();
  return font;
}

bool UsableHeight(float pixelHeight) { return std::isfinite(pixelHeight) && pixelHeight > 0.0f; }

// Next code point of `text` from `at`, which it advances; a byte that does not start a well-formed
// UTF-8 sequence (overlong, surrogate or beyond U+10FFFF included) gives kReplacement and moves one.
char32_t NextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  // `extra` counts the continuation bytes, `cp` starts with the payload bits of the lead byte, and
  // `least` is the smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and
  // is thus refused as overlong.
  int extra = 0;
  char32_t cp = 0, least = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, least = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  // The last continuation byte would lie past the end: the sequence is cut short.
  if (at + extra >= text.size()) {
    ++at;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const unsigned char next = byte(at + k);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    // Each continuation byte adds six bits: C2 B0 starts with 2 and becomes (2 << 6) | 0x30 =
    // 0xB0, the degree sign.
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // Moving one byte, not the whole sequence, lets decoding resume at the next byte: E0 80 80
    // gives three replacements.
    ++at;
    return kReplacement;
  }
  at += std::size_t(extra) + 1;
  return cp;
}

// The glyphs of `text`, characters the face lacks as the glyph of kReplacement.
std::vector<int> Glyphs(std::string_view text) {
  const stbtt_fontinfo& font = Font();
  const int fallback = stbtt_FindGlyphIndex(&font, int(kReplacement));
  std::vector<int> glyphs;
  for (std::size_t at = 0; at < text.size();) {
    // Glyph index 0 means that the face has no glyph for the character.
    const int glyph = stbtt_FindGlyphIndex(&font, int(NextCodePoint(text, at)));
    glyphs.push_back(glyph != 0 ? glyph : fallback);
  }
  return glyphs;
}

// Pen positions are whole pixels: unhinted outlines stay sharper on whole-pixel origins, and the
// spacing error of at most half a pixel a glyph does not show at caption sizes.
template <class Visit>
std::int32_t Layout(const std::vector<int>& glyphs, float scale, Visit visit) {
  const stbtt_fontinfo& font = Font();
  float pen = 0.0f;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    // The running sum is rounded, not each advance, so errors do not add up: advances of 7.4 put
    // the pens at 0, 7, 15 and 22.
    visit(glyphs[i], std::int32_t(std::lround(pen)));
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&font, glyphs[i], &advance, &bearing);
    pen += scale * float(advance);
    if (i + 1 < glyphs.size()) pen += scale * float(stbtt_GetGlyphKernAdvance(&font, glyphs[i], glyphs[i + 1]));
  }
  return std::int32_t(std::lround(pen));
}

}  // namespace

LineMetrics MeasureLine(float pixelHeight) {
  LineMetrics m;
  if (!UsableHeight(pixelHeight)) return m;
  const stbtt_fontinfo& font = Font();
  const float scale = stbtt_ScaleForPixelHeight(&font, pixelHeight);
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
  m.ascent = std::int32_t(std::ceil(scale * float(ascent)));
  // The font's descent is negative below the baseline, hence the minus sign. Rounding up counts
  // partly covered rows.
  m.descent = std::int32_t(std::ceil(-scale * float(descent)));
  m.height = m.ascent + m.descent + std::int32_t(std::lround(scale * float(gap)));
  return m;
}

std::int32_t TextWidth(std::string_view text, float pixelHeight) {
  if (!UsableHeight(pixelHeight) || text.empty()) return 0;
  const float scale = stbtt_ScaleForPixelHeight(&Font(), pixelHeight);
  return Layout(Glyphs(text), scale, [](int, std::int32_t) {});
}

std::string FitText(std::string_view text, float pixelHeight, std::int32_t maxWidth) {
  if (TextWidth(text, pixelHeight) <= maxWidth) return std::string(text);
  // cut only between whole UTF-8 sequences
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < text.size();) {
    NextCodePoint(text, at);
    ends.push_back(at);
  }
  // Tries the longest part first and measures it together with the dots, since kerning before them
  // counts too. Trailing spaces go first, so a cut after "as " gives "as...".
  for (std::size_t k = ends.size(); k-- > 0;) {
    std::string candidate(text.substr(0, ends[k]));
    while (!candidate.empty() && candidate.back() == ' ') candidate.pop_back();
    candidate += "...";
    if (TextWidth(candidate, pixelHeight) <= maxWidth) return candidate;
  }
  return TextWidth("...", pixelHeight) <= maxWidth ? std::string("...") : std::string();
}

void DrawText(std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, PixelBox clip, std::string_view text,
              float pixelHeight, std::int32_t x, std::int32_t baseline, TextColour colour) {
  if (!UsableHeight(pixelHeight) || text.empty()) return;
  clip.left = std::max<std::int32_t>(clip.left, 0);
  clip.top = std::max<std::int32_t>(clip.top, 0);
  // Compared in 64 bits because the image size is unsigned; the result never exceeds clip.right,
  // so it fits 32 bits again.
  clip.right = std::int32_t(std::min<std::int64_t>(clip.right, width));
  clip.bottom = std::int32_t(std::min<std::int64_t>(clip.bottom, height));
  if (clip.left >= clip.right || clip.top >= clip.bottom) return;

  const stbtt_fontinfo& font = Font();
  const float scale = stbtt_ScaleForPixelHeight(&font, pixelHeight);
  const std::uint8_t target[3] = {colour.r, colour.g, colour.b};
  std::vector<unsigned char> coverage;
  Layout(Glyphs(text), scale, [&](int glyph, std::int32_t pen) {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The box is relative to the pen on the baseline with y downwards, so y0 is negative for a
    // glyph that rises above it.
    stbtt_GetGlyphBitmapBox(&font, glyph, scale, scale, &x0, &y0, &x1, &y1);
    const int w = x1 - x0, h = y1 - y0;
    // A space has an empty box; Layout still advances the pen past it.
    if (w <= 0 || h <= 0) return;
    const std::int64_t left = std::int64_t(x) + pen + x0, top = std::int64_t(baseline) + y0;
    if (left >= clip.right || left + w <= clip.left || top >= clip.bottom || top + h <= clip.top) return;
    coverage.assign(std::size_t(w) * h, 0);
    stbtt_MakeGlyphBitmap(&font, coverage.data(), w, h, w, scale, scale, glyph);
    for (int row = 0; row < h; ++row) {
      const std::int64_t py = top + row;
      if (py < clip.top || py >= clip.bottom) continue;
      for (int col = 0; col < w; ++col) {
        const std::int64_t px = left + col;
        const unsigned a = coverage[std::size_t(row) * w + col];
        if (a == 0 || px < clip.left || px >= clip.right) continue;
        // The clip tests above keep both coordinates inside the image. The blend reads the pixel
        // back, so overlapping glyphs build on each other: 36 towards 214 at coverage 128 gives
        // (36 * 127 + 214 * 128 + 127) / 255 = 125.
        std::uint8_t* p = &rgb[(std::size_t(py) * width + std::size_t(px)) * 3];
        // integer blend, rounded: the same bytes on every machine
        for (int c = 0; c < 3; ++c) p[c] = std::uint8_t((p[c] * (255u - a) + target[c] * a + 127u) / 255u);
      }
    }
  });
}

}  // namespace modelopt::preview::raster
