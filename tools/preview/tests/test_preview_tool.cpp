// modelopt --preview end to end: the built tool run on generated files, its PNG decoded and
// measured; and the meshes that ProcessScene hands the renderer for a scene with node transforms.
#include <assimp/scene.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tools/modelopt/job/BatchMesh.h"
#include "tools/modelopt/job/PreviewStage.h"
#include "tools/modelopt/job/SceneJob.h"
#include "tools/preview/raster/Render.h"
#include "tools/preview/tests/ImageStats.h"

namespace {

namespace fs = std::filesystem;
namespace pv = modelopt::preview;
using namespace modelopt::preview::test;

constexpr double kPi = 3.14159265358979323846;

// --- input files ---

struct Sphere {
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<int, 3>> triangles;  // counter-clockwise seen from outside
};

// UV sphere of unit radius, closed: one point per pole and none twice along the seam. 48 x 24 puts
// neighbouring facets 7.5 degrees apart, far beyond the default equal-normal angle, so every facet
// counts at its corners.
Sphere MakeSphere(int segments = 48, int rings = 24) {
  Sphere sphere;
  sphere.points.push_back({0.0, 1.0, 0.0});
  for (int r = 1; r < rings; ++r) {
    const double theta = kPi * r / rings;
    for (int s = 0; s < segments; ++s) {
      const double phi = 2.0 * kPi * s / segments;
      sphere.points.push_back({std::sin(theta) * std::cos(phi), std::cos(theta), -std::sin(theta) * std::sin(phi)});
    }
  }
  sphere.points.push_back({0.0, -1.0, 0.0});
  const auto vertex = [&](int r, int s) {
    if (r == 0) return 0;
    if (r == rings) return int(sphere.points.size()) - 1;
    return 1 + (r - 1) * segments + s % segments;
  };
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      if (r > 0) sphere.triangles.push_back({vertex(r, s), vertex(r + 1, s), vertex(r, s + 1)});
      if (r + 1 < rings) sphere.triangles.push_back({vertex(r, s + 1), vertex(r + 1, s), vertex(r + 1, s + 1)});
    }
  }
  return sphere;
}

std::array<double, 3> FaceNormal(const Sphere& sphere, const std::array<int, 3>& t) {
  const auto& a = sphere.points[t[0]];
  const auto& b = sphere.points[t[1]];
  const auto& c = sphere.points[t[2]];
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  std::array<double, 3> n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (double& x : n) x /= len;
  return n;
}

enum class Normals { kNone, kSmooth };

// An OBJ of shared vertices, without normals or with the exact ones.
std::string SphereObj(Normals normals) {
  const Sphere sphere = MakeSphere();
  std::ostringstream out;
  out.precision(9);
  for (const auto& p : sphere.points) out << "v " << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
  if (normals == Normals::kSmooth)
    for (const auto& p : sphere.points) out << "vn " << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
  for (const auto& t : sphere.triangles) {
    out << 'f';
    for (int k : t) {
      out << ' ' << k + 1;
      if (normals == Normals::kSmooth) out << "//" << k + 1;
    }
    out << '\n';
  }
  return out.str();
}

// An ASCII STL: every facet has its own corners and its own normal, as STL files do.
std::string SphereStl() {
  const Sphere sphere = MakeSphere();
  std::ostringstream out;
  out.precision(9);
  out << "solid sphere\n";
  for (const auto& t : sphere.triangles) {
    const auto n = FaceNormal(sphere, t);
    out << "facet normal " << n[0] << ' ' << n[1] << ' ' << n[2] << "\nouter loop\n";
    for (int k : t)
      out << "vertex " << sphere.points[k][0] << ' ' << sphere.points[k][1] << ' ' << sphere.points[k][2] << '\n';
    out << "endloop\nendfacet\n";
  }
  out << "endsolid sphere\n";
  return out.str();
}

