// The exported optimizer: defaults, setters, Init, both Optimize overloads, and copying and
// assigning the normal groups of a pass.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "optimizer/ModelOptimizer.h"
#include "test_util.h"

namespace {

using namespace testutil;
using modelopt::NormalGroupMap;

// NaN compares unequal even to itself, so the tests look for it with std::isnan and not with an
// equality check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two planes at 90 degrees: points 0 and 2 keep two normals at 30 degrees.
DataBatch TwoPlanes(std::uint32_t chunk = 2) {
  // The first triangle faces +z and the second +x, and they share the edge from 0 to 2. With the
  // default chunk of 2 the four points fill two chunks, so a pass has to cross a chunk border.
  return MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 2, 3}}, chunk, chunk);
}

// A batch whose second triangle names a point beyond the count: the pass fails.
DataBatch Failing() { return MakeBatch({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 1, 3}}); }

::testing::AssertionResult SameGroups(const NormalGroupMap& a, const NormalGroupMap& b) {
  // Equal sizes are settled first, because the loop below uses each index of a on b as well.
  if (a.Size() != b.Size()) return ::testing::AssertionFailure() << a.Size() << " groups against " << b.Size();
  if (a.TotalNormals() != b.TotalNormals())
    return ::testing::AssertionFailure() << a.TotalNormals() << " normals against " << b.TotalNormals();
  for (std::uint32_t v = 0; v < a.Size(); ++v) {
    const modelopt::NormalGroup ga = a.Group(v), gb = b.Group(v);
    // The normal counts must match before the inner loop indexes both lists with the same k.
    // Normals are compared in stored order, so the same normals in another order count as a
    // difference.
    if (ga.vertex != gb.vertex || ga.normals.size() != gb.normals.size())
      return ::testing::AssertionFailure() << "group " << v << " differs";
    for (std::size_t k = 0; k < ga.normals.size(); ++k)
      if (!SameBits(ga.normals[k], gb.normals[k]))
        return ::testing::AssertionFailure()
               << "group " << v << " normal " << k << ": " << Str(ga.normals[k]) << " against " << Str(gb.normals[k]);
  }
  return ::testing::AssertionSuccess();
}

// A snapshot of what the seven setting getters return. The normal groups are not part of it and
// are compared separately with SameGroups.
struct Settings {
  bool unionNormal;
  double equalNormalAngle;
  bool reserveExistNormal;
  bool useUp;
  AcGeVector3d up;
  bool uniteEqualPoint;
  double equalPointDistance;
};

Settings SettingsOf(const CModelOptimizer& o) {
  // The braces fill Settings by position, so this order must follow the field order. Swapping two
  // bools, such as reserveExistNormal and useUp, would still compile and mix up the values.
  return {o.GetUnionNormal(), o.GetEqualNormalAngle(), o.GetReserveExistNormal(), o.GetUseUp(),
          o.GetUp(),          o.GetUniteEqualPoint(),  o.GetEqualPointDistance()};
}

::testing::AssertionResult SameSettings(const Settings& a, const Settings& b) {
  // Doubles are compared by their bits: -0.0 and 0.0 count as different, and a NaN equals a copy
  // with the same bits. A plain != would get both cases the other way round.
  if (a.unionNormal != b.unionNormal || Bits(a.equalNormalAngle) != Bits(b.equalNormalAngle) ||
      a.reserveExistNormal != b.reserveExistNormal || a.useUp != b.useUp || !SameBits(a.up, b.up) ||
      a.uniteEqualPoint != b.uniteEqualPoint || Bits(a.equalPointDistance) != Bits(b.equalPointDistance))
    return ::testing::AssertionFailure() << "settings differ";
  return ::testing::AssertionSuccess();
}

