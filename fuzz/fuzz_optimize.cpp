// CModelOptimizer::Optimize at settings taken from the input, on a decoded batch.
//
// Checked on every input:
// - the outcome (true, false or the subscript error) and, on success, every written normal and
//   every kept group normal are those of a plain reading of the pass from the batch operations and
//   CVexo_MathLib alone (tests/reference/SmoothingPass.h, no fast paths), to the bit;
// - on success every written normal is a 32-bit value widened to 64-bit, and is unit length within
//   1e-5 or exactly zero, except at vertices of triangles with non-finite or huge coordinates;
// - on false or an error every point and face is exactly as before;
// - settings that are stored only change nothing; the vector overload gives each batch the same;
// - SmoothNormals on an executor (the part count and kind from the input's size) gives what it
//   gives on one thread: outcome, batch, groups and report, to the bit (NaN payloads aside).
//
// Input: flags:u8 angle:u8 [angle:f64] [stored-only settings] batch (see FuzzBatch.h).
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "FuzzBatch.h"
#include "FuzzThreads.h"
#include "optimizer/MeshOps.h"
#include "optimizer/ModelOptimizer.h"
#include "tests/reference/SmoothingPass.h"

namespace {

using namespace fuzz;

const double kAngles[32] = {0.0,
                            1.0,
                            30.0,
                            45.0,
                            60.0,
                            89.999,
                            90.0,
                            90.00001,
                            100.0,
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

enum class Outcome { kTrue, kFalse, kThrow };

// The pass read plainly (tests/reference/SmoothingPass.h), on a copy of the batch.
struct Reference {
  double angle;
  reference::SmoothingResult result;

  Outcome Run(const DataBatch& batch) {
    result = reference::SmoothingPass(batch, angle);
    if (result.kind == reference::SmoothingResult::kThrew) {
      FUZZ_CHECK(IsSubscriptError(std::out_of_range(result.what)), "reference: out_of_range with another message");
      return Outcome::kThrow;
    }
    return result.kind == reference::SmoothingResult::kTrue ? Outcome::kTrue : Outcome::kFalse;
  }
};

Outcome Run(CModelOptimizer& optimizer, DataBatch* batch) {
  try {
    return optimizer.Optimize(batch) ? Outcome::kTrue : Outcome::kFalse;
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK(IsSubscriptError(e), "Optimize: out_of_range with another message");
    return Outcome::kThrow;
  }
}

bool IsWidenedFloat(double v) { return std::isnan(v) || SameBits(static_cast<double>(static_cast<float>(v)), v); }

bool Wild(const AcGeVector3d& p) {
  const double limit = 1e18;
  return !(std::fabs(p.x) <= limit && std::fabs(p.y) <= limit && std::fabs(p.z) <= limit);
}

// Positions, aux values, faces and layout as in `before`; normals as the reference wrote them.
void CheckSmoothed(DataBatch& batch, const DataBatch& before, const Reference& ref) {
  DataBatch expected = before;
  for (std::uint32_t i = 0; i < ref.result.normals.size(); ++i) expected.GetPoint(i).normal = ref.result.normals[i];
  FUZZ_CHECK(SameBatch(batch, expected), "smoothed batch differs from the reference pass");

  // and the property that holds whatever the reference says
  const std::uint32_t n = batch.GetPointCount();
  std::vector<bool> exempt(n, false);
  for (std::uint32_t f = 0; f < batch.GetFaceCount(); ++f) {
    const DataFace face = batch.GetFace(f);
    if (Wild(batch.GetPoint(face.i0).position) || Wild(batch.GetPoint(face.i1).position) ||
        Wild(batch.GetPoint(face.i2).position)) {
      for (std::uint32_t v : {face.i0, face.i1, face.i2})
        if (v < n) exempt[v] = true;
    }
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const AcGeVector3d& v = batch.GetPoint(i).normal;
    FUZZ_CHECK(IsWidenedFloat(v.x) && IsWidenedFloat(v.y) && IsWidenedFloat(v.z), "normal is not a widened float");
    if (exempt[i]) continue;
    const bool zero = v.x == 0.0 && v.y == 0.0 && v.z == 0.0;
    const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    FUZZ_CHECK(zero || std::fabs(length - 1.0) <= 1e-5, "normal is neither unit length nor zero");
  }
}

void CheckGroups(const CModelOptimizer& optimizer, const Reference& ref) {
  const modelopt::NormalGroupMap& groups = optimizer.GetNormalGroups();
  const std::vector<std::vector<Vexo_VertexXYZType>>& want = ref.result.groups;
  FUZZ_CHECK(groups.Size() == want.size(), "number of normal groups differs from the reference");
  for (std::uint32_t v = 0; v < want.size(); ++v) {
    const modelopt::NormalGroup group = groups.Group(v);
    FUZZ_CHECK(group.vertex == v, "group names another vertex");
    FUZZ_CHECK(group.normals.size() == want[v].size(), "group keeps another number of normals");
    for (std::size_t k = 0; k < group.normals.size(); ++k) {
      const Vexo_VertexXYZType& s = want[v][k];
      FUZZ_CHECK(SameVector(group.normals[k], AcGeVector3d{s.x, s.y, s.z}), "group keeps another normal");
    }
  }
}

// SmoothNormals on an executor against SmoothNormals on one thread: the same outcome, batch,
// groups and report, to the bit.
void CheckThreaded(const DataBatch& before, double angle, std::size_t key) {
  struct Run {
    DataBatch batch;
    modelopt::NormalGroupMap groups;
    modelopt::SmoothReport report;
    Outcome outcome = Outcome::kTrue;
  } one{before, {}, {}, Outcome::kTrue}, many{before, {}, {}, Outcome::kTrue};
  const modelopt::Executor threads = ThreadsFor(key);
  for (Run* r : {&one, &many}) {
    try {
      const bool ok = r == &one ? modelopt::SmoothNormals(r->batch, angle, r->groups, &r->report)
                                : modelopt::SmoothNormals(r->batch, angle, r->groups, &r->report, threads);
      r->outcome = ok ? Outcome::kTrue : Outcome::kFalse;
    } catch (const std::out_of_range& e) {
      FUZZ_CHECK(IsSubscriptError(e), "threaded SmoothNormals: out_of_range with another message");
      r->outcome = Outcome::kThrow;
    }
  }
  FUZZ_CHECK(one.outcome == many.outcome, "threaded SmoothNormals: another outcome than on one thread");
  FUZZ_CHECK(SameBatch(one.batch, many.batch), "threaded SmoothNormals: another batch than on one thread");
  if (one.outcome == Outcome::kTrue) {
    FUZZ_CHECK(one.report.skippedTriangles == many.report.skippedTriangles &&
                   one.report.verticesWithoutNormal == many.report.verticesWithoutNormal,
               "threaded SmoothNormals: another report than on one thread");
  }
  FUZZ_CHECK(one.groups.Size() == many.groups.Size() && one.groups.TotalNormals() == many.groups.TotalNormals(),
             "threaded SmoothNormals: other groups than on one thread");
  for (std::uint32_t v = 0; v < one.groups.Size(); ++v) {
    FUZZ_CHECK(one.groups.NormalCount(v) == many.groups.NormalCount(v), "threaded SmoothNormals: another group");
    for (std::uint32_t k = 0; k < one.groups.NormalCount(v); ++k) {
      // NaN payloads aside, as everywhere in these checks: which NaN an operation on two of them
      // returns is the compiler's choice
      const auto &a = one.groups.Kept(v, k), &b = many.groups.Kept(v, k);
      FUZZ_CHECK(SameValue(a.x, b.x) && SameValue(a.y, b.y) && SameValue(a.z, b.z),
                 "threaded SmoothNormals: another kept normal");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const std::uint8_t flags = in.U8();
  const bool unionNormal = (flags & 1) != 0;
  const bool vectorOverload = (flags & 2) != 0;
  const bool storedOnly = (flags & 4) != 0;
  const bool setter = (flags & 8) != 0;
  double angle = Angle(in);

  CModelOptimizer optimizer(unionNormal, setter ? 0.0 : angle);
  if (setter) {
    optimizer.SetEqualNormalAngle(angle);
    angle = std::fabs(angle);
  }
  if (storedOnly) {
    const std::uint8_t bits = in.U8();
    optimizer.SetReserveExistNormal((bits & 1) != 0);
    optimizer.SetUseUp((bits & 2) != 0, AcGeVector3d{in.F64(), in.F64(), in.F64()});
    optimizer.SetUniteEqualPoint((bits & 4) != 0, Angle(in));
  }

  Limits limits;
  limits.maxPoints = 2048;
  limits.maxFaces = 2048;
  BatchDecoder decode(in, limits);
  DataBatch batch = decode.Batch();
  const DataBatch before = batch;

  Reference ref;
  ref.angle = angle;
  const Outcome expected = unionNormal ? ref.Run(batch) : Outcome::kTrue;

  if (!vectorOverload) {
    const Outcome got = Run(optimizer, &batch);
    FUZZ_CHECK(got == expected, "Optimize outcome differs from the reference pass");
    if (got == Outcome::kTrue && unionNormal) {
      CheckSmoothed(batch, before, ref);
    } else {
      FUZZ_CHECK(SameBatch(batch, before), "Optimize changed a batch that it failed on or must not touch");
    }
    if (!unionNormal) FUZZ_CHECK(optimizer.GetNormalGroups().Empty(), "groups filled with smoothing off");
    if (unionNormal && got != Outcome::kThrow) CheckGroups(optimizer, ref);
    if (unionNormal) CheckThreaded(before, angle, size);
  } else {
    // two copies: both get the single-batch result; an error stops at the first
    std::vector<DataBatch> batches{batch, batch};
    bool result = false;
    bool threw = false;
    try {
      result = optimizer.Optimize(&batches);
    } catch (const std::out_of_range& e) {
      FUZZ_CHECK(IsSubscriptError(e), "Optimize(vector): out_of_range with another message");
      threw = true;
    }
    FUZZ_CHECK(threw == (expected == Outcome::kThrow), "Optimize(vector) error differs from the reference");
    if (!threw) FUZZ_CHECK(result == (expected == Outcome::kTrue), "Optimize(vector) result differs");
    for (DataBatch& b : batches) {
      if (expected == Outcome::kTrue && unionNormal)
        CheckSmoothed(b, before, ref);
      else
        FUZZ_CHECK(SameBatch(b, before), "Optimize(vector) changed a batch that it failed on");
    }
    if (unionNormal && !threw) CheckGroups(optimizer, ref);
  }
  CheckDefaults();
  return 0;
}
