// CModelOptimizer::Optimize at settings taken from the input, on a decoded batch.
//
// Checked on every input:
// - the outcome (true, false or the subscript error) and, on success, every written normal and
//   every kept group normal are those of a plain reading of the pass written here from the batch
//   operations and CVexo_MathLib alone (no fast paths), to the bit;
// - on success every written normal is a 32-bit value widened to 64-bit, and is unit length within
//   1e-5 or exactly zero, except at vertices of triangles with non-finite or huge coordinates;
// - on false or an error every point and face is exactly as before;
// - settings that are stored only change nothing; the vector overload gives each batch the same.
//
// Input: flags:u8 angle:u8 [angle:f64] [stored-only settings] batch (see FuzzBatch.h).
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "FuzzBatch.h"
#include "optimizer/ModelOptimizer.h"

namespace {

using namespace fuzz;

const double kAngles[32] = {0.0,   1.0,    30.0,   45.0, 60.0,     89.999, 90.0,     90.00001,
                            100.0, 120.0,  179.0,  179.99999, 180.0, 181.0, 360.0,    -1.0,
                            -30.0, -0.0,   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1e-7, 1e-30, 5e-324,
                            1e-3,  0.5,    5.0,    10.0, 15.0,     20.0,   25.0,     1e300};

double Angle(Bytes& in) {
  const std::uint8_t code = in.U8();
  if (code < 0x20) return kAngles[code];
  if (code < 0xF8) return (code - 0x20) * 0.5;
  return in.F64();
}

enum class Outcome { kTrue, kFalse, kThrow };

bool IsZero(const Vexo_VertexXYZType& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

// The pass read plainly: every access through the batch operations, every vector operation through
// the math library object, groups as plain lists.
struct Reference {
  CVexo_MathLib math;
  double angle;
  std::vector<std::vector<Vexo_VertexXYZType>> groups;
  std::vector<AcGeVector3d> normals;

  Vexo_VertexXYZType FaceNormal(const AcGeVector3d& p1, const AcGeVector3d& p2, const AcGeVector3d& p3) {
    const Vexo_VertexXYZType e1{static_cast<float>(p2.x - p1.x), static_cast<float>(p2.y - p1.y),
                                static_cast<float>(p2.z - p1.z)};
    const Vexo_VertexXYZType e2{static_cast<float>(p3.x - p1.x), static_cast<float>(p3.y - p1.y),
                                static_cast<float>(p3.z - p1.z)};
    const Vexo_VertexXYZType e3{static_cast<float>(p3.x - p2.x), static_cast<float>(p3.y - p2.y),
                                static_cast<float>(p3.z - p2.z)};
    if (IsZero(e1) || IsZero(e2) || IsZero(e3)) return {0.0f, 0.0f, 0.0f};
    return math.VectorUnit(math.VectorCross(e1, e2));
  }

  bool Equal(const Vexo_VertexXYZType& stored, const Vexo_VertexXYZType& offered) {
    const float radians = math.VectorAngle(stored, offered);
    const double degrees = (180.0 / static_cast<double>(CVexo_MathLib::PI())) * static_cast<double>(radians);
    return !(degrees > angle);
  }

  // Runs on a copy of the batch; the copy is discarded, only the results are kept.
  Outcome Run(DataBatch batch) {
    try {
      const std::uint32_t n = batch.GetPointCount();
      for (std::uint32_t i = 0; i < n; ++i) {
        batch.GetPoint(i).normal = {0.0, 0.0, 0.0};
        groups.emplace_back();
      }
      const std::uint32_t m = batch.GetFaceCount();
      for (std::uint32_t f = 0; f < m; ++f) {
        const DataFace face = batch.GetFace(f);
        const AcGeVector3d p0 = batch.GetPoint(face.i0).position;
        const AcGeVector3d p1 = batch.GetPoint(face.i1).position;
        const AcGeVector3d p2 = batch.GetPoint(face.i2).position;
        const Vexo_VertexXYZType corner[3] = {FaceNormal(p0, p1, p2), FaceNormal(p1, p2, p0), FaceNormal(p2, p0, p1)};
        if (IsZero(corner[0]) || IsZero(corner[1]) || IsZero(corner[2])) continue;
        const std::uint32_t index[3] = {face.i0, face.i1, face.i2};
        for (int k = 0; k < 3; ++k) {
          if (index[k] >= n) return Outcome::kFalse;
          auto& kept = groups[index[k]];
          bool equal = false;
          for (const Vexo_VertexXYZType& s : kept)
            if ((equal = Equal(s, corner[k]))) break;
          if (!equal) kept.push_back(corner[k]);
        }
      }
      for (const auto& kept : groups) {
        double x = 0.0, y = 0.0, z = 0.0;
        for (const Vexo_VertexXYZType& s : kept) {
          x += s.x;
          y += s.y;
          z += s.z;
        }
        const Vexo_VertexXYZType unit = math.VectorUnit({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
        normals.push_back({unit.x, unit.y, unit.z});
      }
      return Outcome::kTrue;
    } catch (const std::out_of_range& e) {
      FUZZ_CHECK(IsSubscriptError(e), "reference: out_of_range with another message");
      return Outcome::kThrow;
    }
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
  for (std::uint32_t i = 0; i < ref.normals.size(); ++i) expected.GetPoint(i).normal = ref.normals[i];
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
  FUZZ_CHECK(groups.Size() == ref.groups.size(), "number of normal groups differs from the reference");
  for (std::uint32_t v = 0; v < ref.groups.size(); ++v) {
    const modelopt::NormalGroup group = groups.Group(v);
    FUZZ_CHECK(group.vertex == v, "group names another vertex");
    FUZZ_CHECK(group.normals.size() == ref.groups[v].size(), "group keeps another number of normals");
    for (std::size_t k = 0; k < group.normals.size(); ++k) {
      const Vexo_VertexXYZType& s = ref.groups[v][k];
      FUZZ_CHECK(SameVector(group.normals[k], AcGeVector3d{s.x, s.y, s.z}), "group keeps another normal");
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
