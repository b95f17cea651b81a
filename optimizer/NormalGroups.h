// The per-vertex normal groups that the smoothing pass gathers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"
#include "modeloptimizer_export.h"

namespace modelopt {

// The normals gathered for one vertex, in the order in which they were kept.
struct NormalGroup {
  std::uint32_t vertex = 0;
  std::vector<Qarn3DViewAPI::AcGeVector3d> normals;
};

// Map from vertex index to its NormalGroup. After a pass over a batch of n points it holds exactly
// the keys 0 to n - 1. Every kept normal is a 32-bit vector widened to 64-bit, so it is stored in
// 32-bit form without loss: the first normal of a vertex inline, further ones in a chunked pool, so
// that filling it never copies what is stored and its memory stays near 16 bytes per kept normal.
class MODELOPTIMIZER_EXPORT NormalGroupMap {
 public:
  NormalGroupMap() = default;
  NormalGroupMap(const NormalGroupMap&) = default;
  NormalGroupMap(NormalGroupMap&&) noexcept = default;
  // Copies the entries. When copying fails (allocation), the map is left empty and the error
  // passes through.
  NormalGroupMap& operator=(const NormalGroupMap& other);
  NormalGroupMap& operator=(NormalGroupMap&&) noexcept = default;

  // Number of groups.
  std::size_t Size() const { return heads_.size(); }
  bool Empty() const { return heads_.empty(); }
  // Removes every group and releases the storage.
  void Clear() noexcept;

  bool Contains(std::uint32_t vertex) const { return vertex < heads_.size(); }
  // Number of normals kept for `vertex`; 0 when there is no such group.
  std::size_t NormalCount(std::uint32_t vertex) const;
  // The group of `vertex`, copied out with its normals widened to 64-bit. Throws std::out_of_range
  // when the map holds no such group.
  NormalGroup Group(std::uint32_t vertex) const;
  // Total number of kept normals over all groups.
  std::size_t TotalNormals() const { return heads_.size() - emptyGroups_ + pool_.Size(); }

  // --- gathering, used by the smoothing pass ---

  // One stored normal and the link to the next normal of the same vertex.
  struct Slot {
    float x, y, z;
    std::uint32_t next;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // head of a group without normals
  static constexpr std::uint32_t kEnd = 0xFFFFFFFEu;    // last normal of a group

  // Replaces the contents by the groups 0 to count - 1, each without normals.
  void Reset(std::uint32_t count);

  // Offers normal (x, y, z) to the group of `vertex` (which must exist): it is appended unless
  // equal(stored) is true for a normal already kept, tested from first to last.
  template <class Equal>
  void Offer(std::uint32_t vertex, float x, float y, float z, Equal&& equal) {
    Slot* slot = &heads_[vertex];
    if (slot->next == kEmpty) {
      *slot = {x, y, z, kEnd};
      --emptyGroups_;
      return;
    }
    std::uint32_t at = kEnd;  // kEnd: the head slot; otherwise a pool index
    for (;;) {
      if (equal(*slot)) return;
      if (slot->next == kEnd) break;
      at = slot->next;
      slot = &pool_[at];
    }
    const std::uint32_t added = pool_.Append({x, y, z, kEnd});
    // resolve the predecessor again: the append may have grown its block
    (at == kEnd ? heads_[vertex] : pool_[at]).next = added;
  }

  // The first normal of `vertex` (next == kEmpty when it has none); Next() follows its links.
  const Slot& Head(std::uint32_t vertex) const { return heads_[vertex]; }
  const Slot& Next(const Slot& slot) const { return pool_[slot.next]; }

 private:
  // Slots in blocks of fixed size: appending never moves a stored slot.
  class Pool {
   public:
    static constexpr std::uint32_t kBlockBits = 14;
    static constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
    std::size_t Size() const { return size_; }
    Slot& operator[](std::uint32_t index) { return blocks_[index >> kBlockBits][index & (kBlockSize - 1)]; }
    const Slot& operator[](std::uint32_t index) const { return blocks_[index >> kBlockBits][index & (kBlockSize - 1)]; }
    std::uint32_t Append(const Slot& slot);
    void Clear() noexcept;

   private:
    std::vector<std::vector<Slot>> blocks_;
    std::uint32_t size_ = 0;
  };

  std::vector<Slot> heads_;
  Pool pool_;
  std::size_t emptyGroups_ = 0;
};

}  // namespace modelopt
