// Allocation failure: this executable replaces the global operator new so that the n-th allocation
// (or every allocation from the n-th on) throws std::bad_alloc. Each test runs one small operation
// for n = 1, 2, ... until a run no longer reaches the n-th allocation, so every allocation the
// operation makes fails once, and checks that nothing is lost or left half-built:
// - AddPoint/AddFace report false and leave the batch regular and readable;
// - Optimize lets the error through (or returns false) and leaves every point as it was;
// - WeldPoints lets the error through and leaves the batch as it was;
// - SmoothNormalsCreased lets the error through (or returns false, when appending a copy fails)
//   and leaves the batch as it was, copies taken back;
// - the overlay never leaves a face that names a missing point.
// Leaks are left to LeakSanitizer (the sanitizer build) and valgrind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "optimizer/MeshOps.h"
#include "optimizer/ModelOptimizer.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

// --- the failing allocator ---

// Atomic: the threaded passes allocate on the executor's threads too.
struct Injector {
  std::atomic<bool> armed{false};
  bool persistent = false;           // fail every allocation from the n-th on, not only the n-th
  std::size_t failAt = 0;            // 1-based
  std::atomic<std::size_t> seen{0};  // allocations while armed
  std::atomic<bool> failed{false};
};
Injector g_injector;

void* Allocate(std::size_t size, std::size_t alignment) {
  if (g_injector.armed) {
    const std::size_t seen = ++g_injector.seen;
    if (seen == g_injector.failAt || (g_injector.persistent && seen > g_injector.failAt)) {
      g_injector.failed = true;
      throw std::bad_alloc();
    }
  }
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Arms the injector for the lifetime of the object; the code under test runs inside it, the
// checks (which allocate) after it.
class FailingAllocation {
 public:
  FailingAllocation(std::size_t failAt, bool persistent) {
    g_injector.failAt = failAt;
    g_injector.persistent = persistent;
    g_injector.seen = 0;
    g_injector.failed = false;
    g_injector.armed = true;
  }
  ~FailingAllocation() { g_injector.armed = false; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

// Runs `run(failAt, persistent)` for failAt = 1, 2, ... until a run makes fewer allocations than
// failAt, in both modes. Returns how many allocations the operation makes when none fails.
template <class Run>
std::size_t ForEveryAllocation(Run run) {
  std::size_t reached = 0;
  for (bool persistent : {false, true}) {
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE((persistent ? "failing from allocation " : "failing allocation ") + std::to_string(n));
      run(n, persistent);
      if (::testing::Test::HasFatalFailure()) return reached;
      if (!g_injector.failed) {
        reached = n - 1;
        break;
      }
      if (n > 100000) {
        ADD_FAILURE() << "the operation keeps allocating";
        return reached;
      }
    }
  }
  return reached;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

using testutil::Regular;
using testutil::SameBits;

bool SamePoint(const DataPoint& a, const DataPoint& b) {
  return SameBits(a.position, b.position) && SameBits(a.normal, b.normal) && SameBits(a.aux[0], b.aux[0]) &&
         SameBits(a.aux[1], b.aux[1]);
}
bool SameFace(const DataFace& a, const DataFace& b) { return a.i0 == b.i0 && a.i1 == b.i1 && a.i2 == b.i2; }

// Points and faces in index order, read through the batch operations.
std::vector<DataPoint> Points(DataBatch& batch) {
  std::vector<DataPoint> out;
  for (std::uint32_t i = 0; i < batch.GetPointCount(); ++i) out.push_back(batch.GetPoint(i));
  return out;
}
std::vector<DataFace> Faces(DataBatch& batch) {
  std::vector<DataFace> out;
  for (std::uint32_t i = 0; i < batch.GetFaceCount(); ++i) out.push_back(batch.GetFace(i));
  return out;
}

void ExpectSame(DataBatch& batch, const std::vector<DataPoint>& points, const std::vector<DataFace>& faces) {
  ASSERT_EQ(batch.GetPointCount(), points.size());
  ASSERT_EQ(batch.GetFaceCount(), faces.size());
  for (std::uint32_t i = 0; i < points.size(); ++i)
    EXPECT_TRUE(SamePoint(batch.GetPoint(i), points[i])) << "point " << i;
  for (std::uint32_t i = 0; i < faces.size(); ++i) EXPECT_TRUE(SameFace(batch.GetFace(i), faces[i])) << "face " << i;
}

DataPoint MakePoint(double x, double y, double z, double nx = 0.25, double ny = -0.5, double nz = 2.0) {
  DataPoint p;
  p.position = {x, y, z};
  p.normal = {nx, ny, nz};
  p.aux[0] = x + 7;
  p.aux[1] = -y;
  return p;
}

// A closed cube and a fan of four triangles in one plane with one at 90 degrees, with normals that
// no pass writes, so that an untouched point is told from a rewritten one.
DataBatch SmallMesh(std::uint32_t pointChunk, std::uint32_t faceChunk) {
  DataBatch batch;
  batch.m_pointChunkSize = pointChunk;
  batch.m_faceChunkSize = faceChunk;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) batch.AddPoint(MakePoint(x, y, z, 0.1 * x, 0.3, -0.7));
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    batch.AddFace({q[0], q[1], q[2]});
    batch.AddFace({q[0], q[2], q[3]});
  }
  const std::uint32_t c = batch.GetPointCount();
  const double fan[7][3] = {{5, 0, 0}, {6, 0, 0}, {6, 1, 0}, {5, 1, 0}, {4, 1, 0}, {4, 0, 0}, {5, 0, 1}};
  for (const auto& p : fan) batch.AddPoint(MakePoint(p[0], p[1], p[2]));
  const std::uint32_t tris[5][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {0, 6, 1}};
  for (const auto& t : tris) batch.AddFace({c + t[0], c + t[1], c + t[2]});
  return batch;
}

// SmallMesh as a triangle soup: every triangle with its own three points.
DataBatch SmallSoup() {
  DataBatch soup;
  soup.m_pointChunkSize = 5;
  soup.m_faceChunkSize = 2;
  DataBatch mesh = SmallMesh(8, 8);
  for (std::uint32_t f = 0; f < mesh.GetFaceCount(); ++f) {
    const DataFace face = mesh.GetFace(f);
    const std::uint32_t base = soup.GetPointCount();
    for (std::uint32_t i : {face.i0, face.i1, face.i2}) soup.AddPoint(mesh.GetPoint(i));
    soup.AddFace({base, base + 1, base + 2});
  }
  return soup;
}

// --- appends ---

struct AppendCase {
  const char* name;
  std::uint32_t chunkSize;
  std::uint32_t prefill;  // points appended before the failing run
  bool hostChunk;         // the last chunk was filled by the host, without room to spare
};

// prints the row's name rather than its bytes (padding included)
void PrintTo(const AppendCase& row, std::ostream* os) { *os << row.name; }

class AppendFailure : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendFailure, ReportsFalseAndKeepsTheBatchRegularAndReadable) {
  const AppendCase& row = GetParam();
  const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
    DataBatch batch;
    batch.m_pointChunkSize = row.chunkSize;
    batch.m_faceChunkSize = row.chunkSize;
    if (row.hostChunk) {
      batch.m_points.chunks.emplace_back();
      batch.m_faces.chunks.emplace_back();
    }
    for (std::uint32_t i = 0; i < row.prefill; ++i) {
      if (row.hostChunk) {
        batch.m_points.chunks.back().push_back(MakePoint(i, 0, 0));
        batch.m_faces.chunks.back().push_back({i, i, i});
      } else {
        batch.AddPoint(MakePoint(i, 0, 0));
        batch.AddFace({i, i, i});
      }
    }
    if (row.hostChunk) {
      batch.m_points.chunks.back().shrink_to_fit();
      batch.m_faces.chunks.back().shrink_to_fit();
    }
    std::vector<DataPoint> points = Points(batch);
    std::vector<DataFace> faces = Faces(batch);
    points.reserve(points.size() + 16);
    faces.reserve(faces.size() + 16);

