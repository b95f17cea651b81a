// Crease-aware smoothing benchmark: modelopt::SmoothNormalsCreased at a 40-degree crease against
// CModelOptimizer::Optimize on the same batches (the generated 1M-triangle CAD part and 2M-triangle
// noisy height field of bench_normals, indexed, chunk sizes 1024 and 65536), and on the CAD part
// written out as a triangle soup, as an STL file holds it (for information); with the equal-normal
// rule at 30 degrees, corner-angle weights, corner-angle weights with a kept workspace, and the
// default corner-angle weights with flat faces. Two
// meshes of 200k triangles around one tip check the time at one position with many corners:
// "tip" (one fan, an apex), "tip-normals" (random normals at every point, read as the file's).
//
// Names: Crease/<mesh>/chunk:<size>/<weights>; each iteration times one call of the operation and
// then one of Optimize. After the runs a Markdown table is printed with the fastest call of each, the ratio to
// Optimize, the extra heap of one call and the points split (bench/README.md, "Crease").
// --small: ~10k-triangle meshes. --default-allocator: glibc's default settings (see main).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
  bool fileNormals = false;  // random unit normals at every point, read as the file's
};

// `segments` triangles around one tip, each with a tip point of its own, as a soup gives them.
Mesh MakeTip(std::uint32_t segments) {
  Mesh mesh;
  for (std::uint32_t k = 0; k < segments; ++k) {
    const double a = 6.283185307179586 * k / segments;
    mesh.positions.insert(mesh.positions.end(), {std::cos(a), std::sin(a), 0.0});
  }
  for (std::uint32_t k = 0; k < segments; ++k) {
    mesh.positions.insert(mesh.positions.end(), {0.0, 0.0, 2.0});
    mesh.indices.insert(mesh.indices.end(), {k, (k + 1) % segments, segments + k});
  }
  return mesh;
}

std::vector<MeshKind> Kinds() {
  const std::uint32_t units = g_small ? 2 : 196, cells = g_small ? 71 : 1000, tip = g_small ? 5000 : 200000;
  return {{"cad", [=] { return modelopt_bench::MakeCadPart(units); }, false},
          {"height", [=] { return modelopt_bench::MakeHeightField(cells, 0.3, 42); }, false},
          {"cad-soup", [=] { return modelopt_bench::MakeCadPart(g_small ? 1 : 64); }, true},
          {"tip", [=] { return MakeTip(tip); }, false},
          {"tip-normals", [=] { return MakeTip(tip); }, false, true}};
}

// What a row runs: the face weights, the equal-normal angle, and whether one workspace is kept
// from call to call.
struct Variant {
  const char* name;
  modelopt::FaceWeights weights;
  double equalAngle;
  bool workspace;
};
const Variant kVariants[] = {{"equal 30", modelopt::FaceWeights::kEqualNormals, 30.0, false},
                             {"angle", modelopt::FaceWeights::kCornerAngle, 1.0, false},
                             {"angle, workspace", modelopt::FaceWeights::kCornerAngle, 1.0, true},
                             {"flat", modelopt::FaceWeights::kCornerAngleFlat, 1.0, false},
                             {"equal 0", modelopt::FaceWeights::kEqualNormals, 0.0, false}};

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
    if (kind.fileNormals) {
      std::uint64_t seed = 0x9E3779B97F4A7C15u;
      auto next = [&] {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return double(seed >> 11) / double(std::uint64_t{1} << 53) * 2.0 - 1.0;
      };
      for (auto& c : g_current->batch->m_points.chunks)
        for (Qarn3DViewAPI::DataPoint& p : c) {
          double x, y, z, l;
          do {
            x = next(), y = next(), z = next(), l = x * x + y * y + z * z;
          } while (l > 1.0 || l < 1e-6);
          l = std::sqrt(l);
          p.normal = {x / l, y / l, z / l};
        }
    }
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

