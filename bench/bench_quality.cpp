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
//
// --dump DIR writes the shapes as the files a peer reads (DIR/<shape>.obj with one group per CAD
// face, DIR/<shape>.stl binary soup); --peers DIR scores the normals peers wrote beside them
// (DIR/<shape>.<obj|stl>.<peer>.txt, one line "px py pz nx ny nz" per triangle corner, triangles
// in file order) with the same statistics, instead of running the library (bench/peers/run.sh).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/cad_shapes.h"
#include "mathlib/Pi.h"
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
  return std::acos(std::min(1.0, std::max(-1.0, dot))) * (180.0 / vexo::kPiDouble);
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
    case FaceWeights::kCornerAngleFlat:
      return "flat";
  }
  return "?";
}

std::string FileBase(const CadShape& shape) {
  std::string base = shape.name;
  for (char& c : base)
    if (c == ' ') c = '_';
  return base;
}

// Positions as 32-bit floats, as every peer holds them; printed so that they read back to the bit.
void PrintFloat(std::FILE* out, double v) { std::fprintf(out, "%.9g", static_cast<double>(static_cast<float>(v))); }

void WriteObj(const CadShape& shape, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fprintf(out, "# %s: one group per CAD face, its own points, no normals\n", shape.name.c_str());
  std::size_t base = 1, group = 0;
  for (const auto& face : shape.faces) {
    // the face's own points, shared by its triangles, in the order of their first corners
    std::map<std::tuple<double, double, double>, std::size_t> own;
    std::vector<std::size_t> index;
    std::fprintf(out, "g face%zu\n", group++);
    for (const CadTriangle& t : face.triangles)
      for (const Vec3& p : t.p) {
        const auto key = std::make_tuple(p.x, p.y, p.z);
        auto found = own.find(key);
        if (found == own.end()) {
          found = own.emplace(key, base + own.size()).first;
          std::fputs("v ", out);
          PrintFloat(out, p.x);
          std::fputc(' ', out);
          PrintFloat(out, p.y);
          std::fputc(' ', out);
          PrintFloat(out, p.z);
          std::fputc('\n', out);
        }
        index.push_back(found->second);
      }
    for (std::size_t k = 0; k < index.size(); k += 3)
      std::fprintf(out, "f %zu %zu %zu\n", index[k], index[k + 1], index[k + 2]);
    base += own.size();
  }
  std::fclose(out);
}

