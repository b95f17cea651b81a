// Area-weighted vertex normals for the comparison panel: hand-computed sums, the triangles that
// add nothing, and the vertices left without a normal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tools/preview/AreaNormals.h"

namespace {

using modelopt::preview::AreaWeightedNormals;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

struct Case {
  const char* name;
  std::vector<float> positions;
  std::vector<std::uint32_t> triangles;
  std::vector<float> expected;  // per vertex
};

// The corner at the origin of a large triangle facing +z (cross product (0, 0, 4)) and a small one
// facing +x ((1, 0, 0)): weighted by area the normal leans to the large one, (1, 0, 4) / sqrt(17),
// where counting each direction once would give (1, 0, 1) / sqrt(2).
const float kS17 = float(1.0 / std::sqrt(17.0));
const float kF17 = float(4.0 / std::sqrt(17.0));

const Case kCases[] = {
    {"one triangle", {0, 0, 0, 3, 0, 0, 0, 5, 0}, {0, 1, 2}, {0, 0, 1, 0, 0, 1, 0, 0, 1}},
    {"areas weight the sum",
     {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 1},
     {0, 1, 2, 0, 3, 4},
     {kS17, 0, kF17, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0}},
    {"clockwise faces the other way", {0, 0, 0, 0, 5, 0, 3, 0, 0}, {0, 1, 2}, {0, 0, -1, 0, 0, -1, 0, 0, -1}},
    {"a vertex no triangle names gets zero",
     {0, 0, 0, 1, 0, 0, 0, 1, 0, 9, 9, 9},
     {0, 1, 2},
     {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
    {"opposite faces cancel", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"a degenerate triangle adds nothing",
     {0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0},
     {0, 1, 2, 0, 1, 3},
     {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
    {"a corner out of range drops its triangle",
     {0, 0, 0, 1, 0, 0, 0, 1, 0},
     {0, 1, 2, 0, 2, 7},
     {0, 0, 1, 0, 0, 1, 0, 0, 1}},
    {"a NaN corner drops its triangle, not the others",
     {0, 0, 0, 1, 0, 0, 0, 1, 0, kNan, 0, 0},
     {0, 1, 2, 3, 0, 2},
     {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
    {"an infinite corner too",
     {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, std::numeric_limits<float>::infinity()},
     {0, 1, 2, 0, 3, 1},
     {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
    // squares of 1e30 overflow in 32-bit but not in the 64-bit sums
    {"large coordinates", {0, 0, 0, 1e30f, 0, 0, 0, 1e30f, 0}, {0, 1, 2}, {0, 0, 1, 0, 0, 1, 0, 0, 1}},
    {"no triangles", {1, 2, 3}, {}, {0, 0, 0}},
};

TEST(AreaWeightedNormals, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> normals = AreaWeightedNormals(c.positions, c.triangles);
    ASSERT_EQ(normals.size(), c.expected.size());
    for (std::size_t i = 0; i < normals.size(); ++i) EXPECT_EQ(normals[i], c.expected[i]) << "component " << i;
  }
}

TEST(AreaWeightedNormals, RejectsArraysThatAreNotTriples) {
  EXPECT_THROW(AreaWeightedNormals({0, 0, 0, 1}, {}), std::invalid_argument);
  EXPECT_THROW(AreaWeightedNormals({0, 0, 0}, {0, 0}), std::invalid_argument);
}

}  // namespace
