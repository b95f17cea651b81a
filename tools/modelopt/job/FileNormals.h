// What a mesh's own normals are worth, judged as read (before any weld): kept when plausible,
// otherwise the reason they are computed. Also the crease rule's view of them.
#pragma once

#include <cstdint>

#include "tools/modelopt/io/assimp/SceneIO.h"

namespace modelopt::tool {

enum class FileNormals : std::uint8_t {
  kPlausible,  // kept (made unit) unless --normals compute
  kMissing,    // the file gives none
  kNonFinite,  // a triangle's corner has a NaN or infinite normal
  kZero,       // a triangle's corner has the zero normal
  kFlat,       // faceted: each corner its facet's normal (STL always)
  kInverted,   // they point against the triangles' winding
};

// "kept", "missing", "not finite", "zero", "flat", "inverted": for the summary and the JSON.
const char* FileNormalsName(FileNormals found);

// A mesh is flat when at most this share of its triangles have corners whose normals differ in
// their 32-bit bits: a faceted file repeats one normal on all three corners of every triangle,
// while on any curved face of a smooth one neighbouring corners differ.
inline constexpr double kFlatShare = 0.01;
// A mesh is inverted when more than this share of its corners have a normal that points away from
// its triangle's side (a negative dot product with the facet normal).
inline constexpr double kInvertedShare = 0.2;

struct NormalsCheck {
  FileNormals found = FileNormals::kMissing;
  // What --crease auto reads as the file's smooth normals: every corner of a triangle with a
  // direction has a finite, non-zero normal, some triangle's corners disagree by more than
  // `tolerance` degrees, and the normals are not flat.
  bool smooth = false;
  std::uint32_t triangles = 0;        // triangles with a direction, naming points the batch has
  std::uint32_t smoothTriangles = 0;  // of those, with corners whose normals differ
  std::uint32_t againstCorners = 0;   // corners whose normal points away from their triangle's side
};

// Judges the normals of `mesh` (its batch as read, `hadNormals`, `facetNormals`). Triangles
// without a direction (as the smoothing pass skips them) or naming a missing point are not looked
// at; points no triangle names neither. `tolerance` is the crease rule's room for rounding (degrees).
NormalsCheck CheckNormals(const io::MeshBatch& mesh, double tolerance);

// Makes every finite, non-zero normal of `batch` unit length (in double, then rounded to 32-bit as
// every written normal is). A point whose normal is zero or not finite takes the (unit) normal of
// the first point at its 64-bit position that has one, and keeps its own when there is none.
void MakeNormalsUnit(Qarn3DViewAPI::DataBatch& batch);

}  // namespace modelopt::tool
