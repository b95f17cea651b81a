// Batch operations against a model of the same rules: a flat list of the elements in storage order
// plus the length of every chunk. After the batch is decoded, the rest of the input is a sequence
// of reads, writes through returned references and appends; every result, every error and the
// final layout must match the model, and appends must never move a stored element.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "BatchModel.h"
#include "FuzzBatch.h"

namespace {

using namespace fuzz;

template <class T, class Same>
void CheckLayout(const std::vector<std::vector<T>>& chunks, const Model<T>& model, Same same) {
  FUZZ_CHECK(chunks.size() == model.Lengths().size(), "number of chunks differs from the model");
  std::size_t at = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    FUZZ_CHECK(chunks[c].size() == model.Lengths()[c], "chunk length differs from the model");
    for (const T& element : chunks[c]) FUZZ_CHECK(same(element, model.Flat()[at++]), "element differs from the model");
  }
}

// Where every chunk's elements live before an append, to show afterwards that none moved.
template <class T>
struct Placement {
  std::vector<const T*> data;
  std::vector<std::size_t> size;
  std::vector<std::size_t> capacity;
  explicit Placement(const std::vector<std::vector<T>>& chunks) {
    for (const auto& chunk : chunks) {
      data.push_back(chunk.data());
      size.push_back(chunk.size());
      capacity.push_back(chunk.capacity());
    }
  }
  // The last chunk may move only when the element went into it and its room was used up: a chunk
  // that the host filled to capacity grows by the usual rule. Every other chunk stays in place.
  void Check(const std::vector<std::vector<T>>& chunks, bool opened, std::uint32_t step) const {
    for (std::size_t c = 0; c < data.size(); ++c) {
      const bool mayMove = !opened && c + 1 == data.size() && size[c] == capacity[c];
      if (size[c] > 0 && !mayMove) FUZZ_CHECK(chunks[c].data() == data[c], "an append moved stored elements");
    }
    if (opened) FUZZ_CHECK(chunks.back().capacity() >= step, "an opened chunk lacks room for the chunk size");
  }
};

// Reads index `index` from the batch through `get` and compares with the model: the element
// itself (same address as the storage), the shared default, or the subscript error.
template <class T, class Get, class Same>
void CheckRead(std::vector<std::vector<T>>& chunks, Model<T>& model, std::uint32_t index, const T* fallback, Get get,
               Same same) {
  const std::int64_t where = model.Resolve(index);
  try {
    T& got = get(index);
    FUZZ_CHECK(where != Model<T>::kError, "indexed access returned where it must raise");
    if (where == Model<T>::kDefault) {
      FUZZ_CHECK(&got == fallback, "an index at or beyond the count did not return the shared default");
    } else {
      FUZZ_CHECK(&got == &chunks[model.ChunkOf(index)][model.OffsetOf(index)], "reference is not the stored element");
      FUZZ_CHECK(same(got, model.At(where)), "read value differs from the model");
    }
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK(IsSubscriptError(e), "out_of_range with another message");
    FUZZ_CHECK(where == Model<T>::kError, "indexed access raised where the model has an element");
  }
}

constexpr std::uint32_t kMaxReserve = 1u << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  Limits limits;
  limits.maxPoints = 1024;
  limits.maxFaces = 1024;
  BatchDecoder decode(in, limits);
  DataBatch batch = decode.Batch();

  Model<DataPoint> points(batch.m_points.chunks, batch.m_pointChunkSize);
  Model<DataFace> faces(batch.m_faces.chunks, batch.m_faceChunkSize);
  DataBatch empty;
  const DataPoint* defaultPoint = &empty.GetPoint(0);
  const DataFace* defaultFace = &empty.GetFace(0);
  auto getPoint = [&](std::uint32_t i) -> DataPoint& { return batch.GetPoint(i); };
  auto getFace = [&](std::uint32_t i) -> DataFace& { return batch.GetFace(i); };
  auto samePoint = [](const DataPoint& a, const DataPoint& b) { return SamePoint(a, b); };
  auto sameFace = [](const DataFace& a, const DataFace& b) { return SameFace(a, b); };

  for (int op = 0; op < 2048 && !in.Empty(); ++op) {
    switch (in.U8() % 7) {
      case 0:
        CheckRead(batch.m_points.chunks, points, decode.Index(points.Count(), 0), defaultPoint, getPoint, samePoint);
        break;
      case 1:
        CheckRead(batch.m_faces.chunks, faces, decode.Index(points.Count(), 0), defaultFace, getFace, sameFace);
        break;
      case 2: {  // write through a reference to a stored point
        const std::uint32_t index = decode.Index(points.Count(), 1);
        const DataPoint value = decode.Point(index);
        const std::int64_t where = points.Resolve(index);
        if (where < 0) break;
        batch.GetPoint(index) = value;
        points.At(where) = value;
        break;
      }
      case 3: {
        const std::uint32_t index = decode.Index(faces.Count(), 1);
        const DataFace value = decode.Face(points.Count());
        const std::int64_t where = faces.Resolve(index);
        if (where < 0) break;
        batch.GetFace(index) = value;
        faces.At(where) = value;
        break;
      }
      case 4: {  // append a new point, or a copy of one read from the batch itself
        DataPoint value;
        const DataPoint* source = &value;
        const bool self = (in.U8() & 1) != 0;
        if (self) {
          const std::uint32_t index = decode.Index(points.Count(), 2);
          const std::int64_t where = points.Resolve(index);
          if (where == Model<DataPoint>::kError) break;
          value = where == Model<DataPoint>::kDefault ? *defaultPoint : points.At(where);
          source = &batch.GetPoint(index);
        } else {
          value = decode.Point(points.Count());
        }
        if (points.OpensChunk() && points.Step() > kMaxReserve) break;  // would reserve gigabytes
        const Placement<DataPoint> before(batch.m_points.chunks);
        const bool opened = points.OpensChunk();
        FUZZ_CHECK(batch.AddPoint(*source), "AddPoint returned false");
        points.Append(value);
        before.Check(batch.m_points.chunks, opened, points.Step());
        break;
      }
      case 5: {
        DataFace value;
        const DataFace* source = &value;
        const bool self = (in.U8() & 1) != 0;
        if (self) {
          const std::uint32_t index = decode.Index(faces.Count(), 2);
          const std::int64_t where = faces.Resolve(index);
          if (where == Model<DataFace>::kError) break;
          value = where == Model<DataFace>::kDefault ? *defaultFace : faces.At(where);
          source = &batch.GetFace(index);
        } else {
          value = decode.Face(points.Count());
        }
        if (faces.OpensChunk() && faces.Step() > kMaxReserve) break;
        const Placement<DataFace> before(batch.m_faces.chunks);
        const bool opened = faces.OpensChunk();
        FUZZ_CHECK(batch.AddFace(*source), "AddFace returned false");
        faces.Append(value);
        before.Check(batch.m_faces.chunks, opened, faces.Step());
        break;
      }
      default:
        CheckLayout(batch.m_points.chunks, points, samePoint);
        CheckLayout(batch.m_faces.chunks, faces, sameFace);
        break;
    }
    FUZZ_CHECK(batch.GetPointCount() == points.Count(), "point count differs from the model");
    FUZZ_CHECK(batch.GetFaceCount() == faces.Count(), "face count differs from the model");
  }
  CheckLayout(batch.m_points.chunks, points, samePoint);
  CheckLayout(batch.m_faces.chunks, faces, sameFace);
  CheckDefaults();
  return 0;
}
