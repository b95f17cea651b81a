// Preview panels: the flat fallback for missing normals, the caption band, the up axis, what a
// render reports, and the panel layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mathlib/Pi.h"
#include "tools/preview/UpAxis.h"
#include "tools/preview/raster/Render.h"
#include "tools/preview/tests/ImageStats.h"

namespace {

namespace pv = modelopt::preview;
using pv::Image;
using pv::PanelContent;
using pv::PreviewMesh;
using namespace modelopt::preview::test;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// UV sphere of unit radius, counter-clockwise from outside, with its exact normals.
PreviewMesh Sphere(int segments, int rings) {
  PreviewMesh mesh;
  for (int r = 0; r <= rings; ++r) {
    const double theta = vexo::kPiDouble * r / rings;
    for (int s = 0; s <= segments; ++s) {
      const double phi = 2.0 * vexo::kPiDouble * s / segments;
      const float p[3] = {float(std::sin(theta) * std::cos(phi)), float(std::cos(theta)),
                          float(-std::sin(theta) * std::sin(phi))};
      mesh.positions.insert(mesh.positions.end(), p, p + 3);
      mesh.normals.insert(mesh.normals.end(), p, p + 3);
    }
  }
  const auto v = [&](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      if (r > 0) mesh.triangles.insert(mesh.triangles.end(), {v(r, s), v(r + 1, s), v(r, s + 1)});
      if (r + 1 < rings) mesh.triangles.insert(mesh.triangles.end(), {v(r, s + 1), v(r + 1, s), v(r + 1, s + 1)});
    }
  return mesh;
}

// A closed box from (0, 0, 0) to `size`, two triangles a side, counter-clockwise from outside.
PreviewMesh Box(float sx, float sy, float sz) {
  PreviewMesh mesh;
  for (int k = 0; k < 8; ++k)
    mesh.positions.insert(mesh.positions.end(), {k & 1 ? sx : 0, k & 2 ? sy : 0, k & 4 ? sz : 0});
  mesh.triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                    2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  return mesh;
}

std::size_t CountColour(const Image& image, pv::Rgb colour, std::uint32_t left, std::uint32_t right) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = left; x < right; ++x) n += Same(Pixel(image, x, y), colour);
  return n;
}

// The covered pixels' bounding box in [left, right) below `top`: width and height.
std::pair<int, int> Extent(const Image& image, std::uint32_t left, std::uint32_t right, std::uint32_t top) {
  int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
  for (std::uint32_t y = top; y < image.height; ++y)
    for (std::uint32_t x = left; x < right; ++x) {
      if (IsBackground(image, x, y)) continue;
      x0 = std::min<int>(x0, x), x1 = std::max<int>(x1, x), y0 = std::min<int>(y0, y), y1 = std::max<int>(y1, y);
    }
  return {x1 - x0 + 1, y1 - y0 + 1};
}

const pv::ViewAxes kYUp = pv::AxesFor(pv::UpAxis::kPlusY);

// A normal that is zero or not finite: with the fallback the corner takes its facet's shade, the
// same pixels as a mesh without normals; without it, the warning colour.
TEST(PreviewPanels, FlatFallbackForMissingNormals) {
  struct Row {
    const char* name;
    float value;
    bool everyVertex;
  };
  const Row rows[] = {{"all zero", 0.0f, true}, {"all NaN", kNan, true}, {"one vertex in three zero", 0.0f, false}};
  const PreviewMesh sphere = Sphere(48, 24);
  PreviewMesh flat = sphere;
  flat.normals.clear();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PreviewMesh broken = sphere;
    for (std::size_t v = 0; v < broken.normals.size() / 3; ++v)
      if (row.everyVertex || v % 3 == 0)
        for (int c = 0; c < 3; ++c) broken.normals[v * 3 + c] = row.value;
    const Image image = pv::RenderPanels({{{broken}, "", "", true}, {{broken}, "", "", false}, {{flat}, "", "", false}},
                                         {900, 300}, kYUp);
    const std::uint32_t band = pv::CaptionBandHeight(300);
    EXPECT_EQ(CountColour(image, pv::kWarningColour, 0, 300), 0u) << "warning colour with the fallback";
    EXPECT_GT(CountColour(image, pv::kWarningColour, 300, 600), row.everyVertex ? 1000u : 10u)
        << "no warning without it";
    const PanelStats fallback = Measure(image, 0, 300, band);
    EXPECT_GT(fallback.covered, 300u * 100u / 3);
    if (row.everyVertex) {
      // every corner flat: pixel for pixel the mesh without normals
      for (std::uint32_t y = 0; y < 300; ++y)
        for (std::uint32_t x = 0; x < 300; ++x)
          ASSERT_TRUE(Same(Pixel(image, x, y), Pixel(image, x + 600, y))) << "pixel " << x << ", " << y;
    } else {
      EXPECT_GT(fallback.jumps, 0u) << "the flat corners show no facets";
    }
  }
}

