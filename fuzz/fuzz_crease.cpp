// modelopt::SmoothNormalsCreased at options taken from the input, on a decoded batch.
//
// Checked on every input:
// - the outcome (true, false or the subscript error) and, on success, the whole batch (every
//   point and face, the copies appended and the corners that name them) and the report are those
//   of the plain quadratic reading in tests/reference/CreaseReference.h, to the bit;
// - on success every written normal is a 32-bit value widened to 64-bit;
// - on false or an error every point and face is exactly as before;
// - on an executor (FuzzThreads.h), with or without a workspace, the same outcome, batch and
//   report as on one thread;
// - the shared defaults are untouched.
//
// Input: flags:u8 crease:angle equal:angle [weld:angle] [tolerance:angle] [apex:angle] batch
// (FuzzBatch.h).
//   flags bit 0: the crease angle forced (otherwise the batch's normals when they are smooth);
//   bit 1: a weld distance read next; bit 2: a normal tolerance read next; bit 3: every point's
//   normal replaced by the normal of the first triangle that names it (flat, as STL readers give);
//   bits 4-5: the face weights (0 equal normals, 1 corner angles, 2 Max's, 3 corner angles with flat
//   faces);
//   bit 6: an apex angle read next (otherwise the default).
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "FuzzBatch.h"
#include "FuzzThreads.h"
#include "optimizer/MeshOps.h"
#include "tests/reference/CreaseReference.h"