    bool pointOk[8], faceOk[8], copyOk[8], copied[8];
    std::vector<DataPoint> appended(8);
    for (int k = 0; k < 8; ++k) appended[k] = MakePoint(100 + k, 1, 2);
    {
      FailingAllocation failing(n, persistent);
      for (int k = 0; k < 8; ++k) {
        pointOk[k] = batch.AddPoint(appended[k]);
        faceOk[k] = batch.AddFace({std::uint32_t(k), 1, 2});
        // a copy of a stored point, which may sit in the chunk that grows
        copied[k] = batch.GetPointCount() > 0;
        copyOk[k] = copied[k] && batch.AddPoint(batch.GetPoint(batch.GetPointCount() - 1));
      }
    }
    for (int k = 0; k < 8; ++k) {
      if (pointOk[k]) points.push_back(appended[k]);
      if (copyOk[k]) points.push_back(points.back());
      if (faceOk[k]) faces.push_back({std::uint32_t(k), 1, 2});
    }
    if (!persistent && g_injector.failed) {
      int falses = 0;
      for (int k = 0; k < 8; ++k) falses += !pointOk[k] + !faceOk[k] + (copied[k] && !copyOk[k]);
      EXPECT_EQ(falses, 1) << "one failed allocation, one false append";
    }
    if (!row.hostChunk) {
      EXPECT_TRUE(Regular(batch.m_points.chunks, batch.m_pointChunkSize));
      EXPECT_TRUE(Regular(batch.m_faces.chunks, batch.m_faceChunkSize));
    }
    ExpectSame(batch, points, faces);  // readable: every index below the count, no error
  });
  EXPECT_GT(reached, 0u);
}