// Captions sit in a band above the meshes: text makes the band differ from the background, an
// empty caption leaves it bare however large the mesh, and the text follows the caption.
TEST(PreviewPanels, CaptionBand) {
  const PreviewMesh sphere = Sphere(32, 16);
  const std::uint32_t height = 300, band = pv::CaptionBandHeight(height);
  ASSERT_GT(band, 20u);
  ASSERT_LT(band, height / 4);
  const Image image = pv::RenderPanels({{{sphere}, "as read", "2 triangles", false},
                                        {{sphere}, "", "", false},
                                        {{sphere}, "result: equal-normal angle 1\xC2\xB0", "960 triangles", false}},
                                       {900, height}, kYUp);
  const auto bandPixels = [&](std::uint32_t left) {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < band; ++y)
      for (std::uint32_t x = left; x < left + 300; ++x) n += !IsBackground(image, x, y);
    return n;
  };
  EXPECT_GT(bandPixels(0), 100u);
  EXPECT_EQ(bandPixels(300), 0u) << "the mesh reaches into the band";
  EXPECT_GT(bandPixels(600), bandPixels(0)) << "the longer caption is not longer";
  // the mesh below the band, centred in what is left
  for (std::uint32_t left : {0u, 300u, 600u}) {
    const PanelStats s = Measure(image, left, 300, band);
    EXPECT_NEAR(s.centreX, 150.0, 2.0);
    EXPECT_NEAR(s.centreY, (height - band) / 2.0, 2.0);
  }
  // too low an image for captions: no band, the whole height for the mesh
  EXPECT_EQ(pv::CaptionBandHeight(100), 0u);
  const Image low = pv::RenderPanels({{{sphere}, "as read", "x", false}, {{sphere}, "", "", false}}, {200, 100}, kYUp);
  EXPECT_EQ(low.rgb, pv::RenderPreview({sphere}, {sphere}, {200, 100}).rgb);
}

// A column five times as tall along one axis as across stands upright with that axis up, and
// lies on its side with another.
TEST(PreviewPanels, UpAxis) {
  struct Row {
    const char* name;
    PreviewMesh column;
    pv::UpAxis up;
    bool upright;
  };
  const Row rows[] = {
      {"z column, z up", Box(1, 1, 5), pv::UpAxis::kPlusZ, true},
      {"z column, z down", Box(1, 1, 5), pv::UpAxis::kMinusZ, true},
      {"z column, y up", Box(1, 1, 5), pv::UpAxis::kPlusY, false},
      {"y column, y up", Box(1, 5, 1), pv::UpAxis::kPlusY, true},
      {"x column, x up", Box(5, 1, 1), pv::UpAxis::kPlusX, true},
      {"x column, z up", Box(5, 1, 1), pv::UpAxis::kPlusZ, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Image image = pv::RenderPanels({{{row.column}, "", "", false}, {{row.column}, "", "", false}}, {800, 400},
                                         pv::AxesFor(row.up));
    const auto [w, h] = Extent(image, 0, 400, pv::CaptionBandHeight(400));
    if (row.upright)
      EXPECT_GT(h, 2 * w) << w << " x " << h;
    else
      EXPECT_LT(h, w * 3 / 2) << w << " x " << h;
  }
}

// What a render reports per panel: triangles drawn, and those left out for a corner that is not
// finite; such corners do not move the framing.
TEST(PreviewPanels, ReportsNonFiniteTriangles) {
  const PreviewMesh box = Box(1, 1, 1);
  PreviewMesh withNan = box;
  withNan.positions.insert(withNan.positions.end(), {kNan, 0, 0, 0, std::numeric_limits<float>::infinity(), 0});
  withNan.triangles.insert(withNan.triangles.end(), {0, 1, 8, 9, 2, 3, 8, 9, 0});
  PreviewMesh allNan = box;
  for (float& c : allNan.positions) c = kNan;
  std::vector<pv::PanelReport> report;
  const Image image = pv::RenderPanels(
      {{{box}, "", "", false}, {{withNan}, "", "", false}, {{allNan, box}, "", "", false}, {{allNan}, "", "", false}},
      {800, 200}, kYUp, &report);
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[0].nonFiniteTriangles, 0u);
  EXPECT_EQ(report[1].nonFiniteTriangles, 3u);
  EXPECT_EQ(report[2].nonFiniteTriangles, 12u);
  EXPECT_EQ(report[3].nonFiniteTriangles, 12u);
  EXPECT_EQ(report[3].drawnTriangles, 0u);
  // all twelve of the box (those facing away too, which the depth test then hides)
  for (int k : {0, 1, 2}) EXPECT_EQ(report[k].drawnTriangles, 12u) << "panel " << k;
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 200; ++x) {
      ASSERT_TRUE(Same(Pixel(image, x, y), Pixel(image, x + 200, y))) << "pixel " << x << ", " << y;
      ASSERT_TRUE(Same(Pixel(image, x, y), Pixel(image, x + 400, y))) << "pixel " << x << ", " << y;
    }
  EXPECT_EQ(Measure(image, 600, 200).covered, 0u);
}

TEST(PreviewPanels, Layout) {
  const PreviewMesh sphere = Sphere(16, 8);
  // panel k over [k * width / n, (k + 1) * width / n): 301 columns give 100, 100 and 101
  const Image image = pv::RenderPanels(
      {{{sphere}, "", "", false}, {{sphere}, "", "", false}, {{sphere}, "", "", false}}, {301, 100}, kYUp);
  const double centres[3] = {50.0, 50.0, 50.5};
  const std::uint32_t lefts[3] = {0, 100, 200}, widths[3] = {100, 100, 101};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(Measure(image, lefts[k], widths[k]).centreX, centres[k], 1.0) << k;
  EXPECT_NO_THROW(pv::RenderPanels({{{}, "", "", false}, {{}, "", "", false}, {{}, "", "", false}}, {3, 1}, kYUp));
  EXPECT_THROW(pv::RenderPanels({{{}, "", "", false}, {{}, "", "", false}, {{}, "", "", false}}, {2, 100}, kYUp),
               std::invalid_argument);
  EXPECT_THROW(pv::RenderPanels({}, {100, 100}, kYUp), std::invalid_argument);
  PreviewMesh bad = sphere;
  bad.normals.pop_back();
  EXPECT_THROW(pv::RenderPanels({{{sphere}, "", "", false}, {{bad}, "", "", false}}, {100, 100}, kYUp),
               std::invalid_argument);
}

}  // namespace
