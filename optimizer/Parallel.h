// Running a pass's parts on a host's Executor: errors raised in a part are carried back to the
// calling thread. Internal; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "optimizer/MeshOps.h"

namespace modelopt::detail {

// The most parts a pass is split into (more threads than this share them).
constexpr std::uint32_t kMaxParts = 256;

// Elements (points plus faces) per part below which a pass is not split further: smaller parts
// cost more to hand out than to run. A variable so that the tests can split small batches.
extern std::uint32_t g_partGrain;

// Parts to split a pass over `elements` into: the executor's thread count, at most kMaxParts and
// one per g_partGrain elements, and at least 1.
inline std::uint32_t PartsFor(const Executor& executor, std::uint64_t elements) {
  if (executor.run == nullptr || executor.threads <= 1) return 1;
  std::uint64_t parts = executor.threads < kMaxParts ? executor.threads : kMaxParts;
  const std::uint64_t most = elements / (g_partGrain == 0 ? 1 : g_partGrain);
  if (most < parts) parts = most;
  return parts == 0 ? 1u : static_cast<std::uint32_t>(parts);
}

// Calls f(i) for every i in [0, parts), on the executor when parts > 1, else on this thread, and
// returns when all have returned. Every part runs even when another raises; afterwards the error of
// the lowest-numbered part that raised passes through, so which error a caller sees does not
// depend on timing.
template <class F>
void RunParts(const Executor& executor, std::uint32_t parts, F&& f) {
  if (parts <= 1 || executor.run == nullptr) {
    for (std::uint32_t i = 0; i < parts; ++i) f(i);
    return;
  }
  struct Shared {
    F* f;
    std::mutex lock;
    std::exception_ptr error;
    std::size_t errorPart;
  } shared{&f, {}, nullptr, 0};
  executor.run(
      executor.ctx, parts,
      [](void* arg, std::size_t index) {
        auto& s = *static_cast<Shared*>(arg);
        try {
          (*s.f)(static_cast<std::uint32_t>(index));
        } catch (...) {
          const std::lock_guard<std::mutex> hold(s.lock);
          if (!s.error || index < s.errorPart) {
            s.error = std::current_exception();
            s.errorPart = index;
          }
        }
      },
      &shared);
  if (shared.error) std::rethrow_exception(shared.error);
}

// The part of [0, count) that part `part` of `parts` covers: [Begin(part), Begin(part + 1)).
inline std::uint32_t PartBegin(std::uint32_t count, std::uint32_t parts, std::uint32_t part) {
  return static_cast<std::uint32_t>(std::uint64_t{count} * part / parts);
}

}  // namespace modelopt::detail
