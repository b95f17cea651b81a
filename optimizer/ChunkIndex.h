// Direct access to the reachable elements of a chunked array, shared by the passes that read a
// batch without going through GetPoint/GetFace for every element. Internal; not installed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hostapi/DataBatch.h"

namespace modelopt::detail {

// The batch's own error for an element that an irregular array lacks.
[[noreturn]] inline void ThrowSubscript() { throw std::out_of_range("invalid vector<T> subscript"); }

// Direct access to the elements 0 to count - 1 of a chunked array, by the same index rule as
// DataBatch::GetPoint, without a division when the chunk size is a power of two.
template <class T>
class ChunkIndex {
 public:
  ChunkIndex(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::uint32_t count)
      : ChunkIndex(array, chunkSize, count, {}) {}

  // The same, keeping its table of chunks in `storage` (its capacity reused; TakeStorage gives it
  // back), so that a caller that keeps the storage allocates nothing once it is large enough.
  ChunkIndex(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::uint32_t count,
             std::vector<T*>&& storage)
      : bases_(std::move(storage)), size_(chunkSize == 0 ? 1u : chunkSize) {
    bases_.clear();
    if ((size_ & (size_ - 1)) == 0) {
      while ((1u << shift_) != size_) ++shift_;
      pow2_ = true;
    } else {
      magic_ = UINT64_MAX / size_ + 1;
    }
    // the chunks that the indices below the count need, each as long as those indices require
    const std::uint32_t needed = count == 0 ? 0 : (count - 1) / size_ + 1;
    bases_.reserve(needed);
    for (std::uint32_t c = 0; c < needed; ++c) {
      if (c >= array.chunks.size()) break;
      const std::uint32_t want = c + 1 < needed ? size_ : count - c * size_;
      bases_.push_back(array.chunks[c].data());
      if (array.chunks[c].size() < want) {
        // a short chunk: its elements resolve, the first index past them does not
        valid_ = c * size_ + static_cast<std::uint32_t>(array.chunks[c].size());
        return;
      }
    }
    valid_ =
        static_cast<std::uint32_t>(bases_.size()) == needed ? count : static_cast<std::uint32_t>(bases_.size()) * size_;
  }

  // The table of chunks, for the next index; this one resolves nothing afterwards.
  std::vector<T*> TakeStorage() { return std::move(bases_); }

  // Indices below Valid() resolve; the first index at Valid() (when below the count) does not.
  std::uint32_t Valid() const { return valid_; }

  // Calls f(first index, elements, length) for runs of at most maxRun consecutive elements, each
  // within one chunk, covering the indices 0 to Valid() - 1 in order.
  template <class F>
  void ForEachRun(std::uint32_t maxRun, F&& f) const {
    ForEachRunWhile(maxRun, [&](std::uint32_t first, T* run, std::uint32_t length) {
      f(first, run, length);
      return true;
    });
  }

  // As ForEachRun, but stops after a call of f that returns false; returns false then.
  template <class F>
  bool ForEachRunWhile(std::uint32_t maxRun, F&& f) const {
    const std::uint32_t size = size_, valid = valid_;
    std::uint32_t index = 0;
    for (T* base : bases_) {
      const std::uint32_t end = valid - index < size ? valid : index + size;
      for (T* run = base; index < end;) {
        const std::uint32_t length = end - index < maxRun ? end - index : maxRun;
        if (!f(index, run, length)) return false;
        index += length;
        run += length;
      }
    }
    return true;
  }

  // As ForEachRunWhile over the indices begin to end - 1 only (end at most Valid()): the part of
  // the array that one thread of a pass covers.
  template <class F>
  bool ForEachRunInWhile(std::uint32_t begin, std::uint32_t end, std::uint32_t maxRun, F&& f) const {
    std::uint32_t index = begin;
    while (index < end) {
      T* const at = &(*this)[index];
      const std::uint32_t chunkEnd = index - index % size_ + size_;
      const std::uint32_t stop = end < chunkEnd || chunkEnd < index ? end : chunkEnd;
      for (T* run = at; index < stop;) {
        const std::uint32_t length = stop - index < maxRun ? stop - index : maxRun;
        if (!f(index, run, length)) return false;
        index += length;
        run += length;
      }
    }
    return true;
  }

  // Calls f(index, element) for the indices 0 to Valid() - 1 in order, without a division each.
  template <class F>
  void ForEach(F&& f) const {
    ForEachRun(size_, [&](std::uint32_t first, T* run, std::uint32_t length) {
      for (std::uint32_t k = 0; k < length; ++k) f(first + k, run[k]);
    });
  }

  // The lookup of operator[] as a small value for inner loops: a copy lives in registers, where
  // the members of the index would be reloaded after every store the compiler cannot rule out.
  class Locator {
   public:
    explicit Locator(const ChunkIndex& index)
        : bases_(index.bases_.data()),
          index_(&index),
          shift_(index.shift_),
          mask_(index.size_ - 1),
          pow2_(index.pow2_) {}
    T& operator()(std::uint32_t i) const { return pow2_ ? bases_[i >> shift_][i & mask_] : (*index_)[i]; }

   private:
    T* const* bases_;
    const ChunkIndex* index_;
    std::uint32_t shift_, mask_;
    bool pow2_;
  };

  T& operator[](std::uint32_t index) const {
    if (pow2_) return bases_[index >> shift_][index & (size_ - 1)];
#if defined(__SIZEOF_INT128__)
    // division by the invariant chunk size as a multiplication (exact for every 32-bit index)
    __extension__ using Wide = unsigned __int128;
    const std::uint64_t low = magic_ * index;
    const auto chunk = static_cast<std::uint32_t>((static_cast<Wide>(magic_) * index) >> 64);
    const auto offset = static_cast<std::uint32_t>((static_cast<Wide>(low) * size_) >> 64);
    return bases_[chunk][offset];
#else
    return bases_[index / size_][index % size_];
#endif
  }

 private:
  std::vector<T*> bases_;
  std::uint32_t size_;
  std::uint32_t shift_ = 0;
  bool pow2_ = false;
  std::uint64_t magic_ = 0;
  std::uint32_t valid_ = 0;
};

}  // namespace modelopt::detail
