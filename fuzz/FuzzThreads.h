// The executors that the fuzz targets run the threaded passes on, for comparing them with the
// single-threaded ones. The targets link the library's objects, so that they can make the passes
// split batches of any size (the fuzzed batches are far below the size where a pass splits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "optimizer/MeshOps.h"
#include "optimizer/Parallel.h"

namespace fuzz {

// An executor picked from `key` (any number the input fixes): 2, 3, 7 or 16 parts, run on real
// threads or on the calling thread in reverse order (cheaper, and an order a pool rarely takes).
inline modelopt::Executor ThreadsFor(std::size_t key) {
  static const std::uint32_t kCounts[] = {2, 3, 7, 16};
  modelopt::detail::g_partGrain = 1;
  const std::uint32_t threads = kCounts[key % 4];
  if ((key / 4) % 4 == 0) return modelopt::ThreadExecutor(threads);
  modelopt::Executor e;
  e.threads = threads;
  e.run = [](void*, std::size_t tasks, modelopt::Executor::Task task, void* arg) {
    for (std::size_t i = tasks; i-- > 0;) task(arg, i);
  };
  return e;
}

}  // namespace fuzz
