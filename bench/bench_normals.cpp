// Vertex-normal benchmark: CModelOptimizer::Optimize against a plain area-weighted loop, OpenMesh's
// normal update and Assimp's smooth-normal step, all on the same generated meshes.
//
// Names: <what>/<mesh>[/chunk:<size>/angle:<degrees>]. bench/normals_table.py turns the JSON output
// into ratios against Plain/<mesh>. Pass --small (or set MODELOPT_BENCH_SMALL=1) for ~10k-triangle
// meshes that run in seconds.

#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/heap_count.h"
#include "bench/mesh_gen.h"
#include "bench/openmesh_normals.h"
#include "bench/plain_normals.h"
#include "optimizer/ModelOptimizer.h"

namespace {

using modelopt_bench::Mesh;
using Qarn3DViewAPI::DataBatch;

// ---------------------------------------------------------------------------------------------
// Meshes, made on first use. Benchmarks run mesh by mesh, so only the current mesh (and its
// batches and foreign copies) is kept; switching meshes frees the previous one.

struct MeshKind {
  const char* name;
  std::function<Mesh()> make;
};

bool g_small = false;

std::vector<MeshKind> MeshKinds() {
  if (g_small) {
    return {{"cad", [] { return modelopt_bench::MakeCadPart(2); }},
            {"smooth", [] { return modelopt_bench::MakeSphereField(2, 16); }},
            {"height", [] { return modelopt_bench::MakeHeightField(71, 0.3, 42); }}};
  }
  return {{"cad", [] { return modelopt_bench::MakeCadPart(196); }},
          {"smooth", [] { return modelopt_bench::MakeSphereField(196, 16); }},
          {"height", [] { return modelopt_bench::MakeHeightField(1000, 0.3, 42); }}};
}

struct Current {
  std::string name;
  Mesh mesh;
  std::map<std::uint32_t, std::unique_ptr<DataBatch>> batches;
};
std::unique_ptr<Current> g_current;

Current& Use(const MeshKind& kind) {
  if (!g_current || g_current->name != kind.name) {
    g_current.reset();
    g_current = std::make_unique<Current>();
    g_current->name = kind.name;
    g_current->mesh = kind.make();
  }
  return *g_current;
}

DataBatch& BatchOf(Current& current, std::uint32_t chunk) {
  auto& slot = current.batches[chunk];
  if (!slot) slot = std::make_unique<DataBatch>(modelopt_bench::FillBatch(current.mesh, chunk));
  return *slot;
}

void SetSizeCounters(benchmark::State& state, const Mesh& mesh) {
  state.counters["triangles"] = double(mesh.TriangleCount());
  state.counters["vertices"] = double(mesh.VertexCount());
}

// ---------------------------------------------------------------------------------------------
// The library.

void BM_Optimize(benchmark::State& state, const MeshKind& kind, std::uint32_t chunk, double angle) {
  Current& current = Use(kind);
  DataBatch& batch = BatchOf(current, chunk);

  // heap peak and time of one call on a fresh optimizer, above what was live before it (the time
  // includes allocating the group store and faulting its pages in)
  double extraRatio = 0.0, keptPerVertex = 0.0, firstCallMs = 0.0;
  {
    CModelOptimizer optimizer(true, angle);
    const std::size_t before = modelopt_bench::LiveHeapBytes();
    modelopt_bench::ResetHeapPeak();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = optimizer.Optimize(&batch);
    firstCallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("Optimize returned false");
      return;
    }
    extraRatio = double(modelopt_bench::PeakHeapBytes() - before) / double(modelopt_bench::BatchBytes(batch));
    keptPerVertex = double(optimizer.GetNormalGroups().TotalNormals()) / double(batch.GetPointCount());
  }
  // every generated vertex has triangles whose normals do not cancel, so a pass that did its work
  // leaves a unit vector at each; anything else would make the timings meaningless
  for (std::uint32_t v = 0; v < batch.GetPointCount(); ++v) {
    const auto& n = batch.GetPoint(v).normal;
    if (!(std::fabs(n.x * n.x + n.y * n.y + n.z * n.z - 1.0) < 1e-5)) {
      state.SkipWithError("Optimize left a normal that is not a unit vector");
      return;
    }
  }

