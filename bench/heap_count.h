// Heap accounting for the benchmarks: linking heap_count.cpp replaces the global operator new and
// delete of the whole process (shared libraries included) with counting versions.
#pragma once

#include <cstddef>

namespace modelopt_bench {

// Bytes allocated through operator new and not yet deleted (usable sizes, so padding included).
std::size_t LiveHeapBytes();
// The highest LiveHeapBytes() since the last ResetHeapPeak().
std::size_t PeakHeapBytes();
// Starts a new peak at the current live bytes.
void ResetHeapPeak();

}  // namespace modelopt_bench
