// The executors that the fuzz targets run the threaded passes on, for comparing them with the
// single-threaded ones: those of the unit tests (tests/test_threads.h). The targets link the
// library's objects, so that the passes split the small fuzzed batches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/test_threads.h"

namespace fuzz {

// An executor picked from `key` (any number the input fixes): 2, 3, 7 or 16 parts, run on real
// threads or on the calling thread in reverse order (cheaper, and an order a pool rarely takes).
inline modelopt::Executor ThreadsFor(std::size_t key) {
  static const std::uint32_t kCounts[] = {2, 3, 7, 16};
  const std::uint32_t threads = kCounts[key % 4];
  return (key / 4) % 4 == 0 ? testthreads::Threads(threads) : testthreads::Reversed(threads);
}

}  // namespace fuzz
