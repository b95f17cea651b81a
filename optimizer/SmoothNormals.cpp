// The smoothing pass, in four steps:
// 1. lay out the groups: room per vertex for one normal per triangle corner naming it (NormalGroupGathering.h);
// 2. corner normals of runs of up to 128 faces of one chunk at a time, in SIMD lanes (CornerNormals.cpp);
// 3. each corner's normal offered to its vertex's group, kept unless an equal one is (NormalsEqual.h);
// 4. only when every face is done, each vertex's normal = unit of its group's sum (UnitSums.cpp).
#include <vector>

#include "optimizer/ChunkIndex.h"
#include "optimizer/CornerNormals.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalGroupGathering.h"
#include "optimizer/NormalsEqual.h"
#include "optimizer/UnitSums.h"

namespace modelopt {

using detail::ChunkIndex;
using detail::ThrowSubscript;
using Gathering = detail::NormalGroupGathering;

bool SmoothNormals(DataBatch& batch, double equalAngle, NormalGroupMap& groups, SmoothReport* report) {
  const std::uint32_t n = batch.GetPointCount();
  const ChunkIndex<DataPoint> points(batch.m_points, batch.m_pointChunkSize, n);
  if (points.Valid() < n) {
    // the groups of the points before the first unreachable one exist, as a pass that visits the
    // points in order would leave them; no normal has been changed
    Gathering::ReserveNone(groups, points.Valid());
    ThrowSubscript();
  }
  const std::uint32_t m = batch.GetFaceCount();
  const ChunkIndex<DataFace> faces(batch.m_faces, batch.m_faceChunkSize, m);
  Gathering::ReserveForCorners(groups, faces, n);
  // the shared default stands for every corner at or beyond the count
  const AcGeVector3d& outside = batch.GetPoint(n).position;
  const ChunkIndex<DataPoint>::Locator point(points);
  auto position = [&](std::uint32_t index) -> const AcGeVector3d& {
    return index < n ? point(index).position : outside;
  };

  const detail::UnitNormalsEqual equal(equalAngle);
  SmoothReport found;
  // faces are handled in runs of a block's size within one chunk: the corner normals of a run are
  // computed together (vectorised), then offered to the groups in face order
  detail::CornerNormalBlock block;
  const bool complete = faces.ForEachRunWhile(
      detail::CornerNormalBlock::kSize, [&](std::uint32_t, const DataFace* run, std::uint32_t count) {
        for (std::uint32_t k = 0; k < count; ++k) {
          const DataFace face = run[k];
          block.Load(k, position(face.i0), position(face.i1), position(face.i2));
        }
        block.Compute(count);
        for (std::uint32_t k = 0; k < count; ++k) {
          if (block.Degenerate(k)) {
            ++found.skippedTriangles;
            continue;
          }
          const DataFace face = run[k];
          const std::uint32_t corner[3] = {face.i0, face.i1, face.i2};
          for (int c = 0; c < 3; ++c) {
            if (corner[c] >= n) return false;
            const Vexo_VertexXYZType normal = block.Normal(k, c);
            Gathering::Offer(groups, corner[c], normal.x, normal.y, normal.z, [&](const NormalGroupMap::Normal& kept) {
              return equal(Vexo_VertexXYZType{kept.x, kept.y, kept.z}, normal);
            });
          }
        }
        return true;
      });
  if (!complete) return false;
  // an irregular face array: the first face it lacks is where a pass in index order stops
  if (faces.Valid() < m) ThrowSubscript();

  // every group is complete: only now are the normals written, so a failure above changes none
  points.ForEachRun(1024, [&](std::uint32_t first, DataPoint* run, std::uint32_t length) {
    found.verticesWithoutNormal += detail::WriteUnitSums(groups, first, run, length);
  });
  if (report) *report = found;
  return true;
}

}  // namespace modelopt
