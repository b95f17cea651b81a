// The built-in executor: threads started for each run and joined before it returns.
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "optimizer/MeshOps.h"
#include "optimizer/Parallel.h"

namespace modelopt {

std::uint32_t detail::g_partGrain = 8192;

namespace {

// The thread count travels in the executor's context pointer: the executor owns nothing, so a
// copy of it is all a host keeps.
void RunOnThreads(void* ctx, std::size_t tasks, Executor::Task task, void* arg) {
  if (tasks == 0) return;
  const auto threads = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(ctx));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < tasks; i = next.fetch_add(1)) task(arg, i);
  };
  const std::size_t helpers = (threads < tasks ? threads : tasks) - 1;
  // a fixed array of threads: nothing but the threads themselves is allocated
  constexpr std::size_t kMost = 256;
  std::thread started[kMost];
  std::size_t count = 0;
  for (; count < helpers && count < kMost; ++count) {
    try {
      started[count] = std::thread(work);
    } catch (...) {
      break;  // the running threads share what this one would have done
    }
  }
  work();
  for (std::size_t k = 0; k < count; ++k) started[k].join();
}

}  // namespace

Executor ThreadExecutor(std::uint32_t threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (threads > 257) threads = 257;
  Executor e;
  e.run = RunOnThreads;
  e.ctx = reinterpret_cast<void*>(static_cast<std::uintptr_t>(threads));
  e.threads = threads;
  return e;
}

}  // namespace modelopt
