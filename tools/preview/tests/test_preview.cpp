#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mathlib/Pi.h"
#include "tools/preview/png/Png.h"
#include "tools/preview/raster/Render.h"
#include "tools/preview/tests/ImageStats.h"

namespace {

using modelopt::preview::Image;
using modelopt::preview::ImageSize;
using modelopt::preview::PreviewMesh;
using modelopt::preview::Rgb;
namespace fs = std::filesystem;
namespace pv = modelopt::preview;
using namespace modelopt::preview::test;

// UV sphere of unit radius around `centre`, counter-clockwise seen from outside (or clockwise with
// `inverted`), with the exact outward normals when `withNormals`.
PreviewMesh Sphere(int segments, int rings, bool withNormals, bool inverted = false) {
  PreviewMesh mesh;
  for (int r = 0; r <= rings; ++r) {
    const double theta = vexo::kPiDouble * r / rings;
    for (int s = 0; s <= segments; ++s) {
      const double phi = 2.0 * vexo::kPiDouble * s / segments;
      const float x = float(std::sin(theta) * std::cos(phi));
      const float y = float(std::cos(theta));
      const float z = float(-std::sin(theta) * std::sin(phi));
      mesh.positions.insert(mesh.positions.end(), {x, y, z});
      if (withNormals) mesh.normals.insert(mesh.normals.end(), {x, y, z});
    }
  }
  const auto vertex = [&](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
  const auto add = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (inverted)
      mesh.triangles.insert(mesh.triangles.end(), {a, c, b});
    else
      mesh.triangles.insert(mesh.triangles.end(), {a, b, c});
  };
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      if (r > 0) add(vertex(r, s), vertex(r + 1, s), vertex(r, s + 1));
      if (r + 1 < rings) add(vertex(r, s + 1), vertex(r + 1, s), vertex(r + 1, s + 1));
    }
  }
  return mesh;
}

// One triangle facing the camera (whose eye lies towards (0.6, 0.5, 0.8)), counter-clockwise as
// seen from there, with its normal pointing at the eye.
PreviewMesh FacingTriangle(bool clockwise) {
  // 0.36 + 0.25 + 0.64 = 1.25, so dividing by its root gives a unit vector.
  const float n[3] = {0.6f / std::sqrt(1.25f), 0.5f / std::sqrt(1.25f), 0.8f / std::sqrt(1.25f)};
  // two directions perpendicular to n
  const float u[3] = {0.8f, 0.0f, -0.6f};
  // This is n x u; as n and u are perpendicular unit vectors, v is one too and needs no
  // normalising.
  const float v[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
  PreviewMesh mesh;
  // Corners at about 0, 120 and 240 degrees and distance 1, so the origin is well inside the
  // triangle.
  const float corners[3][2] = {{1.0f, 0.0f}, {-0.5f, 0.87f}, {-0.5f, -0.87f}};
  for (const auto& c : corners) {
    for (int k = 0; k < 3; ++k) mesh.positions.push_back(c[0] * u[k] + c[1] * v[k]);
    mesh.normals.insert(mesh.normals.end(), {n[0], n[1], n[2]});
  }
  // u, v, n is right-handed, so increasing angle in the u-v plane turns counter-clockwise about n
  mesh.triangles = clockwise ? std::vector<std::uint32_t>{0, 2, 1} : std::vector<std::uint32_t>{0, 1, 2};
  return mesh;
}

TEST(PreviewRender, SphereIsFacetedLeftAndSmoothRight) {
  const PreviewMesh sphere = Sphere(48, 24, true);
  const PreviewMesh faceted = Sphere(48, 24, false);
  // The two meshes differ in their normals alone, which is why the covered pixel counts below must
  // match exactly and not just roughly.
  const Image image = pv::RenderPreview({faceted}, {sphere}, {800, 400});
  ASSERT_EQ(image.rgb.size(), 800u * 400u * 3u);

  // The arguments are the panel's first column and its width. The centres are measured from the
  // panel's own left edge, so 200 is the middle in both.
  const PanelStats left = Measure(image, 0, 400);
  const PanelStats right = Measure(image, 400, 400);
  // the same silhouette, centred in both panels
  ASSERT_GT(left.covered, 400u * 400u / 2);
  EXPECT_EQ(left.covered, right.covered);
  for (const PanelStats* s : {&left, &right}) {
    EXPECT_NEAR(s->centreX, 200.0, 2.0);
    EXPECT_NEAR(s->centreY, 200.0, 2.0);
  }
  // facet edges show as jumps all over the left sphere; the right one has none
  EXPECT_GT(left.jumps, left.steps / 50) << "left: " << left.jumps << " of " << left.steps;
  EXPECT_EQ(right.jumps, 0u) << "right: " << right.jumps << " of " << right.steps << ", largest step "
                             << right.largestStep;
}

TEST(PreviewRender, LightAtTheEyeMakesTheFacingPointBrightest) {
  const Image image = pv::RenderPreview({Sphere(64, 32, true)}, {Sphere(64, 32, true)}, {400, 200});
  // the point facing the eye is lit head-on: full front colour
  const Rgb centre = Pixel(image, 300, 100);
  EXPECT_NEAR(centre.r, pv::kFrontColour.r, 2);
  EXPECT_NEAR(centre.g, pv::kFrontColour.g, 2);
  EXPECT_NEAR(centre.b, pv::kFrontColour.b, 2);
  // towards the rim the surface turns away from the light and darkens
  std::uint32_t rim = 300;
  while (!IsBackground(image, rim + 1, 100)) ++rim;
  // The loop leaves rim on the last sphere pixel before the background; the sample is taken one
  // pixel further in.
  EXPECT_LT(Luma(Pixel(image, rim - 1, 100)), Luma(centre) * 2 / 3);
}

TEST(PreviewRender, PanelsOfTheSameMeshAreIdentical) {
  const PreviewMesh sphere = Sphere(20, 10, true);
  const Image image = pv::RenderPreview({sphere}, {sphere}, {300, 160});
  // Each panel is 150 pixels wide, so column x on the left pairs with x + 150. ASSERT stops at the
  // first difference instead of reporting thousands.
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < 150; ++x)
      ASSERT_TRUE(Same(Pixel(image, x, y), Pixel(image, x + 150, y))) << "pixel " << x << ", " << y;
}

