// Batch operations: counting, indexed access (regular and irregular chunk layouts), appends, the
// shared default point and face, and appends that fail.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "hostapi/DataBatch.h"
#include "test_util.h"

namespace {

using namespace testutil;

constexpr int kDefault = -1;  // the read returns the shared default
constexpr int kThrows = -2;   // the read raises the subscript error

// Element ids: chunk * 100 + offset, stored in position.x of a point and in i0 of a face.
int Id(std::size_t chunk, std::size_t offset) { return static_cast<int>(chunk * 100 + offset); }

// The same operations over either array of a batch, so that one table checks points and faces.
struct ArrayOps {
  const char* name;
  std::function<void(DataBatch&, std::uint32_t chunkSize, const std::vector<std::size_t>& layout)> fill;
  std::function<std::uint32_t(DataBatch&)> count;
  std::function<const void*(DataBatch&, std::uint32_t)> address;  // of the element GetX returns
  std::function<int(DataBatch&, std::uint32_t)> id;               // of the element GetX returns
  std::function<bool(DataBatch&, int id)> add;
  std::function<std::vector<std::size_t>(const DataBatch&)> layout;
  std::function<std::vector<std::size_t>(const DataBatch&)> capacities;
};

template <class T>
std::vector<std::size_t> CapacitiesOf(const Qarn3DViewAPI::ChunkedArray<T>& array) {
  std::vector<std::size_t> out;
  for (const auto& chunk : array.chunks) out.push_back(chunk.capacity());
  return out;
}

const ArrayOps kPoints{
    "points",
    [](DataBatch& b, std::uint32_t size, const std::vector<std::size_t>& layout) {
      b.m_pointChunkSize = size;
      for (std::size_t c = 0; c < layout.size(); ++c) {
        b.m_points.chunks.emplace_back();
        for (std::size_t o = 0; o < layout[c]; ++o) b.m_points.chunks.back().push_back(Point({Id(c, o) + 0.0, 0, 0}));
      }
    },
    [](DataBatch& b) { return b.GetPointCount(); },
    [](DataBatch& b, std::uint32_t i) -> const void* { return &b.GetPoint(i); },
    [](DataBatch& b, std::uint32_t i) {
      DataBatch empty;
      const DataPoint& p = b.GetPoint(i);
      return &p == &empty.GetPoint(0) ? kDefault : static_cast<int>(p.position.x);
    },
    [](DataBatch& b, int id) {
      return b.AddPoint(Point({id + 0.0, 0, 0}));
    },
    [](const DataBatch& b) { return LayoutOf(b.m_points); },
    [](const DataBatch& b) { return CapacitiesOf(b.m_points); },
};

const ArrayOps kFaces{
    "faces",
    [](DataBatch& b, std::uint32_t size, const std::vector<std::size_t>& layout) {
      b.m_faceChunkSize = size;
      for (std::size_t c = 0; c < layout.size(); ++c) {
        b.m_faces.chunks.emplace_back();
        for (std::size_t o = 0; o < layout[c]; ++o)
          b.m_faces.chunks.back().push_back({static_cast<std::uint32_t>(Id(c, o)), 1, 2});
      }
    },
    [](DataBatch& b) { return b.GetFaceCount(); },
    [](DataBatch& b, std::uint32_t i) -> const void* { return &b.GetFace(i); },
    [](DataBatch& b, std::uint32_t i) {
      DataBatch empty;
      const DataFace& f = b.GetFace(i);
      return &f == &empty.GetFace(0) ? kDefault : static_cast<int>(f.i0);
    },
    [](DataBatch& b, int id) {
      return b.AddFace({static_cast<std::uint32_t>(id), 1, 2});
    },
    [](const DataBatch& b) { return LayoutOf(b.m_faces); },
    [](const DataBatch& b) { return CapacitiesOf(b.m_faces); },
};

const ArrayOps* const kArrays[] = {&kPoints, &kFaces};

// Restores the shared defaults, which a test may change through the references GetPoint/GetFace
// return; other tests in the same process read them.
class DefaultsGuard {
 public:
  DefaultsGuard() : point_(DataBatch().GetPoint(0)), face_(DataBatch().GetFace(0)) {}
  ~DefaultsGuard() {
    DataBatch empty;
    empty.GetPoint(0) = point_;
    empty.GetFace(0) = face_;
  }

