// Quality of the crease-aware smoothing: modelopt::SmoothNormalsCreased with each face weighting on
// five CAD-like shapes whose true normal is known at every triangle corner (bench/cad_shapes.h),
// each in two forms: indexed with one group of points per CAD face (points repeated on the edges
// between faces, as an OBJ with groups), and a soup (three points per triangle, as STL). Neither
// carries normals, so the crease angle decides.
//
// Prints Markdown tables (bench/README.md, "Quality"): per weighting, shape and form, the angle
// between each corner's written normal and its true normal: mean, max, share of corners beyond 2
// degrees, with a cone's tip corners apart; then the pool of the five shapes per form.
// Not a timing benchmark: it runs in well under a second.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/cad_shapes.h"
#include "optimizer/MeshOps.h"

namespace {

using modelopt::FaceWeights;
using modelopt_bench::CadShape;
using modelopt_bench::CadTriangle;
using modelopt_bench::Vec3;

struct Stats {
  double sum = 0.0, max = 0.0;
  std::size_t count = 0, beyond = 0;
  void Add(double degrees) {
    sum += degrees;
    max = std::max(max, degrees);
    ++count;
    beyond += degrees > 2.0;
  }
  void Add(const Stats& o) {
    sum += o.sum;
    max = std::max(max, o.max);
    count += o.count;
    beyond += o.beyond;
  }
  std::string Text() const {
    if (count == 0) return "| | |";
    char text[96];
    std::snprintf(text, sizeof text, "%.2f | %.2f | %.1f%%", sum / count, max, 100.0 * beyond / count);
    return text;
  }
};

double Degrees(const Qarn3DViewAPI::AcGeVector3d& got, const Vec3& truth) {
  const double l = std::sqrt(got.x * got.x + got.y * got.y + got.z * got.z);
  if (!(l > 0.0)) return 180.0;  // no normal is as wrong as a normal can be
  const double dot = (got.x * truth.x + got.y * truth.y + got.z * truth.z) / l;
  return std::acos(std::min(1.0, std::max(-1.0, dot))) * (180.0 / 3.14159265358979323846);
}

struct Result {
  Stats corners, tips;
  std::uint32_t split = 0;
};

Result Measure(const CadShape& shape, bool soup, const modelopt::CreaseOptions& options) {
  Qarn3DViewAPI::DataBatch batch = modelopt_bench::CadBatch(shape, soup);
  modelopt::CreaseReport report;
  if (!modelopt::SmoothNormalsCreased(batch, options, &report)) {
    std::fprintf(stderr, "SmoothNormalsCreased returned false\n");
    std::exit(1);
  }
  Result r;
  r.split = report.splitPoints;
  std::uint32_t f = 0;
  for (const auto& face : shape.faces) {
    for (const CadTriangle& t : face.triangles) {
      const Qarn3DViewAPI::DataFace& written = batch.GetFace(f++);
      const std::uint32_t index[3] = {written.i0, written.i1, written.i2};
      for (int c = 0; c < 3; ++c) {
        const double error = Degrees(batch.GetPoint(index[c]).normal, t.n[c]);
        (t.apex[c] ? r.tips : r.corners).Add(error);
      }
    }
  }
  return r;
}

const char* Name(FaceWeights w) {
  switch (w) {
    case FaceWeights::kEqualNormals:
      return "equal";
    case FaceWeights::kCornerAngle:
      return "angle";
    case FaceWeights::kMax:
      return "max";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  // --apex-angle D: the apex setting to measure with (default: the library's default)
  modelopt::CreaseOptions base;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--apex-angle") base.apexAngle = std::atof(argv[i + 1]);
  const std::vector<CadShape> shapes = modelopt_bench::MakeCadShapes();
  std::printf(
      "| weights | shape | form | triangles | mean ° | max ° | > 2° | tip mean ° | tip max ° | points split |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::string> pooled;
  for (FaceWeights w : {FaceWeights::kEqualNormals, FaceWeights::kCornerAngle, FaceWeights::kMax}) {
    modelopt::CreaseOptions options = base;
    options.weights = w;
    for (bool soup : {false, true}) {
      Stats all, tips;
      for (const CadShape& shape : shapes) {
        const Result r = Measure(shape, soup, options);
        std::size_t triangles = 0;
        for (const auto& face : shape.faces) triangles += face.triangles.size();
        std::string tip = "| |";
        if (r.tips.count > 0) {
          char text[64];
          std::snprintf(text, sizeof text, "%.2f | %.2f |", r.tips.sum / r.tips.count, r.tips.max);
          tip = text;
        }
        std::printf("| %s | %s | %s | %zu | %s | %s %u |\n", Name(w), shape.name.c_str(), soup ? "soup" : "indexed",
                    triangles, r.corners.Text().c_str(), tip.c_str(), r.split);
        all.Add(r.corners);
        tips.Add(r.tips);
      }
      pooled.push_back(std::string("| ") + Name(w) + " | " + (soup ? "soup" : "indexed") + " | " + all.Text() + " |");
    }
  }
  std::printf("\n| weights | form | mean ° | max ° | > 2° |\n|---|---|---:|---:|---:|\n");
  for (const std::string& row : pooled) std::printf("%s\n", row.c_str());
  return 0;
}
