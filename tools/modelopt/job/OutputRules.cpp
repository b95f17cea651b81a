#include "tools/modelopt/job/OutputRules.h"

#include <assimp/scene.h>

#include <cctype>
#include <optional>
#include <string>

#include "tools/modelopt/io/GltfNormals.h"
#include "tools/modelopt/io/assimp/BakeTransforms.h"

namespace modelopt::tool {

void ArrangeForFormat(const io::OutputFormat& format, aiScene& scene) {
  if (!format.flattens) return;
  io::BakeTransforms(scene, format.zUp ? io::YUpToZUp() : aiMatrix4x4());
}

Error FinishForFormat(const io::OutputFormat& format, ProcessedScene& processed, FileReport& report) {
  if (!format.gltf) return {};
  for (std::size_t k = 0; k < processed.meshes.size(); ++k) {
    io::MeshBatch& mesh = processed.meshes[k];
    MeshReport& mr = report.meshes[k];
    if (const std::optional<std::uint32_t> bad = io::FirstNonFinitePoint(mesh.batch)) {
      return "mesh " + std::to_string(mesh.mesh) + (mesh.name.empty() ? "" : " '" + mesh.name + "'") + ", point " +
             std::to_string(*bad) + ": a position that is not finite, which glTF cannot hold";
    }
    const io::RemoveResult removed = io::RemoveUnreferencedPoints(mesh);
    if (!removed.error.empty()) return removed.error;
    mr.removedPoints += removed.removed;
    const io::GltfNormalReport normals = io::GiveUnitNormals(mesh.batch);
    mr.normalsFromFace = normals.fromFace;
    mesh.writeOriginal = false;
  }
  return {};
}

void WarnOfLostNormals(const io::OutputFormat& format, FileReport& report) {
  if (format.vertexNormals) return;
  std::string name = format.extension;  // "STL keeps one per face"
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  report.warnings.push_back("the " + format.id + " format stores no vertex normals" +
                            (format.facetNormals ? " (" + name + " keeps one per face)" : "") +
                            ": the smoothed normals are not in the written file");
}

void WarnOfMissingPointTriangles(std::uint64_t count, FileReport& report) {
  if (count > 0) report.warnings.push_back("left out " + CountOf(count, "triangle") + " naming a missing vertex");
}

}  // namespace modelopt::tool