// Every field of every stored point and face, to the bit.
::testing::AssertionResult SameBatch(const DataBatch& a, const DataBatch& b) {
  // The chunk counts are part of this check, so the loops below can use c on both batches. Two
  // batches with the same points split into different chunks are reported as different.
  if (a.m_pointChunkSize != b.m_pointChunkSize || a.m_faceChunkSize != b.m_faceChunkSize ||
      a.m_reserved != b.m_reserved || a.m_points.chunks.size() != b.m_points.chunks.size() ||
      a.m_faces.chunks.size() != b.m_faces.chunks.size())
    return ::testing::AssertionFailure() << "layout differs";
  // Walks the stored chunks directly and does not look points up by index. That way a batch with a
  // short chunk in the middle, as in VectorOverloadStopsAtTheFirstError, can be compared too.
  for (std::size_t c = 0; c < a.m_points.chunks.size(); ++c) {
    if (a.m_points.chunks[c].size() != b.m_points.chunks[c].size()) return ::testing::AssertionFailure() << "chunk";
    for (std::size_t i = 0; i < a.m_points.chunks[c].size(); ++i) {
      const DataPoint &p = a.m_points.chunks[c][i], &q = b.m_points.chunks[c][i];
      if (!SameBits(p.position, q.position) || !SameBits(p.normal, q.normal) || Bits(p.aux[0]) != Bits(q.aux[0]) ||
          Bits(p.aux[1]) != Bits(q.aux[1]))
        return ::testing::AssertionFailure() << "point " << i << " of chunk " << c << " differs";
    }
  }
  for (std::size_t c = 0; c < a.m_faces.chunks.size(); ++c) {
    if (a.m_faces.chunks[c].size() != b.m_faces.chunks[c].size()) return ::testing::AssertionFailure() << "chunk";
    for (std::size_t i = 0; i < a.m_faces.chunks[c].size(); ++i) {
      const DataFace &f = a.m_faces.chunks[c][i], &g = b.m_faces.chunks[c][i];
      if (f.i0 != g.i0 || f.i1 != g.i1 || f.i2 != g.i2)
        return ::testing::AssertionFailure() << "face " << i << " of chunk " << c << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// construction and settings

TEST(Optimizer, ConstructorDefaults) {
  // The rows with -30, -0.0 and 1e300 show that the constructor stores the angle as it comes, with
  // no absolute value and no upper limit. SetEqualNormalAngle differs in this.
  const struct {
    bool flag;
    double angle;
  } rows[] = {{true, 30}, {false, 30}, {true, -30}, {false, 0}, {true, -0.0}, {true, 1e300}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.flag) + ", " + std::to_string(row.angle));
    const CModelOptimizer o(row.flag, row.angle);
    EXPECT_EQ(o.GetUnionNormal(), row.flag);
    // Comparing bits matters for the -0.0 row: == would also accept 0.0.
    EXPECT_EQ(Bits(o.GetEqualNormalAngle()), Bits(row.angle));  // the sign is kept
    EXPECT_TRUE(o.GetReserveExistNormal());
    EXPECT_FALSE(o.GetUseUp());
    EXPECT_TRUE(SameBits(o.GetUp(), {0, 0, 1}));
    EXPECT_FALSE(o.GetUniteEqualPoint());
    EXPECT_EQ(o.GetEqualPointDistance(), 0.01);
    EXPECT_TRUE(o.GetNormalGroups().Empty());
  }
  EXPECT_TRUE(std::isnan(CModelOptimizer(true, kNaN).GetEqualNormalAngle()));
}

// The result is compared by bits because -0.0 must become 0.0, which == could not tell apart. The
// 400 row shows that large angles are neither clamped nor wrapped.
TEST(Optimizer, SetEqualNormalAngleStoresTheAbsoluteValue) {
  const struct {
    double in, out;
  } rows[] = {{-30, 30}, {30, 30}, {-0.0, 0.0}, {0.0, 0.0}, {-kInf, kInf}, {-1e-300, 1e-300}, {400, 400}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.in));
    // Starts from 5, a value that no row expects, so a setter that did nothing would fail in every
    // row.
    CModelOptimizer o(true, 5);
    o.SetEqualNormalAngle(row.in);
    EXPECT_EQ(Bits(o.GetEqualNormalAngle()), Bits(row.out));
  }
  CModelOptimizer o(true, 5);
  o.SetEqualNormalAngle(kNaN);
  EXPECT_TRUE(std::isnan(o.GetEqualNormalAngle()));
}