INSTANTIATE_TEST_SUITE_P(, AppendFailure,
                         ::testing::Values(AppendCase{"chunk_of_one", 1, 0, false},
                                           AppendCase{"chunk_of_three_partly_filled", 3, 2, false},
                                           AppendCase{"chunk_size_zero", 0, 1, false},
                                           AppendCase{"host_chunk_without_room", 16, 3, true}),
                         [](const ::testing::TestParamInfo<AppendCase>& info) { return info.param.name; });

// --- the smoothing pass ---

TEST(OptimizeAllocationFailure, LeavesEveryPointAsItWas) {
  for (std::uint32_t chunk : {1u, 4u, 64u}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    DataBatch expected = SmallMesh(chunk, chunk);
    CModelOptimizer reference(true, 30.0);
    ASSERT_TRUE(reference.Optimize(&expected));
    const std::vector<DataPoint> smoothed = Points(expected);

    const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
      DataBatch batch = SmallMesh(chunk, chunk);
      const std::vector<DataPoint> before = Points(batch);
      const std::vector<DataFace> faces = Faces(batch);
      CModelOptimizer optimizer(true, 30.0);
      bool result = false;
      bool threw = false;
      {
        FailingAllocation failing(n, persistent);
        try {
          result = optimizer.Optimize(&batch);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      if (g_injector.failed) {
        EXPECT_TRUE(threw || !result) << "an allocation failed and Optimize reported success";
      }
      if (threw || !result) {
        ExpectSame(batch, before, faces);
      } else {
        ExpectSame(batch, smoothed, faces);
      }
      // the optimizer is whole again: the next pass gives the full result
      EXPECT_TRUE(optimizer.Optimize(&batch));
      ExpectSame(batch, smoothed, faces);
    });
    EXPECT_GT(reached, 0u);
  }
}

TEST(OptimizeAllocationFailure, VectorOverloadLeavesEachBatchWholeOrUntouched) {
  DataBatch one = SmallMesh(3, 3);
  CModelOptimizer reference(true, 30.0);
  ASSERT_TRUE(reference.Optimize(&one));
  const std::vector<DataPoint> smoothed = Points(one);

  const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
    std::vector<DataBatch> batches{SmallMesh(3, 3), SmallMesh(3, 3)};
    const std::vector<DataPoint> before = Points(batches[0]);
    const std::vector<DataFace> faces = Faces(batches[0]);
    CModelOptimizer optimizer(true, 30.0);
    bool result = false;
    {
      FailingAllocation failing(n, persistent);
      try {
        result = optimizer.Optimize(&batches);
      } catch (const std::bad_alloc&) {
      }
    }
    if (g_injector.failed) {
      EXPECT_FALSE(result);
    }
    for (DataBatch& batch : batches) {
      const bool untouched = Points(batch).size() == before.size() && SamePoint(batch.GetPoint(0), before[0]);
      ExpectSame(batch, untouched ? before : smoothed, faces);
    }
  });
  EXPECT_GT(reached, 0u);
}

