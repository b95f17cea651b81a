#include "tools/modelopt/worker/Heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define MODELOPT_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODELOPT_HEAP_ASAN 1
#endif
#endif

namespace modelopt::io {

void PrepareHeapForLargeArrays(std::size_t reserve) {
#if defined(MODELOPT_HEAP_ASAN) || !defined(__GLIBC__)
  (void)reserve;
#else
  static bool done = false;
  if (done) return;
  done = true;
  // one arena: the threads' blocks come from the same heap as the calling thread's (they are few
  // and large, so its lock is rarely waited on)
  mallopt(M_ARENA_MAX, 1);
  // up to 32 MiB (the most glibc takes) from the heap rather than from mappings of their own, and
  // nothing trimmed: a block freed is there for the next one
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT32_MAX);
  if (reserve == 0) return;
  // the heap grows by `reserve` at its next growth: made to grow now, its pages (not yet taken)
  // are then asked for in huge pages; growth past it gets small pages, as before
  mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(reserve, INT32_MAX)));
  // (a block larger than any free end the caller's heap left makes it grow)
  void* const first = std::malloc(4 << 20);
  const auto begin = reinterpret_cast<std::uintptr_t>(first);
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  mallopt(M_TOP_PAD, 0);
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  if (first != nullptr && end != static_cast<std::uintptr_t>(-1) && end > from + kHuge)
    madvise(reinterpret_cast<void*>(from), (end - from) & ~(kHuge - 1), MADV_HUGEPAGE);
  std::free(first);
#endif
}

}  // namespace modelopt::io
