// Replaces the global operator new of the test binary to keep the largest single request.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Atomic because the code under test allocates from several threads at once.
std::atomic<std::size_t> g_largest{0};
}

std::size_t LargestAllocation() { return g_largest.load(); }
void ResetLargestAllocation() { g_largest = 0; }

void* operator new(std::size_t size) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange loads the current maximum into `seen`, so the loop ends once this size is
  // stored or another thread has stored one at least as large.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would pass for a failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