// The constructor's negative angle makes every normal distinct; the setter's absolute value does not.
TEST(Optimizer, SignOfTheAngleReachesThePass) {
  const std::vector<AcGeVector3d> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  CModelOptimizer o(true, -30);
  // The same triangle twice: both faces give point 0 the same normal, so the angle between the two
  // is 0.
  DataBatch batch = MakeBatch(p, {{0, 1, 2}, {0, 1, 2}});
  ASSERT_TRUE(o.Optimize(&batch));
  // An angle of 0 is still above the limit of -30, so even identical normals stay apart and point
  // 0 keeps two.
  EXPECT_EQ(o.GetNormalGroups().NormalCount(0), 2u);
  // The setter turns -30 into 30. The angle of 0 is now within the limit, and the next pass over
  // the same batch merges the two normals into one.
  o.SetEqualNormalAngle(-30);
  ASSERT_TRUE(o.Optimize(&batch));
  EXPECT_EQ(o.GetNormalGroups().NormalCount(0), 1u);
}

TEST(Optimizer, SetUseUpStoresTheVectorOnlyWithTheFlag) {
  CModelOptimizer o(true, 30);
  // With the flag off the vector argument is ignored, so the default (0, 0, 1) stays.
  o.SetUseUp(false, {1, 0, 0});
  EXPECT_FALSE(o.GetUseUp());
  EXPECT_TRUE(SameBits(o.GetUp(), {0, 0, 1}));
  o.SetUseUp(true, {1, 0, 0});
  EXPECT_TRUE(o.GetUseUp());
  EXPECT_TRUE(SameBits(o.GetUp(), {1, 0, 0}));
  // Switching the flag off keeps the vector stored last, (1, 0, 0), and drops the one passed here.
  o.SetUseUp(false, {0, 1, 0});
  EXPECT_FALSE(o.GetUseUp());
  EXPECT_TRUE(SameBits(o.GetUp(), {1, 0, 0}));
  o.SetUseUp(true, {0, -2.5, kNaN});  // stored as given, not normalised
  EXPECT_EQ(o.GetUp().y, -2.5);
  EXPECT_TRUE(std::isnan(o.GetUp().z));
}

// Unlike SetUseUp, this setter stores its value even when the flag is false, and unlike
// SetEqualNormalAngle it keeps the sign: -2 stays -2 and -0.0 stays -0.0.
TEST(Optimizer, SetUniteEqualPointStoresTheDistanceAsGiven) {
  const struct {
    bool flag;
    double distance;
  } rows[] = {{false, 0.5}, {true, -2}, {true, 0}, {false, -0.0}, {true, 1e30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.flag) + ", " + std::to_string(row.distance));
    CModelOptimizer o(true, 30);
    o.SetUniteEqualPoint(row.flag, row.distance);
    EXPECT_EQ(o.GetUniteEqualPoint(), row.flag);
    EXPECT_EQ(Bits(o.GetEqualPointDistance()), Bits(row.distance));
  }
}

TEST(Optimizer, SetReserveExistNormal) {
  CModelOptimizer o(true, 30);
  // The default is true, so false has to be set first for a change to show.
  o.SetReserveExistNormal(false);
  EXPECT_FALSE(o.GetReserveExistNormal());
  o.SetReserveExistNormal(true);
  EXPECT_TRUE(o.GetReserveExistNormal());
}

// The stored-only settings change nothing: no welding, whatever the previous normals were.
TEST(Optimizer, StoredOnlySettingsHaveNoEffect) {
  // points 0 and 4 coincide: a welding pass would redirect corner 4
  const DataBatch input =
      MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, {{0, 1, 2}, {4, 2, 3}, {4, 3, 1}}, 3, 2);
  DataBatch plain = input, tuned = input;
  CModelOptimizer a(true, 30), b(true, 30);
  b.SetReserveExistNormal(false);
  b.SetUseUp(true, {1, 0, 0});
  // A distance of 100 is larger than any gap between these points, so if welding took place the
  // face indices would certainly change.
  b.SetUniteEqualPoint(true, 100);
  ASSERT_TRUE(a.Optimize(&plain));
  ASSERT_TRUE(b.Optimize(&tuned));
  EXPECT_TRUE(SameBatch(plain, tuned));
  EXPECT_TRUE(SameGroups(a.GetNormalGroups(), b.GetNormalGroups()));
  // Faces 1 and 2 still start at point 4 and were not redirected to point 0, which has the same
  // position.
  EXPECT_EQ(tuned.GetFace(1).i0, 4u);
  EXPECT_EQ(tuned.GetFace(2).i0, 4u);
}

