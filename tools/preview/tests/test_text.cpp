// Caption text: where it draws, what it leaves alone, how characters are told apart, and how a
// line is cut to fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tools/preview/raster/Text.h"

namespace {

namespace raster = modelopt::preview::raster;
using raster::PixelBox;
using raster::TextColour;

// Ink is far brighter than the paper in all three channels, so blended text pixels move clearly
// away from the background.
constexpr TextColour kInk{230, 232, 236};
constexpr std::uint8_t kPaper[3] = {36, 38, 44};

// An interleaved RGB image with no padding between rows: pixel (x, y) starts at byte (y * width +
// x) * 3. The indexing in Touched, the fill in the constructor and the buffer handed to DrawText
// all rely on that layout.
struct Canvas {
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgb;
  Canvas(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgb(std::size_t(w) * h * 3) {
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = kPaper[i % 3];
  }
  // A pixel counts as touched when at least one channel differs from the paper, so faint edge
  // pixels count too.
  bool Touched(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
    return p[0] != kPaper[0] || p[1] != kPaper[1] || p[2] != kPaper[2];
  }
  std::size_t CountTouched() const {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) n += Touched(x, y);
    return n;
  }
  void Draw(std::string_view text, float size, std::int32_t x, std::int32_t baseline, PixelBox clip) {
    raster::DrawText(rgb.data(), width, height, clip, text, size, x, baseline, kInk);
  }
  void Draw(std::string_view text, float size, std::int32_t x, std::int32_t baseline) {
    // Without an explicit clip the box is the whole image; right and bottom are exclusive.
    Draw(text, size, x, baseline, {0, 0, std::int32_t(width), std::int32_t(height)});
  }
};

// The pixels of `text` alone, drawn at the left of a canvas of its own.
std::vector<std::uint8_t> Rendered(std::string_view text, float size) {
  // Position and canvas size are the same for each call, so two results differ only where the
  // glyphs differ. Strings passed here should be short, since anything past 64 pixels is cut off
  // and would not be compared.
  Canvas canvas(64, 40);
  canvas.Draw(text, size, 2, 28);
  return canvas.rgb;
}

// Text lands within its advance width and its line, and even small text reaches close to the ink
// (not a washed-out blur).
TEST(CaptionText, DrawsWithinItsLine) {
  struct Row {
    const char* text;
    float size;
  };
  const Row rows[] = {{"Hg", 24.0f},
                      {"as read (flat where the file has no normals)", 15.0f},
                      {"12,345 triangles", 10.0f},
                      {"angle 1\xC2\xB0, weld 0.01", 12.0f}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // The canvas leaves room on all sides of the line, so a glyph straying outside its line shows
    // up as touched pixels instead of being clipped away.
    Canvas canvas(600, 60);
    const std::int32_t x = 10, baseline = 40;
    canvas.Draw(r.text, r.size, x, baseline);
    const raster::LineMetrics line = raster::MeasureLine(r.size);
    const std::int32_t width = raster::TextWidth(r.text, r.size);
    EXPECT_GT(width, 0);
    EXPECT_GT(line.ascent, 0);
    EXPECT_GT(line.descent, 0);
    EXPECT_GE(line.height, line.ascent + line.descent);
    // Starting values for an empty range: if nothing is drawn, maxX - minX stays hugely negative
    // and the span check below fails.
    std::int32_t minX = 1 << 30, maxX = -1;
    int strongest = 0;  // green channel, paper 38 to ink 232
    for (std::uint32_t y = 0; y < canvas.height; ++y)
      for (std::uint32_t px = 0; px < canvas.width; ++px) {
        if (!canvas.Touched(px, y)) continue;
        EXPECT_GE(std::int32_t(y), baseline - line.ascent) << "above the line at " << px << "," << y;
        // The line covers rows baseline - ascent up to, but not including, baseline + descent.
        // With the baseline at 40 and a descent of 4, row 43 is the last one allowed.
        EXPECT_LT(std::int32_t(y), baseline + line.descent) << "below the line at " << px << "," << y;
        minX = std::min<std::int32_t>(minX, px);
        maxX = std::max<std::int32_t>(maxX, px);
        const std::uint8_t* p = &canvas.rgb[(std::size_t(y) * canvas.width + px) * 3];
        strongest = std::max<int>(strongest, p[1]);
      }
    EXPECT_GE(minX, x);
    EXPECT_LE(maxX, x + width + 1);  // the last glyph may reach a little past its advance
    EXPECT_GT(maxX - minX, width * 3 / 4) << "the text does not span its width";
    // At least one pixel must get nine tenths of the way from paper to ink: 38 + (232 - 38) * 9 /
    // 10 = 212 in integer arithmetic.
    EXPECT_GE(strongest, kPaper[1] + (kInk.g - kPaper[1]) * 9 / 10);
  }
}

// Pixels outside the clip box or the image never change, wherever the text is put.
TEST(CaptionText, StaysInsideClipAndImage) {
  struct Row {
    const char* name;
    std::int32_t x, baseline;
    PixelBox clip;
  };
  // Each row forces a different cut: a clip inside the image, a negative start, a clip larger than
  // the image so that the image edges must limit drawing, and a baseline five rows below the last
  // edge so that only the upper parts of the glyphs show.
  const Row rows[] = {
      {"clip smaller than the text", 5, 20, {20, 8, 60, 18}},
      {"text starts left of the image", -40, 20, {0, 0, 80, 30}},
      {"clip reaches past every edge", 50, 28, {-100, -100, 1000, 1000}},
      {"baseline below the image", 0, 35, {0, 0, 80, 30}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Canvas canvas(80, 30);
    canvas.Draw("Wide caption, 98,765 triangles", 16.0f, r.x, r.baseline, r.clip);
    std::size_t inside = 0;
    for (std::uint32_t y = 0; y < canvas.height; ++y)
      for (std::uint32_t x = 0; x < canvas.width; ++x) {
        if (!canvas.Touched(x, y)) continue;
        // Left and top are inclusive, right and bottom exclusive: for the first row, x may be 20
        // to 59 and y 8 to 17.
        const bool inClip = std::int32_t(x) >= r.clip.left && std::int32_t(x) < r.clip.right &&
                            std::int32_t(y) >= r.clip.top && std::int32_t(y) < r.clip.bottom;
        EXPECT_TRUE(inClip) << "pixel " << x << "," << y << " changed outside the clip";
        ++inside;
      }
    // Without this, drawing nothing at all would satisfy the clip check.
    EXPECT_GT(inside, 0u) << "nothing drawn in the visible part";
  }
}

// At the smallest caption size the characters that look alike still differ pixel for pixel.
TEST(CaptionText, LookalikesDifferAtSmallSizes) {
  const std::vector<std::string> lookalikes = {"1", "l", "I", "i", "0", "O", "o",        "8", "B", "5",
                                               "S", "3", ".", ",", ":", ";", "\xC2\xB0", "o", "x", "("};
  for (float size : {9.0f, 11.0f, 16.0f}) {
    SCOPED_TRACE("size " + std::to_string(size));
    for (std::size_t a = 0; a < lookalikes.size(); ++a)
      for (std::size_t b = a + 1; b < lookalikes.size(); ++b) {
        // "o" is listed twice, once beside the zero and capital O and once beside the degree sign,
        // so that one pair is equal and has to be skipped.
        if (lookalikes[a] == lookalikes[b]) continue;
        EXPECT_NE(Rendered(lookalikes[a], size), Rendered(lookalikes[b], size))
            << "'" << lookalikes[a] << "' and '" << lookalikes[b] << "' look the same";
      }
  }
}

// Characters the face lacks and bytes that are not UTF-8 are drawn, and measured, as a '?'.
TEST(CaptionText, UnknownCharactersShowAsQuestionMarks) {
  struct Row {
    const char* name;
    const char* text;
    const char* drawnAs;
  };
  // A well-formed character without a glyph gives one '?', however many bytes it has: E4 B8 AD
  // becomes a single mark. Malformed input gives one per byte, so the unfinished E2 82 becomes
  // two. The "\xFF" "b" literal is split because a hex escape would otherwise take the b as
  // another digit.
  const Row rows[] = {
      {"a CJK character the face lacks", "a\xE4\xB8\xAD", "a?"},
      {"never a UTF-8 byte",
       "\xFF"
       "b",
       "?b"},
      {"overlong '/': each byte", "\xC0\xAF", "??"},
      {"a surrogate: each byte", "\xED\xA0\x80", "???"},
      {"cut short at the end", "c\xE2\x82", "c??"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Rendered(r.text, 14.0f), Rendered(r.drawnAs, 14.0f));
    // Widths are compared as well as pixels, because a caller that measures text before placing it
    // needs both to treat bad bytes alike.
    EXPECT_EQ(raster::TextWidth(r.text, 14.0f), raster::TextWidth(r.drawnAs, 14.0f));
  }
  // Guards the rows above: if '?' itself drew nothing, blank output could match blank output.
  EXPECT_NE(Rendered("?", 14.0f), Canvas(64, 40).rgb);
}

TEST(CaptionText, UnusableSizesDrawNothing) {
  // NaN needs its own case because ordered comparisons with it are false, so a test such as size
  // <= 0 does not catch it.
  for (float size : {0.0f, -12.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(size);
    Canvas canvas(64, 40);
    canvas.Draw("Hg", size, 2, 28);
    EXPECT_EQ(canvas.CountTouched(), 0u);
    EXPECT_EQ(raster::TextWidth("Hg", size), 0);
  }
  EXPECT_EQ(raster::TextWidth("", 12.0f), 0);
}

TEST(CaptionText, FitTextCutsWithDots) {
  const float size = 12.0f;
  // Three two-byte degree signs in a row give a byte-based cut several chances to split a
  // character.
  const std::string longText = "result: equal-normal angle 1\xC2\xB0\xC2\xB0\xC2\xB0, weld 0.01";
  const std::int32_t full = raster::TextWidth(longText, size);
  struct Row {
    const char* name;
    std::int32_t maxWidth;
  };
  // The limits are measured rather than written as pixel counts, so they follow the font's
  // metrics. The degree sign row allows exactly the text up to the second sign plus the dots.
  const Row rows[] = {
      {"fits exactly", full},
      {"a little short", full - 2},
      {"half", full / 2},
      {"cut among the degree signs", raster::TextWidth("result: equal-normal angle 1\xC2\xB0\xC2\xB0...", size)},
      {"only the dots fit", raster::TextWidth("...", size)},
      {"nothing fits", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string fitted = raster::FitText(longText, size, r.maxWidth);
    EXPECT_LE(raster::TextWidth(fitted, size), r.maxWidth);
    if (r.maxWidth >= full) {
      EXPECT_EQ(fitted, longText);
      continue;
    }
    // An empty result is accepted only when the dots alone are too wide. At exactly the width of
    // "..." the result must therefore be "..." with nothing kept.
    if (fitted.empty()) {
      EXPECT_LT(r.maxWidth, raster::TextWidth("...", size));
      continue;
    }
    // Must stop the test here, since size() - 3 would wrap around for a shorter string and substr
    // would throw.
    ASSERT_GE(fitted.size(), 3u);
    EXPECT_EQ(fitted.substr(fitted.size() - 3), "...");
    const std::string kept = fitted.substr(0, fitted.size() - 3);
    EXPECT_EQ(longText.compare(0, kept.size(), kept), 0) << "not a leading part: " << fitted;
    // no sequence is cut: the kept part ends on a whole character
    if (!kept.empty() && static_cast<unsigned char>(kept.back()) >= 0x80) {
      ASSERT_GE(kept.size(), 2u);
      // The degree sign is the only non-ASCII character in the text, so a kept part ending in a
      // high byte must end with both of its bytes.
      EXPECT_EQ(kept.substr(kept.size() - 2), "\xC2\xB0");
    }
    // the longest such part: one more character (past any spaces, which are dropped) would not fit
    std::size_t next = kept.size();
    while (next < longText.size() && longText[next] == ' ') ++next;
    // A lead byte of 0xC0 or more means a two-byte character here. If "result:" was kept, next
    // moves from 7 past the space to 8, then to 9, and "result: e..." must be too wide. At the end
    // of the text, indexing yields the terminating null, next passes size() and the check is
    // skipped.
    next += static_cast<unsigned char>(longText[next]) >= 0xC0 ? 2 : 1;
    if (next <= longText.size()) {
      EXPECT_GT(raster::TextWidth(longText.substr(0, next) + "...", size), r.maxWidth);
    }
  }
}

}  // namespace
