// Host mesh records and the batch operations that count, read and append their points and faces.
#pragma once

#include <cstdint>
#include <vector>

#include "modeloptimizer_export.h"

namespace Qarn3DViewAPI {

// A 3D vector of 64-bit components: positions, normals and directions.
struct AcGeVector3d {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// One vertex. `aux` is host data that no operation of the library reads or changes.
struct DataPoint {
  AcGeVector3d position;
  AcGeVector3d normal;
  double aux[2] = {0.0, 0.0};
};

// One triangle: three indices of points of the same batch.
struct DataFace {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  std::uint32_t i2 = 0;
};

// A list of chunks, each a contiguous array with its own reserved room. Growing the list moves the
// chunk descriptors only, never the elements inside them. The array does not know its chunk size:
// the batch holds one per array.
template <class T>
struct ChunkedArray {
  using Chunk = std::vector<T>;
  std::vector<Chunk> chunks;
};

// One mesh batch, owned by the host. Element k of an array lies in chunk k / chunkSize at offset
// k % chunkSize. The array is regular when every chunk but the last holds exactly chunkSize
// elements and the last at most chunkSize. A chunk size of 0 is treated as 1 by every operation.
struct MODELOPTIMIZER_EXPORT DataBatch {
  ChunkedArray<DataPoint> m_points;
  ChunkedArray<DataFace> m_faces;
  std::uint32_t m_reserved = 0;  // the host's; never read or written here
  std::uint32_t m_pointChunkSize = 1;
  std::uint32_t m_faceChunkSize = 1;

  // Number of points: (chunks - 1) * chunk size + size of the last chunk, in unsigned 32-bit
  // arithmetic; 0 without chunks. Computed from the chunks at each call.
  std::uint32_t GetPointCount() const;
  std::uint32_t GetFaceCount() const;

  // Point `index`. An index at or beyond the count returns the shared default point (position
  // (0, 0, 0), normal (0, 0, 1), aux 0), which is modifiable and shared by the whole process.
  // Throws std::out_of_range("invalid vector<T> subscript") when an index below the count names a
  // chunk or an offset that an irregular array does not have.
  DataPoint& GetPoint(std::uint32_t index);
  // Face `index`; the shared default face is (0, 0, 0). Same rules as GetPoint.
  DataFace& GetFace(std::uint32_t index);

  // Append a copy of `point` (which may be an element of this batch), opening a chunk with room
  // for the chunk size when there is none or the last is full. Stored elements never move.
  // Returns false, and raises nothing, when an allocation or reservation fails; an empty chunk
  // opened before the failure stays and takes the next append.
  bool AddPoint(const DataPoint& point);
  bool AddFace(const DataFace& face);
};

}  // namespace Qarn3DViewAPI
