// The threads of the native readers and writers: how many, slices of work run on them, and blocks
// formatted on them and handed to a sink in order. Internal to tools/modelopt/io/native.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "optimizer/MeshOps.h"
#include "tools/modelopt/io/native/Layout.h"
#include "tools/modelopt/io/native/NativeIO.h"

namespace modelopt::io::native::detail {

unsigned ThreadCount(unsigned asked);

// Calls fn(begin, end, part) for `parts` consecutive slices of [0, n), on the threads of the
// library's pool (modelopt::ThreadExecutor: started once, parked between runs, so that a run
// costs no thread starts) and the calling thread. Slices are as even as integer division makes
// them. Where the pool has fewer threads (they could not start, or it is busy with another
// thread's run), the threads it has, down to the calling thread alone, run every slice. An
// exception from a slice is rethrown once every slice has ended: the lowest slice's, so that the
// error does not depend on which threads ran what.
template <class F>
void ParallelFor(std::size_t n, unsigned parts, F&& fn) {
  parts = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(parts, n)));
  if (parts <= 1) {
    fn(std::size_t{0}, n, 0u);
    return;
  }
  auto slice = [n, parts](std::size_t p) { return n / parts * p + std::min<std::size_t>(p, n % parts); };
  std::vector<std::exception_ptr> failures(parts);
  auto run = [&fn, &slice, &failures](std::size_t p) noexcept {
    try {
      fn(slice(p), slice(p + 1), static_cast<unsigned>(p));
    } catch (...) {
      failures[p] = std::current_exception();
    }
  };
  using Run = decltype(run);
  const modelopt::Executor executor = modelopt::ThreadExecutor(parts);
  executor.run(
      executor.ctx, parts, [](void* arg, std::size_t p) { (*static_cast<Run*>(arg))(p); }, &run);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// ParallelFor over elements: a thread for each 16384 of them at most, so that small meshes stay
// on the calling thread.
template <class F>
void ParallelElements(std::size_t n, unsigned threads, F&& fn) {
  ParallelFor(n, static_cast<unsigned>(std::min<std::size_t>(threads, n / 16384 + 1)), std::forward<F>(fn));
}

template <class T>
void Allocate(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t count, unsigned threads) {
  const std::size_t step = StepOf(chunkSize);
  const std::size_t chunks = (count + step - 1) / step;
  array.chunks.clear();
  array.chunks.reserve(chunks);
  for (std::size_t k = 0; k < chunks; ++k) {
    array.chunks.emplace_back();
    array.chunks.back().reserve(step);
  }
  ParallelFor(chunks, threads, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t k = begin; k < end; ++k) array.chunks[k].resize(std::min(step, count - k * step));
  });
}

// Formats `count` items through `sink` in order: blocks of `block` items are formatted on up to
// `threads` threads at a time by format(begin, end, bytes), which fills `bytes` (text or binary;
// it may hold an earlier block's bytes, to be appended to after clear() or overwritten after
// resize). The bytes do not depend on the thread count.
template <class Format>
bool WriteText(std::size_t count, std::size_t block, unsigned threads, const Format& format, const Sink& sink) {
  const std::size_t blocks = (count + block - 1) / block;
  threads = std::max(1u, threads);
  // one wave of blocks is handed to the sink on a thread of its own while the next is formatted
  std::vector<std::string> formatting(threads), writing(threads);
  std::size_t pending = 0;
  bool ok = true;
  std::exception_ptr failure;  // what the sink threw on the writer thread
  auto hand = [&]() noexcept {
    try {
      for (std::size_t b = 0; b < pending && ok; ++b) {
        if (!writing[b].empty()) ok = sink(writing[b].data(), writing[b].size());
      }
    } catch (...) {
      ok = false;
      failure = std::current_exception();
    }
  };
  // joined on every way out, an exception from a format call included
  struct Writer {
    std::thread thread;
    void Join() {
      if (thread.joinable()) thread.join();
    }
    ~Writer() { Join(); }
  } writer;
  for (std::size_t wave = 0; wave < blocks; wave += threads) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, blocks - wave));
    ParallelFor(n, n, [&](std::size_t b, std::size_t, unsigned) {
      const std::size_t begin = (wave + b) * block;
      formatting[b].clear();
      format(begin, std::min(count, begin + block), formatting[b]);
    });
    writer.Join();
    if (failure) std::rethrow_exception(failure);
    if (!ok) return false;
    formatting.swap(writing);
    pending = n;
    if (blocks > threads) {
      try {
        writer.thread = std::thread(hand);
      } catch (const std::exception&) {
        // no thread to spare: the wave is handed over here, without the overlap
      }
    }
    if (!writer.thread.joinable()) hand();  // one wave (nothing to overlap), or no writer thread
  }
  writer.Join();
  if (failure) std::rethrow_exception(failure);
  return ok;
}

}  // namespace modelopt::io::native::detail