modelopt::CreaseOptions Crease40(const MeshKind& kind, const Variant& variant) {
  modelopt::CreaseOptions options;
  options.creaseAngle = 40.0;
  options.source = kind.fileNormals ? modelopt::CreaseSource::kAuto : modelopt::CreaseSource::kAngle;
  options.weights = variant.weights;
  options.equalAngle = variant.equalAngle;
  return options;
}

void BM_Crease(benchmark::State& state, const MeshKind& kind, std::uint32_t chunk, const Variant& variant) {
  const DataBatch& pristine = Pristine(kind, chunk);
  const modelopt::CreaseOptions options = Crease40(kind, variant);
  modelopt::CreaseWorkspace workspace;
  auto crease = [&](DataBatch& batch, modelopt::CreaseReport* report) {
    return variant.workspace ? modelopt::SmoothNormalsCreased(batch, options, workspace, report)
                             : modelopt::SmoothNormalsCreased(batch, options, report);
  };
  const std::string base = kind.name + "/chunk:" + std::to_string(chunk);
  Row& row = g_rows[base + "/" + variant.name + "/Crease"];
  row.triangles = g_current->triangles;
  row.points = pristine.GetPointCount();
  {
    DataBatch batch = pristine;
    const std::size_t before = modelopt_bench::LiveHeapBytes();
    modelopt_bench::ResetHeapPeak();
    modelopt::CreaseReport report;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = crease(batch, &report);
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
    benchmark::DoNotOptimize(crease(batch, nullptr));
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
  Row& optimize = g_rows[base + "/" + variant.name + "/Optimize"];
  optimize.bestMs = optimize.bestMs == 0.0 ? bestOptimize : std::min(optimize.bestMs, bestOptimize);
}

void PrintTable() {
  std::printf(
      "\n| mesh | triangles | points | chunk | weights | Optimize ms | crease 40 ms | x Optimize | first call ms | "
      "extra heap x batch | points split |\n");
  std::printf("|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& [key, crease] : g_rows) {
    if (key.size() < 7 || key.compare(key.size() - 7, 7, "/Crease") != 0) continue;
    const std::string base = key.substr(0, key.size() - 7);
    const auto optimize = g_rows.find(base + "/Optimize");
    const double opt = optimize == g_rows.end() ? 0.0 : optimize->second.bestMs;
    const std::size_t slash = base.find("/chunk:"), cut = base.find('/', slash + 1);
    std::printf("| %s | %zu | %zu | %s | %s | %.1f | %.1f | %.2f | %.1f | %.2f | %u |\n", base.substr(0, slash).c_str(),
                crease.triangles, crease.points, base.substr(slash + 7, cut - slash - 7).c_str(),
                base.substr(cut + 1).c_str(), opt, crease.bestMs, opt > 0.0 ? crease.bestMs / opt : 0.0, crease.firstMs,
                crease.extraHeap, crease.splits);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (modelopt_bench::TakeFlag(argc, argv, "--small")) g_small = true;
  // Optimize keeps its group store in the optimizer from call to call; SmoothNormalsCreased
  // without a workspace allocates its working storage per call. So that the repeated calls
  // compare the work and not the kernel's zeroing of fresh pages, freed memory stays with the
  // process (glibc's heap rather than mmap, and never trimmed); the first call of each row is
  // reported apart. --default-allocator leaves glibc as a host finds it.
  if (!modelopt_bench::TakeFlag(argc, argv, "--default-allocator")) {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static const std::vector<MeshKind> kinds = Kinds();
  for (const MeshKind& kind : kinds)
    for (std::uint32_t chunk : {1024u, 65536u})
      for (const Variant& variant : kVariants) {
        // the tips are there for the time per position, at one chunk size; "equal 0" for them
        const bool tip = kind.name.compare(0, 3, "tip") == 0;
        if ((tip && chunk != 65536u) || (!tip && variant.equalAngle == 0.0)) continue;
        const std::string name = kind.name + "/chunk:" + std::to_string(chunk) + "/" + variant.name;
        benchmark::RegisterBenchmark(("Crease/" + name).c_str(), BM_Crease, kind, chunk, variant)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(g_small ? 3 : 5)
            ->Repetitions(g_small ? 1 : 3);
      }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  return 0;
}
