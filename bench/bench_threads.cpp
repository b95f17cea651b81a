// Threads benchmark: modelopt::SmoothNormals, SmoothNormalsCreased and WeldPoints on the built-in
// executor at 1, 2, 4 and 8 threads, against the plain single-thread loop (bench/plain_normals.h)
// and meshoptimizer's exact-match meshopt_generateVertexRemap, in one run.
//
// Meshes (bench/mesh_gen.cpp, indexed, chunks of 65536): the CAD part (196 units, 1,067,416
// triangles), the noisy height field (1000 cells, 2,000,000), a field of 49 spheres (frequency 64,
// 4,014,080) and a height field of 2829 cells (16,006,482). The weld runs on triangle soups (three
// points of its own per triangle, as an STL file holds them) of the CAD part at 7 units (114,450
// points), 61 units (997,896) and 196 units (3,202,248), and of the 2M height field (6,000,000), at
// 1e-5 of the size as bench_weld does. Each time is the fastest call; the extra heap of a call on
// threads is its peak above the single-threaded call's, over the batch's bytes.
//
// Names: <Stage>/<mesh>/threads:<n>. After the runs a Markdown table is printed (bench/README.md,
// "Threads"). --small: ~10k-triangle meshes; --no-16m: without the 16M mesh.

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/heap_count.h"
#include "bench/mesh_gen.h"
#include "bench/plain_normals.h"
#include "optimizer/MeshOps.h"

namespace {

using modelopt_bench::Mesh;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

bool g_small = false;
const std::uint32_t kThreads[] = {1, 2, 4, 8};
constexpr std::uint32_t kChunk = 65536;

struct Input {
  std::string name;
  bool soup;  // a triangle soup for the weld, else the indexed mesh for the passes
  std::function<Mesh()> make;
};

std::vector<Input> Inputs(bool big) {
  using namespace modelopt_bench;
  if (g_small) {
    return {{"cad", false, [] { return MakeCadPart(2); }},
            {"height", false, [] { return MakeHeightField(71, 0.3, 42); }},
            {"sphere", false, [] { return MakeSphereField(2, 16); }},
            {"cad-soup", true, [] { return MakeCadPart(2); }}};
  }
  std::vector<Input> inputs = {{"cad", false, [] { return MakeCadPart(196); }},
                               {"height", false, [] { return MakeHeightField(1000, 0.3, 42); }},
                               {"sphere", false, [] { return MakeSphereField(49, 64); }}};
  if (big) inputs.push_back({"height16m", false, [] { return MakeHeightField(2829, 0.3, 42); }});
  inputs.push_back({"cad-soup-100k", true, [] { return MakeCadPart(7); }});
  inputs.push_back({"cad-soup-1m", true, [] { return MakeCadPart(61); }});
  inputs.push_back({"cad-soup-3m", true, [] { return MakeCadPart(196); }});
  inputs.push_back({"height-soup-6m", true, [] { return MakeHeightField(1000, 0.3, 42); }});
  return inputs;
}

// The current input only: switching inputs frees the previous one.
struct Current {
  std::string name;
  Mesh mesh;
  DataBatch batch;
  std::vector<std::vector<DataFace>> faces;  // the soup's faces, restored after each weld
  std::vector<float> floats;                 // positions as 32-bit, for the plain loop and meshopt
  double distance = 0.0;
  std::uint64_t creased = 0;  // the digest of the crease pass's batch on one thread (0: not yet run)
};
std::unique_ptr<Current> g_current;

Current& Use(const Input& input) {
  if (g_current && g_current->name == input.name) return *g_current;
  g_current.reset();
  auto c = std::make_unique<Current>();
  c->name = input.name;
  c->mesh = input.make();
  const Mesh& m = c->mesh;
  if (!input.soup) {
    c->batch = modelopt_bench::FillBatch(m, kChunk);
    c->floats.assign(m.positions.begin(), m.positions.end());
  } else {
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (std::size_t v = 0; v < m.VertexCount(); ++v)
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], m.positions[3 * v + a]);
        hi[a] = std::max(hi[a], m.positions[3 * v + a]);
      }
    double size = 0.0;
    for (int a = 0; a < 3; ++a) size += (hi[a] - lo[a]) * (hi[a] - lo[a]);
    c->distance = 1e-5 * std::sqrt(size);
    c->batch.m_pointChunkSize = kChunk;
    c->batch.m_faceChunkSize = kChunk;
    DataPoint point;
    point.normal = {0.0, 0.0, 1.0};
    for (std::size_t t = 0; t < m.TriangleCount(); ++t) {
      for (int k = 0; k < 3; ++k) {
        const double* p = &m.positions[3 * m.indices[3 * t + k]];
        point.position = {p[0], p[1], p[2]};
        c->batch.AddPoint(point);
        for (int a = 0; a < 3; ++a) c->floats.push_back(static_cast<float>(p[a]));
      }
      const auto first = static_cast<std::uint32_t>(3 * t);
      c->batch.AddFace({first, first + 1, first + 2});
    }
    c->faces = c->batch.m_faces.chunks;
  }
  g_current = std::move(c);
  return *g_current;
}