TEST(OptimizerCopyAllocationFailure, AssignmentLeavesAnEmptyMapAndTheOldSettings) {
  DataBatch batch = SmallMesh(4, 4);
  CModelOptimizer source(true, 30.0);
  ASSERT_TRUE(source.Optimize(&batch));
  const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
    CModelOptimizer target(false, 12.0);
    DataBatch other = SmallMesh(4, 4);
    CModelOptimizer filler(true, 1.0);
    ASSERT_TRUE(filler.Optimize(&other));
    target = filler;  // a filled map that the failing assignment must drop
    target.SetEqualNormalAngle(12.0);
    bool threw = false;
    {
      FailingAllocation failing(n, persistent);
      try {
        target = source;
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (threw) {
      EXPECT_TRUE(target.GetNormalGroups().Empty());
      EXPECT_EQ(target.GetEqualNormalAngle(), 12.0);
    } else {
      EXPECT_EQ(target.GetNormalGroups().Size(), source.GetNormalGroups().Size());
      EXPECT_EQ(target.GetNormalGroups().TotalNormals(), source.GetNormalGroups().TotalNormals());
      EXPECT_EQ(target.GetEqualNormalAngle(), 30.0);
    }
  });
  EXPECT_GT(reached, 0u);
}

// --- crease-aware smoothing ---

TEST(CreaseAllocationFailure, LeavesTheBatchAsItWasOrWhole) {
  // the small mesh welded into a soup and an indexed copy: one splits no point, the other many
  struct Row {
    const char* name;
    DataBatch batch;
    bool splits;  // so that failing appends of copies are reached
  };
  DataBatch soup = SmallSoup();
  Row rows[] = {{"soup", soup, false},
                {"indexed, chunk 4", SmallMesh(4, 4), true},
                {"indexed, chunk 64", SmallMesh(64, 3), true}};
  for (const Row& row : rows)
    for (modelopt::FaceWeights weights : {modelopt::FaceWeights::kEqualNormals, modelopt::FaceWeights::kCornerAngle,
                                          modelopt::FaceWeights::kMax, modelopt::FaceWeights::kCornerAngleFlat})
      for (bool kept : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + ", weights " + std::to_string(static_cast<int>(weights)) +
                     (kept ? ", workspace" : ""));
        modelopt::CreaseOptions options;
        options.creaseAngle = 40.0;
        options.source = modelopt::CreaseSource::kAngle;  // the mesh's made-up normals would be taken as the file's
        options.weights = weights;
        DataBatch whole = row.batch;
        modelopt::CreaseReport expectedReport;
        ASSERT_TRUE(modelopt::SmoothNormalsCreased(whole, options, &expectedReport));
        const std::vector<DataPoint> wholePoints = Points(whole);
        const std::vector<DataFace> wholeFaces = Faces(whole);

        const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
          DataBatch batch = row.batch;
          const std::vector<DataPoint> before = Points(batch);
          const std::vector<DataFace> faces = Faces(batch);
          bool result = false, threw = false;
          modelopt::CreaseWorkspace workspace;
          {
            FailingAllocation failing(n, persistent);
            try {
              result = kept ? modelopt::SmoothNormalsCreased(batch, options, workspace)
                            : modelopt::SmoothNormalsCreased(batch, options);
            } catch (const std::bad_alloc&) {
              threw = true;
            }
          }
          if (g_injector.failed) {
            EXPECT_TRUE(threw || !result) << "an allocation failed and the call reported success";
          }
          if (threw || !result) {
            ExpectSame(batch, before, faces);
            EXPECT_TRUE(Regular(batch.m_points.chunks, batch.m_pointChunkSize));
          } else {
            ExpectSame(batch, wholePoints, wholeFaces);
          }
        });
        EXPECT_GT(reached, 0u);
        EXPECT_EQ(expectedReport.splitPoints > 0, row.splits);
      }
}

