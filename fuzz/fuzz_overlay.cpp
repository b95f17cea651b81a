// modelopt::AddNormalOverlay against the overlay run step by step on the model of the batch rules
// (BatchModel.h): for each point present before the call, two marker points and the face naming
// them, each marker named by the index it was stored at (the count after its append, less one; on an
// irregular array that differs from the count before it). Irregular arrays included: the
// call then raises the subscript error where the model does, with the same work done before it.
// On regular arrays the documented layout is checked as well: a batch of n points and m faces ends
// with 3n points and m + n faces, face m + i being (i, n + 2i, n + 2i + 1).
// Input: batch (see FuzzBatch.h).
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "BatchModel.h"
#include "FuzzBatch.h"
#include "optimizer/MeshOps.h"

namespace {

using namespace fuzz;

enum class Outcome { kDone, kThrow };

struct Simulation {
  Model<DataPoint> points;
  Model<DataFace> faces;
  std::uint32_t added = 0;

  explicit Simulation(const DataBatch& batch)
      : points(batch.m_points.chunks, batch.m_pointChunkSize), faces(batch.m_faces.chunks, batch.m_faceChunkSize) {}

  Outcome Run(const DataPoint& defaultPoint) {
    const std::uint32_t n = points.Count();
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::int64_t where = points.Resolve(i);
      if (where == Model<DataPoint>::kError) return Outcome::kThrow;
      const DataPoint p = where == Model<DataPoint>::kDefault ? defaultPoint : points.At(where);
      DataPoint side = p;
      side.position.x += 0.01;
      DataPoint tip = p;
      tip.position.x += 0.5 * p.normal.x;
      tip.position.y += 0.5 * p.normal.y;
      tip.position.z += 0.5 * p.normal.z;
      points.Append(side);
      const std::uint32_t sideIndex = points.Count() - 1;
      points.Append(tip);
      const std::uint32_t tipIndex = points.Count() - 1;
      faces.Append(DataFace{i, sideIndex, tipIndex});
      ++added;
    }
    return Outcome::kDone;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  Limits limits;
  limits.maxPoints = 1024;
  limits.maxFaces = 1024;
  // irregular arrays with big chunks claim counts far above what they hold; keep the overlay of
  // the markers it can reach small
  limits.maxChunkSize = 300;
  BatchDecoder decode(in, limits);
  DataBatch batch = decode.Batch();
  DataBatch before = batch;

  DataBatch empty;
  Simulation sim(batch);
  const Outcome expected = sim.Run(empty.GetPoint(0));

  std::uint32_t added = 0xDEADBEEF;
  Outcome got = Outcome::kDone;
  try {
    added = modelopt::AddNormalOverlay(batch);
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK(IsSubscriptError(e), "AddNormalOverlay: out_of_range with another message");
    got = Outcome::kThrow;
  }
  FUZZ_CHECK(got == expected, "AddNormalOverlay raised where the model did not, or the other way round");
  if (got == Outcome::kDone) FUZZ_CHECK(added == sim.added, "AddNormalOverlay counts another number of faces");

  DataBatch expectedBatch;
  expectedBatch.m_pointChunkSize = before.m_pointChunkSize;
  expectedBatch.m_faceChunkSize = before.m_faceChunkSize;
  expectedBatch.m_points.chunks = sim.points.Chunks();
  expectedBatch.m_faces.chunks = sim.faces.Chunks();
  FUZZ_CHECK(SameBatch(batch, expectedBatch), "overlay differs from the model");

  DataBatch& original = before;
  if (got == Outcome::kDone && Regular(before.m_points.chunks, before.m_pointChunkSize) &&
      Regular(before.m_faces.chunks, before.m_faceChunkSize)) {
    const std::uint32_t n = original.GetPointCount();
    const std::uint32_t m = original.GetFaceCount();
    FUZZ_CHECK(batch.GetPointCount() == 3 * n && batch.GetFaceCount() == m + n, "overlay counts");
    for (std::uint32_t i = 0; i < n; ++i) {
      const DataFace& f = batch.GetFace(m + i);
      FUZZ_CHECK(f.i0 == i && f.i1 == n + 2 * i && f.i2 == n + 2 * i + 1, "overlay face layout");
      const DataPoint& p = original.GetPoint(i);
      const DataPoint& side = batch.GetPoint(n + 2 * i);
      const DataPoint& tip = batch.GetPoint(n + 2 * i + 1);
      FUZZ_CHECK(SameValue(side.position.x, p.position.x + 0.01) && SameValue(side.position.y, p.position.y) &&
                     SameValue(side.position.z, p.position.z) && SameVector(side.normal, p.normal),
                 "overlay side marker");
      FUZZ_CHECK(SameValue(tip.position.x, p.position.x + 0.5 * p.normal.x) &&
                     SameValue(tip.position.y, p.position.y + 0.5 * p.normal.y) &&
                     SameValue(tip.position.z, p.position.z + 0.5 * p.normal.z) && SameVector(tip.normal, p.normal),
                 "overlay tip marker");
      FUZZ_CHECK(SamePoint(batch.GetPoint(i), p), "overlay changed a point");
    }
    FUZZ_CHECK(
        Regular(batch.m_points.chunks, batch.m_pointChunkSize) && Regular(batch.m_faces.chunks, batch.m_faceChunkSize),
        "overlay left a regular array irregular");
  }
  CheckDefaults();
  return 0;
}
