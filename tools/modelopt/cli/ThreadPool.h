// Runs a number of independent tasks on a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace modelopt::tool {

// Calls task(i) for every i in [0, count), each once, on min(threads, count) threads (at least
// one; with one, on the calling thread). The threads take the next index as they finish one, so
// the tasks start in index order. Returns when every task has returned; `task` must not throw.
template <class Task>
void RunOnThreads(std::size_t count, std::size_t threads, Task&& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) task(i);
  };
  threads = std::min(std::max<std::size_t>(threads, 1), count);
  if (threads <= 1) {
    work();
    return;
  }
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& thread : pool) thread.join();
}

}  // namespace modelopt::tool
