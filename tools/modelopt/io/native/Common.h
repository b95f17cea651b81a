// Shared by the native readers and writers: threads, batch layout, joining equal keys, numbers in
// text. Internal to tools/modelopt/io/native.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hostapi/DataBatch.h"
#include "tools/modelopt/io/native/NativeIO.h"

namespace modelopt::io::native::detail {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

unsigned ThreadCount(unsigned asked);

// Calls fn(begin, end, part) for `parts` consecutive slices of [0, n), each on its own thread (the
// first on the calling thread). Slices are as even as integer division makes them. A thread that
// cannot start (the process is out of threads or address space) leaves its slice and the later
// ones to the calling thread, down to running them all there; every slice runs either way. An
// exception from a slice is rethrown once every slice has ended: the lowest slice's, so that the
// error does not depend on which threads started.
template <class F>
void ParallelFor(std::size_t n, unsigned parts, F&& fn) {
  parts = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(parts, n)));
  if (parts <= 1) {
    fn(std::size_t{0}, n, 0u);
    return;
  }
  auto slice = [n, parts](unsigned p) { return n / parts * p + std::min<std::size_t>(p, n % parts); };
  std::vector<std::exception_ptr> failures(parts);
  auto run = [&fn, &slice, &failures](unsigned p) noexcept {
    try {
      fn(slice(p), slice(p + 1), p);
    } catch (...) {
      failures[p] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  unsigned started = 1;
  for (; started < parts; ++started) {
    try {
      pool.emplace_back(run, started);
    } catch (const std::exception&) {
      break;  // std::system_error (EAGAIN), or no memory for the thread's state
    }
  }
  run(0);
  for (unsigned p = started; p < parts; ++p) run(p);
  for (std::thread& t : pool) t.join();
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

// ---- batch layout ----

inline std::uint32_t StepOf(std::uint32_t chunkSize) { return chunkSize == 0 ? 1u : chunkSize; }

// Gives `array` exactly `count` elements, value-initialised, in the chunks AddPoint / AddFace would
// have made: each chunk with room for the chunk size, all but the last full.
template <class T>
void Allocate(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t count) {
  const std::size_t step = StepOf(chunkSize);
  array.chunks.clear();
  array.chunks.reserve((count + step - 1) / step);
  for (std::size_t done = 0; done < count; done += step) {
    array.chunks.emplace_back();
    array.chunks.back().reserve(step);
    array.chunks.back().resize(std::min(step, count - done));
  }
}

// Appends elements one at a time into chunks of the batch layout, opening each chunk when the last
// is full; faster than AddPoint / AddFace for the same result.
template <class T>
class Appender {
 public:
  Appender(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize) : array_(array), step_(StepOf(chunkSize)) {}
  void Add(const T& element) {
    if (array_.chunks.empty() || array_.chunks.back().size() >= step_) {
      array_.chunks.emplace_back();
      array_.chunks.back().reserve(step_);
    }
    array_.chunks.back().push_back(element);
  }

 private:
  Qarn3DViewAPI::ChunkedArray<T>& array_;
  std::size_t step_;
};

template <class T>
T& ElementAt(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t k) {
  const std::size_t step = StepOf(chunkSize);
  return array.chunks[k / step][k % step];
}
template <class T>
const T& ElementAt(const Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t k) {
  const std::size_t step = StepOf(chunkSize);
  return array.chunks[k / step][k % step];
}

// Calls fn(element, index) for each element of [begin, end) of a regular array, chunk by chunk.
template <class T, class F>
void ForRange(Qarn3DViewAPI::ChunkedArray<T>& array, std::uint32_t chunkSize, std::size_t begin, std::size_t end,
              F&& fn) {
  const std::size_t step = StepOf(chunkSize);
  for (std::size_t k = begin; k < end;) {
    std::vector<T>& chunk = array.chunks[k / step];
    const std::size_t stop = std::min(end, k - k % step + chunk.size());
    for (std::size_t at = k % step; k < stop; ++k, ++at) fn(chunk[at], k);
  }
}

// ---- joining equal keys ----

// A 32-bit float's bits for hashing, with -0 made +0 (they compare equal).
inline std::uint32_t HashBits(float value) {
  if (value == 0.0f) return 0;
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline std::uint32_t Mix(std::uint32_t h, std::uint32_t value) {
  h ^= value;
  h *= 0x9E3779B1u;
  return h ^ (h >> 15);
}

inline std::uint32_t Finish(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h ^ (h >> 16);
}

// The elements of [0, n) grouped by equal keys. Element i belongs to point pointOf[i]; points are
// numbered in the order of their first element, and first[k] is the first element of point k (so
// `first` increases). An element that `alone` marks joins no other (a key holding a NaN).
struct Joined {
  std::vector<std::uint32_t> pointOf;
  std::vector<std::uint32_t> first;
};

// hash(i) -> uint32, alone(i) -> bool, equal(i, j) -> bool. The result does not depend on
// `threads`: each thread owns the keys whose hash falls in its share and numbers them in element
// order, and the shares are merged by first element.
template <class Hash, class Alone, class Equal>
Joined Join(std::uint32_t n, const Hash& hash, const Alone& alone, const Equal& equal, unsigned threads) {
  Joined out;
  out.pointOf.resize(n);
  std::vector<std::uint32_t> hashes(n);
  constexpr std::uint32_t kAlone = std::numeric_limits<std::uint32_t>::max();
  const unsigned parts = static_cast<unsigned>(std::max<std::uint32_t>(1, std::min<std::uint32_t>(threads, n / 4096)));
  ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t i = begin; i < end; ++i) {
      hashes[i] = hash(static_cast<std::uint32_t>(i));
      out.pointOf[i] = alone(static_cast<std::uint32_t>(i)) ? kAlone : 0;
    }
  });
  auto shareOf = [parts](std::uint32_t h) {
    return static_cast<unsigned>((static_cast<std::uint64_t>(h) * parts) >> 32);
  };
  // per share: its points' first elements, in element order
  std::vector<std::vector<std::uint32_t>> firsts(parts);
  ParallelFor(parts, parts, [&](std::size_t share, std::size_t, unsigned) {
    std::uint32_t members = 0;
    for (std::uint32_t i = 0; i < n; ++i) members += shareOf(hashes[i]) == share;
    // a slot holds the hash (high half) and the local point + 1 (low half; 0 is empty), so that a
    // probe reads the element's key only when the hashes match; the table doubles at half full
    std::size_t capacity = 64;
    while (capacity < members / 2) capacity *= 2;
    std::vector<std::uint64_t> slots(capacity, 0);
    std::size_t mask = capacity - 1;
    std::vector<std::uint32_t>& first = firsts[share];
    first.reserve(members / 4 + 16);
    auto grow = [&] {
      std::vector<std::uint64_t> bigger(slots.size() * 2, 0);
      const std::size_t m = bigger.size() - 1;
      for (const std::uint64_t slot : slots) {
        if (slot == 0) continue;
        std::size_t s = static_cast<std::uint32_t>(slot >> 32) & m;
        while (bigger[s] != 0) s = (s + 1) & m;
        bigger[s] = slot;
      }
      slots.swap(bigger);
      mask = m;
    };
    std::size_t used = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t h = hashes[i];
      if (shareOf(h) != share) continue;
      const auto local = static_cast<std::uint32_t>(first.size());
      if (out.pointOf[i] == kAlone) {
        out.pointOf[i] = local;
        first.push_back(i);
        continue;
      }
      if (2 * (used + 1) > slots.size()) grow();
      // the low bits pick the slot; the high ones picked the share
      for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const std::uint64_t slot = slots[s];
        if (slot == 0) {
          slots[s] = static_cast<std::uint64_t>(h) << 32 | (local + 1);
          ++used;
          out.pointOf[i] = local;
          first.push_back(i);
          break;
        }
        if (static_cast<std::uint32_t>(slot >> 32) == h) {
          const auto point = static_cast<std::uint32_t>(slot) - 1;
          if (equal(first[point], i)) {
            out.pointOf[i] = point;
            break;
          }
        }
      }
    }
  });
  // number the points by first element: count the firsts in each slice, then give them their ids
  auto isFirst = [&](std::size_t i) {
    return firsts[shareOf(hashes[i])][out.pointOf[i]] == static_cast<std::uint32_t>(i);
  };
  std::vector<std::size_t> before(parts + 1, 0);
  ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned part) {
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) count += isFirst(i);
    before[part + 1] = count;
  });
  for (unsigned p = 0; p < parts; ++p) before[p + 1] += before[p];
  out.first.resize(before[parts]);
  std::vector<std::vector<std::uint32_t>> global(parts);
  for (unsigned p = 0; p < parts; ++p) global[p].resize(firsts[p].size());
  ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned part) {
    std::size_t id = before[part];
    for (std::size_t i = begin; i < end; ++i) {
      if (!isFirst(i)) continue;
      global[shareOf(hashes[i])][out.pointOf[i]] = static_cast<std::uint32_t>(id);
      out.first[id++] = static_cast<std::uint32_t>(i);
    }
  });
  ParallelFor(n, parts, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t i = begin; i < end; ++i) out.pointOf[i] = global[shareOf(hashes[i])][out.pointOf[i]];
  });
  return out;
}

