// PLY written: the header, then the vertex and face rows, in ASCII or binary of either byte order,
// formatted in blocks on several threads and handed to the sink in order.
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tools/modelopt/io/native/Formats.h"
#include "tools/modelopt/io/native/Layout.h"
#include "tools/modelopt/io/native/Numbers.h"
#include "tools/modelopt/io/native/Threads.h"

namespace modelopt::io::native::detail {

std::string WritePly(const Scene& scene, const WriteOptions& options, const Sink& sink, std::uint64_t& skipped) {
  std::vector<KeptFaces> faces;
  std::uint64_t points = 0, triangles = 0;
  bool uv = false;
  for (const Mesh& mesh : scene.meshes) {
    faces.emplace_back(mesh, skipped);
    points += mesh.batch.GetPointCount();
    triangles += faces.back().kept();
    uv = uv || mesh.hasUV;
  }
  if (points > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return "more points than PLY's int indices can name";
  const bool normals = options.normals;
  std::string head = "ply\nformat ";
  head += options.ascii ? "ascii" : options.bigEndian ? "binary_big_endian" : "binary_little_endian";
  head += " 1.0\ncomment written by modelopt\nelement vertex " + std::to_string(points) +
          "\nproperty float x\nproperty float y\nproperty float z\n";
  if (normals) head += "property float nx\nproperty float ny\nproperty float nz\n";
  if (uv) head += "property float u\nproperty float v\n";
  head += "element face " + std::to_string(triangles) + "\nproperty list uchar int vertex_indices\nend_header\n";
  if (!sink(head.data(), head.size())) return "the sink refused the data";

  const unsigned width = 3 + (normals ? 3 : 0) + (uv ? 2 : 0);
  auto values = [&](const Mesh& mesh, const DataPoint& p, float out[8]) {
    out[0] = static_cast<float>(p.position.x), out[1] = static_cast<float>(p.position.y),
    out[2] = static_cast<float>(p.position.z);
    unsigned k = 3;
    if (normals) {
      out[k++] = static_cast<float>(p.normal.x), out[k++] = static_cast<float>(p.normal.y),
      out[k++] = static_cast<float>(p.normal.z);
    }
    if (uv) {
      out[k++] = mesh.hasUV ? static_cast<float>(p.aux[0]) : 0.0f;
      out[k++] = mesh.hasUV ? static_cast<float>(p.aux[1]) : 0.0f;
    }
  };
  const unsigned threads = ThreadCount(options.threads);
  if (options.ascii) {
    for (const Mesh& mesh : scene.meshes) {
      const DataBatch& batch = mesh.batch;
      auto format = [&](std::size_t begin, std::size_t end, std::string& text) {
        char line[8 * 20];
        for (std::size_t k = begin; k < end; ++k) {
          float v[8];
          values(mesh, ElementAt(batch.m_points, batch.m_pointChunkSize, k), v);
          char* out = line;
          for (unsigned c = 0; c < width; ++c) {
            if (c > 0) *out++ = ' ';
            out = PutFloat(out, v[c]);
          }
          *out++ = '\n';
          text.append(line, out);
        }
      };
      if (!WriteText(batch.GetPointCount(), 16384, threads, format, sink)) return "the sink refused the data";
    }
    std::uint64_t offset = 0;
    for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
      const KeptFaces& list = faces[m];
      auto format = [&](std::size_t begin, std::size_t end, std::string& text) {
        char line[80];
        for (std::size_t f = begin; f < end; ++f) {
          DataFace face;
          if (!list.Kept(f, face)) continue;
          char* out = line;
          *out++ = '3';
          for (const std::uint32_t i : {face.i0, face.i1, face.i2}) {
            *out++ = ' ';
            out = PutUint(out, offset + i);
          }
          *out++ = '\n';
          text.append(line, out);
        }
      };
      if (!WriteText(list.size(), 16384, threads, format, sink)) return "the sink refused the data";
      offset += scene.meshes[m].batch.GetPointCount();
    }
    return {};
  }
  const bool big = options.bigEndian;
  auto store = [big](char* p, const void* value) {
    std::memcpy(p, value, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const bool swap = !big;
#else
    const bool swap = big;
#endif
    if (swap) std::swap(p[0], p[3]), std::swap(p[1], p[2]);
  };
  // binary rows are formatted in blocks on several threads too, and handed over in order
  for (const Mesh& mesh : scene.meshes) {
    const DataBatch& batch = mesh.batch;
    auto format = [&](std::size_t begin, std::size_t end, std::string& bytes) {
      bytes.resize((end - begin) * 4 * width);
      char* room = bytes.data();
      for (std::size_t k = begin; k < end; ++k, room += 4 * width) {
        float v[8];
        values(mesh, ElementAt(batch.m_points, batch.m_pointChunkSize, k), v);
        for (unsigned c = 0; c < width; ++c) store(room + 4 * c, &v[c]);
      }
    };
    if (!WriteText(batch.GetPointCount(), 16384, threads, format, sink)) return "the sink refused the data";
  }
  std::uint64_t offset = 0;
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    const KeptFaces& list = faces[m];
    auto format = [&](std::size_t begin, std::size_t end, std::string& bytes) {
      bytes.resize((end - begin) * 13);
      char* room = bytes.data();
      for (std::size_t f = begin; f < end; ++f) {
        DataFace face;
        if (!list.Kept(f, face)) continue;
        room[0] = 3;
        const std::int32_t index[3] = {static_cast<std::int32_t>(offset + face.i0),
                                       static_cast<std::int32_t>(offset + face.i1),
                                       static_cast<std::int32_t>(offset + face.i2)};
        for (int c = 0; c < 3; ++c) store(room + 1 + 4 * c, &index[c]);
        room += 13;
      }
      bytes.resize(static_cast<std::size_t>(room - bytes.data()));
    };
    if (!WriteText(list.size(), 32768, threads, format, sink)) return "the sink refused the data";
    offset += scene.meshes[m].batch.GetPointCount();
  }
  return {};
}

}  // namespace modelopt::io::native::detail
