#include "optimizer/NormalGroups.h"

#include <new>
#include <stdexcept>

namespace modelopt {

NormalGroupMap& NormalGroupMap::operator=(const NormalGroupMap& other) {
  if (this == &other) return *this;
  Clear();
  try {
    heads_ = other.heads_;
    pool_ = other.pool_;
    emptyGroups_ = other.emptyGroups_;
  } catch (...) {
    Clear();
    throw;
  }
  return *this;
}

void NormalGroupMap::Clear() noexcept {
  std::vector<Slot>().swap(heads_);
  pool_.Clear();
  emptyGroups_ = 0;
}

std::size_t NormalGroupMap::NormalCount(std::uint32_t vertex) const {
  if (!Contains(vertex) || heads_[vertex].next == kEmpty) return 0;
  std::size_t count = 1;
  for (const Slot* slot = &heads_[vertex]; slot->next != kEnd; slot = &pool_[slot->next]) ++count;
  return count;
}

NormalGroup NormalGroupMap::Group(std::uint32_t vertex) const {
  if (!Contains(vertex)) throw std::out_of_range("no normal group for this vertex");
  NormalGroup group;
  group.vertex = vertex;
  if (heads_[vertex].next == kEmpty) return group;
  group.normals.reserve(NormalCount(vertex));
  for (const Slot* slot = &heads_[vertex];; slot = &pool_[slot->next]) {
    group.normals.push_back({slot->x, slot->y, slot->z});
    if (slot->next == kEnd) break;
  }
  return group;
}

void NormalGroupMap::Reset(std::uint32_t count) {
  Clear();
  heads_.assign(count, Slot{0.0f, 0.0f, 0.0f, kEmpty});
  emptyGroups_ = count;
}

std::uint32_t NormalGroupMap::Pool::Append(const Slot& slot) {
  // indices kEnd and kEmpty are markers; a pool never holds that many slots
  if (size_ >= kEnd) throw std::length_error("normal group pool is full");
  if ((size_ & (kBlockSize - 1)) == 0) {
    blocks_.emplace_back();
    try {
      blocks_.back().reserve(kBlockSize);
    } catch (...) {
      blocks_.pop_back();
      throw;
    }
  }
  blocks_.back().push_back(slot);
  return size_++;
}

void NormalGroupMap::Pool::Clear() noexcept {
  std::vector<std::vector<Slot>>().swap(blocks_);
  size_ = 0;
}

}  // namespace modelopt