 private:
  DataPoint point_;
  DataFace face_;
};

// ---------------------------------------------------------------------------------------------
// counting and indexed access over hand-built chunk layouts

struct LayoutCase {
  const char* name;
  std::uint32_t chunkSize;
  std::vector<std::size_t> layout;  // elements per chunk
  std::uint32_t count;
  std::vector<std::pair<std::uint32_t, int>> reads;  // index -> id, kDefault or kThrows
};

const LayoutCase kLayouts[] = {
    {"no chunk", 3, {}, 0, {{0, kDefault}, {1, kDefault}, {0xFFFFFFFFu, kDefault}}},
    {"one empty chunk", 4, {0}, 0, {{0, kDefault}}},
    {"3,3,1 of 3",
     3,
     {3, 3, 1},
     7,
     {{0, Id(0, 0)}, {2, Id(0, 2)}, {3, Id(1, 0)}, {4, Id(1, 1)}, {6, Id(2, 0)}, {7, kDefault}, {100, kDefault}}},
    {"1,2 of 2", 2, {1, 2}, 4, {{0, Id(0, 0)}, {1, kThrows}, {2, Id(1, 0)}, {3, Id(1, 1)}, {4, kDefault}}},
    {"2,3 of 2",
     2,
     {2, 3},
     5,
     {{0, Id(0, 0)}, {1, Id(0, 1)}, {2, Id(1, 0)}, {3, Id(1, 1)}, {4, kThrows}, {5, kDefault}}},
    {"2,0 of 2", 2, {2, 0}, 2, {{1, Id(0, 1)}, {2, kDefault}}},
    {"2,0,2 of 2", 2, {2, 0, 2}, 6, {{1, Id(0, 1)}, {2, kThrows}, {3, kThrows}, {4, Id(2, 0)}, {5, Id(2, 1)}}},
    {"3,1 of 2 (over-full first)", 2, {3, 1}, 3, {{0, Id(0, 0)}, {1, Id(0, 1)}, {2, Id(1, 0)}, {3, kDefault}}},
    // a chunk size of 0 counts and indexes as 1
    {"1,1,1 of 0", 0, {1, 1, 1}, 3, {{0, Id(0, 0)}, {1, Id(1, 0)}, {2, Id(2, 0)}, {3, kDefault}}},
    {"2,1 of 0", 0, {2, 1}, 2, {{0, Id(0, 0)}, {1, Id(1, 0)}, {2, kDefault}}},
    {"1,2 of 0", 0, {1, 2}, 3, {{0, Id(0, 0)}, {1, Id(1, 0)}, {2, kThrows}}},
    // the count is unsigned 32-bit arithmetic: 1 * 0xFFFFFFFF + 3 wraps to 2
    {"1,3 of 0xFFFFFFFF", 0xFFFFFFFFu, {1, 3}, 2, {{0, Id(0, 0)}, {1, kThrows}, {2, kDefault}}},
};

TEST(BatchAccess, CountAndIndexOverLayouts) {
  for (const ArrayOps* ops : kArrays) {
    for (const LayoutCase& row : kLayouts) {
      SCOPED_TRACE(std::string(ops->name) + ": " + row.name);
      DataBatch batch;
      ops->fill(batch, row.chunkSize, row.layout);
      EXPECT_EQ(ops->count(batch), row.count);
      for (const auto& read : row.reads) {
        const auto index = read.first;  // a named copy: C++17 lambdas cannot capture a binding
        const auto expected = read.second;
        SCOPED_TRACE("index " + std::to_string(index));
        if (expected == kThrows) {
          EXPECT_TRUE(RaisesSubscriptError([&] { ops->id(batch, index); }));
        } else {
          EXPECT_EQ(ops->id(batch, index), expected);
        }
      }
      // reads change nothing
      EXPECT_EQ(ops->layout(batch), row.layout);
    }
  }
}

TEST(BatchAccess, ReferencesAreModifiable) {
  DataBatch batch = MakeBatch({{1, 2, 3}, {4, 5, 6}}, {{0, 1, 1}}, 1, 1);
  batch.GetPoint(1).normal = {0, 1, 0};
  batch.GetPoint(1).aux[1] = 9.5;
  batch.GetFace(0).i2 = 7;
  EXPECT_EQ(batch.m_points.chunks[1][0].normal.y, 1.0);
  EXPECT_EQ(batch.m_points.chunks[1][0].aux[1], 9.5);
  EXPECT_EQ(batch.m_faces.chunks[0][0].i2, 7u);
}

// ---------------------------------------------------------------------------------------------
// appends

struct AppendCase {
  std::uint32_t chunkSize;
  int appends;
  std::vector<std::size_t> layout;  // afterwards
};

TEST(BatchAppend, FillsChunksOfTheChunkSize) {
  const AppendCase rows[] = {
      {3, 7, {3, 3, 1}}, {1, 3, {1, 1, 1}}, {0, 3, {1, 1, 1}}, {4, 4, {4}},
      {4, 5, {4, 1}},    {1024, 5, {5}},    {2, 0, {}},        {5, 10, {5, 5}},
  };
  for (const ArrayOps* ops : kArrays) {
    for (const AppendCase& row : rows) {
      SCOPED_TRACE(std::string(ops->name) + ": chunk size " + std::to_string(row.chunkSize) + ", " +
                   std::to_string(row.appends) + " appends");
      DataBatch batch;
      ops->fill(batch, row.chunkSize, {});
      for (int k = 0; k < row.appends; ++k) {
        // the appended element takes the number that the count gave just before
        const std::uint32_t before = ops->count(batch);
        ASSERT_EQ(before, static_cast<std::uint32_t>(k));
        ASSERT_TRUE(ops->add(batch, 1000 + k));
        EXPECT_EQ(ops->id(batch, before), 1000 + k);
      }
      EXPECT_EQ(ops->count(batch), static_cast<std::uint32_t>(row.appends));
      EXPECT_EQ(ops->layout(batch), row.layout);
      // every chunk that an append opens has room for the whole chunk size from the start
      const std::size_t room = row.chunkSize == 0 ? 1 : row.chunkSize;
      for (std::size_t capacity : ops->capacities(batch)) EXPECT_GE(capacity, room);
    }
  }
}

// Appends onto arrays that were not filled by appends: a new chunk opens only when the last one
// holds the chunk size or more.
TEST(BatchAppend, OpensAChunkOnlyWhenTheLastIsFull) {
  struct Row {
    const char* name;
    std::uint32_t chunkSize;
    std::vector<std::size_t> before, after;
  };
  const Row rows[] = {
      {"full last chunk", 2, {2}, {2, 1}},
      {"over-full last chunk", 2, {3}, {3, 1}},
      {"room in the last chunk", 2, {1}, {2}},
      {"empty last chunk", 2, {2, 0}, {2, 1}},
      {"room after full chunks", 3, {3, 3, 1}, {3, 3, 2}},
      {"chunk size lowered", 1, {3, 1}, {3, 1, 1}},
      {"chunk size 0", 0, {2}, {2, 1}},
  };
  for (const ArrayOps* ops : kArrays) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(ops->name) + ": " + row.name);
      DataBatch batch;
      ops->fill(batch, row.chunkSize, row.before);
      ASSERT_TRUE(ops->add(batch, 999));
      EXPECT_EQ(ops->layout(batch), row.after);
    }
  }
  // the element lands at the end of the last chunk
  DataBatch batch;
  kPoints.fill(batch, 2, {2, 0});
  ASSERT_TRUE(batch.AddPoint(Point({999, 0, 0})));
  EXPECT_EQ(batch.m_points.chunks[1][0].position.x, 999.0);
}

