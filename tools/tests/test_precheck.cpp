// The checks on a model's bytes before Assimp reads them: what they refuse and, as much, what they
// must let through.
#include <gtest/gtest.h>

#include <string>

#include "tools/modelopt/io/assimp/PreCheck.h"

namespace {

using modelopt::io::CheckNesting;
using modelopt::io::CheckOff;
using modelopt::io::kMaxNesting;

struct Case {
  const char* name;
  std::string bytes;
  const char* error;  // a part of the error; empty: accepted
};

std::string Repeat(const std::string& text, unsigned times) {
  std::string out;
  for (unsigned k = 0; k < times; ++k) out += text;
  return out;
}

void Check(const Case& row, std::string (*check)(const char*, std::size_t)) {
  SCOPED_TRACE(row.name);
  const std::string error = check(row.bytes.data(), row.bytes.size());
  if (*row.error == '\0') {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
}

TEST(CheckOffTest, DeclaredCountsMustFitTheLines) {
  const Case cases[] = {
      {"complete", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ""},
      {"counts beside the keyword", "OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ""},
      {"comment lines in the header", "# made by hand\nCOFF\n# counts\n3 1 0\n0 0 0 1\n1 0 0 1\n0 1 0 1\n3 0 1 2\n",
       ""},
      {"no keyword", "3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2", ""},
      {"a face short", "OFF\n3 2 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "declares 3 vertices and 2 faces"},
      // the reader skips empty lines, so they cannot stand in for missing ones
      {"blank lines count for nothing", "OFF\n3 1 0\n0 0 0\n\n\n1 0 0\n\r\n\r\n0 1 0\n", "and 3 lines follow"},
      {"a billion vertices", "OFF\n1000000000 1 0\n0 0 0\n", "declares 1000000000 vertices and 1 face"},
      // the reader's 32-bit conversion wraps: 4294967299 is 3 to it
      {"count past 32 bits", "OFF\n4294967299 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ""},
      {"text ends at a NUL", std::string("OFF\n3 1 0\n0 0 0\n1 0 0\0\n0 1 0\n3 0 1 2\n", 36), "2 lines follow"},
  };
  for (const Case& row : cases) Check(row, CheckOff);
}

TEST(CheckNestingTest, DeepNestingIsRefusedWhateverTheFormat) {
  const unsigned deep = kMaxNesting + 1;
  const Case cases[] = {
      {"XML at the limit", Repeat("<a>", kMaxNesting) + Repeat("</a>", kMaxNesting), ""},
      {"XML past it", Repeat("<a>", deep) + Repeat("</a>", deep), "XML elements more than 1000 deep"},
      {"XML siblings are not nesting", "<?xml version=\"1.0\"?>" + Repeat("<a x=\"1>2\"></a><b/>", 5000), ""},
      {"XML empty elements and comments", "<r>" + Repeat("<n/><!-- <a> --><![CDATA[<a>]]>", 5000) + "</r>", ""},
      {"JSON past the limit", "{\"a\":" + Repeat("[", deep) + Repeat("]", deep) + "}", "JSON arrays and objects"},
      {"JSON brackets in strings", "{\"a\":\"" + Repeat("[{", 5000) + "\\\"\"}", ""},
      {"binary glTF's JSON chunk",
       std::string("glTF\2\0\0\0\0\0\0\0", 12) + std::string("\xff\xff\0\0JSON", 8) + Repeat("[", deep),
       "JSON arrays and objects"},
      {"text X file", "xof 0303txt 0032\n" + Repeat("Frame {", deep), "braces more than 1000 deep"},
      {"X comments", "xof 0303txt 0032\n" + Repeat("// {\n", deep), ""},
      // a binary file may hold any number of brace bytes
      {"binary data is not judged", std::string("\0\1", 2) + Repeat("{", deep), ""},
  };
  for (const Case& row : cases) Check(row, CheckNesting);
}

// Text numbers beyond the 32-bit float range, which Assimp's readers make infinities.
TEST(CheckNumberRangeTest, CoordinatesBeyondTheFloatRangeAreRefused) {
  auto obj = [](const std::string& bytes) { return modelopt::io::CheckNumberRange("obj", bytes.data(), bytes.size()); };
  auto stl = [](const std::string& bytes) { return modelopt::io::CheckNumberRange("stl", bytes.data(), bytes.size()); };
  const Case objCases[] = {
      {"plain", "v 1 2 3\nvt 0.5 1e-3\nvn 0 0 1\nf 1 2 3\n", ""},
      {"the largest float", "v 3.4028234e38 -3.4028234e38 0\n", ""},
      {"past it", "v 0 3.5e38 0\n", "the number '3.5e38' lies beyond the range of 32-bit floats"},
      {"far past a double", "v 1e999 0 0\n", "'1e999'"},
      {"negative, in a normal", "vn 0 -1E40 0\n", "'-1E40'"},
      {"forty digits", "vt " + Repeat("9", 40) + " 0\n", "beyond the range"},
      {"too small is zero, not refused", "v 1e-999 0 0\n", ""},
      {"inf and nan are the file's own values", "v inf nan -infinity\n", ""},
      {"names and comments are not numbers", "# 1e999\ng 1e999\nusemtl 1e999\nv 0 0 0\n", ""},
      {"a last line without its newline", "v 0 0 1e39", "'1e39'"},
  };
  for (const Case& row : objCases) {
    SCOPED_TRACE(row.name);
    const std::string error = obj(row.bytes);
    EXPECT_TRUE(*row.error == '\0' ? error.empty() : error.find(row.error) != std::string::npos) << error;
  }
  EXPECT_NE(stl("solid a\nfacet normal 0 0 1\nouter loop\nvertex 1e999 0 0\n").find("malformed ASCII STL file"),
            std::string::npos);
  EXPECT_EQ(stl("solid 1e999\nfacet normal 0 0 1\nouter loop\nvertex 1 0 0\n"), "");
  EXPECT_EQ(modelopt::io::CheckNumberRange("off", "1e999", 5), "");
}

}  // namespace
