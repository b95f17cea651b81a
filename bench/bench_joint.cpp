// The tool's joint smoothing of the meshes of one file (tools/modelopt/job/JointSmoothing.h)
// against each mesh smoothed alone, as the file's meshes grow in number: one wavy height field of
// fixed size cut into square patches, each a mesh of its own whose points repeat along the edges
// between patches (as a CAD exporter writes a group per face). Time per file, and the peak heap of
// the joint call above the meshes themselves (the joined copy and the pass's workspace), as a share
// of the meshes' own points and triangles.
//   modelopt_bench_joint [--small]    (--small: a 128 x 128 field instead of 1024 x 1024)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/bench_args.h"
#include "bench/heap_count.h"
#include "optimizer/MeshOps.h"
#include "tools/modelopt/job/JointSmoothing.h"

namespace {

using Qarn3DViewAPI::DataBatch;

bool g_small = false;

// A `cells` x `cells` height field cut into `cut` x `cut` patches.
std::vector<modelopt::io::MeshBatch> Patches(int cells, int cut) {
  std::vector<modelopt::io::MeshBatch> meshes(static_cast<std::size_t>(cut) * cut);
  const int side = cells / cut;
  for (int pi = 0; pi < cut; ++pi) {
    for (int pj = 0; pj < cut; ++pj) {
      modelopt::io::MeshBatch& mesh = meshes[static_cast<std::size_t>(pi) * cut + pj];
      mesh.mesh = static_cast<unsigned>(pi * cut + pj);
      DataBatch& batch = mesh.batch;
      batch.m_pointChunkSize = batch.m_faceChunkSize = 65536;
      for (int a = 0; a <= side; ++a) {
        for (int b = 0; b <= side; ++b) {
          const double x = pi * side + a, y = pj * side + b;
          Qarn3DViewAPI::DataPoint p;
          p.position = {x, y, 4.0 * std::sin(x * 0.05) * std::cos(y * 0.07)};
          batch.AddPoint(p);
          mesh.source.push_back(static_cast<std::uint32_t>(mesh.source.size()));
        }
      }
      for (int a = 0; a < side; ++a) {
        for (int b = 0; b < side; ++b) {
          const std::uint32_t p = static_cast<std::uint32_t>(a * (side + 1) + b);
          const std::uint32_t q = p + static_cast<std::uint32_t>(side + 1);
          batch.AddFace({p, q, q + 1});
          batch.AddFace({p, q + 1, p + 1});
        }
      }
    }
  }
  return meshes;
}

bool Pass(DataBatch& batch, modelopt::CreaseReport& found, modelopt::CreaseWorkspace& workspace) {
  modelopt::CreaseOptions options;
  options.source = modelopt::CreaseSource::kAngle;
  return modelopt::SmoothNormalsCreased(batch, options, workspace, &found);
}

std::size_t OwnBytes(const std::vector<modelopt::io::MeshBatch>& meshes) {
  std::size_t bytes = 0;
  for (const auto& mesh : meshes)
    bytes += mesh.batch.GetPointCount() * sizeof(Qarn3DViewAPI::DataPoint) +
             mesh.batch.GetFaceCount() * sizeof(Qarn3DViewAPI::DataFace);
  return bytes;
}

// Every point of every mesh has a unit normal (the field has no degenerate triangle).
bool UnitNormals(const std::vector<modelopt::io::MeshBatch>& meshes) {
  for (const auto& mesh : meshes) {
    for (const auto& chunk : mesh.batch.m_points.chunks) {
      for (const Qarn3DViewAPI::DataPoint& p : chunk) {
        const double length = std::sqrt(p.normal.x * p.normal.x + p.normal.y * p.normal.y + p.normal.z * p.normal.z);
        if (!(std::fabs(length - 1.0) < 1e-6)) return false;
      }
    }
  }
  return true;
}

void BM_Joint(benchmark::State& state) {
  const int cells = g_small ? 128 : 1024, cut = static_cast<int>(state.range(0));
  const bool joint = state.range(1) != 0;
  double peakShare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<modelopt::io::MeshBatch> meshes = Patches(cells, cut);
    std::vector<std::size_t> group(meshes.size());
    for (std::size_t k = 0; k < group.size(); ++k) group[k] = k;
    const std::size_t own = OwnBytes(meshes);
    modelopt::CreaseWorkspace workspace;
    modelopt_bench::ResetHeapPeak();
    const std::size_t before = modelopt_bench::LiveHeapBytes();
    state.ResumeTiming();
    if (joint) {
      const auto result = modelopt::tool::SmoothJointly(
          meshes, group,
          [&](DataBatch& batch, modelopt::CreaseReport& found) { return Pass(batch, found, workspace); });
      benchmark::DoNotOptimize(result.ok);
    } else {
      modelopt::CreaseReport found;
      for (auto& mesh : meshes) benchmark::DoNotOptimize(Pass(mesh.batch, found, workspace));
    }
    state.PauseTiming();
    peakShare = double(modelopt_bench::PeakHeapBytes() - before) / double(own);
    if (!UnitNormals(meshes)) state.SkipWithError("a normal is not a unit vector");
    meshes.clear();
    state.ResumeTiming();
  }
  state.counters["meshes"] = double(cut) * cut;
  state.counters["peak_heap_share"] = peakShare;
}

}  // namespace

int main(int argc, char** argv) {
  if (modelopt_bench::TakeFlag(argc, argv, "--small")) g_small = true;
  for (const int cut : {1, 8, 32, 128}) {
    for (const int joint : {0, 1}) {
      benchmark::RegisterBenchmark(joint ? "Joint/together" : "Joint/each_alone", BM_Joint)
          ->Args({cut, joint})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(g_small ? 2 : 5);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