// What a facing triangle looks like in the right panel, by winding and normals.
struct FacingCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Winding as seen from the eye; true shows the triangle's back.
  bool clockwise;
  // What the test does to the triangle's normals, which start out pointing at the eye for either
  // winding.
  enum { kAsIs, kZero, kNaN, kReversed } normals;
  Rgb expected;  // colour at the triangle's centre
};

class PreviewFacing : public ::testing::TestWithParam<FacingCase> {};

TEST_P(PreviewFacing, CentreColour) {
  const FacingCase& row = GetParam();
  PreviewMesh mesh = FacingTriangle(row.clockwise);
  // The mesh is altered here, component by component, so that the table needs to hold no meshes.
  for (float& n : mesh.normals) {
    if (row.normals == FacingCase::kZero) n = 0.0f;
    if (row.normals == FacingCase::kNaN) n = std::numeric_limits<float>::quiet_NaN();
    if (row.normals == FacingCase::kReversed) n = -n;
  }
  const Image image = pv::RenderPreview({}, {mesh}, {400, 200});
  // An empty mesh list must leave its panel as pure background.
  EXPECT_EQ(Measure(image, 0, 200).covered, 0u);
  // the framing centre, seen at the panel's centre, lies inside the triangle
  const Rgb c = Pixel(image, 300, 100);
  EXPECT_NEAR(c.r, row.expected.r, 2);
  EXPECT_NEAR(c.g, row.expected.g, 2);
  EXPECT_NEAR(c.b, row.expected.b, 2);
}

// ambient only, gamma 2
constexpr Rgb Unlit(Rgb c) {
  // 0.3873 is the square root of 0.15: gamma 2 turns 15% of the light into 38.73% of the stored
  // value. A channel of 200 gives 77.96 after the rounding term and is cut to 77.
  return {std::uint8_t(c.r * 0.3873f + 0.5f), std::uint8_t(c.g * 0.3873f + 0.5f), std::uint8_t(c.b * 0.3873f + 0.5f)};
}