namespace {

using namespace fuzz;

const double kAngles[32] = {0.0,
                            1.0,
                            30.0,
                            40.0,
                            45.0,
                            60.0,
                            89.999,
                            90.0,
                            90.0001,
                            120.0,
                            179.0,
                            179.99999,
                            180.0,
                            181.0,
                            360.0,
                            -1.0,
                            -30.0,
                            -0.0,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            1e-7,
                            1e-30,
                            5e-324,
                            1e-3,
                            0.5,
                            5.0,
                            10.0,
                            15.0,
                            20.0,
                            25.0,
                            1e300};

double Angle(Bytes& in) { return fuzz::Angle(in, kAngles); }

bool IsWidenedFloat(double v) { return std::isnan(v) || SameBits(static_cast<double>(static_cast<float>(v)), v); }

// Each point's normal becomes the face normal of the first triangle naming it.
void Flatten(DataBatch& batch) {
  const std::uint32_t n = batch.GetPointCount();
  std::vector<bool> done(n, false);
  try {
    for (std::uint32_t f = 0; f < batch.GetFaceCount(); ++f) {
      const DataFace face = batch.GetFace(f);
      const Vexo_VertexXYZType normal = modelopt::FaceNormal(
          batch.GetPoint(face.i0).position, batch.GetPoint(face.i1).position, batch.GetPoint(face.i2).position, true);
      for (std::uint32_t i : {face.i0, face.i1, face.i2}) {
        if (i >= n || done[i]) continue;
        done[i] = true;
        batch.GetPoint(i).normal = {normal.x, normal.y, normal.z};
      }
    }
  } catch (const std::out_of_range&) {
    // an irregular batch keeps the rest of its normals
  }
}

using Outcome = reference::Crease::Outcome;

// SmoothNormalsCreased on `batch`: its outcome, the subscript error checked for its message.
template <class Call>
Outcome Run(const char* what, Call&& call) {
  try {
    return call() ? Outcome::kTrue : Outcome::kFalse;
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK(IsSubscriptError(e), what);
    return Outcome::kThrow;
  }
}

// The pass on an executor against the pass on one thread (`one`, its outcome `got`): the same
// outcome, batch and report, to the bit; the key picks the executor and whether a workspace is
// kept (and used twice, so that what the first call leaves in it is seen by the second).
void CheckThreaded(const DataBatch& before, const modelopt::CreaseOptions& options, const DataBatch& one,
                   const modelopt::CreaseReport& oneReport, Outcome got, std::size_t key) {
  const modelopt::Executor executor = ThreadsFor(key);
  const bool kept = (key / 16) % 2 == 1;
  modelopt::CreaseWorkspace workspace;
  for (int round = 0; round < (kept ? 2 : 1); ++round) {
    DataBatch batch = before;
    modelopt::CreaseReport report;
    const Outcome threaded = Run("threaded SmoothNormalsCreased: out_of_range with another message", [&] {
      return kept ? modelopt::SmoothNormalsCreased(batch, options, workspace, &report, executor)
                  : modelopt::SmoothNormalsCreased(batch, options, &report, executor);
    });
    FUZZ_CHECK(threaded == got, "threaded SmoothNormalsCreased: another outcome than on one thread");
    FUZZ_CHECK(SameBatch(batch, one), "threaded SmoothNormalsCreased: another batch than on one thread");
    FUZZ_CHECK(report.source == oneReport.source && report.splitPoints == oneReport.splitPoints &&
                   report.copiedFrom == oneReport.copiedFrom && report.fans == oneReport.fans &&
                   report.skippedTriangles == oneReport.skippedTriangles &&
                   report.verticesWithoutNormal == oneReport.verticesWithoutNormal &&
                   report.apexCorners == oneReport.apexCorners,
               "threaded SmoothNormalsCreased: another report than on one thread");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const std::uint8_t flags = in.U8();
  modelopt::CreaseOptions options;
  options.source = (flags & 1) != 0 ? modelopt::CreaseSource::kAngle : modelopt::CreaseSource::kAuto;
  options.creaseAngle = Angle(in);
  options.equalAngle = Angle(in);
  if ((flags & 2) != 0) options.weldDistance = Angle(in) / 64.0;
  if ((flags & 4) != 0) options.normalTolerance = Angle(in);
  const int weights = (flags >> 4) & 3;
  options.weights = weights == 0   ? modelopt::FaceWeights::kEqualNormals
                    : weights == 1 ? modelopt::FaceWeights::kCornerAngle
                    : weights == 2 ? modelopt::FaceWeights::kMax
                                   : modelopt::FaceWeights::kCornerAngleFlat;
  if ((flags & 64) != 0) options.apexAngle = Angle(in);

  // the reference scans every triangle per position and per edge: keep the batches small
  Limits limits;
  limits.maxPoints = 192;
  limits.maxFaces = 192;
  BatchDecoder decode(in, limits);
  DataBatch batch = decode.Batch();
  if ((flags & 8) != 0) Flatten(batch);
  DataBatch before = batch;

  DataBatch expected = batch;
  reference::Crease ref;
  const reference::Crease::Outcome outcome = ref.Run(expected, options);

  modelopt::CreaseReport report;
  const Outcome got = Run("SmoothNormalsCreased: out_of_range with another message",
                          [&] { return modelopt::SmoothNormalsCreased(batch, options, &report); });
  FUZZ_CHECK(got == outcome, "outcome differs from the reference");
  if (got == reference::Crease::Outcome::kTrue) {
    FUZZ_CHECK(SameBatch(batch, expected), "batch differs from the reference");
    FUZZ_CHECK(report.source == ref.source, "report names another fan source");
    FUZZ_CHECK(report.splitPoints == ref.splits, "report counts other splits");
    FUZZ_CHECK(report.fans == ref.fans, "report counts other fans");
    FUZZ_CHECK(report.apexCorners == ref.apexCorners, "report counts other apex corners");
    FUZZ_CHECK(report.verticesWithoutNormal == ref.withoutNormal, "report counts other points without a normal");
    // what was written: the normals that changed, and every copy's
    const std::uint32_t n = before.GetPointCount();
    for (std::uint32_t i = 0; i < batch.GetPointCount(); ++i) {
      const AcGeVector3d& v = batch.GetPoint(i).normal;
      if (i < n && SameVector(v, before.GetPoint(i).normal)) continue;
      FUZZ_CHECK(IsWidenedFloat(v.x) && IsWidenedFloat(v.y) && IsWidenedFloat(v.z), "a normal is not a widened float");
    }
  } else {
    FUZZ_CHECK(SameBatch(batch, before), "a failed call changed the batch");
    FUZZ_CHECK(report.source == modelopt::FanSource::kNone, "a failed call reported a fan source");
  }
  CheckThreaded(before, options, batch, report, got, size);
  CheckDefaults();
  return 0;
}