TEST(CreaseAllocation, AKeptWorkspaceAllocatesNothingOnceGrown) {
  // The second batch, no larger than the first, through the same workspace and report: no
  // allocation at all, copies included (the batch's chunks, filled through AddPoint, have room for
  // them). Without the workspace the same call allocates, so the count can tell.
  for (modelopt::FaceWeights weights : {modelopt::FaceWeights::kEqualNormals, modelopt::FaceWeights::kCornerAngle,
                                        modelopt::FaceWeights::kMax, modelopt::FaceWeights::kCornerAngleFlat}) {
    SCOPED_TRACE(static_cast<int>(weights));
    modelopt::CreaseOptions options;
    options.source = modelopt::CreaseSource::kAngle;
    options.weights = weights;
    modelopt::CreaseWorkspace workspace;
    modelopt::CreaseReport report;
    DataBatch first = SmallMesh(4096, 4096);
    ASSERT_TRUE(modelopt::SmoothNormalsCreased(first, options, workspace, &report));
    ASSERT_GT(report.splitPoints, 0u);
    for (bool kept : {true, false}) {
      DataBatch second = SmallMesh(4096, 4096);
      bool ok = false;
      std::size_t allocations = 0;
      {
        FailingAllocation counting(~std::size_t{0}, false);
        ok = kept ? modelopt::SmoothNormalsCreased(second, options, workspace, &report)
                  : modelopt::SmoothNormalsCreased(second, options, &report);
        allocations = g_injector.seen;
      }
      ASSERT_TRUE(ok);
      EXPECT_GT(report.splitPoints, 0u);
      if (kept)
        EXPECT_EQ(allocations, 0u);
      else
        EXPECT_GT(allocations, 0u);
    }
    // the same on threads (run on this thread, where the allocations are counted), through a
    // workspace of its own that has run once on as many parts
    const modelopt::Executor executor = testthreads::Reversed(4);
    modelopt::CreaseWorkspace split;
    std::uint32_t parts = 0;
    DataBatch third = SmallMesh(4096, 4096);
    ASSERT_TRUE(modelopt::SmoothNormalsCreased(third, options, split, &report, executor, &parts));
    ASSERT_EQ(parts, 4u);
    DataBatch fourth = SmallMesh(4096, 4096);
    std::size_t allocations = 0;
    bool ok = false;
    {
      FailingAllocation counting(~std::size_t{0}, false);
      ok = modelopt::SmoothNormalsCreased(fourth, options, split, &report, executor);
      allocations = g_injector.seen;
    }
    ASSERT_TRUE(ok);
    EXPECT_GT(report.splitPoints, 0u);
    EXPECT_EQ(allocations, 0u);
  }
}

// --- welding ---

TEST(WeldAllocationFailure, LeavesTheBatchAsItWas) {
  // a triangle soup: every triangle with its own points, so that most points weld
  DataBatch soup = SmallSoup();
  DataBatch welded = soup;
  std::uint32_t count = 0;
  ASSERT_TRUE(modelopt::WeldPoints(welded, 0.01, &count));
  const std::vector<DataFace> weldedFaces = Faces(welded);

  const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
    DataBatch batch = soup;
    const std::vector<DataPoint> points = Points(batch);
    const std::vector<DataFace> before = Faces(batch);
    bool threw = false;
    bool result = false;
    {
      FailingAllocation failing(n, persistent);
      try {
        result = modelopt::WeldPoints(batch, 0.01);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) {
      EXPECT_TRUE(result);
    }
    ExpectSame(batch, points, threw ? before : weldedFaces);
  });
  EXPECT_GT(reached, 0u);
}

// --- the threaded passes ---