  // Optimize rewrites every normal from the positions alone, so repeating it on the same batch
  // does the same work each time. One untimed call first: the optimizer then holds its group
  // store, as the other contenders hold the buffers they set up before timing; otherwise the first
  // timed call would also pay for fresh pages, and with two or three calls per run that share
  // would depend on the iteration count.
  CModelOptimizer optimizer(true, angle);
  benchmark::DoNotOptimize(optimizer.Optimize(&batch));
  for (auto _ : state) {
    benchmark::DoNotOptimize(optimizer.Optimize(&batch));
    benchmark::ClobberMemory();
  }
  SetSizeCounters(state, current.mesh);
  state.counters["extra_heap_ratio"] = extraRatio;
  state.counters["normals_per_vertex"] = keptPerVertex;
  state.counters["first_call_ms"] = firstCallMs;
  state.counters["batch_MB"] = double(modelopt_bench::BatchBytes(batch)) / 1e6;
}

// ---------------------------------------------------------------------------------------------
// The baseline: area-weighted vertex normals over flat float arrays (bench/plain_normals.h).

void BM_Plain(benchmark::State& state, const MeshKind& kind) {
  Current& current = Use(kind);
  const std::vector<float> pos(current.mesh.positions.begin(), current.mesh.positions.end());
  std::vector<float> nrm(pos.size());
  for (auto _ : state) {
    modelopt_bench::PlainNormals(pos, current.mesh.indices, nrm);
    benchmark::DoNotOptimize(nrm.data());
    benchmark::ClobberMemory();
  }
  SetSizeCounters(state, current.mesh);
}

// ---------------------------------------------------------------------------------------------
// OpenMesh: update_face_normals + update_vertex_normals (unit face normals summed per vertex).

void BM_OpenMesh(benchmark::State& state, const MeshKind& kind) {
  Current& current = Use(kind);
  modelopt_bench::OpenMeshNormals om(current.mesh);
  if (om.RefusedFaces() != 0) {
    // a refused face would shrink OpenMesh's work and flatter it
    state.SkipWithError("OpenMesh refused faces (non-manifold input)");
    return;
  }
  for (auto _ : state) {
    om.Update();
    benchmark::ClobberMemory();
  }
  SetSizeCounters(state, current.mesh);
  state.counters["unit_normal_share"] = om.UnitNormalShare();
}

// ---------------------------------------------------------------------------------------------
// Assimp: aiProcess_GenSmoothNormals at 30 degrees. The scene is built by hand, passed through an
// in-memory assbin blob so that it belongs to an Importer, and only ApplyPostProcessing is timed.
// Assimp smooths across vertices that share a position, so it runs on two layouts: the indexed mesh
// (each vertex gets its last face's normal; little smoothing happens) and the unindexed soup of three
// vertices per triangle, the layout the step is made for, which does the comparable work.

std::unique_ptr<aiScene> AssimpScene(const Mesh& mesh, bool soup) {
  auto scene = std::make_unique<aiScene>();
  scene->mRootNode = new aiNode();
  scene->mRootNode->mNumMeshes = 1;
  scene->mRootNode->mMeshes = new unsigned[1]{0};
  scene->mNumMaterials = 1;
  scene->mMaterials = new aiMaterial* [1] { new aiMaterial() };
  scene->mNumMeshes = 1;
  scene->mMeshes = new aiMesh* [1] { new aiMesh() };
  aiMesh& m = *scene->mMeshes[0];
  m.mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
  auto position = [&](std::size_t v) {
    return aiVector3D(float(mesh.positions[3 * v]), float(mesh.positions[3 * v + 1]), float(mesh.positions[3 * v + 2]));
  };
  m.mNumFaces = static_cast<unsigned>(mesh.TriangleCount());
  m.mFaces = new aiFace[m.mNumFaces];
  m.mNumVertices = static_cast<unsigned>(soup ? mesh.indices.size() : mesh.VertexCount());
  m.mVertices = new aiVector3D[m.mNumVertices];
  for (unsigned v = 0; v < m.mNumVertices; ++v) m.mVertices[v] = position(soup ? mesh.indices[v] : v);
  for (unsigned f = 0; f < m.mNumFaces; ++f) {
    m.mFaces[f].mNumIndices = 3;
    m.mFaces[f].mIndices = new unsigned[3];
    for (unsigned k = 0; k < 3; ++k) m.mFaces[f].mIndices[k] = soup ? 3 * f + k : mesh.indices[3 * f + k];
  }
  return scene;
}

