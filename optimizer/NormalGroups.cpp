// The normal groups' storage: copying, and reuse from pass to pass. How much room each vertex
// gets is in NormalGroupGathering.h.
#include "optimizer/NormalGroups.h"

#include <stdexcept>
#include <utility>

namespace modelopt {

NormalGroupMap::NormalGroupMap(const NormalGroupMap& other)
    : heads_(other.heads_), start_(other.heads_.size() + 1), total_(other.total_) {
  // The copy is packed, with room for the kept normals only: counts 3, 0 and 2 give starts 0, 2, 2
  // and a closing 3. Sizing start_ from heads_ keeps back() valid for an empty source.
  std::uint64_t at = 0;
  for (std::size_t v = 0; v < heads_.size(); ++v) {
    start_[v] = at;
    if (heads_[v].count > 1) at += heads_[v].count - 1;
  }
  start_.back() = at;
  more_.reset(new Normal[at]);
  moreCapacity_ = at;
  for (std::uint32_t v = 0; v < heads_.size(); ++v)
    for (std::uint32_t k = 1; k < heads_[v].count; ++k) more_[start_[v] + k - 1] = other.Kept(v, k);
}

NormalGroupMap& NormalGroupMap::operator=(const NormalGroupMap& other) {
  // Without this test the Clear below would empty the source as well.
  if (this == &other) return *this;
  // Releasing the old storage first means both sets are never held at once, at the price of an
  // empty map on failure.
  Clear();
  try {
    NormalGroupMap copy(other);
    Swap(copy);
  } catch (...) {
    Clear();
    throw;
  }
  return *this;
}

void NormalGroupMap::Swap(NormalGroupMap& other) noexcept {
  heads_.swap(other.heads_);
  start_.swap(other.start_);
  more_.swap(other.more_);
  std::swap(moreCapacity_, other.moreCapacity_);
  std::swap(total_, other.total_);
}

void NormalGroupMap::Clear() noexcept {
  // Swapping with a temporary frees the memory; clear() would keep the capacity.
  std::vector<Head>().swap(heads_);
  std::vector<std::uint64_t>().swap(start_);
  more_.reset();
  moreCapacity_ = 0;
  total_ = 0;
}

void NormalGroupMap::NoRoom() { throw std::length_error("normal group has no room left"); }

NormalGroup NormalGroupMap::Group(std::uint32_t vertex) const {
  if (!Contains(vertex)) throw std::out_of_range("no normal group for this vertex");
  NormalGroup group;
  group.vertex = vertex;
  const std::uint32_t count = heads_[vertex].count;
  group.normals.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    const Normal& n = Kept(vertex, k);
    group.normals.push_back({n.x, n.y, n.z});
  }
  return group;
}

void NormalGroupMap::Reset(std::uint32_t count) { Reset(std::vector<std::uint64_t>(std::size_t(count) + 1, 0)); }

std::vector<std::uint64_t> NormalGroupMap::TakeRoom(std::uint32_t count) {
  heads_.clear();
  total_ = 0;
  std::vector<std::uint64_t> room;
  // The table leaves with its capacity and comes back through Reset(room); until then the map has
  // no groups.
  room.swap(start_);
  room.assign(std::size_t(count) + 1, 0);
  return room;
}

namespace {

// Storage far larger than a pass needs is given back rather than kept for the next pass.
bool Oversized(std::size_t capacity, std::size_t needed) { return capacity > 4 * needed + 4096; }

}  // namespace

void NormalGroupMap::Reset(std::vector<std::uint64_t>&& room) {
  heads_.clear();
  start_.clear();
  total_ = 0;
  try {
    if (room.empty()) room.push_back(0);
    // The last entry is the total room for further normals, since first normals live in heads_.
    const std::uint64_t needed = room.back();
    if (needed > moreCapacity_ || Oversized(moreCapacity_, needed)) {
      // default-initialised: room is written before it is read, and room never filled is never
      // touched
      more_.reset();
      moreCapacity_ = 0;
      more_.reset(new Normal[needed]);
      moreCapacity_ = needed;
    }
    const std::size_t count = room.size() - 1;
    if (Oversized(heads_.capacity(), count)) std::vector<Head>().swap(heads_);
    heads_.assign(count, Head{{0.0f, 0.0f, 0.0f}, 0});
    start_ = std::move(room);
  } catch (...) {
    // A failure part way could leave heads_ and start_ disagreeing, so everything is dropped
    // before the error passes on.
    Clear();
    throw;
  }
}

}  // namespace modelopt