// The smoothing pass and the weld on an executor: an allocation that fails in any part leaves the
// batch exactly as it was, and a run that completes gives the single-threaded result.
struct ThreadedCase {
  const char* name;
  modelopt::Executor (*executor)(std::uint32_t);
  std::uint32_t threads;
};
const ThreadedCase kThreadedCases[] = {
    {"3 parts, last first", testthreads::Reversed, 3},
    {"16 parts, last first", testthreads::Reversed, 16},
    {"4 threads", testthreads::Threads, 4},
};

TEST(ThreadedAllocationFailure, SmoothingLeavesEveryPointAsItWas) {
  for (const ThreadedCase& c : kThreadedCases) {
    SCOPED_TRACE(c.name);
    DataBatch expected = SmallMesh(3, 2);
    modelopt::NormalGroupMap groups;
    ASSERT_TRUE(modelopt::SmoothNormals(expected, 30.0, groups));
    const std::vector<DataPoint> smoothed = Points(expected);
    const modelopt::Executor executor = c.executor(c.threads);
    const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
      DataBatch batch = SmallMesh(3, 2);
      const std::vector<DataPoint> before = Points(batch);
      const std::vector<DataFace> faces = Faces(batch);
      modelopt::NormalGroupMap map;
      bool threw = false, result = false;
      std::uint32_t parts = 0;
      {
        FailingAllocation failing(n, persistent);
        try {
          result = modelopt::SmoothNormals(batch, 30.0, map, nullptr, executor, &parts);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      EXPECT_GT(parts, 1u);
      // whole or untouched; a success after a failed allocation is a thread the built-in executor
      // could not start, whose share the others took
      ExpectSame(batch, threw || !result ? before : smoothed, faces);
    });
    EXPECT_GT(reached, 0u);
  }
}

TEST(ThreadedAllocationFailure, WeldLeavesTheBatchAsItWas) {
  for (const ThreadedCase& c : kThreadedCases) {
    SCOPED_TRACE(c.name);
    DataBatch welded = SmallSoup();
    ASSERT_TRUE(modelopt::WeldPoints(welded, 0.01));
    const std::vector<DataFace> weldedFaces = Faces(welded);
    const modelopt::Executor executor = c.executor(c.threads);
    std::uint32_t most = 0;
    const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
      DataBatch batch = SmallSoup();
      const std::vector<DataPoint> points = Points(batch);
      const std::vector<DataFace> before = Faces(batch);
      bool threw = false, result = false;
      std::uint32_t slabs = 0;
      {
        FailingAllocation failing(n, persistent);
        try {
          result = modelopt::WeldPoints(batch, 0.01, nullptr, executor, &slabs);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      if (!threw) {
        EXPECT_TRUE(result);
      }
      if (slabs > most) most = slabs;
      ExpectSame(batch, points, threw ? before : weldedFaces);
    });
    EXPECT_GT(reached, 0u);
    EXPECT_GT(most, 1u) << "the soup was never welded in slabs";
  }
}