void BM_Assimp(benchmark::State& state, const MeshKind& kind, bool soup) {
  Current& current = Use(kind);
  Assimp::Importer importer;
  importer.SetPropertyFloat(AI_CONFIG_PP_GSN_MAX_SMOOTHING_ANGLE, 30.0f);
  {
    const std::unique_ptr<aiScene> built = AssimpScene(current.mesh, soup);
    Assimp::Exporter exporter;
    const aiExportDataBlob* blob = exporter.ExportToBlob(built.get(), "assbin");
    if (!blob || !importer.ReadFileFromMemory(blob->data, blob->size, 0, "assbin")) {
      state.SkipWithError("could not hand the scene to Assimp");
      return;
    }
  }
  aiMesh* mesh = importer.GetScene()->mMeshes[0];
  for (auto _ : state) {
    // the step leaves meshes that already have normals alone
    state.PauseTiming();
    delete[] mesh->mNormals;
    mesh->mNormals = nullptr;
    state.ResumeTiming();
    importer.ApplyPostProcessing(aiProcess_GenSmoothNormals);
  }
  mesh = importer.GetScene() ? importer.GetScene()->mMeshes[0] : nullptr;
  if (!mesh || !mesh->mNormals) {
    state.SkipWithError("Assimp computed no normals");
    return;
  }
  std::size_t unit = 0;
  for (unsigned v = 0; v < mesh->mNumVertices; ++v)
    if (std::fabs(mesh->mNormals[v].Length() - 1.0f) < 1e-3f) ++unit;
  if (unit != mesh->mNumVertices) {
    // every generated triangle has an area, so every normal must be a unit vector
    state.SkipWithError("Assimp left normals that are not unit vectors");
    return;
  }
  SetSizeCounters(state, current.mesh);
}

void Register() {
  static const std::vector<MeshKind> kinds = MeshKinds();
  // the small meshes are a smoke test: one short run each keeps the whole binary within seconds.
  // On the full meshes the fastest of five runs is reported: other work on the machine only ever
  // adds time, so the minimum is the steadiest figure to take ratios of.
  auto setup = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond);
    if (g_small) return b->MinTime(0.05);
    return b->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  };
  for (const MeshKind& kind : kinds) {
    const std::string m = kind.name;
    setup(benchmark::RegisterBenchmark(("Plain/" + m).c_str(), BM_Plain, kind));
    for (std::uint32_t chunk : {1024u, 65536u})
      for (double angle : {1.0, 30.0})
        setup(benchmark::RegisterBenchmark(
            ("Optimize/" + m + "/chunk:" + std::to_string(chunk) + "/angle:" + std::to_string(int(angle))).c_str(),
            BM_Optimize, kind, chunk, angle));
    setup(benchmark::RegisterBenchmark(("OpenMesh/" + m).c_str(), BM_OpenMesh, kind));
    // Assimp's step takes seconds on the full meshes: one call each is enough
    for (bool soup : {false, true})
      benchmark::RegisterBenchmark(((soup ? "AssimpSoup/" : "AssimpIndexed/") + m).c_str(), BM_Assimp, kind, soup)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(g_small ? 5 : 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* env = std::getenv("MODELOPT_BENCH_SMALL"))
    g_small = std::strcmp(env, "") != 0 && std::strcmp(env, "0") != 0;
  if (modelopt_bench::TakeFlag(argc, argv, "--small")) g_small = true;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