// ---- numbers in text ----

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// True when [p, end) holds a NUL, a form feed, a vertical tab or a carriage return that does not
// end a line. The text readers here take all four for spaces; Assimp's end a line at the first, the
// second and the fourth, and take a vertical tab for part of a word, so they read other lines or
// words: a file holding one is left to Assimp. Without an early exit, so that it compiles to
// vector code and costs little beside the parsing.
inline bool HasStrayControl(const char* p, const char* end) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  unsigned stray = 0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const char c = p[k];
    stray |= static_cast<unsigned>(c == '\0') | static_cast<unsigned>(c == '\f') | static_cast<unsigned>(c == '\v') |
             (static_cast<unsigned>(c == '\r') & static_cast<unsigned>(p[k + 1] != '\n'));
  }
  if (n > 0)
    stray |= static_cast<unsigned>(p[n - 1] == '\0') | static_cast<unsigned>(p[n - 1] == '\f') |
             static_cast<unsigned>(p[n - 1] == '\v');
  return stray != 0;
}

enum class Number { kOk, kBad, kBeyondRange };

// Reads a float at [p, end) after any spaces; moves p past it, or on failure to where it starts.
// A number too large for a float is kBeyondRange (rounding would make it an infinity, a point
// the file did not mean); one too small for it becomes zero of its sign, as rounding gives.
inline Number ParseFloat(const char*& p, const char* end, float& value) {
  while (p < end && IsSpace(*p)) ++p;
  const char* at = p < end && *p == '+' ? p + 1 : p;
  if (at != p && at < end && (*at == '-' || *at == '+')) return Number::kBad;  // "+-1" is no number
  const std::from_chars_result r = std::from_chars(at, end, value);
  if (r.ec == std::errc()) {
    p = r.ptr;
    return Number::kOk;
  }
  if (r.ec != std::errc::result_out_of_range) return Number::kBad;
  double wide = 0;
  const std::from_chars_result rd = std::from_chars(at, end, wide);
  if (rd.ec == std::errc()) {
    if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) return Number::kBeyondRange;
    value = static_cast<float>(wide);
  } else {
    // beyond a double too: a large exponent, or hundreds of digits, of either sign
    const char* e = std::find_if(at, rd.ptr, [](char c) { return c == 'e' || c == 'E'; });
    const char* point = std::find(at, e, '.');
    const bool large = e != rd.ptr ? e + 1 < rd.ptr && e[1] != '-'
                                   : std::find_if(at, point, [](char c) { return c >= '1' && c <= '9'; }) != point;
    if (large) return Number::kBeyondRange;
    value = *at == '-' ? -0.0f : 0.0f;
  }
  p = rd.ptr;
  return Number::kOk;
}

