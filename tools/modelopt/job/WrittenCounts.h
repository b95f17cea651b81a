// What the files about to be written hold that the report names, counted alike for either writer.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"
#include "tools/modelopt/io/OutputFormats.h"
#include "tools/modelopt/report/Report.h"

namespace modelopt::tool {

// Adds one written mesh of `points` points to `report`: its points, its triangles (faces(add) calls
// add(corners, count) for each face; one counts when every corner names an existing point), the
// points no counted triangle uses, and, where `format` keeps vertex normals and `normal` is given
// (normal(v, xyz) fills the 32-bit normal that the file holds for point v), the normals that are
// zero or not finite.
template <class Faces, class Normal>
void CountWritten(const io::OutputFormat& format, std::uint32_t points, const Faces& faces, const Normal* normal,
                  FileReport& report) {
  report.pointsWritten += points;
  std::vector<unsigned char> used(points, 0);  // (bytes: a bit each costs more than it saves)
  faces([&](const std::uint32_t* corners, unsigned count) {
    for (unsigned k = 0; k < count; ++k)
      if (corners[k] >= points) return;
    ++report.trianglesWritten;
    for (unsigned k = 0; k < count; ++k) used[corners[k]] = 1;
  });
  for (const unsigned char u : used) report.unusedPointsWritten += u == 0;
  if (!format.vertexNormals || normal == nullptr) return;
  for (std::uint32_t v = 0; v < points; ++v) {
    float n[3];
    (*normal)(v, n);
    if (!std::isfinite(n[0]) || !std::isfinite(n[1]) || !std::isfinite(n[2])) {
      ++report.nonFiniteNormalsWritten;
    } else if (n[0] == 0 && n[1] == 0 && n[2] == 0) {
      ++report.zeroNormalsWritten;
    }
  }
}

// CountWritten for a batch as the native writer writes it (the normals rounded to 32 bits), on up
// to `threads` threads of the library's pool: the counts are the same for any number of them.
void CountWrittenBatch(const io::OutputFormat& format, const Qarn3DViewAPI::DataBatch& batch, unsigned threads,
                       FileReport& report);

}  // namespace modelopt::tool