TEST(Optimizer, InitReturnsTrueAndChangesNothing) {
  CModelOptimizer o(true, 30);
  EXPECT_TRUE(o.Init());
  DataBatch batch = TwoPlanes();
  ASSERT_TRUE(o.Optimize(&batch));
  // This is a copy, not a reference. With a reference the check after Init would compare the map
  // with itself and could not fail.
  const NormalGroupMap groups = o.GetNormalGroups();
  const Settings settings = SettingsOf(o);
  EXPECT_TRUE(o.Init());
  EXPECT_TRUE(SameGroups(groups, o.GetNormalGroups()));
  EXPECT_TRUE(SameSettings(settings, SettingsOf(o)));
}

// ---------------------------------------------------------------------------------------------
// Optimize with one batch

TEST(Optimizer, NullBatchReturnsFalseAndEmptiesTheGroups) {
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    CModelOptimizer o(flag, 30);
    DataBatch batch = TwoPlanes();
    ASSERT_TRUE(o.Optimize(&batch));
    // Only the run with smoothing on has groups to lose; with smoothing off the map is already
    // empty before the null call.
    EXPECT_EQ(o.GetNormalGroups().Empty(), !flag);
    // The cast picks the overload, since a bare nullptr fits both the batch pointer and the vector
    // pointer. The result is false even when smoothing is off, although a real batch returns true
    // then.
    EXPECT_FALSE(o.Optimize(static_cast<DataBatch*>(nullptr)));
    EXPECT_TRUE(o.GetNormalGroups().Empty());
  }
}

TEST(Optimizer, SmoothingOffLeavesTheBatchAlone) {
  // The failing batch is included because with smoothing off no pass runs over it, so its bad
  // index goes unnoticed and the result is true.
  const DataBatch inputs[] = {TwoPlanes(), Failing(), DataBatch()};
  for (const DataBatch& input : inputs) {
    DataBatch batch = input;
    // Sets the normals beforehand, so that any write to them by Optimize would show up in
    // SameBatch.
    SetMarkerNormals(batch);
    const DataBatch before = batch;
    CModelOptimizer o(false, 30);
    EXPECT_TRUE(o.Optimize(&batch));
    EXPECT_TRUE(SameBatch(before, batch));
    EXPECT_TRUE(o.GetNormalGroups().Empty());
  }
}

// Optimize is SmoothNormals with the optimizer's angle and map.
TEST(Optimizer, OptimizeRunsTheSmoothingPass) {
  // The normals of the two planes are 90 degrees apart: 30 keeps them separate, 100 takes them
  // together, -1 separates even equal normals, and 0 is the border between those cases.
  for (double angle : {30.0, 100.0, -1.0, 0.0}) {
    SCOPED_TRACE(angle);
    DataBatch viaOptimizer = TwoPlanes(3), direct = TwoPlanes(3);
    CModelOptimizer o(true, angle);
    NormalGroupMap groups;
    ASSERT_TRUE(o.Optimize(&viaOptimizer));
    ASSERT_TRUE(modelopt::SmoothNormals(direct, angle, groups));
    EXPECT_TRUE(SameBatch(direct, viaOptimizer));
    EXPECT_TRUE(SameGroups(groups, o.GetNormalGroups()));
  }
  // a failing pass: false, every normal as it was
  DataBatch batch = Failing();
  SetMarkerNormals(batch);
  const DataBatch before = batch;
  CModelOptimizer o(true, 30);
  EXPECT_FALSE(o.Optimize(&batch));
  EXPECT_TRUE(SameBatch(before, batch));
  // A failed pass does not clear the map: it holds one group for each of the three points, while
  // the batch keeps its normals.
  EXPECT_EQ(o.GetNormalGroups().Size(), 3u);
}

// The map holds the groups of the last batch only: every Optimize empties it first.
TEST(Optimizer, EachOptimizeStartsFromAnEmptyMap) {
  CModelOptimizer o(true, 30);
  // Five points here against three in the next batch: groups left over from this pass would make
  // the size checked below larger than 3.
  DataBatch big = MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}, {{0, 1, 2}, {0, 2, 3}, {1, 4, 2}});
  ASSERT_TRUE(o.Optimize(&big));
  DataBatch small = MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  ASSERT_TRUE(o.Optimize(&small));
  EXPECT_EQ(o.GetNormalGroups().Size(), 3u);
  // A single triangle gives each of its three corners one normal, hence three in total.
  EXPECT_EQ(o.GetNormalGroups().TotalNormals(), 3u);
}

// ---------------------------------------------------------------------------------------------
// copy and assignment