struct Row {
  double points = 0, triangles = 0;
  double bestMs = 0;
  double extraHeap = 0;  // above the single-threaded call, x batch
  double peak = 0;       // bytes, for the single-threaded call
  std::uint32_t used = 0;
};
std::map<std::string, Row> g_rows;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Record(Row& row, double best) { row.bestMs = row.bestMs == 0.0 ? best : std::min(row.bestMs, best); }

// Peak heap of one call above what was live before it.
template <class F>
double PeakOf(F&& call) {
  const std::size_t before = modelopt_bench::LiveHeapBytes();
  modelopt_bench::ResetHeapPeak();
  call();
  return double(modelopt_bench::PeakHeapBytes() - before);
}

std::string Key(const char* stage, const std::string& mesh, std::uint32_t threads) {
  return std::string(stage) + "/" + mesh + "/threads:" + std::to_string(threads);
}

void SetExtra(Row& row, const char* stage, const std::string& mesh, std::uint32_t threads, double peak,
              const DataBatch& batch) {
  row.peak = peak;
  const Row& one = g_rows[Key(stage, mesh, 1)];
  row.extraHeap = threads == 1 ? 0.0 : (peak - one.peak) / double(modelopt_bench::BatchBytes(batch));
}

void BM_Plain(benchmark::State& state, const Input& input) {
  Current& c = Use(input);
  std::vector<float> normals(c.floats.size());
  double best = 1e300;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    modelopt_bench::PlainNormals(c.floats, c.mesh.indices, normals);
    benchmark::DoNotOptimize(normals.data());
    benchmark::ClobberMemory();
    best = std::min(best, Since(start));
  }
  Row& row = g_rows["Plain/" + c.name];
  row.triangles = double(c.mesh.TriangleCount());
  row.points = double(c.mesh.VertexCount());
  Record(row, best);
}

void BM_Smooth(benchmark::State& state, const Input& input, std::uint32_t threads) {
  Current& c = Use(input);
  const modelopt::Executor executor = modelopt::ThreadExecutor(threads);
  Row& row = g_rows[Key("Smooth", c.name, threads)];
  {
    modelopt::NormalGroupMap fresh;
    const double peak =
        PeakOf([&] { benchmark::DoNotOptimize(modelopt::SmoothNormals(c.batch, 30.0, fresh, nullptr, executor)); });
    SetExtra(row, "Smooth", c.name, threads, peak, c.batch);
  }
  // the map holds its storage from an earlier call, as a host that keeps one does
  modelopt::NormalGroupMap groups;
  modelopt::SmoothNormals(c.batch, 30.0, groups, nullptr, executor, &row.used);
  double best = 1e300;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(modelopt::SmoothNormals(c.batch, 30.0, groups, nullptr, executor));
    benchmark::ClobberMemory();
    best = std::min(best, Since(start));
  }
  row.triangles = double(c.mesh.TriangleCount());
  row.points = double(c.mesh.VertexCount());
  Record(row, best);
}