// A face is lit when its normals agree with its winding and gets ambient light alone when they
// oppose it. Unusable normals give the warning colour from either side: the zero case shows the
// front, the NaN case the back.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewFacing,
    ::testing::Values(FacingCase{"front", false, FacingCase::kAsIs, pv::kFrontColour},
                      FacingCase{"front_inverted_normals_unlit", false, FacingCase::kReversed, Unlit(pv::kFrontColour)},
                      // seen from behind, the normals are turned around with the face: lit
                      FacingCase{"back", true, FacingCase::kReversed, pv::kBackColour},
                      FacingCase{"back_normals_towards_eye_unlit", true, FacingCase::kAsIs, Unlit(pv::kBackColour)},
                      FacingCase{"zero_normals", false, FacingCase::kZero, pv::kWarningColour},
                      FacingCase{"nan_normals", true, FacingCase::kNaN, pv::kWarningColour}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreviewRender, InvertedSphereShowsBackTint) {
  // The left sphere is flat-shaded and lit; the right one has outward normals that oppose its
  // winding, so it gets ambient light alone. Brightness thus differs, and just the order of the
  // channels is compared.
  const Image image = pv::RenderPreview({Sphere(32, 16, false, true)}, {Sphere(32, 16, true, true)}, {400, 200});
  for (std::uint32_t left : {0u, 200u}) {
    const Rgb c = Pixel(image, left + 100, 100);
    EXPECT_GT(c.r, c.g);
    EXPECT_GT(c.g, c.b);
  }
}

TEST(PreviewRender, FlatShadingWithoutNormalsMatchesFaceNormals) {
  // a flat-shaded facing triangle looks like one whose normals all are its face normal (up to
  // where the light direction is taken: the centroid, or the corners)
  const PreviewMesh withNormals = FacingTriangle(false);
  PreviewMesh without = withNormals;
  // Flat shading is chosen by an empty array. Setting the normals to zero would give the warning
  // colour instead.
  without.normals.clear();
  const Image image = pv::RenderPreview({without}, {withNormals}, {400, 200});
  const Rgb left = Pixel(image, 100, 100), right = Pixel(image, 300, 100);
  EXPECT_NEAR(left.r, right.r, 3);
  EXPECT_NEAR(left.g, right.g, 3);
  EXPECT_NEAR(left.b, right.b, 3);
}

TEST(PreviewRender, StrayVerticesDoNotChangeTheFraming) {
  const PreviewMesh sphere = Sphere(24, 12, true);
  PreviewMesh stray = sphere;
  // an unused vertex far away, and a triangle that names a missing vertex and that far one
  stray.positions.insert(stray.positions.end(), {1e6f, -1e6f, 1e6f});
  // The normals must stay as many as the points, or RenderPreview would throw instead of drawing.
  stray.normals.insert(stray.normals.end(), {0.0f, 1.0f, 0.0f});
  // Sphere(24, 12) has 325 points, so the added one has index 325 and the missing one 326.
  const std::uint32_t far = std::uint32_t(stray.positions.size() / 3 - 1);
  // One bad index must drop the whole triangle, so its far corner may not stretch the framing
  // either.
  stray.triangles.insert(stray.triangles.end(), {0, far + 1, far});
  EXPECT_EQ(pv::RenderPreview({sphere}, {sphere}, {200, 100}).rgb, pv::RenderPreview({stray}, {stray}, {200, 100}).rgb);
}

TEST(PreviewRender, MeshesOfOnePanelShareTheDepthBuffer) {
  // a small sphere in front of a large one (towards the eye), one with normals, one without: the
  // image must not depend on the order the meshes come in
  PreviewMesh large = Sphere(24, 12, true);
  PreviewMesh small = Sphere(24, 12, false);
  for (std::size_t i = 0; i < small.positions.size(); i += 3) {
    // The small sphere has radius 0.3 and its centre about 1.118 from the origin, so it reaches
    // from 0.818 to 1.418 and cuts through the unit sphere. Sorting whole meshes could not draw
    // that correctly; depth has to be compared per pixel.
    small.positions[i] = small.positions[i] * 0.3f + 0.6f;
    small.positions[i + 1] = small.positions[i + 1] * 0.3f + 0.5f;
    small.positions[i + 2] = small.positions[i + 2] * 0.3f + 0.8f;
  }
  const Image forward = pv::RenderPreview({large, small}, {large}, {400, 200});
  const Image backward = pv::RenderPreview({small, large}, {large}, {400, 200});
  EXPECT_EQ(forward.rgb, backward.rgb);
  // the small flat-shaded sphere shows on the left only
  EXPECT_GT(Measure(forward, 0, 200).jumps, 0u);
  EXPECT_EQ(Measure(forward, 200, 200).jumps, 0u);
}

