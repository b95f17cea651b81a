/*
 * Counts, reads and appends the points and faces of a batch through templates shared by both
 * arrays. Reads recompute the count, then split the index into chunk and offset; appends look at
 * the last chunk only. No count is cached, so chunks edited directly show at the next call.
 */
#include "hostapi/DataBatch.h"

#include <stdexcept>

namespace Qarn3DViewAPI {
namespace {

// a chunk size of 0 would divide by zero; it behaves as 1
std::uint32_t EffectiveChunkSize(std::uint32_t chunkSize) { return chunkSize == 0 ? 1u : chunkSize; }

template <class T>
std::uint32_t CountOf(const ChunkedArray<T>& array, std::uint32_t chunkSize) {
  if (array.chunks.empty()) return 0;
  const auto full = static_cast<std::uint32_t>(array.chunks.size() - 1);
  // With size 4, chunks of 4, 4 and 2 elements give 2 * 4 + 2 = 10; chunks of 1 and 2 give 6,
  // though only 3 exist.
  return full * EffectiveChunkSize(chunkSize) + static_cast<std::uint32_t>(array.chunks.back().size());
}

template <class T>
T& ElementOf(ChunkedArray<T>& array, std::uint32_t chunkSize, std::uint32_t index, T& fallback) {
  if (index >= CountOf(array, chunkSize)) return fallback;
  const std::uint32_t size = EffectiveChunkSize(chunkSize);
  const std::uint32_t chunk = index / size;
  const std::uint32_t offset = index % size;
  // In that second case index 2 passes the count test but maps to chunk 0, offset 2, which is
  // absent.
  if (chunk >= array.chunks.size() || offset >= array.chunks[chunk].size())
    throw std::out_of_range("invalid vector<T> subscript");
  return array.chunks[chunk][offset];
}

template <class T>
bool Append(ChunkedArray<T>& array, std::uint32_t chunkSize, const T& element) {
  try {
    // copy first: the element may live in the chunk that is about to grow
    const T copy = element;
    const std::uint32_t size = EffectiveChunkSize(chunkSize);
    if (array.chunks.empty() || array.chunks.back().size() >= size) {
      array.chunks.emplace_back();
      // Room for the whole chunk up front keeps later appends from reallocating it and
      // invalidating references to its elements.
      array.chunks.back().reserve(size);
    }
    array.chunks.back().push_back(copy);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::uint32_t DataBatch::GetPointCount() const { return CountOf(m_points, m_pointChunkSize); }

std::uint32_t DataBatch::GetFaceCount() const { return CountOf(m_faces, m_faceChunkSize); }

DataPoint& DataBatch::GetPoint(std::uint32_t index) {
  static DataPoint defaultPoint = [] {
    DataPoint p;
    p.normal = {0.0, 0.0, 1.0};
    return p;
  }();
  return ElementOf(m_points, m_pointChunkSize, index, defaultPoint);
}

DataFace& DataBatch::GetFace(std::uint32_t index) {
  static DataFace defaultFace;
  return ElementOf(m_faces, m_faceChunkSize, index, defaultFace);
}

bool DataBatch::AddPoint(const DataPoint& point) { return Append(m_points, m_pointChunkSize, point); }

bool DataBatch::AddFace(const DataFace& face) { return Append(m_faces, m_faceChunkSize, face); }

}  // namespace Qarn3DViewAPI