modelopt::CreaseOptions Crease40() {
  modelopt::CreaseOptions options;
  options.creaseAngle = 40.0;
  options.source = modelopt::CreaseSource::kAngle;
  return options;
}

// A digest of every byte of a batch's points and faces, to hold a threaded result to the
// single-threaded one without keeping a second batch.
std::uint64_t Digest(const DataBatch& batch) {
  std::uint64_t h = 1469598103934665603u;
  auto add = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < size; ++k) h = (h ^ bytes[k]) * 1099511628211u;
  };
  for (const auto& chunk : batch.m_points.chunks) add(chunk.data(), chunk.size() * sizeof(DataPoint));
  for (const auto& chunk : batch.m_faces.chunks) add(chunk.data(), chunk.size() * sizeof(DataFace));
  return h;
}

// One thread: the single-threaded overload, as a host without an executor calls it. The peak heap
// is that of a call without a workspace; the timed calls keep one, as the tool does for its
// meshes (a host that runs batch after batch allocates nothing once it has grown).
void BM_Crease(benchmark::State& state, const Input& input, std::uint32_t threads) {
  Current& c = Use(input);
  const modelopt::Executor executor = modelopt::ThreadExecutor(threads);
  Row& row = g_rows[Key("Crease", c.name, threads)];
  modelopt::CreaseWorkspace workspace;
  auto crease = [&](DataBatch& batch, bool kept, std::uint32_t* used) {
    if (threads == 1) {
      if (used) *used = 1;
      return kept ? modelopt::SmoothNormalsCreased(batch, Crease40(), workspace)
                  : modelopt::SmoothNormalsCreased(batch, Crease40());
    }
    return kept ? modelopt::SmoothNormalsCreased(batch, Crease40(), workspace, nullptr, executor, used)
                : modelopt::SmoothNormalsCreased(batch, Crease40(), nullptr, executor, used);
  };
  DataBatch batch = c.batch;
  const double peak = PeakOf([&] { benchmark::DoNotOptimize(crease(batch, false, &row.used)); });
  SetExtra(row, "Crease", c.name, threads, peak, c.batch);
  // the threaded result must be the single-threaded one (kThreads runs 1 first)
  const std::uint64_t digest = Digest(batch);
  if (threads == 1) c.creased = digest;
  if (threads > 1 && c.creased != 0 && digest != c.creased) {
    state.SkipWithError("another batch than on one thread");
    return;
  }
  batch = c.batch;
  crease(batch, true, nullptr);
  double best = 1e300;
  for (auto _ : state) {
    // each call splits the pristine batch; copying it back is not timed
    state.PauseTiming();
    batch = c.batch;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(crease(batch, true, nullptr));
    benchmark::ClobberMemory();
    best = std::min(best, Since(start));
  }
  row.triangles = double(c.mesh.TriangleCount());
  row.points = double(c.mesh.VertexCount());
  Record(row, best);
}

void Restore(Current& c) {
  for (std::size_t k = 0; k < c.faces.size(); ++k)
    std::copy(c.faces[k].begin(), c.faces[k].end(), c.batch.m_faces.chunks[k].begin());
}

void BM_Weld(benchmark::State& state, const Input& input, std::uint32_t threads) {
  Current& c = Use(input);
  const modelopt::Executor executor = modelopt::ThreadExecutor(threads);
  Row& row = g_rows[Key("Weld", c.name, threads)];
  const double peak = PeakOf([&] { modelopt::WeldPoints(c.batch, c.distance, nullptr, executor, &row.used); });
  SetExtra(row, "Weld", c.name, threads, peak, c.batch);
  double best = 1e300;
  for (auto _ : state) {
    state.PauseTiming();
    Restore(c);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    modelopt::WeldPoints(c.batch, c.distance, nullptr, executor);
    benchmark::ClobberMemory();
    best = std::min(best, Since(start));
  }
  row.points = double(c.batch.GetPointCount());
  row.triangles = double(c.batch.GetFaceCount());
  Record(row, best);
}

