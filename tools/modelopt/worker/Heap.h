// The allocator of a worker process, set for a job's large arrays.
#pragma once

#include <cstddef>

namespace modelopt::io {

// Sets up the heap of the calling process, once, for a job that allocates, frees and allocates
// again arrays of tens to hundreds of megabytes on several threads: every block up to 32 MiB comes
// from one heap that is never given back to the system while the process lives, so that freed
// memory is used again without new page faults and no thread's free unmaps memory the others map;
// and the first `reserve` bytes of that heap are asked for in huge pages, where the system offers
// them (transparent huge pages on request), which cuts the page faults of fresh memory by 512.
// Memory is still taken only as it is written, so the resident-size watch of a memory limit sees
// what the job uses. Meant for a worker child at its start, before it starts threads; does
// nothing under AddressSanitizer, which has its own allocator, and nothing the system refuses.
void PrepareHeapForLargeArrays(std::size_t reserve);

}  // namespace modelopt::io
