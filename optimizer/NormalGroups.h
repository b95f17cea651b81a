// The per-vertex normal groups that the smoothing pass gathers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hostapi/DataBatch.h"
#include "modeloptimizer_export.h"

namespace modelopt {

namespace detail {
class NormalGroupGathering;
}

// The normals gathered for one vertex, in the order in which they were kept.
struct NormalGroup {
  std::uint32_t vertex = 0;
  std::vector<Qarn3DViewAPI::AcGeVector3d> normals;
};

// Map from vertex index to its NormalGroup. After a pass over a batch of n points it holds exactly
// the keys 0 to n - 1. Every kept normal is a 32-bit vector widened to 64-bit, so it is stored in
// 32-bit form without loss. The first normal of a vertex is stored with its count; the others lie
// next to each other, in room that the pass reserves for as many as the vertex has further triangle
// corners (the most it can keep). A copy holds only the kept normals. Only the smoothing pass
// fills a map; hosts read it.
class MODELOPTIMIZER_EXPORT NormalGroupMap {
 public:
  // One stored normal.
  struct Normal {
    float x, y, z;
  };

  NormalGroupMap() = default;
  // Copies the kept normals. Allocation failure passes through.
  NormalGroupMap(const NormalGroupMap& other);
  NormalGroupMap(NormalGroupMap&& other) noexcept { Swap(other); }
  // Copies the entries. When copying fails (allocation), the map is left empty and the error
  // passes through.
  NormalGroupMap& operator=(const NormalGroupMap& other);
  NormalGroupMap& operator=(NormalGroupMap&& other) noexcept {
    if (this != &other) {
      Clear();
      Swap(other);
    }
    return *this;
  }

  // Number of groups.
  std::size_t Size() const { return heads_.size(); }
  bool Empty() const { return heads_.empty(); }
  // Removes every group and releases the storage.
  void Clear() noexcept;

  bool Contains(std::uint32_t vertex) const { return vertex < heads_.size(); }
  // Number of normals kept for `vertex`; 0 when there is no such group.
  std::size_t NormalCount(std::uint32_t vertex) const { return Contains(vertex) ? heads_[vertex].count : 0; }
  // The group of `vertex`, copied out with its normals widened to 64-bit. Throws std::out_of_range
  // when the map holds no such group.
  NormalGroup Group(std::uint32_t vertex) const;
  // Total number of kept normals over all groups.
  std::size_t TotalNormals() const { return total_; }

  // The k-th normal kept for `vertex`, k below NormalCount(vertex) (the vertex must exist). The
  // normals 1 to NormalCount(vertex) - 1 of a vertex lie next to each other.
  const Normal& Kept(std::uint32_t vertex, std::uint32_t k) const {
    return k == 0 ? heads_[vertex].first : more_[start_[vertex] + k - 1];
  }

 private:
  // The smoothing pass lays the map out and fills it through this class (NormalGroupGathering.h).
  friend class detail::NormalGroupGathering;

  struct Head {
    Normal first;
    std::uint32_t count;  // normals kept
  };

  // Replaces the contents by the groups 0 to count - 1, each without normals and without room.
  void Reset(std::uint32_t count);
  // Empties the map and returns a room table of count + 1 zeros for Reset(room), in storage the
  // map held before, so that pass after pass reuses the same memory.
  std::vector<std::uint64_t> TakeRoom(std::uint32_t count);
  // Replaces the contents by the groups 0 to room.size() - 2, each without normals; group v has
  // room for 1 + room[v + 1] - room[v] normals (room[0] is 0, the entries non-decreasing).
  void Reset(std::vector<std::uint64_t>&& room);
  void Swap(NormalGroupMap& other) noexcept;
  [[noreturn]] static void NoRoom();

  std::vector<Head> heads_;
  std::vector<std::uint64_t> start_;  // room for the further normals of v: start_[v] to start_[v + 1] - 1
  std::unique_ptr<Normal[]> more_;
  std::uint64_t moreCapacity_ = 0;  // normals that more_ holds room for
  std::size_t total_ = 0;
};

}  // namespace modelopt