TEST(Optimizer, CopyCarriesTheGroupsAndSettings) {
  CModelOptimizer source(true, 30);
  // This and the next two calls move the settings away from their defaults, so a copy that skipped
  // one of them would differ from the source.
  source.SetUseUp(true, {0, 1, 0});
  source.SetUniteEqualPoint(true, 0.25);
  source.SetReserveExistNormal(false);
  DataBatch batch = TwoPlanes();
  ASSERT_TRUE(source.Optimize(&batch));
  // Makes sure there is something to copy: comparing two empty maps would prove nothing.
  ASSERT_EQ(source.GetNormalGroups().NormalCount(0), 2u);

  const CModelOptimizer copy(source);
  EXPECT_TRUE(SameGroups(source.GetNormalGroups(), copy.GetNormalGroups()));
  EXPECT_TRUE(SameSettings(SettingsOf(source), SettingsOf(copy)));

  // the copy owns its groups: a later pass of the source leaves them
  const NormalGroupMap kept = copy.GetNormalGroups();
  // Three points where the first batch had four, so if the copy shared the map of the source its
  // group count would change visibly.
  DataBatch other = MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  ASSERT_TRUE(source.Optimize(&other));
  EXPECT_TRUE(SameGroups(kept, copy.GetNormalGroups()));

  // and a copy works on its own
  CModelOptimizer second(copy);
  // A fresh input for an optimizer that already carries copied groups. The result must equal what
  // the source made of the same input, so the copied groups must not influence the pass.
  DataBatch again = TwoPlanes();
  ASSERT_TRUE(second.Optimize(&again));
  EXPECT_TRUE(SameBatch(batch, again));
}

TEST(Optimizer, AssignmentReplacesTheGroupsAndSettings) {
  CModelOptimizer source(true, -1);
  source.SetUniteEqualPoint(false, 7);
  DataBatch batch = TwoPlanes();
  ASSERT_TRUE(source.Optimize(&batch));

  CModelOptimizer target(false, 45);
  target.SetUseUp(true, {1, 0, 0});
  {
    // give the target groups of its own, from a batch of another size
    CModelOptimizer filler(true, 30);
    // Five points against the four of the source batch, so the later assignment has to replace a
    // larger map with a smaller one and leave no group behind.
    DataBatch five = MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}, {{0, 1, 2}, {2, 3, 4}});
    ASSERT_TRUE(filler.Optimize(&five));
    // The filler is destroyed at the end of this block, so the target can use these groups
    // afterwards only if it holds its own copy.
    target = filler;
    ASSERT_EQ(target.GetNormalGroups().Size(), 5u);
  }
  target = source;
  EXPECT_TRUE(SameGroups(source.GetNormalGroups(), target.GetNormalGroups()));
  EXPECT_TRUE(SameSettings(SettingsOf(source), SettingsOf(target)));
  // Assignment copies the negative angle as it is; going through SetEqualNormalAngle would have
  // made it 1.
  EXPECT_EQ(target.GetEqualNormalAngle(), -1.0);
  EXPECT_EQ(target.GetEqualPointDistance(), 7.0);

  // assigning an optimizer with an empty map empties the target's
  const CModelOptimizer fresh(true, 3);
  target = fresh;
  EXPECT_TRUE(target.GetNormalGroups().Empty());
  EXPECT_EQ(target.GetEqualNormalAngle(), 3.0);
}

TEST(Optimizer, SelfAssignmentChangesNothing) {
  CModelOptimizer o(true, 30);
  o.SetUseUp(true, {0, 1, 0});
  o.SetUniteEqualPoint(true, -0.5);
  DataBatch batch = TwoPlanes();
  ASSERT_TRUE(o.Optimize(&batch));
  // The groups and settings are copied before the assignment. An assignment that emptied its own
  // map before reading from the other side would lose the groups and fail against these copies.
  const NormalGroupMap groups = o.GetNormalGroups();
  const Settings settings = SettingsOf(o);
  // The reference makes this a real self-assignment without writing o = o, which some compilers
  // warn about.
  CModelOptimizer& alias = o;
  o = alias;
  EXPECT_TRUE(SameGroups(groups, o.GetNormalGroups()));
  EXPECT_TRUE(SameSettings(settings, SettingsOf(o)));
  EXPECT_EQ(o.GetNormalGroups().NormalCount(0), 2u);
}