// Meshes that draw nothing, or little, and must not fail.
struct DegenerateCase {
  const char* name;
  // The braces in the table below fill positions, normals and triangles, in that order.
  PreviewMesh mesh;
  // Applies to both panels, since the same mesh is drawn in each.
  bool drawsSomething;
};

std::vector<DegenerateCase> DegenerateCases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<DegenerateCase> cases;
  cases.push_back({"empty", {}, false});
  cases.push_back({"points_without_triangles", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {}}, false});
  // Index 3 is just past the three points. 4294967295 is the largest 32-bit value, and multiplying
  // it by 3 in 32 bits would wrap around.
  cases.push_back({"indices_out_of_range", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1, 3, 4294967295u, 1, 2}}, false});
  cases.push_back({"coincident_points", {{2, 2, 2, 2, 2, 2, 2, 2, 2}, {}, {0, 1, 2}}, false});
  cases.push_back({"one_corner_thrice", {{0, 0, 0}, {0, 0, 1}, {0, 0, 0}}, false});
  // The same line is given in both windings, so neither the front nor the back may show.
  cases.push_back({"collinear", {{0, 0, 0, 1, 1, 1, 2, 2, 2}, {}, {0, 1, 2, 2, 1, 0}}, false});
  cases.push_back({"nan_position", {{nan, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1, 2}}, false});
  cases.push_back({"infinite_position", {{inf, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1, 2}}, false});
  // The width is 6e38, beyond the largest float of about 3.4e38, so the extent cannot be computed
  // in float.
  cases.push_back({"huge_coordinates", {{-3e38f, -3e38f, 0, 3e38f, -3e38f, 0, 0, 3e38f, 0}, {}, {0, 1, 2}}, true});
  // Products of these edges are about 1e-60, which float rounds to zero; the triangle still has an
  // area and must show.
  cases.push_back({"tiny_coordinates", {{0, 0, 0, 1e-30f, 0, 0, 0, 1e-30f, 0}, {}, {0, 1, 2}}, true});
  // The squared length, 9e76, overflows float, yet the direction is still usable.
  cases.push_back(
      {"huge_normals", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 3e38f, 0, 0, 3e38f, 0, 0, 3e38f}, {0, 1, 2}}, true});
  // The point at (5, 5, 5) is used by a zero-area triangle alone; the valid triangle between the
  // two degenerate ones must still be drawn.
  cases.push_back(
      {"degenerate_beside_valid", {{0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5}, {}, {3, 3, 3, 0, 1, 2, 0, 0, 1}}, true});
  return cases;
}

TEST(PreviewRender, DegenerateMeshesRender) {
  for (const DegenerateCase& row : DegenerateCases()) {
    SCOPED_TRACE(row.name);
    // Declared outside the macro, which runs its statement in a scope of its own.
    Image image;
    ASSERT_NO_THROW(image = pv::RenderPreview({row.mesh}, {row.mesh}, {64, 32}));
    ASSERT_EQ(image.rgb.size(), 64u * 32u * 3u);
    const std::size_t left = Measure(image, 0, 32).covered, right = Measure(image, 32, 32).covered;
    if (row.drawsSomething) {
      EXPECT_GT(left, 0u);
      EXPECT_GT(right, 0u);
    } else {
      EXPECT_EQ(left + right, 0u);
    }
  }
}