void WriteStl(const CadShape& shape, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  std::snprintf(header, sizeof header, "%s, binary soup", shape.name.c_str());
  out.write(header, sizeof header);
  std::uint32_t count = 0;
  for (const auto& face : shape.faces) count += static_cast<std::uint32_t>(face.triangles.size());
  out.write(reinterpret_cast<const char*>(&count), 4);
  for (const auto& face : shape.faces)
    for (const CadTriangle& t : face.triangles) {
      float row[12];
      const Vec3& a = t.p[0];
      const Vec3& b = t.p[1];
      const Vec3& c = t.p[2];
      const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z, vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
      double n[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
      const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (int k = 0; k < 3; ++k) row[k] = static_cast<float>(n[k] / l);
      for (int k = 0; k < 3; ++k) {
        row[3 + 3 * k] = static_cast<float>(t.p[k].x);
        row[4 + 3 * k] = static_cast<float>(t.p[k].y);
        row[5 + 3 * k] = static_cast<float>(t.p[k].z);
      }
      out.write(reinterpret_cast<const char*>(row), sizeof row);
      const std::uint16_t attributes = 0;
      out.write(reinterpret_cast<const char*>(&attributes), 2);
    }
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// A peer's corners, matched to the shape's triangles in file order: each of its triangles must
// have the positions of ours (to 1e-5, its corners in any rotation). Exits on a file that does
// not match.
Result ScorePeer(const CadShape& shape, const std::string& path) {
  std::ifstream in(path);
  std::vector<double> rows;
  for (double v; in >> v;) rows.push_back(v);
  std::size_t triangles = 0;
  for (const auto& face : shape.faces) triangles += face.triangles.size();
  if (rows.size() != 18 * triangles) {
    std::fprintf(stderr, "%s: %zu corners, expected %zu\n", path.c_str(), rows.size() / 6, 3 * triangles);
    std::exit(1);
  }
  Result r;
  std::size_t t = 0;
  for (const auto& face : shape.faces)
    for (const CadTriangle& ours : face.triangles) {
      const double* row = rows.data() + 18 * t++;
      auto near = [&](int theirs, int c) {
        const Vec3& p = ours.p[c];
        const double* q = row + 6 * theirs;
        return std::fabs(q[0] - p.x) < 1e-5 && std::fabs(q[1] - p.y) < 1e-5 && std::fabs(q[2] - p.z) < 1e-5;
      };
      int shift = -1;
      for (int s = 0; s < 3 && shift < 0; ++s)
        if (near(s, 0) && near((s + 1) % 3, 1) && near((s + 2) % 3, 2)) shift = s;
      if (shift < 0) {
        std::fprintf(stderr, "%s: triangle %zu is not the shape's\n", path.c_str(), t - 1);
        std::exit(1);
      }
      for (int c = 0; c < 3; ++c) {
        const double* q = row + 6 * ((shift + c) % 3);
        const double error = Degrees({q[3], q[4], q[5]}, ours.n[c]);
        (ours.apex[c] ? r.tips : r.corners).Add(error);
      }
    }
  return r;
}

// One row per weighting (or peer), shape and form, then the pools per form.
class Table {
 public:
  explicit Table(const char* who) : who_(who) {
    std::printf("| %s | shape | form | triangles | mean ° | max ° | > 2° | tip mean ° | tip max ° | points split |\n",
                who);
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  }
  void Row(const std::string& who, const CadShape& shape, bool soup, const Result& r, const std::string& split) {
    std::size_t triangles = 0;
    for (const auto& face : shape.faces) triangles += face.triangles.size();
    std::string tip = "| |";
    if (r.tips.count > 0) {
      char text[64];
      std::snprintf(text, sizeof text, "%.2f | %.2f |", r.tips.sum / r.tips.count, r.tips.max);
      tip = text;
    }
    std::printf("| %s | %s | %s | %zu | %s | %s %s |\n", who.c_str(), shape.name.c_str(), soup ? "soup" : "indexed",
                triangles, r.corners.Text().c_str(), tip.c_str(), split.c_str());
    all_.Add(r.corners);
  }
  void Pool(const std::string& who, bool soup) {
    pooled_.push_back("| " + who + " | " + (soup ? "soup" : "indexed") + " | " + all_.Text() + " |");
    all_ = Stats{};
  }
  ~Table() {
    std::printf("\n| %s | form | mean ° | max ° | > 2° |\n|---|---|---:|---:|---:|\n", who_);
    for (const std::string& row : pooled_) std::printf("%s\n", row.c_str());
  }

 private:
  const char* who_;
  Stats all_;
  std::vector<std::string> pooled_;
};

}  // namespace

int main(int argc, char** argv) {
  // --apex-angle D: the apex setting to measure with (default: the library's default)
  modelopt::CreaseOptions base;
  std::string dump, peers;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--apex-angle") base.apexAngle = std::atof(argv[i + 1]);
    if (flag == "--dump") dump = argv[i + 1];
    if (flag == "--peers") peers = argv[i + 1];
  }
  const std::vector<CadShape> shapes = modelopt_bench::MakeCadShapes();
  if (!dump.empty()) {
    std::filesystem::create_directories(dump);
    for (const CadShape& shape : shapes) {
      WriteObj(shape, dump + "/" + FileBase(shape) + ".obj");
      WriteStl(shape, dump + "/" + FileBase(shape) + ".stl");
    }
    return 0;
  }
  if (!peers.empty()) {
    // every peer that wrote normals for all five shapes in a form
    std::map<std::string, int> seen;
    for (const auto& entry : std::filesystem::directory_iterator(peers)) {
      const std::string name = entry.path().filename().string();
      for (const CadShape& shape : shapes)
        for (const char* ext : {".obj.", ".stl."}) {
          const std::string prefix = FileBase(shape) + ext;
          if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + 4 &&
              name.compare(name.size() - 4, 4, ".txt") == 0)
            ++seen[std::string(ext + 1, 4) + name.substr(prefix.size(), name.size() - prefix.size() - 4)];
        }
    }
    Table table("peer");
    for (bool soup : {false, true})
      for (const auto& [key, count] : seen) {
        if (key.compare(0, 4, soup ? "stl." : "obj.") != 0) continue;
        const std::string peer = key.substr(4);
        if (count != static_cast<int>(shapes.size())) {
          std::fprintf(stderr, "%s: normals for %d of the shapes, left out\n", key.c_str(), count);
          continue;
        }
        for (const CadShape& shape : shapes)
          table.Row(peer, shape, soup,
                    ScorePeer(shape, peers + "/" + FileBase(shape) + (soup ? ".stl." : ".obj.") + peer + ".txt"), "");
        table.Pool(peer, soup);
      }
    return 0;
  }
  Table table("weights");
  for (FaceWeights w :
       {FaceWeights::kEqualNormals, FaceWeights::kCornerAngle, FaceWeights::kMax, FaceWeights::kCornerAngleFlat}) {
    modelopt::CreaseOptions options = base;
    options.weights = w;
    for (bool soup : {false, true}) {
      for (const CadShape& shape : shapes) {
        const Result r = Measure(shape, soup, options);
        table.Row(Name(w), shape, soup, r, std::to_string(r.split));
      }
      table.Pool(Name(w), soup);
    }
  }
  return 0;
}
