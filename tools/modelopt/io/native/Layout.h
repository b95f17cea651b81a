// The chunk layout of a batch as the native readers fill it and the writers read it: chunks made
// as AddPoint and AddFace would make them, and elements reached by index. Internal to
// tools/modelopt/io/native.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"

namespace modelopt::io::native::detail {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

inline std::uint32_t StepOf(std::uint32_t chunkSize) { return chunkSize == 0 ? 1u : chunkSize; }

// Gives `array` exactly `count` elements, value-initialised, in the chunks AddPoint / AddFace would
// have made: each chunk with room for the chunk size, all but the last full. The chunks are
// reserved in order and filled on up to `threads` threads (ParallelFor, Threads.h), so that the
// pages of a large array are first touched on every thread (defined in Threads.h).
template <class T>
void Allocate(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t count, unsigned threads = 1);

// Appends elements one at a time into chunks of the batch layout, opening each chunk when the last
// is full; faster than AddPoint / AddFace for the same result.
template <class T>
class Appender {
 public:
  Appender(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize) : array_(array), step_(StepOf(chunkSize)) {}
  void Add(const T& element) {
    if (array_.chunks.empty() || array_.chunks.back().size() >= step_) {
      array_.chunks.emplace_back();
      array_.chunks.back().reserve(step_);
    }
    array_.chunks.back().push_back(element);
  }

 private:
  Qarn3DViewAPI::ChunkedArray<T>& array_;
  std::size_t step_;
};

template <class T>
T& ElementAt(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t k) {
  const std::size_t step = StepOf(chunkSize);
  return array.chunks[k / step][k % step];
}
template <class T>
const T& ElementAt(const Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t k) {
  const std::size_t step = StepOf(chunkSize);
  return array.chunks[k / step][k % step];
}

// Calls fn(element, index) for each element of [begin, end) of a regular array, chunk by chunk.
template <class T, class F>
void ForRange(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t begin, std::size_t end,
              F&& fn) {
  const std::size_t step = StepOf(chunkSize);
  for (std::size_t k = begin; k < end;) {
    std::vector<T>& chunk = array.chunks[k / step];
    const std::size_t stop = std::min(end, k - k % step + chunk.size());
    for (std::size_t at = k % step; k < stop; ++k, ++at) fn(chunk[at], k);
  }
}

}  // namespace modelopt::io::native::detail
