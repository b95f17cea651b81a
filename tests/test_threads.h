// Executors for the tests of the passes that take one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "optimizer/MeshOps.h"
#include "optimizer/Parallel.h"

namespace testthreads {

// The thread counts that every threaded pass is checked at against its single-threaded result.
inline constexpr std::uint32_t kThreadCounts[] = {1, 2, 3, 7, 16};

// The library's executor on `threads` threads. The passes split batches of any size (a part per
// element at least), so that the small batches of the tests are cut into as many parts as threads.
inline modelopt::Executor Threads(std::uint32_t threads) {
  modelopt::detail::g_partGrain = 1;
  return modelopt::ThreadExecutor(threads);
}

// An executor that claims `threads` threads but runs every task on the calling thread, last index
// first: the split code paths, in an order no real pool is likely to take, deterministically (the
// failing allocator counts allocations on one thread).
inline modelopt::Executor Reversed(std::uint32_t threads) {
  modelopt::detail::g_partGrain = 1;
  modelopt::Executor e;
  e.threads = threads;
  e.run = [](void*, std::size_t tasks, modelopt::Executor::Task task, void* arg) {
    for (std::size_t i = tasks; i-- > 0;) task(arg, i);
  };
  return e;
}

}  // namespace testthreads