TEST(ThreadedAllocationFailure, CreaseLeavesTheBatchAsItWasOrWhole) {
  // an indexed mesh that splits points (copies appended, corners redirected) and a soup that does not
  struct Row {
    const char* name;
    DataBatch batch;
  };
  const Row rows[] = {{"indexed", SmallMesh(4, 4)}, {"soup", SmallSoup()}};
  for (const ThreadedCase& c : kThreadedCases)
    for (const Row& row : rows)
      for (modelopt::FaceWeights weights : {modelopt::FaceWeights::kEqualNormals, modelopt::FaceWeights::kCornerAngle})
        for (bool kept : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + ", " + row.name + ", weights " +
                       std::to_string(static_cast<int>(weights)) + (kept ? ", workspace" : ""));
          modelopt::CreaseOptions options;
          options.source = modelopt::CreaseSource::kAngle;
          options.weights = weights;
          DataBatch whole = row.batch;
          ASSERT_TRUE(modelopt::SmoothNormalsCreased(whole, options));
          const std::vector<DataPoint> wholePoints = Points(whole);
          const std::vector<DataFace> wholeFaces = Faces(whole);
          const modelopt::Executor executor = c.executor(c.threads);
          std::uint32_t most = 0;
          const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
            DataBatch batch = row.batch;
            const std::vector<DataPoint> before = Points(batch);
            const std::vector<DataFace> faces = Faces(batch);
            modelopt::CreaseWorkspace workspace;
            bool result = false, threw = false;
            std::uint32_t parts = 0;
            {
              FailingAllocation failing(n, persistent);
              try {
                result = kept ? modelopt::SmoothNormalsCreased(batch, options, workspace, nullptr, executor, &parts)
                              : modelopt::SmoothNormalsCreased(batch, options, nullptr, executor, &parts);
              } catch (const std::bad_alloc&) {
                threw = true;
              }
            }
            most = std::max(most, parts);
            // whole or untouched; a success after a failed allocation is a thread the built-in
            // executor could not start, whose share the others took
            if (threw || !result) {
              ExpectSame(batch, before, faces);
              EXPECT_TRUE(Regular(batch.m_points.chunks, batch.m_pointChunkSize));
            } else {
              ExpectSame(batch, wholePoints, wholeFaces);
            }
          });
          EXPECT_GT(reached, 0u);
          EXPECT_GT(most, 1u) << "the batch was never split";
        }
}

// --- the overlay ---

TEST(OverlayAllocationFailure, NeverLeavesAFaceNamingAMissingPoint) {
  for (std::uint32_t chunk : {1u, 2u, 5u}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    const std::size_t reached = ForEveryAllocation([&](std::size_t n, bool persistent) {
      DataBatch batch;
      batch.m_pointChunkSize = chunk;
      batch.m_faceChunkSize = chunk;
      for (int i = 0; i < 5; ++i) batch.AddPoint(MakePoint(i, 2.0 * i, -i, 0, i, 1));
      batch.AddFace({0, 1, 2});
      const std::vector<DataPoint> points = Points(batch);
      const std::uint32_t faces = batch.GetFaceCount();
      std::uint32_t added = 0;
      {
        FailingAllocation failing(n, persistent);
        added = modelopt::AddNormalOverlay(batch);  // the appends catch every failure
      }
      EXPECT_TRUE(Regular(batch.m_points.chunks, batch.m_pointChunkSize));
      EXPECT_TRUE(Regular(batch.m_faces.chunks, batch.m_faceChunkSize));
      ASSERT_EQ(batch.GetFaceCount(), faces + added);
      const std::uint32_t count = batch.GetPointCount();
      for (std::uint32_t i = 0; i < points.size(); ++i) EXPECT_TRUE(SamePoint(batch.GetPoint(i), points[i]));
      std::vector<bool> marked(points.size(), false);
      for (std::uint32_t f = faces; f < batch.GetFaceCount(); ++f) {
        const DataFace face = batch.GetFace(f);
        ASSERT_LT(face.i0, points.size());
        ASSERT_LT(face.i1, count) << "face " << f << " names a missing point";
        ASSERT_LT(face.i2, count) << "face " << f << " names a missing point";
        EXPECT_GE(face.i1, points.size());
        EXPECT_FALSE(marked[face.i0]) << "two faces for one vertex";
        marked[face.i0] = true;
        // the face names the two markers of its own vertex
        const DataPoint& p = points[face.i0];
        const DataPoint& side = batch.GetPoint(face.i1);
        const DataPoint& tip = batch.GetPoint(face.i2);
        EXPECT_TRUE(SameBits(side.position.x, p.position.x + 0.01) && SameBits(side.position.y, p.position.y) &&
                    SameBits(side.position.z, p.position.z));
        EXPECT_TRUE(SameBits(tip.position.x, p.position.x + 0.5 * p.normal.x) &&
                    SameBits(tip.position.y, p.position.y + 0.5 * p.normal.y) &&
                    SameBits(tip.position.z, p.position.z + 0.5 * p.normal.z));
      }
      if (!g_injector.failed) {
        EXPECT_EQ(added, points.size());
      }
    });
    EXPECT_GT(reached, 0u);
  }
}

}  // namespace
