// Crease-aware smoothing benchmark: modelopt::SmoothNormalsCreased at a 40-degree crease against
// CModelOptimizer::Optimize on the same batches (the generated 1M-triangle CAD part and 2M-triangle
// noisy height field of bench_normals, indexed, chunk sizes 1024 and 65536), and on the CAD part
// written out as a triangle soup, as an STL file holds it (for information).
//
// Names: Crease/<mesh>/chunk:<size>; each iteration times one call of the operation and then one of
// Optimize. After the runs a Markdown table is printed with the fastest call of each, the ratio to
// Optimize, the extra heap of one call and the points split (bench/README.md, "Crease").
// --small: ~10k-triangle meshes.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/heap_count.h"
#include "bench/mesh_gen.h"
#include "optimizer/MeshOps.h"
#include "optimizer/ModelOptimizer.h"

namespace {

using modelopt_bench::Mesh;
using Qarn3DViewAPI::DataBatch;

bool g_small = false;

struct MeshKind {
  std::string name;
  std::function<Mesh()> make;
  bool soup;
};

std::vector<MeshKind> Kinds() {
  const std::uint32_t units = g_small ? 2 : 196, cells = g_small ? 71 : 1000;
  return {{"cad", [=] { return modelopt_bench::MakeCadPart(units); }, false},
          {"height", [=] { return modelopt_bench::MakeHeightField(cells, 0.3, 42); }, false},
          {"cad-soup", [=] { return modelopt_bench::MakeCadPart(g_small ? 1 : 64); }, true}};
}

// Three points of its own per triangle.
Mesh ToSoup(const Mesh& mesh) {
  Mesh soup;
  soup.positions.reserve(mesh.indices.size() * 3);
  for (std::uint32_t v : mesh.indices)
    for (int k = 0; k < 3; ++k) soup.positions.push_back(mesh.positions[3 * std::size_t{v} + k]);
  soup.indices.resize(mesh.indices.size());
  for (std::size_t i = 0; i < soup.indices.size(); ++i) soup.indices[i] = static_cast<std::uint32_t>(i);
  return soup;
}

// The pristine batch of the current mesh and chunk size; switching frees the previous one.
struct Current {
  std::string key;
  std::unique_ptr<DataBatch> batch;
  std::size_t triangles = 0;
};
std::unique_ptr<Current> g_current;

const DataBatch& Pristine(const MeshKind& kind, std::uint32_t chunk) {
  const std::string key = kind.name + "/" + std::to_string(chunk);
  if (!g_current || g_current->key != key) {
    g_current.reset();
    g_current = std::make_unique<Current>();
    g_current->key = key;
    Mesh mesh = kind.make();
    if (kind.soup) mesh = ToSoup(mesh);
    g_current->triangles = mesh.TriangleCount();
    g_current->batch = std::make_unique<DataBatch>(modelopt_bench::FillBatch(mesh, chunk));
  }
  return *g_current->batch;
}

struct Row {
  double bestMs = 0.0;
  double firstMs = 0.0;  // the first call, on pages the process has not used before
  double extraHeap = 0.0;
  std::uint32_t splits = 0;
  std::size_t triangles = 0, points = 0;
};
std::map<std::string, Row> g_rows;  // by "<mesh>/chunk:<size>", then what

modelopt::CreaseOptions Crease40() {
  modelopt::CreaseOptions options;
  options.creaseAngle = 40.0;
  options.source = modelopt::CreaseSource::kAngle;
  return options;
}

void BM_Crease(benchmark::State& state, const MeshKind& kind, std::uint32_t chunk) {
  const DataBatch& pristine = Pristine(kind, chunk);
  Row& row = g_rows[kind.name + "/chunk:" + std::to_string(chunk) + "/Crease"];
  row.triangles = g_current->triangles;
  row.points = pristine.GetPointCount();
  {
    DataBatch batch = pristine;
    const std::size_t before = modelopt_bench::LiveHeapBytes();
    modelopt_bench::ResetHeapPeak();
    modelopt::CreaseReport report;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = modelopt::SmoothNormalsCreased(batch, Crease40(), &report);
    row.firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("SmoothNormalsCreased returned false");
      return;
    }
    // the copies are part of the result, not working storage
    const std::size_t grown = modelopt_bench::BatchBytes(batch) - modelopt_bench::BatchBytes(pristine);
    row.extraHeap =
        double(modelopt_bench::PeakHeapBytes() - before - grown) / double(modelopt_bench::BatchBytes(pristine));
    row.splits = report.splitPoints;
  }
  // Optimize is timed in alternation with the operation, call for call, so that both see the same
  // state of a shared machine; its optimizer holds its group store from an earlier call
  DataBatch optimized = pristine;
  CModelOptimizer optimizer(true, 30.0);
  benchmark::DoNotOptimize(optimizer.Optimize(&optimized));
  auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  double best = 1e300, bestOptimize = 1e300;
  DataBatch batch;
  for (auto _ : state) {
    // each call splits the pristine batch; copying it back is not timed
    state.PauseTiming();
    batch = pristine;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(modelopt::SmoothNormalsCreased(batch, Crease40()));
    best = std::min(best, since(start));
    benchmark::ClobberMemory();
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(optimizer.Optimize(&optimized));
    bestOptimize = std::min(bestOptimize, since(start));
    benchmark::ClobberMemory();
    state.ResumeTiming();
  }
  row.bestMs = row.bestMs == 0.0 ? best : std::min(row.bestMs, best);
  Row& optimize = g_rows[kind.name + "/chunk:" + std::to_string(chunk) + "/Optimize"];
  optimize.bestMs = optimize.bestMs == 0.0 ? bestOptimize : std::min(optimize.bestMs, bestOptimize);
}

void PrintTable() {
  std::printf(
      "\n| mesh | triangles | points | chunk | Optimize ms | crease 40 ms | x Optimize | first call ms | extra heap x "
      "batch | points split |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& [key, crease] : g_rows) {
    if (key.size() < 7 || key.compare(key.size() - 7, 7, "/Crease") != 0) continue;
    const std::string base = key.substr(0, key.size() - 7);
    const auto optimize = g_rows.find(base + "/Optimize");
    const double opt = optimize == g_rows.end() ? 0.0 : optimize->second.bestMs;
    const std::size_t slash = base.find("/chunk:");
    std::printf("| %s | %zu | %zu | %s | %.1f | %.1f | %.2f | %.1f | %.2f | %u |\n", base.substr(0, slash).c_str(),
                crease.triangles, crease.points, base.substr(slash + 7).c_str(), opt, crease.bestMs,
                opt > 0.0 ? crease.bestMs / opt : 0.0, crease.firstMs, crease.extraHeap, crease.splits);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (modelopt_bench::TakeFlag(argc, argv, "--small")) g_small = true;
  // Optimize keeps its group store in the optimizer from call to call; SmoothNormalsCreased
  // allocates its working storage per call. So that the repeated calls compare the work and not
  // the kernel's zeroing of fresh pages, freed memory stays with the process (glibc's heap rather
  // than mmap, and never trimmed); the first call of each row is reported apart.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static const std::vector<MeshKind> kinds = Kinds();
  for (const MeshKind& kind : kinds)
    for (std::uint32_t chunk : {1024u, 65536u}) {
      const std::string name = kind.name + "/chunk:" + std::to_string(chunk);
      benchmark::RegisterBenchmark(("Crease/" + name).c_str(), BM_Crease, kind, chunk)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(g_small ? 3 : 5)
          ->Repetitions(g_small ? 1 : 3);
    }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  return 0;
}