TEST(PreviewRender, TinyImagesRender) {
  const PreviewMesh sphere = Sphere(16, 8, true);
  // 2x1 leaves one pixel per panel, 3x1 cannot be halved evenly, and the last two are extremely
  // narrow or flat.
  for (const ImageSize size : {ImageSize{2, 1}, ImageSize{3, 1}, ImageSize{2, 2000}, ImageSize{2000, 1}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const Image image = pv::RenderPreview({sphere}, {sphere}, size);
    EXPECT_EQ(image.rgb.size(), std::size_t(size.width) * size.height * 3);
  }
}

TEST(PreviewRender, RejectsBadSizesAndMalformedArrays) {
  const PreviewMesh good = Sphere(8, 4, true);
  // Widths from 2 to 8192 and heights from 1 to 8192 are accepted; a width of 1 cannot hold two
  // panels.
  for (const ImageSize size :
       {ImageSize{0, 600}, ImageSize{1, 600}, ImageSize{1200, 0}, ImageSize{8193, 600}, ImageSize{1200, 8193}}) {
    EXPECT_THROW(pv::RenderPreview({good}, {good}, size), std::invalid_argument);
  }
  PreviewMesh bad = good;
  bad.positions.pop_back();
  // The bad mesh comes second in its list, so checking just the first mesh of a panel would not
  // pass.
  EXPECT_THROW(pv::RenderPreview({good, bad}, {good}, {}), std::invalid_argument);
  bad = good;
  // Leaves one normal for 45 points; normals must be absent or match the points in number.
  bad.normals.resize(3);
  EXPECT_THROW(pv::RenderPreview({good}, {bad}, {}), std::invalid_argument);
  bad = good;
  // 145 indices are not a whole number of triangles.
  bad.triangles.push_back(0);
  EXPECT_THROW(pv::RenderPreview({good}, {bad}, {}), std::invalid_argument);
}

TEST(PreviewRender, SameInputSameBytes) {
  const PreviewMesh faceted = Sphere(30, 15, false), smooth = Sphere(30, 15, true);
  std::vector<std::uint8_t> png[2];
  for (std::vector<std::uint8_t>& bytes : png) {
    const std::string error = pv::EncodePng(pv::RenderPreview({faceted}, {smooth}, {320, 160}), bytes);
    ASSERT_TRUE(error.empty()) << error;
  }
  EXPECT_FALSE(png[0].empty());
  EXPECT_EQ(png[0], png[1]);
}

// --- size ---

TEST(PreviewSize, DefaultIs1200x600) {
  const ImageSize size;
  EXPECT_EQ(size.width, 1200u);
  EXPECT_EQ(size.height, 600u);
}

// --- PNG encoding ---

TEST(PreviewPng, RoundTripsPixelsWithoutAncillaryChunks) {
  const Image image = pv::RenderPreview({Sphere(16, 8, false)}, {Sphere(16, 8, true)}, {120, 50});
  std::vector<std::uint8_t> file;
  const std::string error = pv::EncodePng(image, file);
  ASSERT_TRUE(error.empty()) << error;

  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(spng_set_png_buffer(ctx, file.data(), file.size()), 0);
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 120u);
  EXPECT_EQ(ihdr.height, 50u);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
  EXPECT_EQ(ihdr.bit_depth, 8);
  std::vector<std::uint8_t> decoded(image.rgb.size());
  ASSERT_EQ(spng_decode_image(ctx, decoded.data(), decoded.size(), SPNG_FMT_RGB8, 0), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(decoded, image.rgb);

  // chunks after the signature: IHDR, IDAT..., IEND and nothing else (no time stamp)
  std::set<std::string> chunks;
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::size_t length =
        std::size_t(file[at]) << 24 | std::size_t(file[at + 1]) << 16 | std::size_t(file[at + 2]) << 8 | file[at + 3];
    chunks.insert(std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8));
    at += 12 + length;
  }
  EXPECT_EQ(chunks, (std::set<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(PreviewPng, RefusesImagesWhosePixelsDoNotMatchTheirSize) {
  Image fine = pv::RenderPreview({}, {}, {10, 10});
  struct Row {
    const char* name;
    std::uint32_t width, height;
    std::size_t bytes;
  } rows[] = {
      {"no_width", 0, 10, 0}, {"no_height", 10, 0, 0}, {"short", 10, 10, 299},
      {"long", 10, 10, 301},  {"none", 10, 10, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Image image{row.width, row.height, std::vector<std::uint8_t>(row.bytes, 7)};
    std::vector<std::uint8_t> png{1, 2, 3};
    EXPECT_FALSE(pv::EncodePng(image, png).empty());
    EXPECT_TRUE(png.empty());
  }
  std::vector<std::uint8_t> png;
  EXPECT_TRUE(pv::EncodePng(fine, png).empty());
  EXPECT_GT(png.size(), 8u);
}

}  // namespace