TEST(BatchAppend, AddFaceOnABatchWithPointsOpensTheFirstFaceChunk) {
  DataBatch batch = MakeBatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, 2, 5);
  ASSERT_TRUE(batch.m_faces.chunks.empty());
  ASSERT_TRUE(batch.AddFace({0, 1, 2}));
  EXPECT_EQ(batch.GetFaceCount(), 1u);
  ASSERT_EQ(batch.m_faces.chunks.size(), 1u);
  EXPECT_GE(batch.m_faces.chunks[0].capacity(), 5u);
  EXPECT_EQ(batch.GetFace(0).i2, 2u);
  EXPECT_EQ(batch.GetPointCount(), 3u);
}

TEST(BatchAppend, CopiesEveryField) {
  DataBatch batch;
  batch.m_pointChunkSize = 2;
  DataPoint p = Point({1.5, -2.5, 3.5}, {0.25, 0.5, -0.75});
  p.aux[0] = 11.0;
  p.aux[1] = -12.0;
  ASSERT_TRUE(batch.AddPoint(p));
  const DataPoint& q = batch.GetPoint(0);
  EXPECT_TRUE(SameBits(q.position, p.position));
  EXPECT_TRUE(SameBits(q.normal, p.normal));
  EXPECT_EQ(q.aux[0], 11.0);
  EXPECT_EQ(q.aux[1], -12.0);
}

