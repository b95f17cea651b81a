// Preview of a 1M-triangle mesh at the default 1200x600: the conversion from batches, the two
// rendered panels (flat on the left, smooth on the right) and the PNG, one core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostapi/DataBatch.h"
#include "mathlib/Pi.h"
#include "tools/common/place/OutputSet.h"
#include "tools/modelopt/job/BatchMesh.h"
#include "tools/preview/AreaNormals.h"
#include "tools/preview/png/Png.h"
#include "tools/preview/raster/Render.h"

namespace {

namespace pv = modelopt::preview;
using Qarn3DViewAPI::DataBatch;

// UV sphere: `segments` x `rings` quads less the pole rows, 2 * segments * (rings - 1) triangles,
// with the exact normals; points and faces in chunks of 65536.
DataBatch SphereBatch(std::uint32_t segments, std::uint32_t rings) {
  const double pi = vexo::kPiDouble;
  DataBatch batch;
  batch.m_pointChunkSize = 65536;
  batch.m_faceChunkSize = 65536;
  for (std::uint32_t r = 0; r <= rings; ++r) {
    const double theta = pi * r / rings;
    for (std::uint32_t s = 0; s <= segments; ++s) {
      const double phi = 2.0 * pi * s / segments;
      const Qarn3DViewAPI::AcGeVector3d p{std::sin(theta) * std::cos(phi), std::cos(theta),
                                          -std::sin(theta) * std::sin(phi)};
      batch.AddPoint({p, p, {0.0, 0.0}});
    }
  }
  const auto vertex = [&](std::uint32_t r, std::uint32_t s) { return r * (segments + 1) + s; };
  for (std::uint32_t r = 0; r < rings; ++r) {
    for (std::uint32_t s = 0; s < segments; ++s) {
      if (r > 0) batch.AddFace({vertex(r, s), vertex(r + 1, s), vertex(r, s + 1)});
      if (r + 1 < rings) batch.AddFace({vertex(r, s + 1), vertex(r + 1, s), vertex(r + 1, s + 1)});
    }
  }
  return batch;
}

const DataBatch& Million() {
  // Built on the first call and shared by the benchmarks: 2 * 1000 * (501 - 1) = 1,000,000
  // triangles over 502 * 1001 = 502,502 points.
  static const DataBatch batch = SphereBatch(1000, 501);
  return batch;
}

void SetCounters(benchmark::State& state) {
  state.counters["triangles"] = double(Million().GetFaceCount());
  // Call this after the timing loop, when the iteration count is final. The count is widened to 64
  // bits first, because 5,000 iterations already make 5e9 items.
  state.SetItemsProcessed(std::int64_t(state.iterations()) * Million().GetFaceCount());
}

// What `modelopt --preview` spends: batches to meshes, both panels, PNG to a file.
void BM_PreviewFromBatches(benchmark::State& state) {
  const std::string path = "/tmp/modelopt_bench_preview_" + std::to_string(getpid()) + ".png";
  std::string error;
  for (auto _ : state) {
    const std::vector<pv::PreviewMesh> before = {modelopt::tool::MeshFromBatch(Million(), false)};
    const std::vector<pv::PreviewMesh> after = {modelopt::tool::MeshFromBatch(Million(), true)};
    std::vector<std::uint8_t> png;
    error = pv::EncodePng(pv::RenderPreview(before, after, pv::ImageSize{}), png);
    if (error.empty()) error = modelopt::place::WriteFile(path, png.data(), png.size());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  std::remove(path.c_str());
  SetCounters(state);
}
BENCHMARK(BM_PreviewFromBatches)->Unit(benchmark::kMillisecond);

void BM_MeshFromBatch(benchmark::State& state) {
  for (auto _ : state) {
    pv::PreviewMesh mesh = modelopt::tool::MeshFromBatch(Million(), true);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(mesh.positions.data());
  }
  SetCounters(state);
}
BENCHMARK(BM_MeshFromBatch)->Unit(benchmark::kMillisecond);

void BM_RenderPreview(benchmark::State& state) {
  // Converted once, ahead of the loop, so that only the rendering is timed.
  const std::vector<pv::PreviewMesh> before = {modelopt::tool::MeshFromBatch(Million(), false)};
  const std::vector<pv::PreviewMesh> after = {modelopt::tool::MeshFromBatch(Million(), true)};
  for (auto _ : state) {
    pv::Image image = pv::RenderPreview(before, after, pv::ImageSize{});
    benchmark::DoNotOptimize(image.rgb.data());
  }
  SetCounters(state);
}
BENCHMARK(BM_RenderPreview)->Unit(benchmark::kMillisecond);

// --preview-compare: the area-weighted normals of the middle panel, then three captioned panels at
// 1800x600.
void BM_AreaWeightedNormals(benchmark::State& state) {
  const pv::PreviewMesh mesh = modelopt::tool::MeshFromBatch(Million(), false);
  for (auto _ : state) {
    std::vector<float> normals = pv::AreaWeightedNormals(mesh.positions, mesh.triangles);
    benchmark::DoNotOptimize(normals.data());
  }
  SetCounters(state);
}
BENCHMARK(BM_AreaWeightedNormals)->Unit(benchmark::kMillisecond);

void BM_RenderThreeCaptionedPanels(benchmark::State& state) {
  pv::PreviewMesh smooth = modelopt::tool::MeshFromBatch(Million(), true);
  pv::PreviewMesh weighted = smooth;
  // The copy keeps the geometry of `smooth` and replaces just the normals. It has to be taken
  // before `smooth` is moved into the panels below.
  weighted.normals = pv::AreaWeightedNormals(weighted.positions, weighted.triangles);
  const std::vector<pv::PanelContent> panels = {
      {{modelopt::tool::MeshFromBatch(Million(), false)}, "as read", "1,000,000 triangles", true},
      {{std::move(weighted)}, "area-weighted normals", "1,000,000 triangles", false},
      {{std::move(smooth)}, "result: equal-normal angle 1\xC2\xB0, no weld", "1,000,000 triangles", false}};
  for (auto _ : state) {
    pv::Image image = pv::RenderPanels(panels, {1800, 600}, pv::AxesFor(pv::UpAxis::kPlusY));
    benchmark::DoNotOptimize(image.rgb.data());
  }
  SetCounters(state);
}
BENCHMARK(BM_RenderThreeCaptionedPanels)->Unit(benchmark::kMillisecond);

void BM_EncodePng(benchmark::State& state) {
  const pv::Image image = pv::RenderPreview({modelopt::tool::MeshFromBatch(Million(), false)},
                                            {modelopt::tool::MeshFromBatch(Million(), true)}, pv::ImageSize{});
  std::string error;
  for (auto _ : state) {
    std::vector<std::uint8_t> png;
    error = pv::EncodePng(image, png);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(png.data());
  }
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
