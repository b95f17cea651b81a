// The point weld written as plainly as it reads, for the tests, fuzzers and benchmarks that check
// modelopt::WeldPoints against it: every point compared, in index order, with every earlier point
// that is not itself welded, by Ogre::Vector3::distance between the positions rounded to 32-bit;
// the first within the distance wins. Quadratic time.
#pragma once

#include <OGRE/OgreVector.h>

#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"

namespace reference {

// Per point, the point it is welded to, or the point itself. A NaN distance on either side of the
// comparison never matches, so a NaN setting welds nothing.
inline std::vector<std::uint32_t> WeldTargets(const std::vector<Ogre::Vector3>& points, double distance) {
  const auto n = static_cast<std::uint32_t>(points.size());
  std::vector<std::uint32_t> target(n);
  std::vector<std::uint32_t> candidates;  // the points not welded so far, in index order
  for (std::uint32_t i = 0; i < n; ++i) {
    target[i] = i;
    for (const std::uint32_t j : candidates) {
      if (static_cast<double>(points[i].distance(points[j])) <= distance) {
        target[i] = j;
        break;
      }
    }
    if (target[i] == i) candidates.push_back(i);
  }
  return target;
}

inline Ogre::Vector3 Rounded(const Qarn3DViewAPI::AcGeVector3d& p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

inline std::vector<std::uint32_t> WeldTargets(const std::vector<Qarn3DViewAPI::AcGeVector3d>& positions,
                                              double distance) {
  std::vector<Ogre::Vector3> points;
  for (const Qarn3DViewAPI::AcGeVector3d& p : positions) points.push_back(Rounded(p));
  return WeldTargets(points, distance);
}

// The weld of `batch`, read and written through GetPoint and GetFace only: every corner below the
// point count is redirected to its point's target. Returns the number of welded points. The
// batch's std::out_of_range passes through from the first index an irregular batch lacks (points
// are read before any face is written).
inline std::uint32_t WeldPoints(Qarn3DViewAPI::DataBatch& batch, double distance) {
  const std::uint32_t n = batch.GetPointCount();
  // grown point by point: the count of an irregular batch can be far beyond the points it holds
  std::vector<Ogre::Vector3> points;
  for (std::uint32_t i = 0; i < n; ++i) points.push_back(Rounded(batch.GetPoint(i).position));
  const std::vector<std::uint32_t> target = WeldTargets(points, distance);
  std::uint32_t welded = 0;
  for (std::uint32_t i = 0; i < n; ++i) welded += target[i] != i;
  const std::uint32_t m = batch.GetFaceCount();
  for (std::uint32_t f = 0; f < m; ++f) {
    Qarn3DViewAPI::DataFace& face = batch.GetFace(f);
    for (std::uint32_t* corner : {&face.i0, &face.i1, &face.i2})
      if (*corner < n) *corner = target[*corner];
  }
  return welded;
}

}  // namespace reference
