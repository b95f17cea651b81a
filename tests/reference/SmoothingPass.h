// The smoothing pass written as plainly as it reads, for the tests, fuzzers and benchmarks that
// check modelopt::SmoothNormals against it: every access through the batch operations, every
// vector operation through CVexo_MathLib, the groups as plain lists. Nothing here shares code with
// the pass itself.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostapi/DataBatch.h"
#include "mathlib/VexoMathLib.h"
#include "tests/reference/FaceNormal.h"

namespace reference {

struct SmoothingResult {
  enum Kind { kTrue, kFalse, kThrew } kind = kTrue;
  std::string what;  // the message of the error, for kThrew
  // the normals kept per point, for the points reached before the pass stopped
  std::vector<std::vector<Vexo_VertexXYZType>> groups;
  std::vector<Qarn3DViewAPI::AcGeVector3d> normals;  // of points 0 to n - 1, for kTrue
};

// The pass on a copy of `batch` (the batch itself is not changed): points are visited in index
// order, then triangles; the three corner normals of a triangle are FaceNormal(p0, p1, p2),
// FaceNormal(p1, p2, p0) and FaceNormal(p2, p0, p1), and the triangle is skipped when any of them
// is the zero vector; otherwise each corner's normal is kept for its vertex unless a normal kept
// before is within `angle` degrees of it (a corner at or beyond the point count ends the pass with
// false). Each vertex then gets the unit vector of the sum, in double and in the order kept, of its
// normals. std::out_of_range from the batch ends the pass with kThrew.
inline SmoothingResult SmoothingPass(Qarn3DViewAPI::DataBatch batch, double angle) {
  using Qarn3DViewAPI::AcGeVector3d;
  CVexo_MathLib math;
  auto faceNormal = [&](const AcGeVector3d& p1, const AcGeVector3d& p2, const AcGeVector3d& p3) {
    return FaceNormal(math, p1, p2, p3);
  };

  auto equal = [&](const Vexo_VertexXYZType& kept, const Vexo_VertexXYZType& offered) {
    const float radians = math.VectorAngle(kept, offered);
    const double degrees = (180.0 / static_cast<double>(CVexo_MathLib::PI())) * static_cast<double>(radians);
    return !(degrees > angle);
  };

  SmoothingResult out;
  try {
    const std::uint32_t n = batch.GetPointCount();
    for (std::uint32_t i = 0; i < n; ++i) {
      batch.GetPoint(i).normal = {0.0, 0.0, 0.0};
      out.groups.emplace_back();
    }
    const std::uint32_t m = batch.GetFaceCount();
    for (std::uint32_t f = 0; f < m; ++f) {
      const Qarn3DViewAPI::DataFace face = batch.GetFace(f);
      const AcGeVector3d p0 = batch.GetPoint(face.i0).position;
      const AcGeVector3d p1 = batch.GetPoint(face.i1).position;
      const AcGeVector3d p2 = batch.GetPoint(face.i2).position;
      const Vexo_VertexXYZType corner[3] = {faceNormal(p0, p1, p2), faceNormal(p1, p2, p0), faceNormal(p2, p0, p1)};
      if (IsZero(corner[0]) || IsZero(corner[1]) || IsZero(corner[2])) continue;
      const std::uint32_t index[3] = {face.i0, face.i1, face.i2};
      for (int k = 0; k < 3; ++k) {
        if (index[k] >= n) {
          out.kind = SmoothingResult::kFalse;
          return out;
        }
        std::vector<Vexo_VertexXYZType>& kept = out.groups[index[k]];
        bool found = false;
        for (const Vexo_VertexXYZType& s : kept)
          if ((found = equal(s, corner[k]))) break;
        if (!found) kept.push_back(corner[k]);
      }
    }
    for (const std::vector<Vexo_VertexXYZType>& kept : out.groups) {
      double x = 0.0, y = 0.0, z = 0.0;
      for (const Vexo_VertexXYZType& s : kept) {
        x += s.x;
        y += s.y;
        z += s.z;
      }
      const Vexo_VertexXYZType unit =
          math.VectorUnit({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
      out.normals.push_back({unit.x, unit.y, unit.z});
    }
  } catch (const std::out_of_range& e) {
    out.kind = SmoothingResult::kThrew;
    out.what = e.what();
  }
  return out;
}

}  // namespace reference
