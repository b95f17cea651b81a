// The threads of the native readers and writers: how many, slices of work run on them, and blocks
// formatted on them and handed to a sink in order. Internal to tools/modelopt/io/native.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/modelopt/io/native/NativeIO.h"

namespace modelopt::io::native::detail {

unsigned ThreadCount(unsigned asked);

// Calls fn(begin, end, part) for `parts` consecutive slices of [0, n), each on its own thread (the
// first on the calling thread). Slices are as even as integer division makes them.
template <class F>
void ParallelFor(std::size_t n, unsigned parts, F&& fn) {
  parts = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(parts, n)));
  if (parts <= 1) {
    fn(std::size_t{0}, n, 0u);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  auto slice = [n, parts](unsigned p) { return n / parts * p + std::min<std::size_t>(p, n % parts); };
  for (unsigned p = 1; p < parts; ++p) pool.emplace_back([&fn, &slice, p] { fn(slice(p), slice(p + 1), p); });
  fn(slice(0), slice(1), 0u);
  for (std::thread& t : pool) t.join();
}

// ParallelFor over elements: a thread for each 16384 of them at most, so that small meshes stay
// on the calling thread.
template <class F>
void ParallelElements(std::size_t n, unsigned threads, F&& fn) {
  ParallelFor(n, static_cast<unsigned>(std::min<std::size_t>(threads, n / 16384 + 1)), std::forward<F>(fn));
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
  std::thread writer;
  auto hand = [&] {
    for (std::size_t b = 0; b < pending && ok; ++b) {
      if (!writing[b].empty()) ok = sink(writing[b].data(), writing[b].size());
    }
  };
  for (std::size_t wave = 0; wave < blocks; wave += threads) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, blocks - wave));
    ParallelFor(n, n, [&](std::size_t b, std::size_t, unsigned) {
      const std::size_t begin = (wave + b) * block;
      formatting[b].clear();
      format(begin, std::min(count, begin + block), formatting[b]);
    });
    if (writer.joinable()) writer.join();
    if (!ok) return false;
    formatting.swap(writing);
    pending = n;
    if (blocks <= threads) {
      hand();  // one wave: nothing to overlap
    } else {
      writer = std::thread(hand);
    }
  }
  if (writer.joinable()) writer.join();
  return ok;
}

}  // namespace modelopt::io::native::detail
