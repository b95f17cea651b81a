#include "optimizer/MeshOps.h"

namespace modelopt {

std::uint32_t AddNormalOverlay(DataBatch& batch, double length, double width) {
  // points appended below are not visited
  const std::uint32_t n = batch.GetPointCount();
  std::uint32_t faces = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // a copy: an append may move the chunk that holds point i when its room was never reserved
    const DataPoint p = batch.GetPoint(i);

    DataPoint side = p;
    side.position.x += width;  // along x whatever the normal's direction: a thin sliver, not a line
    DataPoint tip = p;
    tip.position.x += length * p.normal.x;  // the normal as stored, not normalised
    tip.position.y += length * p.normal.y;
    tip.position.z += length * p.normal.z;

    // Each marker takes the index just below the count after its append (in a regular batch the
    // count before it). A face goes in only when both markers did, so that it never names a point
    // the batch does not have.
    const bool sideAdded = batch.AddPoint(side);
    const std::uint32_t sideIndex = batch.GetPointCount() - 1;
    const bool tipAdded = batch.AddPoint(tip);
    const std::uint32_t tipIndex = batch.GetPointCount() - 1;
    if (sideAdded && tipAdded && batch.AddFace(DataFace{i, sideIndex, tipIndex})) ++faces;
  }
  return faces;
}

std::uint32_t AddNormalOverlay(DataBatch& batch) { return AddNormalOverlay(batch, 0.5, 0.01); }

}  // namespace modelopt
