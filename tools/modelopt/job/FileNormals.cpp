#include "tools/modelopt/job/FileNormals.h"

#include <cmath>
#include <functional>
#include <unordered_map>

#include "optimizer/MeshOps.h"
#include "tools/modelopt/io/native/Common.h"

namespace modelopt::tool {
namespace {

using io::native::detail::ElementAt;
using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

bool Finite(const AcGeVector3d& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Zero(const AcGeVector3d& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }
double Dot(const AcGeVector3d& a, const AcGeVector3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(const AcGeVector3d& v) { return std::sqrt(Dot(v, v)); }

// as they are written: a difference below the 32-bit rounding is none
bool SameBits(const AcGeVector3d& a, const AcGeVector3d& b) {
  return static_cast<float>(a.x) == static_cast<float>(b.x) && static_cast<float>(a.y) == static_cast<float>(b.y) &&
         static_cast<float>(a.z) == static_cast<float>(b.z);
}

}  // namespace

const char* FileNormalsName(FileNormals found) {
  switch (found) {
    case FileNormals::kPlausible:
      return "kept";
    case FileNormals::kMissing:
      return "missing";
    case FileNormals::kNonFinite:
      return "not finite";
    case FileNormals::kZero:
      return "zero";
    case FileNormals::kFlat:
      return "flat";
    case FileNormals::kInverted:
      return "inverted";
  }
  return "";
}

NormalsCheck CheckNormals(const io::MeshBatch& mesh, double tolerance) {
  NormalsCheck check;
  if (!mesh.hadNormals && !mesh.facetNormals) return check;
  const DataBatch& batch = mesh.batch;
  if (mesh.facetNormals) {
    // facet normals joined by position stand for no corner: flat, unless some are not even that
    check.found = FileNormals::kFlat;
    for (const auto& chunk : batch.m_points.chunks) {
      for (const DataPoint& p : chunk) {
        if (!Finite(p.normal)) return check.found = FileNormals::kNonFinite, check;
        if (Zero(p.normal)) check.found = FileNormals::kZero;
      }
    }
    return check;
  }
  const std::uint32_t n = batch.GetPointCount();
  const double agree = std::cos(tolerance * M_PI / 180.0);
  bool zero = false, nonFinite = false, disagree = false;
  for (const auto& chunk : batch.m_faces.chunks) {
    for (const DataFace& face : chunk) {
      if (face.i0 >= n || face.i1 >= n || face.i2 >= n) continue;
      const DataPoint* corner[3] = {&ElementAt(batch.m_points, batch.m_pointChunkSize, face.i0),
                                    &ElementAt(batch.m_points, batch.m_pointChunkSize, face.i1),
                                    &ElementAt(batch.m_points, batch.m_pointChunkSize, face.i2)};
      const Vexo_VertexXYZType f =
          modelopt::FaceNormal(corner[0]->position, corner[1]->position, corner[2]->position, true);
      if (f.x == 0.0f && f.y == 0.0f && f.z == 0.0f) continue;
      ++check.triangles;
      const AcGeVector3d facet{f.x, f.y, f.z};
      for (const DataPoint* c : corner) {
        nonFinite = nonFinite || !Finite(c->normal);
        zero = zero || Zero(c->normal);
        check.againstCorners += Dot(c->normal, facet) < 0.0;
      }
      const AcGeVector3d& a = corner[0]->normal;
      const AcGeVector3d& b = corner[1]->normal;
      const AcGeVector3d& c = corner[2]->normal;
      check.smoothTriangles += !(SameBits(a, b) && SameBits(a, c));
      // the crease rule's own test of agreement, on every pair of corners
      auto agrees = [agree](const AcGeVector3d& p, const AcGeVector3d& q) {
        return Dot(p, q) >= Length(p) * Length(q) * agree;
      };
      disagree = disagree || !agrees(a, b) || !agrees(a, c) || !agrees(b, c);
    }
  }
  if (nonFinite) {
    check.found = FileNormals::kNonFinite;
  } else if (zero) {
    check.found = FileNormals::kZero;
  } else if (check.smoothTriangles <= kFlatShare * check.triangles) {
    check.found = FileNormals::kFlat;
  } else if (check.againstCorners > kInvertedShare * 3.0 * check.triangles) {
    check.found = FileNormals::kInverted;
  } else {
    check.found = FileNormals::kPlausible;
  }
  check.smooth = !nonFinite && !zero && disagree && check.found != FileNormals::kFlat;
  return check;
}

void MakeNormalsUnit(DataBatch& batch) {
  bool lacking = false;
  for (auto& chunk : batch.m_points.chunks) {
    for (DataPoint& p : chunk) {
      const double length = Length(p.normal);
      if (!(length > 0.0) || !std::isfinite(length)) {
        lacking = true;
        continue;
      }
      p.normal = {static_cast<float>(p.normal.x / length), static_cast<float>(p.normal.y / length),
                  static_cast<float>(p.normal.z / length)};
    }
  }
  if (!lacking) return;
  // only triangles without a direction name these (the mesh would not be kept otherwise): they take
  // the normal of the first point at their position that has one, as a smoothed point would
  struct PositionHash {
    std::size_t operator()(const AcGeVector3d& v) const {
      return std::hash<double>()(v.x + 0.0) ^ (std::hash<double>()(v.y + 0.0) << 1) ^
             (std::hash<double>()(v.z + 0.0) << 2);
    }
  };
  struct SamePosition {
    bool operator()(const AcGeVector3d& a, const AcGeVector3d& b) const {
      return a.x == b.x && a.y == b.y && a.z == b.z;
    }
  };
  std::unordered_map<AcGeVector3d, AcGeVector3d, PositionHash, SamePosition> first;
  for (const auto& chunk : batch.m_points.chunks) {
    for (const DataPoint& p : chunk) {
      if (Finite(p.normal) && !Zero(p.normal)) first.emplace(p.position, p.normal);
    }
  }
  for (auto& chunk : batch.m_points.chunks) {
    for (DataPoint& p : chunk) {
      if (Finite(p.normal) && !Zero(p.normal)) continue;
      const auto at = first.find(p.position);
      if (at != first.end()) p.normal = at->second;
    }
  }
}

}  // namespace modelopt::tool