// Stored elements never move: references and addresses taken before later appends stay valid.
TEST(BatchAppend, StoredElementsKeepTheirAddresses) {
  for (const ArrayOps* ops : kArrays) {
    for (std::uint32_t chunkSize : {1u, 3u, 0u, 64u}) {
      SCOPED_TRACE(std::string(ops->name) + ": chunk size " + std::to_string(chunkSize));
      DataBatch batch;
      ops->fill(batch, chunkSize, {});
      std::vector<const void*> addresses;
      for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(ops->add(batch, k));
        addresses.push_back(ops->address(batch, static_cast<std::uint32_t>(k)));
      }
      for (int k = 10; k < 300; ++k) ASSERT_TRUE(ops->add(batch, k));
      for (std::uint32_t k = 0; k < 10; ++k) {
        EXPECT_EQ(ops->address(batch, k), addresses[k]) << "element " << k;
        EXPECT_EQ(ops->id(batch, k), static_cast<int>(k));
      }
      for (std::uint32_t k = 0; k < 300; ++k) ASSERT_EQ(ops->id(batch, k), static_cast<int>(k));
    }
  }
}

// AddPoint(GetPoint(i)) appends a copy of point i also when point i lies in the chunk that grows.
TEST(BatchAppend, AppendsACopyOfItsOwnElement) {
  DataPoint original = Point({1, 2, 3}, {0, 0, -1});
  original.aux[0] = 4;
  original.aux[1] = 5;
  auto same = [&](const DataPoint& p) {
    return SameBits(p.position, original.position) && SameBits(p.normal, original.normal) &&
           p.aux[0] == original.aux[0] && p.aux[1] == original.aux[1];
  };
  {
    SCOPED_TRACE("point 0 in the last chunk, which has to reallocate");
    DataBatch batch;
    batch.m_pointChunkSize = 8;
    batch.m_points.chunks.emplace_back(1, original);
    batch.m_points.chunks.back().shrink_to_fit();
    ASSERT_TRUE(batch.AddPoint(batch.GetPoint(0)));
    ASSERT_EQ(batch.GetPointCount(), 2u);
    EXPECT_TRUE(same(batch.GetPoint(0)));
    EXPECT_TRUE(same(batch.GetPoint(1)));
  }
  {
    SCOPED_TRACE("point 0 in a full chunk: a new chunk opens, the chunk list grows");
    DataBatch batch;
    batch.m_pointChunkSize = 1;
    ASSERT_TRUE(batch.AddPoint(original));
    ASSERT_TRUE(batch.AddPoint(batch.GetPoint(0)));
    ASSERT_TRUE(batch.AddPoint(batch.GetPoint(1)));
    ASSERT_EQ(batch.GetPointCount(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(same(batch.GetPoint(i))) << i;
  }
  {
    SCOPED_TRACE("faces");
    DataBatch batch;
    batch.m_faceChunkSize = 4;
    batch.m_faces.chunks.emplace_back(1, DataFace{7, 8, 9});
    batch.m_faces.chunks.back().shrink_to_fit();
    ASSERT_TRUE(batch.AddFace(batch.GetFace(0)));
    ASSERT_EQ(batch.GetFaceCount(), 2u);
    EXPECT_EQ(batch.GetFace(1).i0, 7u);
    EXPECT_EQ(batch.GetFace(1).i1, 8u);
    EXPECT_EQ(batch.GetFace(1).i2, 9u);
  }
}

// ---------------------------------------------------------------------------------------------
// shared defaults

TEST(BatchDefaults, Values) {
  DataBatch empty;
  const DataPoint& p = empty.GetPoint(0);
  EXPECT_TRUE(SameBits(p.position, AcGeVector3d{0, 0, 0}));
  EXPECT_TRUE(SameBits(p.normal, AcGeVector3d{0, 0, 1}));
  EXPECT_EQ(Bits(p.aux[0]), Bits(0.0));
  EXPECT_EQ(Bits(p.aux[1]), Bits(0.0));
  const DataFace& f = empty.GetFace(0);
  EXPECT_EQ(f.i0, 0u);
  EXPECT_EQ(f.i1, 0u);
  EXPECT_EQ(f.i2, 0u);
}

TEST(BatchDefaults, OneSharedPointAndFaceForEveryBatch) {
  DefaultsGuard guard;
  DataBatch empty;
  DataBatch filled = MakeBatch({{1, 1, 1}, {2, 2, 2}}, {{0, 1, 1}}, 1, 1);
  EXPECT_EQ(&empty.GetPoint(0), &filled.GetPoint(2));
  EXPECT_EQ(&empty.GetPoint(5), &filled.GetPoint(0xFFFFFFFFu));
  EXPECT_EQ(&empty.GetFace(0), &filled.GetFace(1));

  // a change made through one batch is seen through every other and stays
  filled.GetPoint(2).normal = {0, 1, 0};
  filled.GetFace(3).i1 = 42;
  EXPECT_EQ(empty.GetPoint(0).normal.y, 1.0);
  EXPECT_EQ(DataBatch().GetPoint(0).normal.y, 1.0);
  EXPECT_EQ(empty.GetFace(9).i1, 42u);
  // the stored elements are not the defaults
  EXPECT_EQ(filled.GetPoint(1).position.x, 2.0);
  EXPECT_EQ(filled.GetFace(0).i1, 1u);
}

// ---------------------------------------------------------------------------------------------
// appends that fail

#if defined(__SANITIZE_ADDRESS__)
#define MODELOPT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODELOPT_TEST_ASAN 1
#endif
#endif

#if !defined(MODELOPT_TEST_ASAN)
// A reservation of `bytes` fails only when the system refuses allocations it cannot back.
bool ReservationMustFail(double bytes) {
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  if (overcommit >> mode && mode == 1) return false;
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return false;
  const double memory = (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) * info.mem_unit;
  return bytes > memory;
}
#endif

// A chunk size so large that reserving a chunk throws (bad_alloc): the append returns false, the
// opened chunk stays empty, the batch reads as before, and the next append fills that chunk.
TEST(BatchAppend, FailedReservationReturnsFalse) {
#if defined(MODELOPT_TEST_ASAN)
  GTEST_SKIP() << "AddressSanitizer's operator new aborts instead of throwing bad_alloc";
#else
  constexpr std::uint32_t kHuge = 0xFFFFFFFFu;
  for (const ArrayOps* ops : kArrays) {
    SCOPED_TRACE(ops->name);
    const double elementBytes = ops == &kPoints ? sizeof(DataPoint) : sizeof(DataFace);
    if (!ReservationMustFail(elementBytes * kHuge)) {
      std::cout << "skipped for " << ops->name << ": this system could grant the reservation\n";
      continue;
    }
    DataBatch batch;
    ops->fill(batch, kHuge, {});
    EXPECT_FALSE(ops->add(batch, 5));
    EXPECT_EQ(ops->layout(batch), std::vector<std::size_t>{0});
    EXPECT_EQ(ops->count(batch), 0u);
    EXPECT_EQ(ops->id(batch, 0), kDefault);

    ops->fill(batch, 2, {});  // sets the chunk size, adds no chunk
    ASSERT_TRUE(ops->add(batch, 6));
    EXPECT_EQ(ops->layout(batch), std::vector<std::size_t>{1});
    EXPECT_EQ(ops->count(batch), 1u);
    EXPECT_EQ(ops->id(batch, 0), 6);
  }
#endif
}

}  // namespace
