// The up axis of the preview: the order of the choice, the file's metadata, and
// the view directions for each axis.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/preview/UpAxis.h"

namespace {

namespace pv = modelopt::preview;
using pv::UpAxis;
using pv::UpSource;

TEST(UpAxis, FromFileMetadata) {
  struct Row {
    std::int64_t axis, sign;
    std::optional<UpAxis> expected;
  };
  // Axis 0, 1 and 2 mean x, y and z, and the sign must be exactly 1 or -1. Other values give no
  // axis instead of being clamped, so {1, 2} is not read as +y.
  const Row rows[] = {{0, 1, UpAxis::kPlusX},   {0, -1, UpAxis::kMinusX}, {1, 1, UpAxis::kPlusY},
                      {1, -1, UpAxis::kMinusY}, {2, 1, UpAxis::kPlusZ},   {2, -1, UpAxis::kMinusZ},
                      {3, 1, std::nullopt},     {-1, 1, std::nullopt},    {2, 0, std::nullopt},
                      {1, 2, std::nullopt}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.axis) + ", " + std::to_string(r.sign));
    EXPECT_EQ(pv::UpAxisFromFile(r.axis, r.sign), r.expected);
  }
}

TEST(UpAxis, ChoiceOrder) {
  struct Row {
    const char* name;
    std::optional<UpAxis> requested, fromFile;
    bool stl;
    UpAxis axis;
    UpSource source;
  };
  // Where two inputs compete they would give different axes, so the result shows which one won.
  // The file and STL rows both end in +z, and only the reported source tells them apart.
  const Row rows[] = {
      {"--up wins over the file", UpAxis::kMinusX, UpAxis::kPlusZ, false, UpAxis::kMinusX, UpSource::kOption},
      {"--up wins over STL", UpAxis::kPlusY, std::nullopt, true, UpAxis::kPlusY, UpSource::kOption},
      {"the file's metadata", std::nullopt, UpAxis::kPlusZ, false, UpAxis::kPlusZ, UpSource::kFile},
      {"STL: z up", std::nullopt, std::nullopt, true, UpAxis::kPlusZ, UpSource::kStl},
      {"anything else: y up", std::nullopt, std::nullopt, false, UpAxis::kPlusY, UpSource::kDefault},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const pv::UpChoice choice = pv::ChooseUpAxis(r.requested, r.fromFile, r.stl);
    EXPECT_EQ(choice.axis, r.axis);
    EXPECT_EQ(choice.source, r.source);
  }
}

// Each axis set is right-handed (right = up x front), has the asked axis as up, and for y and z
// up the usual front views.
TEST(UpAxis, ViewAxes) {
  struct Row {
    UpAxis axis;
    float up[3];
  };
  const Row rows[] = {{UpAxis::kPlusX, {1, 0, 0}},   {UpAxis::kMinusX, {-1, 0, 0}}, {UpAxis::kPlusY, {0, 1, 0}},
                      {UpAxis::kMinusY, {0, -1, 0}}, {UpAxis::kPlusZ, {0, 0, 1}},   {UpAxis::kMinusZ, {0, 0, -1}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(pv::UpAxisName(r.axis));
    const pv::ViewAxes a = pv::AxesFor(r.axis);
    // Exact float comparison works because the expected components are only 0, 1 and -1, and
    // negative zero compares equal to zero.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a.up[k], r.up[k]);
    // Cross product up x front. For +y, up (0, 1, 0) and front (0, 0, 1) give right (1, 0, 0);
    // swapping the operands would give (-1, 0, 0) and a mirrored view.
    const float cross[3] = {a.up[1] * a.front[2] - a.up[2] * a.front[1], a.up[2] * a.front[0] - a.up[0] * a.front[2],
                            a.up[0] * a.front[1] - a.up[1] * a.front[0]};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a.right[k], cross[k]) << "right is not up x front";
    const float dot = a.up[0] * a.front[0] + a.up[1] * a.front[1] + a.up[2] * a.front[2];
    EXPECT_EQ(dot, 0.0f);
    // With front of unit length and perpendicular to up, the cross product matched above makes
    // right a unit vector too.
    EXPECT_EQ(a.front[0] * a.front[0] + a.front[1] * a.front[1] + a.front[2] * a.front[2], 1.0f);
  }
  // One component is enough to pin down front, since its unit length was checked in the loop: a 1
  // or -1 leaves the others at zero. So +y up has front along +z and +z up has front along -y.
  const pv::ViewAxes y = pv::AxesFor(UpAxis::kPlusY), z = pv::AxesFor(UpAxis::kPlusZ);
  EXPECT_EQ(y.front[2], 1.0f);
  EXPECT_EQ(z.front[1], -1.0f);
  EXPECT_EQ(z.right[0], 1.0f);
}

}  // namespace