// --- running the tool ---

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string err;  // what it printed on stderr
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs modelopt in `dir` with `args`; stdout is discarded.
RunResult RunTool(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path errFile = fs::path(testing::TempDir()) / ("modelopt_preview_stderr_" + std::to_string(getpid()));
  std::vector<std::string> all = {MODELOPT_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    if (err < 0 || null < 0 || dup2(err, 2) < 0 || dup2(null, 1) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  RunResult result;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.err = ReadText(errFile);
  fs::remove(errFile);
  return result;
}

pv::Image DecodePng(const fs::path& path) {
  const std::string file = ReadText(path);
  pv::Image image;
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return image;
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx, file.data(), file.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0) {
    std::vector<std::uint8_t> rgb(size);
    if (spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0) == 0) {
      image.width = ihdr.width;
      image.height = ihdr.height;
      image.rgb = std::move(rgb);
    }
  }
  spng_ctx_free(ctx);
  return image;
}

// Every file and directory under `dir` with its contents, to show that a run left nothing behind.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    entries[name] = e.is_regular_file() ? ReadText(e.path()) : std::string("<dir>");
  }
  return entries;
}

// The names of the entries added, removed or changed from `before` to `after`, or "".
std::string Changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& [name, contents] : after) {
    const auto it = before.find(name);
    if (it == before.end())
      changes += " added " + name;
    else if (it->second != contents)
      changes += " changed " + name;
  }
  for (const auto& [name, contents] : before)
    if (after.count(name) == 0) changes += " removed " + name;
  return changes;
}

class PreviewTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("preview_tool_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_directories(dir_ / "out");  // -o needs its directory to exist
    std::ofstream(dir_ / "plain.obj") << SphereObj(Normals::kNone);
    std::ofstream(dir_ / "smooth.obj") << SphereObj(Normals::kSmooth);
    std::ofstream(dir_ / "sphere.stl") << SphereStl();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// --- shading: what each panel shows ---

struct ShadingCase {
  const char* name;
  std::vector<std::string> args;  // input and options, before -o and --preview
  bool leftFaceted, rightFaceted;
};

TEST_F(PreviewTool, PanelsShowTheNormalsReadAndWritten) {
  const ShadingCase cases[] = {
      // no normals in the file: flat facets, then smooth
      {"obj_without_normals", {"plain.obj"}, true, false},
      // the file's own smooth normals are drawn on the left
      {"obj_with_smooth_normals", {"smooth.obj"}, false, false},
      // STL: a normal per facet and no shared corners; smoothing by position (the default, the
      // sphere's facets well inside the crease angle) joins them...
      {"stl", {"sphere.stl"}, true, false},
      // ...the pass alone changes nothing...
      {"stl_creases_off", {"sphere.stl", "--crease", "off"}, true, true},
      // ...unless welding joins the corners; the left panel still shows the file as read
      {"stl_welded", {"sphere.stl", "--weld", "0", "--crease", "off"}, true, false},
  };
  for (const ShadingCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    const std::string png = std::string("out/") + row.name + ".png";
    args.insert(args.end(),
                {"-o", std::string("out/") + row.name + ".obj", "--preview", png, "--preview-size", "800x400", "-q"});
    const RunResult run = RunTool(dir_, args);
    ASSERT_EQ(run.status, 0) << run.err;
    const pv::Image image = DecodePng(dir_ / png);
    ASSERT_EQ(image.width, 800u);
    ASSERT_EQ(image.height, 400u);
    // below the captions: the same sphere, the same size, in both panels
    const std::uint32_t band = pv::CaptionBandHeight(400);
    ASSERT_GT(band, 0u);
    const PanelStats left = Measure(image, 0, 400, band), right = Measure(image, 400, 400, band);
    ASSERT_GT(left.covered, 400u * 400u / 3);
    EXPECT_EQ(left.covered, right.covered);
    for (const auto& [stats, faceted, side] :
         {std::tuple{&left, row.leftFaceted, "left"}, std::tuple{&right, row.rightFaceted, "right"}}) {
      if (faceted)
        EXPECT_GT(stats->jumps, stats->steps / 50) << side << ": " << stats->jumps << " of " << stats->steps;
      else
        EXPECT_EQ(stats->jumps, 0u) << side << ": " << stats->jumps << " of " << stats->steps << ", largest step "
                                    << stats->largestStep;
    }
  }
}

TEST_F(PreviewTool, DefaultSizeAndSameBytesEveryRun) {
  for (const char* name : {"a.png", "b.png"}) {
    const RunResult run = RunTool(dir_, {"plain.obj", "-o", "out/plain.obj", "--preview", name, "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  const std::string a = ReadText(dir_ / "a.png");
  EXPECT_EQ(a, ReadText(dir_ / "b.png"));
  const pv::Image image = DecodePng(dir_ / "a.png");
  EXPECT_EQ(image.width, 1200u);
  EXPECT_EQ(image.height, 600u);
}

TEST_F(PreviewTool, OverlayMarkersShowOnTheRightOnly) {
  ASSERT_EQ(RunTool(dir_, {"plain.obj", "-o", "o.obj", "--preview", "o.png", "--preview-size", "400x200", "--overlay"})
                .status,
            0);
  const pv::Image image = DecodePng(dir_ / "o.png");
  ASSERT_EQ(image.width, 400u);
  const std::uint32_t band = pv::CaptionBandHeight(200);
  const PanelStats left = Measure(image, 0, 200, band), right = Measure(image, 200, 200, band);
  ASSERT_GT(left.covered, 0u);
  // the markers stand out of the sphere along its normals, in their own colour
  EXPECT_GT(right.covered, left.covered + left.covered / 50);
  std::size_t marked[2] = {0, 0};
  for (std::uint32_t y = band; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      marked[x < 200 ? 0 : 1] += Same(Pixel(image, x, y), pv::kMarkerColour);
  EXPECT_EQ(marked[0], 0u);
  EXPECT_GT(marked[1], std::size_t(right.covered / 20));
}

TEST_F(PreviewTool, SummaryAndJsonNameThePreview) {
  const RunResult run = RunTool(dir_, {"plain.obj", "-o", "o.obj", "--preview", "p.png", "--preview-size", "40x20"});
  ASSERT_EQ(run.status, 0) << run.err;
  // plain.obj has no material of its own, so no material library either
  EXPECT_NE(run.err.find("-> o.obj, preview p.png:"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("preview "), std::string::npos);
  // no preview asked for: none mentioned
  const RunResult plain = RunTool(dir_, {"plain.obj", "-o", "o.obj"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("preview"), std::string::npos) << plain.err;
}

// --- errors: status 2, one line naming the problem, nothing written ---

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> said;  // parts of the one line on stderr
};

TEST_F(PreviewTool, ErrorsWriteNothing) {
  fs::create_directories(dir_ / "adir");
  std::ofstream(dir_ / "afile") << "a file, not a directory";
  const ErrorCase cases[] = {
      {"zero_width",
       {"plain.obj", "-o", "out/x.obj", "--preview", "p.png", "--preview-size", "0x600"},
       {"'0x600'", "WxH"}},
      {"one_pixel_wide",
       {"plain.obj", "-o", "out/x.obj", "--preview", "p.png", "--preview-size", "1x600"},
       {"'1x600'"}},
      {"too_large",
       {"plain.obj", "-o", "out/x.obj", "--preview", "p.png", "--preview-size", "9000x600"},
       {"'9000x600'"}},
      {"not_a_size",
       {"plain.obj", "-o", "out/x.obj", "--preview", "p.png", "--preview-size", "1200 600"},
       {"'1200 600'"}},
      // the size is checked before anything is read: the missing input is not what fails
      {"size_before_input",
       {"missing.obj", "-o", "out/x.obj", "--preview", "p.png", "--preview-size", "big"},
       {"'big'"}},
      {"size_without_preview", {"plain.obj", "-o", "out/x.obj", "--preview-size", "640x480"}, {"--preview"}},
      {"preview_is_a_directory", {"plain.obj", "-o", "out/x.obj", "--preview", "adir"}, {"adir", "Is a directory"}},
      {"parent_is_a_file",
       {"plain.obj", "-o", "out/x.obj", "--preview", "afile/p.png"},
       {"afile/p.png", "Not a directory"}},
      {"preview_over_the_input", {"plain.obj", "-o", "out/x.obj", "--preview", "plain.obj"}, {"plain.obj", "input"}},
      {"preview_over_the_output", {"plain.obj", "-o", "x.obj", "--preview", "./x.obj"}, {"x.obj", "output"}},
      {"several_inputs",
       {"plain.obj", "smooth.obj", "--out-dir", "out", "--preview", "p.png"},
       {"--preview", "one input"}},
      // the output cannot be written: the staged preview goes too
      {"output_fails", {"plain.obj", "-o", "afile/x.obj", "--preview", "p.png"}, {"afile"}},
  };
  const std::map<std::string, std::string> before = Snapshot(dir_);
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    const RunResult run = RunTool(dir_, row.args);
    EXPECT_EQ(run.status, 2);
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.err.rfind("modelopt: ", 0), 0u) << run.err;
    if (std::string(row.name) == "size_before_input") {
      EXPECT_EQ(run.err.find("missing.obj"), std::string::npos) << run.err;
    }
    for (const std::string& part : row.said) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    EXPECT_EQ(Changes(before, Snapshot(dir_)), "");
  }
}

TEST_F(PreviewTool, FailedOutputLeavesAnEarlierPreviewAlone) {
  std::ofstream(dir_ / "afile") << "x";
  std::ofstream(dir_ / "p.png") << "an earlier preview";
  const RunResult run = RunTool(dir_, {"plain.obj", "-o", "afile/x.obj", "--preview", "p.png"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadText(dir_ / "p.png"), "an earlier preview");
  // and a run that succeeds replaces it whole
  ASSERT_EQ(RunTool(dir_, {"plain.obj", "-o", "x.obj", "--preview", "p.png", "--preview-size", "60x30"}).status, 0);
  EXPECT_EQ(DecodePng(dir_ / "p.png").width, 60u);
}

TEST_F(PreviewTool, MissingDirectoriesAreCreated) {
  const RunResult run =
      RunTool(dir_, {"plain.obj", "-o", "x.obj", "--preview", "new/deeper/p.png", "--preview-size", "60x30"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(DecodePng(dir_ / "new/deeper/p.png").height, 30u);
}

// --- scenes with node transforms ---

// A scene holding `sphere` (no normals) once, placed by every matrix of `placements`.
std::unique_ptr<aiScene> PlacedScene(const Sphere& sphere, const std::vector<aiMatrix4x4>& placements) {
  auto scene = std::make_unique<aiScene>();
  auto* mesh = new aiMesh();
  mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
  mesh->mNumVertices = unsigned(sphere.points.size());
  mesh->mVertices = new aiVector3D[mesh->mNumVertices];
  for (unsigned v = 0; v < mesh->mNumVertices; ++v)
    mesh->mVertices[v] = aiVector3D(float(sphere.points[v][0]), float(sphere.points[v][1]), float(sphere.points[v][2]));
  mesh->mNumFaces = unsigned(sphere.triangles.size());
  mesh->mFaces = new aiFace[mesh->mNumFaces];
  for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
    mesh->mFaces[f].mNumIndices = 3;
    mesh->mFaces[f].mIndices = new unsigned[3]{unsigned(sphere.triangles[f][0]), unsigned(sphere.triangles[f][1]),
                                               unsigned(sphere.triangles[f][2])};
  }
  scene->mNumMeshes = 1;
  scene->mMeshes = new aiMesh* [1] { mesh };
  scene->mRootNode = new aiNode("root");
  std::vector<aiNode*> children;
  for (const aiMatrix4x4& m : placements) {
    auto* child = new aiNode("part");
    child->mTransformation = m;
    child->mNumMeshes = 1;
    child->mMeshes = new unsigned[1]{0};
    children.push_back(child);
  }
  scene->mRootNode->addChildren(unsigned(children.size()), children.data());
  return scene;
}

TEST(PreviewScene, NodeTransformsPlaceEveryInstanceFrontOut) {
  aiMatrix4x4 left, right, scale, mirror;
  aiMatrix4x4::Translation(aiVector3D(-1.5f, 0.0f, 0.0f), left);
  aiMatrix4x4::Translation(aiVector3D(1.5f, 0.0f, 0.0f), right);
  aiMatrix4x4::Scaling(aiVector3D(-1.0f, 1.0f, 1.0f), mirror);  // turns the winding inside out
  aiMatrix4x4::Scaling(aiVector3D(0.5f, 0.5f, 0.5f), scale);
  const Sphere sphere = MakeSphere();
  std::unique_ptr<aiScene> scene = PlacedScene(sphere, {left * scale, right * mirror * scale});

  modelopt::tool::ToolOptions options;
  modelopt::tool::FileReport report;
  const modelopt::tool::ProcessedScene processed = modelopt::tool::ProcessScene(options, *scene, report, true);
  ASSERT_EQ(report.status, modelopt::tool::kOk) << report.error;
  const modelopt::tool::PreviewMeshes drawn = modelopt::tool::DrawnMeshes(*scene, processed);
  ASSERT_EQ(drawn.before.size(), 2u);
  ASSERT_EQ(drawn.after.size(), 2u);
  EXPECT_TRUE(drawn.before[0].normals.empty());  // the file had none
  EXPECT_FALSE(drawn.after[0].normals.empty());
  // each instance where its node puts it
  for (int k = 0; k < 2; ++k) {
    for (const pv::PreviewMesh* mesh : {&drawn.before[k], &drawn.after[k]}) {
      double lo = 1e9, hi = -1e9;
      for (std::size_t i = 0; i < mesh->positions.size(); i += 3) {
        lo = std::min(lo, double(mesh->positions[i]));
        hi = std::max(hi, double(mesh->positions[i]));
      }
      EXPECT_NEAR(lo, k == 0 ? -2.0 : 1.0, 1e-5);
      EXPECT_NEAR(hi, k == 0 ? -1.0 : 2.0, 1e-5);
    }
  }

  // Both spheres look alike: lit front faces only (no back tint, whose red exceeds its blue), and
  // each brightest where it faces the eye. Wrong winding shows as back tint, normals left
  // unmirrored as a dimmer highlight.
  const pv::Image image = pv::RenderPreview(drawn.before, drawn.after, {800, 400});
  for (std::uint32_t panel : {0u, 400u}) {
    int brightest[2] = {0, 0};  // left and right sphere of the panel
    for (std::uint32_t y = 0; y < 400; ++y) {
      for (std::uint32_t x = panel; x < panel + 400; ++x) {
        const pv::Rgb c = Pixel(image, x, y);
        if (Same(c, pv::kBackground)) continue;
        ASSERT_LE(c.r, c.b) << "back face at " << x << ", " << y;
        int& best = brightest[x - panel < 200 ? 0 : 1];
        best = std::max(best, Luma(c));
      }
    }
    for (int best : brightest) EXPECT_GE(best, Luma(pv::kFrontColour) - 9) << "panel at " << panel;
  }
}

// --overlay: the markers are a mesh of their own, named for the mesh they mark, drawn and written
// wherever a node places that mesh.
TEST(PreviewScene, OverlayMarkersFollowTheirMeshesNodes) {
  aiMatrix4x4 left, right;
  aiMatrix4x4::Translation(aiVector3D(-3.0f, 0.0f, 0.0f), left);
  aiMatrix4x4::Translation(aiVector3D(3.0f, 0.0f, 0.0f), right);
  const Sphere sphere = MakeSphere(12, 6);
  std::unique_ptr<aiScene> scene = PlacedScene(sphere, {left, right});

  modelopt::tool::ToolOptions options;
  options.overlay = true;
  options.overlayLength = 0.25;
  modelopt::tool::FileReport report;
  const modelopt::tool::ProcessedScene processed = modelopt::tool::ProcessScene(options, *scene, report, true);
  ASSERT_EQ(report.status, modelopt::tool::kOk) << report.error;
  ASSERT_EQ(processed.markers.size(), 1u);
  const std::size_t points = sphere.points.size();
  EXPECT_EQ(processed.markers[0].batch.GetPointCount(), 3 * points);
  EXPECT_EQ(processed.markers[0].batch.GetFaceCount(), points);
  EXPECT_EQ(processed.meshes[0].batch.GetFaceCount(), sphere.triangles.size()) << "markers in the mesh itself";

  // drawn once per placement, each beside its instance: the tips a quarter beyond the unit sphere
  const modelopt::tool::PreviewMeshes drawn = modelopt::tool::DrawnMeshes(*scene, processed);
  ASSERT_EQ(drawn.markers.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    const pv::PreviewMesh& m = drawn.markers[k];
    EXPECT_TRUE(m.markers);
    double farthest = 0.0;
    for (std::size_t i = 0; i < m.positions.size(); i += 3) {
      const double dx = m.positions[i] - (k == 0 ? -3.0 : 3.0), dy = m.positions[i + 1], dz = m.positions[i + 2];
      farthest = std::max(farthest, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    EXPECT_NEAR(farthest, 1.25, 1e-3) << "instance " << k;
  }

  // written back: a second mesh named after the first, in both nodes that name the first
  modelopt::io::WriteBack(*scene, processed.meshes, processed.markers);
  ASSERT_EQ(scene->mNumMeshes, 2u);
  EXPECT_STREQ(scene->mMeshes[1]->mName.C_Str(), "mesh0_normals");
  EXPECT_EQ(scene->mMeshes[1]->mNumFaces, points);
  EXPECT_EQ(scene->mMeshes[1]->mMaterialIndex, scene->mMeshes[0]->mMaterialIndex);
  ASSERT_EQ(scene->mRootNode->mNumChildren, 2u);
  for (unsigned c = 0; c < 2; ++c) {
    const aiNode* node = scene->mRootNode->mChildren[c];
    ASSERT_EQ(node->mNumMeshes, 2u);
    EXPECT_EQ(node->mMeshes[0], 0u);
    EXPECT_EQ(node->mMeshes[1], 1u);
  }
  EXPECT_EQ(scene->mRootNode->mNumMeshes, 0u);
}

// --- batches ---

Qarn3DViewAPI::DataBatch Batch(const std::vector<Qarn3DViewAPI::DataPoint>& points,
                               const std::vector<Qarn3DViewAPI::DataFace>& faces, std::uint32_t chunk) {
  Qarn3DViewAPI::DataBatch batch;
  batch.m_pointChunkSize = chunk;
  batch.m_faceChunkSize = chunk;
  for (const auto& p : points) EXPECT_TRUE(batch.AddPoint(p));
  for (const auto& f : faces) EXPECT_TRUE(batch.AddFace(f));
  return batch;
}

TEST(PreviewBatches, PointsAndFacesInIndexOrder) {
  using Qarn3DViewAPI::DataPoint;
  const DataPoint a{{0.1, 0, 0}, {0, 0, 1}, {}}, b{{1, 0, 0}, {0, 1, 0}, {}}, c{{0, 1, 0}, {1, 0, 0}, {}};
  const Qarn3DViewAPI::DataBatch batch = Batch({a, b, c}, {{0, 1, 2}, {2, 1, 7}}, 2);
  const pv::PreviewMesh mesh = modelopt::tool::MeshFromBatch(batch, true);
  EXPECT_EQ(mesh.positions, (std::vector<float>{0.1f, 0, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(mesh.normals, (std::vector<float>{0, 0, 1, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(mesh.triangles, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 7}));

  const pv::PreviewMesh flat = modelopt::tool::MeshFromBatch(batch, false);
  EXPECT_EQ(flat.positions, mesh.positions);
  EXPECT_TRUE(flat.normals.empty());
  EXPECT_EQ(flat.triangles, mesh.triangles);
}

TEST(PreviewBatches, MissingElementsOfAnIrregularBatchAreNotDrawn) {
  using Qarn3DViewAPI::DataPoint;
  Qarn3DViewAPI::DataBatch batch =
      Batch({{{0, 0, 0}, {}, {}}, {{1, 0, 0}, {}, {}}, {{0, 1, 0}, {}, {}}}, {{0, 1, 2}}, 2);
  // chunk 0 loses its second point: the count still says 3, element 1 is missing
  batch.m_points.chunks[0].pop_back();
  batch.m_points.chunks[1].push_back({{5, 5, 5}, {}, {}});
  ASSERT_EQ(batch.GetPointCount(), 4u);
  const pv::PreviewMesh mesh = modelopt::tool::MeshFromBatch(batch, false);
  ASSERT_EQ(mesh.positions.size(), 12u);
  EXPECT_TRUE(std::isnan(mesh.positions[3]));
  EXPECT_EQ(mesh.positions[6], 0.0f);
  EXPECT_EQ(mesh.positions[9], 5.0f);
  EXPECT_EQ(CountCovered(pv::RenderPreview({mesh}, {mesh}, {32, 16})), 0u);
}

}  // namespace