// Why a number at p (where ParseFloat left it) was not read, for a file of `format` ("OBJ").
inline std::string BeyondRange(const char* format, const char* p, const char* end) {
  const char* stop = p;
  while (stop < end && stop - p < 40 && !IsSpace(*stop) && *stop != '\n') ++stop;
  return std::string("malformed ") + format + " file: the number '" + std::string(p, stop) +
         "' lies beyond the range of 32-bit floats";
}

inline bool ParseInt(const char*& p, const char* end, std::int64_t& value) {
  while (p < end && IsSpace(*p)) ++p;
  if (p < end && *p == '+') {
    if (p + 1 < end && (p[1] == '-' || p[1] == '+')) return false;  // "+-1" is no number
    ++p;
  }
  const std::from_chars_result r = std::from_chars(p, end, value);
  if (r.ec != std::errc()) return false;
  p = r.ptr;
  return true;
}

// The float `value` in the fewest digits that read back to it.
inline char* PutFloat(char* out, float value) { return std::to_chars(out, out + 32, value).ptr; }
inline char* PutUint(char* out, std::uint64_t value) { return std::to_chars(out, out + 24, value).ptr; }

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

inline bool IsNaN3(const float* v) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

inline double Widen(float v) { return static_cast<double>(v); }

// The unit normal of triangle (a, b, c) in 32-bit, from the 64-bit cross product of its edges;
// zero for a triangle without area or with a non-finite corner.
void FacetNormal(const Qarn3DViewAPI::AcGeVector3d& a, const Qarn3DViewAPI::AcGeVector3d& b,
                 const Qarn3DViewAPI::AcGeVector3d& c, float out[3]);

// Per-format readers and writers (Stl.cpp, Ply.cpp, Obj.cpp).
ReadResult ReadStl(const char* data, std::size_t size, const ReadOptions& options);
ReadResult ReadPly(const char* data, std::size_t size, const ReadOptions& options);
ReadResult ReadObj(const char* data, std::size_t size, const ReadOptions& options);
std::string WriteStl(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped);
std::string WritePly(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped);
std::string WriteObj(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped);

inline ReadResult Failed(ReadStatus status, std::string why) {
  ReadResult r;
  r.status = status;
  r.error = std::move(why);
  return r;
}

// The triangles of a mesh that a writer puts out, read in place: those that name a missing point
// are left out, and counted into `skipped` once, on construction.
class KeptFaces {
 public:
  KeptFaces(const Mesh& mesh, std::uint64_t& skipped);
  std::size_t size() const { return total_; }  // every triangle, kept or not
  std::uint64_t kept() const { return kept_; }
  // triangle f of the batch, when it is kept
  bool Kept(std::size_t f, DataFace& face) const {
    face = ElementAt(batch_.m_faces, batch_.m_faceChunkSize, f);
    return face.i0 < points_ && face.i1 < points_ && face.i2 < points_;
  }

 private:
  const DataBatch& batch_;
  std::uint32_t points_;
  std::size_t total_ = 0;
  std::uint64_t kept_ = 0;
};

}  // namespace modelopt::io::native::detail
