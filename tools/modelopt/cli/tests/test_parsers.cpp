// The option values that name a preview's size and up axis: what they accept, and what a refusal says.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tools/modelopt/cli/Parsers.h"

namespace {

namespace pv = modelopt::preview;
namespace tool = modelopt::tool;
using pv::ImageSize;
using pv::UpAxis;

struct SizeCase {
  const char* text;
  bool ok;
  std::uint32_t width, height;
};

TEST(PreviewSizeOption, Parse) {
  const SizeCase cases[] = {
      {"1200x600", true, 1200, 600},  {"2x1", true, 2, 1},         {"8192X8192", true, 8192, 8192},
      {"0640x0480", true, 640, 480},  {"1x600", false, 0, 0},      {"0x600", false, 0, 0},
      {"1200x0", false, 0, 0},        {"8193x600", false, 0, 0},   {"1200x8193", false, 0, 0},
      {"99999999999x1", false, 0, 0}, {"1200x", false, 0, 0},      {"x600", false, 0, 0},
      {"1200", false, 0, 0},          {"1200x600x2", false, 0, 0}, {" 1200x600", false, 0, 0},
      {"1200 x 600", false, 0, 0},    {"+1200x600", false, 0, 0},  {"-1200x600", false, 0, 0},
      {"1200*600", false, 0, 0},      {"", false, 0, 0},           {"1e3x600", false, 0, 0},
  };
  for (const SizeCase& row : cases) {
    SCOPED_TRACE(row.text);
    ImageSize size{7, 9};
    std::string error;
    error = tool::ParseImageSize(row.text, size);
    EXPECT_EQ(error.empty(), row.ok);
    if (row.ok) {
      EXPECT_EQ(size.width, row.width);
      EXPECT_EQ(size.height, row.height);
    } else {
      EXPECT_EQ(size.width, 7u);
      EXPECT_EQ(size.height, 9u);
      EXPECT_NE(error.find(std::string("'") + row.text + "'"), std::string::npos) << error;
      EXPECT_NE(error.find("WxH"), std::string::npos) << error;
    }
  }
}

TEST(UpAxisOption, Parse) {
  struct Row {
    const char* text;
    std::optional<UpAxis> expected;
  };
  const Row rows[] = {
      {"+z", UpAxis::kPlusZ},  {"-z", UpAxis::kMinusZ}, {"z", UpAxis::kPlusZ},   {"Z", UpAxis::kPlusZ},
      {"-Y", UpAxis::kMinusY}, {"+x", UpAxis::kPlusX},  {"-x", UpAxis::kMinusX}, {"y", UpAxis::kPlusY},
      {"", std::nullopt},      {"+", std::nullopt},     {"z+", std::nullopt},    {"++z", std::nullopt},
      {" +z", std::nullopt},   {"+w", std::nullopt},    {"up", std::nullopt},    {"+zz", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("'") + r.text + "'");
    UpAxis up = UpAxis::kMinusX;
    std::string error;
    error = tool::ParseUpAxis(r.text, up);
    const bool ok = error.empty();
    EXPECT_EQ(ok, r.expected.has_value());
    if (r.expected) {
      EXPECT_EQ(up, *r.expected);
      UpAxis again = UpAxis::kMinusX;
      EXPECT_EQ(tool::ParseUpAxis(pv::UpAxisName(up), again), "");
      EXPECT_EQ(again, up) << "the name does not read back";
    } else {
      EXPECT_EQ(up, UpAxis::kMinusX) << "changed on failure";
      EXPECT_NE(error.find(std::string("'") + r.text + "'"), std::string::npos) << error;
      EXPECT_NE(error.find("+x, -x, +y, -y, +z or -z"), std::string::npos) << error;
    }
  }
}

}  // namespace
