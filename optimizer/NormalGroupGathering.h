// How the smoothing pass lays out and fills a NormalGroupMap. Internal; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "hostapi/DataBatch.h"
#include "optimizer/ChunkIndex.h"
#include "optimizer/NormalGroups.h"

namespace modelopt::detail {

class NormalGroupGathering {
 public:
  using Normal = NormalGroupMap::Normal;

  // Replaces the contents of `map` by the groups 0 to count - 1, without normals and without room
  // for any: what a pass leaves when it cannot reach the point at `count`.
  static void ReserveNone(NormalGroupMap& map, std::uint32_t count) { map.Reset(count); }

  // Replaces the contents of `map` by the groups 0 to n - 1, without normals. A vertex keeps at
  // most one normal per triangle corner that names it, so each group gets room for as many normals
  // as `faces` has corners naming its vertex (corners at or beyond n name none): filling a group
  // then never copies what it holds, an offer scans one short run of memory, and room never filled
  // is never touched. The storage the map held before is reused when it is large enough and not
  // far too large. Always inlined: as a call of its own it changes how the compiler keeps the
  // pass's face loop in registers, which costs that loop a few percent.
  [[gnu::always_inline]] static void ReserveForCorners(NormalGroupMap& map,
                                                       const ChunkIndex<Qarn3DViewAPI::DataFace>& faces,
                                                       std::uint32_t n) {
    // corners per vertex, then room for all but the first normal of each, laid out vertex after
    // vertex
    std::vector<std::uint64_t> room = map.TakeRoom(n);
    faces.ForEach([&](std::uint32_t, const Qarn3DViewAPI::DataFace& face) {
      if (face.i0 < n) ++room[face.i0 + std::size_t(1)];
      if (face.i1 < n) ++room[face.i1 + std::size_t(1)];
      if (face.i2 < n) ++room[face.i2 + std::size_t(1)];
    });
    for (std::size_t v = 1; v <= n; ++v) room[v] = room[v - 1] + room[v] - (room[v] != 0);
    map.Reset(std::move(room));
  }

  // Offers normal (x, y, z) to the group of `vertex` (which must exist): it is kept unless
  // equal(kept) is true for a normal kept before, tested from first to last. Throws
  // std::length_error when the group has no room left.
  template <class Equal>
  static void Offer(NormalGroupMap& map, std::uint32_t vertex, float x, float y, float z, Equal&& equal) {
    Offer(map, vertex, x, y, z, equal, map.total_);
  }

  // As above, counting a kept normal in `total` instead of the map's total: threads that fill the
  // groups of different vertices at once each keep a count of their own (SetTotal adds them up).
  template <class Equal>
  static void Offer(NormalGroupMap& map, std::uint32_t vertex, float x, float y, float z, Equal&& equal,
                    std::size_t& total) {
    NormalGroupMap::Head& head = map.heads_[vertex];
    if (head.count == 0) {
      head = {{x, y, z}, 1};
      ++total;
      return;
    }
    if (equal(head.first)) return;
    const std::uint64_t first = map.start_[vertex];
    Normal* const more = map.more_.get() + first;
    const std::uint32_t count = head.count - 1;
    for (std::uint32_t k = 0; k < count; ++k)
      if (equal(more[k])) return;
    if (first + count >= map.start_[vertex + 1]) NormalGroupMap::NoRoom();
    more[count] = {x, y, z};
    head.count = count + 2;
    ++total;
  }

  // ReserveForCorners in steps, for a pass that counts the corners on several threads: the room
  // table to count into (TakeRoom), then the map laid out from the prefix sums (Reset), whose
  // entries Starts gives.
  static std::vector<std::uint64_t> TakeRoom(NormalGroupMap& map, std::uint32_t n) { return map.TakeRoom(n); }
  // TakeRoom that leaves the heads in place for ResetKeepingHeads, and the room table's entries 1
  // to n as they were, for the parts to clear; on an error the map is emptied.
  static std::vector<std::uint64_t> TakeRoomKeepingHeads(NormalGroupMap& map, std::uint32_t n) {
    map.total_ = 0;
    std::vector<std::uint64_t> room;
    room.swap(map.start_);
    try {
      if (room.size() != std::size_t(n) + 1) room.assign(std::size_t(n) + 1, 0);
      room[0] = 0;
    } catch (...) {
      map.Clear();
      throw;
    }
    return room;
  }
  static void Reset(NormalGroupMap& map, std::vector<std::uint64_t>&& room) { map.Reset(std::move(room)); }
  static const std::uint64_t* Starts(const NormalGroupMap& map) { return map.start_.data(); }

  // Reset(map, room), except that a map that holds room.size() - 1 groups already, with storage
  // for the further normals that Reset would keep, keeps its heads as they are: the parts of a
  // pass then clear their own (ClearHeads) on their threads instead of this thread clearing all.
  // Returns true when the heads were kept and must be cleared before the groups are filled.
  static bool ResetKeepingHeads(NormalGroupMap& map, std::vector<std::uint64_t>&& room) {
    const std::size_t count = room.size() - 1;
    const std::uint64_t needed = room.back();
    // the storage rule of NormalGroupMap::Reset (NormalGroups.cpp): enough, and not far too much
    const bool keep =
        map.heads_.size() == count && needed <= map.moreCapacity_ && map.moreCapacity_ <= 4 * needed + 4096;
    if (!keep) {
      map.Reset(std::move(room));
      return false;
    }
    map.total_ = 0;
    map.start_ = std::move(room);
    return true;
  }
  static void ClearHeads(NormalGroupMap& map, std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t v = begin; v < end; ++v) map.heads_[v] = {{0.0f, 0.0f, 0.0f}, 0};
  }
  static void SetTotal(NormalGroupMap& map, std::size_t total) { map.total_ = total; }
};

}  // namespace modelopt::detail
