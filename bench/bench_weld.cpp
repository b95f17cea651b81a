// Point-weld benchmark: modelopt::WeldPoints on a ~1M-point triangle soup (three points of its own
// per triangle, as an STL file gives) against meshoptimizer's exact-match
// meshopt_generateVertexRemap on the same positions, and against the plain quadratic scan on the
// soup's first 20,001 points.
//
// Names: <what>/<soup>. After the runs a Markdown table is printed with the fastest repetition of
// each benchmark and the ratios (bench/README.md, "Weld"). --small: a ~30k-point soup.

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/mesh_gen.h"
#include "optimizer/MeshOps.h"
#include "tests/reference/WeldScan.h"

namespace {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

constexpr std::uint32_t kChunk = 65536;
constexpr std::uint32_t kPrefixPoints = 20001;  // 6,667 whole triangles
bool g_small = false;

// A triangle soup in a batch, with what the other contestants get: the positions as a flat
// 32-bit array (what an STL file holds) and the soup's faces for restoring after a weld.
struct Soup {
  DataBatch batch;
  std::vector<std::vector<DataFace>> faceChunks;
  std::vector<float> floats;
  double size = 0.0;      // bounding-box diagonal
  double distance = 0.0;  // 1e-5 of the size
};

// `jitter`: each copy of a vertex is moved by up to jitter * distance on each axis, so that copies
// no longer coincide (as after a lossy export); 0 keeps them exact.
// `shuffle`: the triangles in a random order, so that copies of a vertex lie anywhere in the soup.
std::unique_ptr<Soup> MakeSoup(const modelopt_bench::Mesh& mesh, std::size_t triangles, double jitter, bool shuffle) {
  auto soup = std::make_unique<Soup>();
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (std::size_t v = 0; v < mesh.VertexCount(); ++v)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], mesh.positions[3 * v + a]);
      hi[a] = std::max(hi[a], mesh.positions[3 * v + a]);
    }
  soup->size = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                         (hi[2] - lo[2]) * (hi[2] - lo[2]));
  soup->distance = 1e-5 * soup->size;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> wobble(-jitter * soup->distance, jitter * soup->distance);
  DataBatch& batch = soup->batch;
  batch.m_pointChunkSize = kChunk;
  batch.m_faceChunkSize = kChunk;
  std::vector<std::size_t> order(triangles);
  for (std::size_t t = 0; t < triangles; ++t) order[t] = t;
  if (shuffle) std::shuffle(order.begin(), order.end(), rng);
  DataPoint point;
  point.normal = {0.0, 0.0, 1.0};
  for (std::size_t t = 0; t < triangles; ++t) {
    for (int c = 0; c < 3; ++c) {
      const double* p = &mesh.positions[3 * mesh.indices[3 * order[t] + c]];
      point.position = {p[0], p[1], p[2]};
      if (jitter > 0) point.position = {p[0] + wobble(rng), p[1] + wobble(rng), p[2] + wobble(rng)};
      if (!batch.AddPoint(point)) throw std::runtime_error("AddPoint failed");
      soup->floats.push_back(static_cast<float>(point.position.x));
      soup->floats.push_back(static_cast<float>(point.position.y));
      soup->floats.push_back(static_cast<float>(point.position.z));
    }
    const auto first = static_cast<std::uint32_t>(3 * t);
    if (!batch.AddFace({first, first + 1, first + 2})) throw std::runtime_error("AddFace failed");
  }
  soup->faceChunks = batch.m_faces.chunks;
  return soup;
}

// The soups, made once: "cad" exact copies, "cad-shuffled" the same in random triangle order,
// "cad-jitter" copies moved by up to 0.1 distance, and the first 20,001 points of "cad" for the
// quadratic scan.
struct Soups {
  std::unique_ptr<Soup> exact, shuffled, jitter, prefix;
};

Soups& GetSoups() {
  static Soups soups = [] {
    // 61 units: 332,632 triangles, 997,896 points
    const modelopt_bench::Mesh mesh = modelopt_bench::MakeCadPart(g_small ? 2 : 61);
    Soups s;
    s.exact = MakeSoup(mesh, mesh.TriangleCount(), 0.0, false);
    s.shuffled = MakeSoup(mesh, mesh.TriangleCount(), 0.0, true);
    s.jitter = MakeSoup(mesh, mesh.TriangleCount(), 0.1, false);
    s.prefix = MakeSoup(mesh, std::min<std::size_t>(kPrefixPoints / 3, mesh.TriangleCount()), 0.0, false);
    // the prefix welds at the full soup's distance
    s.prefix->distance = s.exact->distance;
    return s;
  }();
  return soups;
}

void Restore(Soup& soup) {
  for (std::size_t c = 0; c < soup.faceChunks.size(); ++c)
    std::copy(soup.faceChunks[c].begin(), soup.faceChunks[c].end(), soup.batch.m_faces.chunks[c].begin());
}

void WeldPoints(benchmark::State& state, Soup& soup) {
  std::uint32_t welded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Restore(soup);
    state.ResumeTiming();
    modelopt::WeldPoints(soup.batch, soup.distance, &welded);
    benchmark::ClobberMemory();
  }
  state.counters["points"] = soup.batch.GetPointCount();
  state.counters["welded"] = welded;
}