void BM_Meshopt(benchmark::State& state, const Input& input) {
  Current& c = Use(input);
  const std::size_t n = c.floats.size() / 3;
  std::vector<unsigned int> remap(n);
  double best = 1e300;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        meshopt_generateVertexRemap(remap.data(), nullptr, n, c.floats.data(), n, 3 * sizeof(float)));
    benchmark::ClobberMemory();
    best = std::min(best, Since(start));
  }
  Row& row = g_rows["Meshopt/" + c.name];
  row.points = double(n);
  Record(row, best);
}

std::string Fixed(double v) {
  char s[64];
  std::snprintf(s, sizeof s, v < 10 ? "%.2f" : "%.1f", v);
  return s;
}

void PrintTable(const std::vector<Input>& inputs) {
  std::printf(
      "\n| stage | mesh | triangles | points | threads | parts used | best ms | x baseline | baseline | extra heap x "
      "batch |\n|---|---|---:|---:|---:|---:|---:|---:|---|---:|\n");
  for (const Input& input : inputs) {
    const char* stages[] = {"Smooth", "Crease", "Weld"};
    for (const char* stage : stages) {
      for (std::uint32_t t : kThreads) {
        auto it = g_rows.find(Key(stage, input.name, t));
        if (it == g_rows.end()) continue;
        const Row& r = it->second;
        const bool weld = std::string(stage) == "Weld";
        const std::string baseName = (weld ? "Meshopt/" : "Plain/") + input.name;
        auto base = g_rows.find(baseName);
        const double ratio = base != g_rows.end() && base->second.bestMs > 0 ? r.bestMs / base->second.bestMs : 0;
        std::printf("| %s | %s | %.0f | %.0f | %u | %u | %s | %s | %s | %.3f |\n", stage, input.name.c_str(),
                    r.triangles, r.points, t, r.used, Fixed(r.bestMs).c_str(), Fixed(ratio).c_str(),
                    weld ? "meshopt remap" : "plain loop", r.extraHeap);
      }
    }
    for (const char* base : {"Plain/", "Meshopt/"}) {
      auto it = g_rows.find(base + input.name);
      if (it == g_rows.end()) continue;
      std::printf("| %s | %s | %.0f | %.0f | 1 | | %s | | | |\n",
                  base[0] == 'P' ? "plain single-thread loop" : "meshopt_generateVertexRemap", input.name.c_str(),
                  it->second.triangles, it->second.points, Fixed(it->second.bestMs).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (modelopt_bench::TakeFlag(argc, argv, "--small")) g_small = true;
  const bool big = !modelopt_bench::TakeFlag(argc, argv, "--no-16m");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static const std::vector<Input> inputs = Inputs(big);
  const int reps = g_small ? 2 : 3;
  auto add = [&](const std::string& name, std::function<void(benchmark::State&)> fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(reps)
        ->ReportAggregatesOnly(true);
  };
  for (const Input& input : inputs) {
    if (!input.soup) {
      add("Plain/" + input.name, [&input](benchmark::State& s) { BM_Plain(s, input); });
      for (std::uint32_t t : kThreads)
        add(Key("Smooth", input.name, t), [&input, t](benchmark::State& s) { BM_Smooth(s, input, t); });
      for (std::uint32_t t : kThreads)
        add(Key("Crease", input.name, t), [&input, t](benchmark::State& s) { BM_Crease(s, input, t); });
    }
    add("Meshopt/" + input.name, [&input](benchmark::State& s) { BM_Meshopt(s, input); });
    for (std::uint32_t t : kThreads)
      add(Key("Weld", input.name, t), [&input, t](benchmark::State& s) { BM_Weld(s, input, t); });
  }
  benchmark::RunSpecifiedBenchmarks();
  PrintTable(inputs);
  benchmark::Shutdown();
  return 0;
}
