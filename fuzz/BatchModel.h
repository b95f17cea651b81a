// A model of the batch rules for the fuzz targets: the elements of one array as a flat list in
// storage order, plus the length of every chunk. Counting, indexing and appending follow the rules
// directly, with none of the library's shortcuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

template <class T>
class Model {
 public:
  static constexpr std::int64_t kDefault = -1;
  static constexpr std::int64_t kError = -2;

  Model(const std::vector<std::vector<T>>& chunks, std::uint32_t chunkSize) : chunkSize_(chunkSize) {
    for (const auto& chunk : chunks) {
      starts_.push_back(flat_.size());
      lengths_.push_back(static_cast<std::uint32_t>(chunk.size()));
      flat_.insert(flat_.end(), chunk.begin(), chunk.end());
    }
  }

  std::uint32_t Step() const { return chunkSize_ == 0 ? 1u : chunkSize_; }
  std::uint32_t Count() const {
    if (lengths_.empty()) return 0;
    return static_cast<std::uint32_t>(lengths_.size() - 1) * Step() + lengths_.back();
  }
  // Position of element `index` in the flat list, or kDefault / kError.
  std::int64_t Resolve(std::uint32_t index) const {
    if (index >= Count()) return kDefault;
    const std::uint32_t chunk = index / Step();
    const std::uint32_t offset = index % Step();
    if (chunk >= lengths_.size() || offset >= lengths_[chunk]) return kError;
    return static_cast<std::int64_t>(starts_[chunk] + offset);
  }
  // Chunk and offset of a resolved index.
  std::size_t ChunkOf(std::uint32_t index) const { return index / Step(); }
  std::size_t OffsetOf(std::uint32_t index) const { return index % Step(); }

  bool OpensChunk() const { return lengths_.empty() || lengths_.back() >= Step(); }
  void Append(const T& element) {
    if (OpensChunk()) {
      starts_.push_back(flat_.size());
      lengths_.push_back(0);
    }
    flat_.push_back(element);
    ++lengths_.back();
  }

  T& At(std::int64_t position) { return flat_[static_cast<std::size_t>(position)]; }
  const std::vector<std::uint32_t>& Lengths() const { return lengths_; }
  const std::vector<T>& Flat() const { return flat_; }

  // The model as chunks again, to compare with (or stand in for) a batch's array.
  std::vector<std::vector<T>> Chunks() const {
    std::vector<std::vector<T>> chunks;
    for (std::size_t c = 0; c < lengths_.size(); ++c)
      chunks.emplace_back(flat_.begin() + static_cast<std::ptrdiff_t>(starts_[c]),
                          flat_.begin() + static_cast<std::ptrdiff_t>(starts_[c] + lengths_[c]));
    return chunks;
  }

 private:
  std::uint32_t chunkSize_;
  std::vector<T> flat_;
  std::vector<std::size_t> starts_;
  std::vector<std::uint32_t> lengths_;
};

}  // namespace fuzz
