// The face weightings of modelopt::SmoothNormalsCreased and its apex rule: each weighting's
// normal on small fans whose answer is known, what each keeps invariant (a flat face cut in
// pieces, points on a sphere), degenerate and extreme triangles, the tip of a cone, the count of
// points left without a normal, where a fan meets a flat face (kCornerAngleFlat), and a kept
// workspace giving the same results as none.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mathlib/Pi.h"
#include "optimizer/CreasePlanner.h"
#include "optimizer/MeshOps.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

using namespace testutil;
using modelopt::CreaseOptions;
using modelopt::CreaseReport;
using modelopt::CreaseSource;
using modelopt::CreaseWorkspace;
using modelopt::FaceWeights;
using modelopt::SmoothNormalsCreased;

struct V {
  double x, y, z;
};
V Sub(const V& a, const V& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V Cross(const V& a, const V& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Dot(const V& a, const V& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(const V& a) { return std::sqrt(Dot(a, a)); }
V Unit(const V& a) {
  const double l = Length(a);
  return {a.x / l, a.y / l, a.z / l};
}
V Of(const AcGeVector3d& a) { return {a.x, a.y, a.z}; }

double Degrees(const V& a, const V& b) {
  return std::acos(std::max(-1.0, std::min(1.0, Dot(Unit(a), Unit(b))))) * (180.0 / vexo::kPiDouble);
}

CreaseOptions With(FaceWeights weights, double apexAngle = 45.0) {
  CreaseOptions o;
  o.weights = weights;
  o.apexAngle = apexAngle;
  o.source = CreaseSource::kAngle;
  return o;
}

// A fan around point 0 at the origin through the ring points (closed when `closed`).
DataBatch Fan(const std::vector<V>& ring, bool closed) {
  std::vector<AcGeVector3d> positions{{0, 0, 0}};
  for (const V& p : ring) positions.push_back({p.x, p.y, p.z});
  std::vector<DataFace> faces;
  const auto n = static_cast<std::uint32_t>(ring.size());
  for (std::uint32_t k = 0; k + 1 < n + (closed ? 1 : 0); ++k) faces.push_back({0, 1 + k, 1 + (k + 1) % n});
  return MakeBatch(positions, faces);
}

// What the weighting gives point 0 of such a fan, in double: the sum of each triangle's unit
// normal times its weight at the origin.
V Expected(const std::vector<V>& ring, bool closed, FaceWeights weights) {
  V sum{0, 0, 0};
  const std::size_t n = ring.size();
  for (std::size_t k = 0; k + 1 < n + (closed ? 1 : 0); ++k) {
    const V& a = ring[k];
    const V& b = ring[(k + 1) % n];
    const V c = Cross(a, b);
    double w = 1.0;
    if (weights == FaceWeights::kCornerAngle) w = std::atan2(Length(c), Dot(a, b));
    if (weights == FaceWeights::kMax) w = Length(c) / (Dot(a, a) * Dot(b, b));
    const V u = Unit(c);
    sum = {sum.x + w * u.x, sum.y + w * u.y, sum.z + w * u.z};
  }
  return Unit(sum);
}

// --- each weighting's normal ---

TEST(CreaseWeights, AnglesRoundToTheNearestStep) {
  // the floats around every step and every step's middle, and the ends of the range, against the
  // rounding written plainly
  auto plain = [](float radians) {
    const double steps = std::nearbyint(static_cast<double>(radians) / modelopt::crease::kAngleStep);
    return static_cast<std::uint16_t>(steps < 0.0 ? 0.0 : steps > 65535.0 ? 65535.0 : steps);
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {-inf, -1.0f, -1e-30f, -0.0f, 0.0f, 1e-30f, static_cast<float>(vexo::kPiDouble),
                               4.0f, 1e30f, inf};
  for (std::uint32_t k = 0; k <= 65535; ++k) {
    for (double at : {k + 0.5, static_cast<double>(k)}) {
      float v = static_cast<float>(at * modelopt::crease::kAngleStep);
      for (int i = 0; i < 2; ++i) v = std::nextafter(v, 0.0f);
      for (int i = 0; i < 5; ++i, v = std::nextafter(v, inf)) values.push_back(v);
    }
  }
  std::uint32_t wrong = 0;
  for (float v : values) wrong += modelopt::crease::AngleSteps(v) != plain(v);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(modelopt::crease::AngleSteps(static_cast<float>(vexo::kPiDouble)), 65535);
}

TEST(CreaseWeights, FanNormalIsTheWeightedSum) {
  // an open fan of four triangles that are all different, none within 1 degree of another, and
  // no edge beyond the crease angle: one fan, whose weighted mean each rule must give
  const std::vector<V> ring = {{1, 0, 0.1}, {0.5, 2, 0.3}, {-1, 0.4, 0}, {-0.3, -0.3, 0.2}, {0.2, -3, -0.1}};
  for (FaceWeights w : {FaceWeights::kCornerAngle, FaceWeights::kMax}) {
    SCOPED_TRACE(static_cast<int>(w));
    DataBatch batch = Fan(ring, false);
    CreaseReport report;
    ASSERT_TRUE(SmoothNormalsCreased(batch, With(w), &report));
    EXPECT_EQ(report.splitPoints, 0u);
    EXPECT_EQ(report.apexCorners, 0u);
    // (corner angles are kept in steps of 2.4e-5 radians)
    EXPECT_LT(Degrees(Of(batch.GetPoint(0).normal), Expected(ring, false, w)), 1e-3);
  }
  // the rules do differ on this fan: a test of one would not pass for another
  EXPECT_GT(Degrees(Expected(ring, false, FaceWeights::kCornerAngle), Expected(ring, false, FaceWeights::kMax)), 1.0);
}

TEST(CreaseWeights, WhatEachRuleKeepsInvariant) {
  // A ridge point between two planes 20 degrees apart: on one side one triangle, on the other the
  // same flat face cut into four. Corner angles and the equal-normal rule count the flat face the
  // same either way (the bisector); Max's weights do not.
  const double tilt = 20.0 * vexo::kPiDouble / 180.0;
  const V left{-std::cos(tilt), 0, std::sin(tilt)};  // the other plane rises to the left
  const std::vector<V> whole = {{0, -1, 0}, {1, 0, 0}, {0, 1, 0}, left};
  const std::vector<V> cut = {{0, -1, 0}, {1, -0.7, 0}, {1, 0.05, 0}, {0.3, 1.2, 0}, {0, 1, 0}, left};
  struct Row {
    FaceWeights weights;
    bool invariant;
  };
  for (const Row& row :
       {Row{FaceWeights::kEqualNormals, true}, Row{FaceWeights::kCornerAngle, true}, Row{FaceWeights::kMax, false}}) {
    SCOPED_TRACE(static_cast<int>(row.weights));
    DataBatch a = Fan(whole, true), b = Fan(cut, true);
    ASSERT_TRUE(SmoothNormalsCreased(a, With(row.weights)));
    ASSERT_TRUE(SmoothNormalsCreased(b, With(row.weights)));
    const double apart = Degrees(Of(a.GetPoint(0).normal), Of(b.GetPoint(0).normal));
    if (row.invariant)
      EXPECT_LT(apart, 1e-3);
    else
      EXPECT_GT(apart, 0.1);
  }
}

TEST(CreaseWeights, MaxIsExactOnASphere) {
  // a point of the unit sphere and an uneven ring of neighbours on the same sphere: Max's weights
  // give the sphere's normal, the others only near it
  const V centre{0, 0, -1};  // the sphere's centre below the origin, so the origin's normal is +z
  std::vector<V> ring;
  const double azimuths[] = {0, 40, 95, 130, 200, 250, 310};
  const double heights[] = {0.2, 0.35, 0.15, 0.4, 0.25, 0.3, 0.18};
  for (int k = 0; k < 7; ++k) {
    const double a = azimuths[k] * vexo::kPiDouble / 180.0, t = heights[k];
    const V d = Unit({std::sin(t) * std::cos(a), std::sin(t) * std::sin(a), std::cos(t)});
    ring.push_back({centre.x + d.x, centre.y + d.y, centre.z + d.z});
  }
  struct Row {
    FaceWeights weights;
    double within, beyond;  // degrees from +z
  };
  for (const Row& row : {Row{FaceWeights::kMax, 1e-4, -1.0}, Row{FaceWeights::kCornerAngle, 90.0, 0.1},
                         Row{FaceWeights::kEqualNormals, 90.0, 0.1}}) {
    SCOPED_TRACE(static_cast<int>(row.weights));
    DataBatch batch = Fan(ring, true);
    ASSERT_TRUE(SmoothNormalsCreased(batch, With(row.weights)));
    const double error = Degrees(Of(batch.GetPoint(0).normal), {0, 0, 1});
    EXPECT_LT(error, row.within);
    EXPECT_GT(error, row.beyond);
  }
}

// --- degenerate and extreme triangles ---

TEST(CreaseWeights, DegenerateTrianglesWeighNothing) {
  // one good triangle at point 0 and, around it, a triangle with a zero-length edge and one whose
  // corners are collinear (zero area, no zero edge): every rule skips both, point 0 gets the good
  // triangle's normal, and the points only those name get none
  const std::vector<AcGeVector3d> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  const std::vector<DataFace> faces = {{0, 1, 2}, {0, 3, 2}, {0, 4, 5}};
  for (FaceWeights w : {FaceWeights::kEqualNormals, FaceWeights::kCornerAngle, FaceWeights::kMax}) {
    SCOPED_TRACE(static_cast<int>(w));
    DataBatch batch = MakeBatch(positions, faces);
    CreaseReport report;
    ASSERT_TRUE(SmoothNormalsCreased(batch, With(w), &report));
    EXPECT_EQ(report.skippedTriangles, 2u);
    EXPECT_EQ(Of(batch.GetPoint(0).normal).z, 1.0);
    EXPECT_EQ(Of(batch.GetPoint(1).normal).z, 1.0);
    // point 3 shares point 0's position and takes its fan; 4 and 5 are alone
    EXPECT_EQ(Of(batch.GetPoint(3).normal).z, 1.0);
    EXPECT_EQ(report.verticesWithoutNormal, 2u);
    for (std::uint32_t p : {4u, 5u}) {
      const V n = Of(batch.GetPoint(p).normal);
      EXPECT_TRUE(n.x == 0.0 && n.y == 0.0 && n.z == 0.0) << p;
    }
  }
}

TEST(CreaseWeights, TinyAndHugeMeshesKeepUnitNormals) {
  // a symmetric cap scaled as far down and up as the corner normals' float arithmetic goes: Max's
  // weight, 1 / length^2, then spans 1e-36 to 1e36; the normals stay unit and on the axis
  const std::vector<V> ring = {{0.3, 0, -0.05}, {0, 0.3, -0.05}, {-0.3, 0, -0.05}, {0, -0.3, -0.05}};
  for (double scale : {1e-18, 1e-9, 1.0, 1e9, 1e18}) {
    for (FaceWeights w : {FaceWeights::kCornerAngle, FaceWeights::kMax}) {
      SCOPED_TRACE(std::to_string(scale) + " " + std::to_string(static_cast<int>(w)));
      std::vector<V> scaled;
      for (const V& p : ring) scaled.push_back({p.x * scale, p.y * scale, p.z * scale});
      DataBatch batch = Fan(scaled, true);
      ASSERT_TRUE(SmoothNormalsCreased(batch, With(w)));
      const V n = Of(batch.GetPoint(0).normal);
      EXPECT_NEAR(Length(n), 1.0, 1e-6);
      EXPECT_LT(Degrees(n, {0, 0, 1}), 1e-4);  // symmetric: any weighting gives the axis
    }
  }
}

// --- the apex rule ---

// A cone of `segments` triangles around the tip (point 0, shared by all, or a point of its own per
// triangle), the rim at z = 0, the tip at height h, without a base.
DataBatch Cone(std::uint32_t segments, double h, bool sharedTip) {
  std::vector<AcGeVector3d> positions;
  std::vector<DataFace> faces;
  if (sharedTip) positions.push_back({0, 0, h});
  const std::uint32_t rim = static_cast<std::uint32_t>(positions.size());
  for (std::uint32_t k = 0; k < segments; ++k) {
    const double a = 2.0 * vexo::kPiDouble * k / segments;
    positions.push_back({std::cos(a), std::sin(a), 0});
  }
  for (std::uint32_t k = 0; k < segments; ++k) {
    std::uint32_t tip = 0;
    if (!sharedTip) {
      tip = static_cast<std::uint32_t>(positions.size());
      positions.push_back({0, 0, h});
    }
    faces.push_back({rim + k, rim + (k + 1) % segments, tip});
  }
  return MakeBatch(positions, faces);
}

TEST(CreaseWeights, EachTipCornerTakesItsOwnNeighbourhood) {
  struct Row {
    const char* name;
    std::uint32_t segments;
    double height;
    bool sharedTip;
    FaceWeights weights;
    double apexAngle;
    double crease;
    bool apex;  // whether the tip's corners are planned one by one
  };
  const Row rows[] = {
      // a ring of up to 8 (the ring path; its facets are 41 degrees apart), of 12 (joined in bit
      // sets), of 32 (by union-find)
      {"8, angle", 8, 2.0, true, FaceWeights::kCornerAngle, 45.0, 60.0, true},
      {"12, angle", 12, 2.0, true, FaceWeights::kCornerAngle, 45.0, 40.0, true},
      {"32, max", 32, 2.0, true, FaceWeights::kMax, 45.0, 40.0, true},
      {"32, own tips", 32, 2.0, false, FaceWeights::kCornerAngle, 45.0, 40.0, true},
      // a flat cone: its normals lie 19 degrees from the axis, a fan like any other
      {"flat cone", 12, 0.35, true, FaceWeights::kCornerAngle, 45.0, 40.0, false},
      {"apex rule off", 12, 2.0, true, FaceWeights::kCornerAngle, 90.0, 40.0, false},
      {"equal rule", 12, 2.0, true, FaceWeights::kEqualNormals, 45.0, 40.0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DataBatch batch = Cone(row.segments, row.height, row.sharedTip);
    const std::uint32_t points = batch.GetPointCount();
    CreaseReport report;
    CreaseOptions options = With(row.weights, row.apexAngle);
    options.equalAngle = 1.0;
    options.creaseAngle = row.crease;
    ASSERT_TRUE(SmoothNormalsCreased(batch, options, &report));
    EXPECT_EQ(report.apexCorners, row.apex ? row.segments : 0u);
    // a shared tip is written once per corner: a copy for every corner but the first
    EXPECT_EQ(report.splitPoints, row.apex && row.sharedTip ? row.segments - 1 : 0u);
    EXPECT_EQ(batch.GetPointCount(), points + report.splitPoints);
    auto faceNormal = [&](std::uint32_t f) {
      const DataFace& face = batch.GetFace(f % row.segments);
      const V a = Of(batch.GetPoint(face.i0).position), b = Of(batch.GetPoint(face.i1).position),
              c = Of(batch.GetPoint(face.i2).position);
      return Unit(Cross(Sub(b, a), Sub(c, a)));
    };
    for (std::uint32_t f = 0; f < batch.GetFaceCount(); ++f) {
      const V tip = Of(batch.GetPoint(batch.GetFace(f).i2).normal);
      if (row.apex) {
        // its own triangle and the two across its edges, which weigh the same on a regular cone
        const V own = faceNormal(f), before = faceNormal(f + row.segments - 1), after = faceNormal(f + 1);
        const V sum{own.x + before.x + after.x, own.y + before.y + after.y, own.z + before.z + after.z};
        EXPECT_LT(Degrees(tip, sum), 1e-4) << f;
      } else {
        EXPECT_LT(Degrees(tip, {0, 0, 1}), 1e-4) << f;  // the fan's mean: the axis
      }
    }
  }
}

// --- the report and the workspace ---

TEST(CreaseWeights, WithoutNormalCountsEveryZeroNormalLeft) {
  // points no triangle names keep their normals: a zero one is counted, a marker is not; a point
  // of a fan whose normals cancel (two triangles back to back) is counted
  std::vector<AcGeVector3d> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 6, 6}};
  std::vector<DataFace> faces = {{0, 1, 2}, {0, 2, 1}};
  for (FaceWeights w : {FaceWeights::kEqualNormals, FaceWeights::kCornerAngle, FaceWeights::kMax}) {
    SCOPED_TRACE(static_cast<int>(w));
    DataBatch batch = MakeBatch(positions, faces);
    batch.GetPoint(4).normal = {0, 0, 1};
    CreaseOptions options = With(w);
    options.creaseAngle = 180.0;  // one fan per position: the two faces cancel
    CreaseReport report;
    ASSERT_TRUE(SmoothNormalsCreased(batch, options, &report));
    std::uint32_t zero = 0;
    for (std::uint32_t p = 0; p < batch.GetPointCount(); ++p) {
      const AcGeVector3d& n = batch.GetPoint(p).normal;
      zero += n.x == 0.0 && n.y == 0.0 && n.z == 0.0;
    }
    EXPECT_EQ(zero, 4u);  // the three of the cancelling faces and point 3
    EXPECT_EQ(report.verticesWithoutNormal, zero);
  }
}

// A flat face in z = 0 (x from -1 to 0, y from 0 to 1) meeting another face along x = 0 at the
// stations y = 0, 0.4, 1. The flat face is a fan from a point inside it, or from its corner
// (-1, 0), which leaves no point inside it. The other face is a fillet curving down from the
// edge (radius 0.5, `step` degrees a strip, four strips: tangent to the plane, its first strip
// leaning step / 2 from it), or a second plane leaning 15 degrees, also a fan from a point inside
// it. `soup`: three points per triangle.
enum class Side { kFillet, kPlane };
DataBatch Junction(bool hub, Side side, double step, bool soup) {
  std::vector<AcGeVector3d> positions;
  std::vector<DataFace> faces;
  auto triangle = [&](V a, V b, V c, V outward) {
    if (Dot(Cross(Sub(b, a), Sub(c, a)), outward) < 0.0) std::swap(b, c);
    std::uint32_t index[3];
    const V corners[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
      const AcGeVector3d p{corners[k].x, corners[k].y, corners[k].z};
      index[k] = static_cast<std::uint32_t>(positions.size());
      for (std::uint32_t q = 0; q < positions.size() && !soup; ++q)
        if (SameBits(positions[q], p)) index[k] = q;
      if (index[k] == positions.size()) positions.push_back(p);
    }
    faces.push_back({index[0], index[1], index[2]});
  };
  const double stations[3] = {0.0, 0.4, 1.0};
  auto fan = [&](const std::vector<V>& ring, const V* centre, V up) {
    if (centre != nullptr) {
      for (std::size_t k = 0; k < ring.size(); ++k) triangle(*centre, ring[k], ring[(k + 1) % ring.size()], up);
      return;
    }
    for (std::size_t k = 1; k + 1 < ring.size(); ++k) triangle(ring[0], ring[k], ring[k + 1], up);
  };
  const V inside{-0.6, 0.3, 0.0};
  fan({{-1, 0, 0}, {0, 0, 0}, {0, 0.4, 0}, {0, 1, 0}, {-1, 1, 0}}, hub ? &inside : nullptr, {0, 0, 1});
  if (side == Side::kPlane) {
    const double a = 15.0 * vexo::kPiDouble / 180.0;
    const V far{std::cos(a), 0.0, -std::sin(a)}, centre{0.5 * far.x, 0.6, 0.5 * far.z};
    fan({{0, 0, 0}, {far.x, 0, far.z}, {far.x, 1, far.z}, {0, 1, 0}, {0, 0.4, 0}}, &centre,
        {std::sin(a), 0.0, std::cos(a)});
  } else {
    auto at = [&](int k, double y) {
      const double t = k * step * vexo::kPiDouble / 180.0;
      return V{0.5 * std::sin(t), y, -0.5 + 0.5 * std::cos(t)};
    };
    for (int k = 0; k < 4; ++k) {
      const double t = (k + 0.5) * step * vexo::kPiDouble / 180.0;
      const V outward{std::sin(t), 0.0, std::cos(t)};
      for (int j = 0; j < 2; ++j) {
        triangle(at(k, stations[j]), at(k + 1, stations[j]), at(k + 1, stations[j + 1]), outward);
        triangle(at(k, stations[j]), at(k + 1, stations[j + 1]), at(k, stations[j + 1]), outward);
      }
    }
  }
  return MakeBatch(positions, faces);
}

TEST(CreaseWeights, AFanMeetingAFlatFaceTakesItsNormal) {
  // Where a fillet runs into a flat face, the flat face's normal is the true one along the edge,
  // and every mean of the fillet's leaning strips misses it. kCornerAngleFlat gives the edge the
  // plane's normal, and changes nothing (to the bit) where it cannot tell a flat face: no point
  // inside the plane, a strip leaning beyond 20 degrees, two planes at one point.
  struct Row {
    const char* name;
    bool hub;
    Side side;
    double step;
    bool plane;  // the edge x = 0 takes the plane's normal
  };
  const Row rows[] = {
      {"tangent fillet", true, Side::kFillet, 22.5, true},
      {"fillet leaning 22.5 degrees", true, Side::kFillet, 45.0, false},
      {"no point inside the plane", false, Side::kFillet, 22.5, false},
      {"two planes", true, Side::kPlane, 0.0, false},
  };
  for (const Row& row : rows) {
    for (bool soup : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (soup ? ", soup" : ", indexed"));
      DataBatch angle = Junction(row.hub, row.side, row.step, soup), flat = angle;
      ASSERT_TRUE(SmoothNormalsCreased(angle, With(FaceWeights::kCornerAngle)));
      ASSERT_TRUE(SmoothNormalsCreased(flat, With(FaceWeights::kCornerAngleFlat)));
      ASSERT_EQ(flat.GetPointCount(), angle.GetPointCount());
      for (std::uint32_t i = 0; i < flat.GetPointCount(); ++i) {
        const DataPoint& a = angle.GetPoint(i);
        const DataPoint& f = flat.GetPoint(i);
        if (row.plane && a.position.x == 0.0) {
          EXPECT_LT(Degrees(Of(f.normal), {0, 0, 1}), 1e-4) << "point " << i << " " << Str(f.normal);
          EXPECT_GT(Degrees(Of(a.normal), {0, 0, 1}), 2.0) << "point " << i;
        } else {
          EXPECT_TRUE(SameBits(f.normal, a.normal)) << "point " << i << " " << Str(f.normal) << " " << Str(a.normal);
        }
      }
    }
  }
}

TEST(CreaseWeights, AKeptWorkspaceGivesWhatAFreshCallGives) {
  // batches of different sizes one after another through one workspace and one report, against
  // calls that keep nothing: a stale table, count or copy from the batch before would show
  std::vector<DataBatch> batches = {Cone(32, 2.0, true),
                                    Cone(6, 2.0, false),
                                    Cone(64, 0.3, true),
                                    Fan({{1, 0, 0.1}, {0.5, 2, 0.3}, {-1, 0.4, 0}}, false),
                                    Cone(12, 2.0, true),
                                    Junction(true, Side::kFillet, 22.5, false),
                                    Junction(true, Side::kFillet, 22.5, true)};
  CreaseWorkspace workspace, threaded;
  CreaseReport kept;
  // creases off after creases on: the fans found for the batch before must not count
  for (double crease : {40.0, 180.0})
    for (FaceWeights w :
         {FaceWeights::kEqualNormals, FaceWeights::kCornerAngle, FaceWeights::kMax, FaceWeights::kCornerAngleFlat}) {
      for (std::size_t k = 0; k < batches.size(); ++k) {
        SCOPED_TRACE(std::to_string(static_cast<int>(w)) + " batch " + std::to_string(k) + ", crease " +
                     std::to_string(crease));
        CreaseOptions options = With(w);
        options.creaseAngle = crease;
        DataBatch fresh = batches[k], reused = batches[k];
        CreaseReport report;
        ASSERT_TRUE(SmoothNormalsCreased(fresh, options, &report));
        ASSERT_TRUE(SmoothNormalsCreased(reused, options, workspace, &kept));
        EXPECT_TRUE(SameBatch(fresh, reused));
        // and split over threads, through a workspace of its own (the flat faces' points inside a
        // plane are found once for all parts)
        DataBatch split = batches[k];
        CreaseReport splitReport;
        ASSERT_TRUE(SmoothNormalsCreased(split, options, threaded, &splitReport, testthreads::Threads(3)));
        EXPECT_TRUE(SameBatch(fresh, split));
        EXPECT_EQ(splitReport.copiedFrom, report.copiedFrom);
        EXPECT_EQ(splitReport.fans, report.fans);
        EXPECT_EQ(kept.splitPoints, report.splitPoints);
        EXPECT_EQ(kept.copiedFrom, report.copiedFrom);
        EXPECT_EQ(kept.fans, report.fans);
        EXPECT_EQ(kept.apexCorners, report.apexCorners);
        EXPECT_EQ(kept.verticesWithoutNormal, report.verticesWithoutNormal);
      }
    }
  // a workspace moved from, or released, still serves
  CreaseWorkspace moved = std::move(workspace);
  workspace.Release();
  DataBatch a = batches[0], b = batches[0], c = batches[0];
  ASSERT_TRUE(SmoothNormalsCreased(a, With(FaceWeights::kCornerAngle)));
  ASSERT_TRUE(SmoothNormalsCreased(b, With(FaceWeights::kCornerAngle), moved));
  ASSERT_TRUE(SmoothNormalsCreased(c, With(FaceWeights::kCornerAngle), workspace));
  EXPECT_TRUE(SameBatch(a, b));
  EXPECT_TRUE(SameBatch(a, c));
}

}  // namespace