void MeshoptRemap(benchmark::State& state, Soup& soup) {
  const std::size_t n = soup.floats.size() / 3;
  std::vector<unsigned int> remap(n);
  std::size_t unique = 0;
  for (auto _ : state) {
    unique = meshopt_generateVertexRemap(remap.data(), nullptr, n, soup.floats.data(), n, 3 * sizeof(float));
    benchmark::DoNotOptimize(remap.data());
    benchmark::ClobberMemory();
  }
  state.counters["points"] = static_cast<double>(n);
  state.counters["welded"] = static_cast<double>(n - unique);
}

// The plain scan that the tests and the weld fuzzer check against (tests/reference/WeldScan.h):
// each point against every earlier point that is not welded, in index order, the first within the
// distance wins; then the corners are rewritten.
void Quadratic(benchmark::State& state, Soup& soup) {
  std::uint32_t welded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Restore(soup);
    state.ResumeTiming();
    welded = reference::WeldPoints(soup.batch, soup.distance);
    benchmark::ClobberMemory();
  }
  state.counters["points"] = soup.batch.GetPointCount();
  state.counters["welded"] = welded;
}

// Keeps the fastest repetition of every benchmark (load from other work only adds time) while the
// console reporter prints as usual.
class MinReporter : public benchmark::ConsoleReporter {
 public:
  struct Best {
    double ms = 1e300;
    double points = 0, welded = 0;
  };
  std::map<std::string, Best> best;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      Best& b = best[run.run_name.function_name];
      const double ms = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e3;
      if (ms < b.ms) b.ms = ms;
      b.points = run.counters.count("points") ? static_cast<double>(run.counters.at("points")) : 0;
      b.welded = run.counters.count("welded") ? static_cast<double>(run.counters.at("welded")) : 0;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string Fixed(double v, int digits) {
  char s[64];
  std::snprintf(s, sizeof s, "%.*f", digits, v);
  return s;
}

void PrintTable(const MinReporter& r) {
  auto get = [&](const char* name) -> const MinReporter::Best* {
    auto it = r.best.find(name);
    return it == r.best.end() ? nullptr : &it->second;
  };
  auto row = [](const char* what, const MinReporter::Best* b, const MinReporter::Best* base, const char* baseName) {
    if (!b) return;
    std::string ratio = "";
    if (base && base != b) ratio = Fixed(b->ms / base->ms, b->ms / base->ms < 10 ? 2 : 0) + "x " + baseName;
    std::printf("| %s | %.0f | %.0f | %s | %s |\n", what, b->points, b->welded,
                Fixed(b->ms, b->ms < 10 ? 2 : 1).c_str(), ratio.c_str());
  };
  const auto* weld = get("WeldPoints/cad");
  const auto* meshopt = get("MeshoptRemap/cad");
  const auto* shuffled = get("WeldPoints/cad-shuffled");
  const auto* meshoptShuffled = get("MeshoptRemap/cad-shuffled");
  const auto* jitter = get("WeldPoints/cad-jitter");
  const auto* weldPrefix = get("WeldPoints/cad-prefix");
  const auto* quadPrefix = get("Quadratic/cad-prefix");
  std::printf("\n| benchmark | points | welded | best ms | ratio |\n|---|---:|---:|---:|---|\n");
  row("WeldPoints, soup", weld, meshopt, "meshopt");
  row("meshopt_generateVertexRemap, soup", meshopt, nullptr, "");
  row("WeldPoints, soup with its triangles shuffled", shuffled, meshoptShuffled, "meshopt");
  row("meshopt_generateVertexRemap, soup with its triangles shuffled", meshoptShuffled, nullptr, "");
  row("WeldPoints, soup with copies moved by up to 0.1 distance", jitter, weld, "WeldPoints on the soup");
  row("WeldPoints, first 20,001 points of the soup", weldPrefix, nullptr, "");
  row("quadratic scan, first 20,001 points of the soup", quadPrefix, weldPrefix, "WeldPoints");
  if (weld && quadPrefix) {
    const double scale = weld->points / quadPrefix->points;
    const double ms = quadPrefix->ms * scale * scale;
    std::printf(
        "| quadratic scan, soup (extrapolated: 20,001-point time x (n / 20,001)^2) | %.0f | | %s | %sx WeldPoints |\n",
        weld->points, Fixed(ms, 0).c_str(), Fixed(ms / weld->ms, 0).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (modelopt_bench::TakeFlag(argc, argv, "--small")) g_small = true;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Soups& soups = GetSoups();
  const int reps = g_small ? 2 : 7;
  auto add = [&](const char* name, void (*fn)(benchmark::State&, Soup&), Soup& soup) {
    benchmark::RegisterBenchmark(name, [fn, &soup](benchmark::State& s) { fn(s, soup); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(reps)
        ->ReportAggregatesOnly(false);
  };
  add("WeldPoints/cad", WeldPoints, *soups.exact);
  add("MeshoptRemap/cad", MeshoptRemap, *soups.exact);
  add("WeldPoints/cad-shuffled", WeldPoints, *soups.shuffled);
  add("MeshoptRemap/cad-shuffled", MeshoptRemap, *soups.shuffled);
  add("WeldPoints/cad-jitter", WeldPoints, *soups.jitter);
  add("WeldPoints/cad-prefix", WeldPoints, *soups.prefix);
  add("Quadratic/cad-prefix", Quadratic, *soups.prefix);
  MinReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable(reporter);
  benchmark::Shutdown();
  return 0;
}