// ---------------------------------------------------------------------------------------------
// Optimize with a vector of batches

// Each batch of the vector gets what Optimize gives it alone; a failure does not stop the rest.
TEST(Optimizer, VectorOverloadProcessesEveryBatch) {
  struct Row {
    const char* name;
    std::vector<bool> good;  // which batches smooth (the others fail)
    bool smoothing;
    bool result;
  };
  // An empty vector counts as success, since no batch fails. In the last row the failing batch
  // does no harm because smoothing is off.
  const Row rows[] = {
      {"empty vector", {}, true, true},
      {"all good", {true, true, true}, true, true},
      {"first fails", {false, true}, true, false},
      {"middle fails", {true, false, true}, true, false},
      {"last fails", {true, true, false}, true, false},
      {"smoothing off", {true, false}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<DataBatch> batches;
    // The chunk size is the position plus one, so good batches at positions 0, 1 and 2 use chunks
    // of 1, 2 and 3.
    for (bool good : row.good)
      batches.push_back(good ? TwoPlanes(static_cast<std::uint32_t>(batches.size() + 1)) : Failing());
    for (DataBatch& b : batches) SetMarkerNormals(b);
    const std::vector<DataBatch> before = batches;
    CModelOptimizer o(row.smoothing, 30);
    EXPECT_EQ(o.Optimize(&batches), row.result);
    for (std::size_t i = 0; i < batches.size(); ++i) {
      SCOPED_TRACE("batch " + std::to_string(i));
      // The reference result: the same input goes through an optimizer of its own, so any
      // influence of one batch of the vector on another would show as a difference.
      DataBatch alone = before[i];
      CModelOptimizer single(row.smoothing, 30);
      EXPECT_EQ(single.Optimize(&alone), row.good[i] || !row.smoothing);
      EXPECT_TRUE(SameBatch(alone, batches[i]));
      if (row.smoothing && row.good[i]) {
        EXPECT_FALSE(SameBatch(before[i], batches[i]));  // rewritten
      } else {
        EXPECT_TRUE(SameBatch(before[i], batches[i]));
      }
    }
  }
  CModelOptimizer o(true, 30);
  // A null vector gives false with smoothing on and, as the next check shows, also with it off,
  // just like a null batch.
  EXPECT_FALSE(o.Optimize(static_cast<std::vector<DataBatch>*>(nullptr)));
  CModelOptimizer off(false, 30);
  EXPECT_FALSE(off.Optimize(static_cast<std::vector<DataBatch>*>(nullptr)));
}

// An error raised by a batch stops the call: the batches before it are smoothed, it and the ones
// after it keep every normal, and the groups are what its pass left.
TEST(Optimizer, VectorOverloadStopsAtTheFirstError) {
  std::vector<DataBatch> batches = {TwoPlanes(), TwoPlanes(), TwoPlanes()};
  // The chunk size is still 2, so index 1 still leads to the second slot of chunk 0, which no
  // longer exists.
  batches[1].m_points.chunks[0].pop_back();  // still four points, but point 1 is unreachable
  for (DataBatch& b : batches) SetMarkerNormals(b);
  const std::vector<DataBatch> before = batches;
  CModelOptimizer o(true, 30);
  // The error leaves Optimize and is caught by the helper, so the batches and the map can be
  // examined in the state in which the call left them.
  EXPECT_TRUE(RaisesSubscriptError([&] { o.Optimize(&batches); }));

  DataBatch first = before[0];
  CModelOptimizer single(true, 30);
  ASSERT_TRUE(single.Optimize(&first));
  EXPECT_TRUE(SameBatch(first, batches[0]));
  EXPECT_FALSE(SameBatch(before[0], batches[0]));
  // The pass on this batch had already begun when the error came, yet none of its normals was
  // changed.
  EXPECT_TRUE(SameBatch(before[1], batches[1]));
  EXPECT_TRUE(SameBatch(before[2], batches[2]));
  // the pass on the irregular batch reached point 0 only, and kept nothing for it
  EXPECT_EQ(o.GetNormalGroups().Size(), 1u);
  // The one group belongs to point 0 and has no normals. The four groups of batch 0 are gone,
  // because the map is emptied for each batch and not just once per call.
  EXPECT_EQ(o.GetNormalGroups().TotalNormals(), 0u);
}

}  // namespace
