#include "tools/modelopt/job/WrittenCounts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "optimizer/MeshOps.h"

namespace modelopt::tool {
namespace {

using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

// Calls fn(part, begin, end) for `parts` even slices of [0, n), each on a thread of `executor`.
template <class F>
void Slices(const modelopt::Executor& executor, std::size_t n, std::size_t parts, const F& fn) {
  if (parts <= 1) {
    fn(std::size_t{0}, std::size_t{0}, n);
    return;
  }
  struct Job {
    const F& fn;
    std::size_t n, parts;
  } job{fn, n, parts};
  executor.run(
      executor.ctx, parts,
      [](void* arg, std::size_t p) {
        const Job& j = *static_cast<const Job*>(arg);
        j.fn(p, j.n / j.parts * p + std::min(p, j.n % j.parts),
             j.n / j.parts * (p + 1) + std::min(p + 1, j.n % j.parts));
      },
      &job);
}

}  // namespace

void CountWrittenBatch(const io::OutputFormat& format, const Qarn3DViewAPI::DataBatch& batch, unsigned threads,
                       FileReport& report) {
  const std::uint32_t points = batch.GetPointCount();
  const std::size_t pointStep = std::max<std::uint32_t>(1, batch.m_pointChunkSize);
  std::size_t faces = 0;
  for (const auto& chunk : batch.m_faces.chunks) faces += chunk.size();
  // a thread for each 65,536 faces and points at most: a small mesh is counted on the calling thread
  const std::size_t parts = std::max<std::size_t>(
      1, std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(faces, points) >> 16));
  const modelopt::Executor executor = modelopt::ThreadExecutor(static_cast<std::uint32_t>(parts));
  report.pointsWritten += points;
  // a point once marked stays marked whichever thread marks it: the stores race only to one value
  std::vector<std::atomic<unsigned char>> used(points);
  std::vector<std::uint64_t> triangles(parts, 0), unused(parts, 0), zero(parts, 0), nonFinite(parts, 0);
  // the faces by chunks, whatever their sizes
  const auto& chunks = batch.m_faces.chunks;
  Slices(executor, chunks.size(), std::min(parts, chunks.size()),
         [&](std::size_t part, std::size_t begin, std::size_t end) {
           std::uint64_t counted = 0;
           for (std::size_t c = begin; c < end; ++c) {
             for (const DataFace& face : chunks[c]) {
               if (face.i0 >= points || face.i1 >= points || face.i2 >= points) continue;
               ++counted;
               used[face.i0].store(1, std::memory_order_relaxed);
               used[face.i1].store(1, std::memory_order_relaxed);
               used[face.i2].store(1, std::memory_order_relaxed);
             }
           }
           triangles[part] = counted;
         });
  const bool normals = format.vertexNormals;
  Slices(executor, points, parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    // (counted here, stored once: neighbouring counters share a cache line)
    std::uint64_t unusedHere = 0, zeroHere = 0, nonFiniteHere = 0;
    for (std::size_t v = begin; v < end; ++v) {
      unusedHere += used[v].load(std::memory_order_relaxed) == 0;
      if (!normals) continue;
      // as the writer rounds them
      const DataPoint& p = batch.m_points.chunks[v / pointStep][v % pointStep];
      const float n[3] = {static_cast<float>(p.normal.x), static_cast<float>(p.normal.y),
                          static_cast<float>(p.normal.z)};
      if (!std::isfinite(n[0]) || !std::isfinite(n[1]) || !std::isfinite(n[2])) {
        ++nonFiniteHere;
      } else if (n[0] == 0 && n[1] == 0 && n[2] == 0) {
        ++zeroHere;
      }
    }
    unused[part] = unusedHere;
    zero[part] = zeroHere;
    nonFinite[part] = nonFiniteHere;
  });
  for (std::size_t p = 0; p < parts; ++p) {
    report.trianglesWritten += triangles[p];
    report.unusedPointsWritten += unused[p];
    report.zeroNormalsWritten += zero[p];
    report.nonFiniteNormalsWritten += nonFinite[p];
  }
}

}  // namespace modelopt::tool
