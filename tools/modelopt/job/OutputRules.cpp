#include "tools/modelopt/job/OutputRules.h"

#include <assimp/scene.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include "tools/modelopt/io/GltfNormals.h"
#include "tools/modelopt/io/assimp/BakeTransforms.h"

namespace modelopt::tool {

namespace {

bool HasExtension(const std::string& path, const char* const* extensions, std::size_t count) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < count; ++i)
    if (ext == extensions[i]) return true;
  return false;
}

}  // namespace

std::optional<preview::UpAxis> OutputUpAxis(const io::OutputFormat& format) {
  if (format.gltf) return preview::UpAxis::kPlusY;
  if (format.extension == "stl") return preview::UpAxis::kPlusZ;
  return std::nullopt;
}

std::optional<preview::UpAxis> InputUpAxis(const ToolOptions& options, const aiScene* scene,
                                           const std::string& readAs) {
  if (options.previewUp) return options.previewUp;
  if (scene != nullptr && scene->mMetaData != nullptr) {
    std::int32_t axis = -1, sign = 0;
    if (scene->mMetaData->Get("UpAxis", axis) && scene->mMetaData->Get("UpAxisSign", sign))
      if (const std::optional<preview::UpAxis> own = preview::UpAxisFromFile(axis, sign)) return own;
  }
  static const char* const kStl[] = {".stl"};
  static const char* const kGltf[] = {".gltf", ".glb"};
  if (HasExtension(readAs, kStl, 1)) return preview::UpAxis::kPlusZ;
  if (HasExtension(readAs, kGltf, 2)) return preview::UpAxis::kPlusY;
  return std::nullopt;
}

std::optional<UpTurn> UpTurnFor(const ToolOptions& options, const io::OutputFormat& format, const aiScene* scene,
                                const std::string& readAs) {
  const std::optional<preview::UpAxis> to = OutputUpAxis(format);
  if (!to) return std::nullopt;
  const std::optional<preview::UpAxis> from = InputUpAxis(options, scene, readAs);
  if (!from || *from == *to) return std::nullopt;
  return UpTurn{*from, *to};
}

aiMatrix4x4 TurnMatrix(const UpTurn& turn) {
  const preview::ViewAxes from = preview::AxesFor(turn.from);
  const preview::ViewAxes to = preview::AxesFor(turn.to);
  const float* a = from.up;
  const float* b = to.up;
  float r[3][3];
  if (a[0] == -b[0] && a[1] == -b[1] && a[2] == -b[2]) {
    // a half turn about an axis at right angles to both: 2 k k^T - I
    const float* k = from.right;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i][j] = 2 * k[i] * k[j] - (i == j ? 1.0f : 0.0f);
  } else {
    // a quarter turn about k = a x b: I + K + K^2, K the cross-product matrix of k
    const float k[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const float K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        float kk = 0;
        for (int m = 0; m < 3; ++m) kk += K[i][m] * K[m][j];
        r[i][j] = (i == j ? 1.0f : 0.0f) + K[i][j] + kk;
      }
    }
  }
  return aiMatrix4x4(r[0][0], r[0][1], r[0][2], 0, r[1][0], r[1][1], r[1][2], 0, r[2][0], r[2][1], r[2][2], 0, 0, 0, 0,
                     1);
}

void ArrangeForFormat(const io::OutputFormat& format, aiScene& scene, const std::optional<UpTurn>& turn) {
  const aiMatrix4x4 turned = turn ? TurnMatrix(*turn) : aiMatrix4x4();
  if (!format.flattens) {
    if (turn && scene.mRootNode != nullptr)
      scene.mRootNode->mTransformation = turned * scene.mRootNode->mTransformation;
    return;
  }
  io::BakeTransforms(scene, (format.zUp ? io::YUpToZUp() : aiMatrix4x4()) * turned);
}

Error FinishForFormat(const io::OutputFormat& format, ProcessedScene& processed, FileReport& report) {
  if (!format.gltf) return {};
  for (std::size_t k = 0; k < processed.meshes.size(); ++k) {
    io::MeshBatch& mesh = processed.meshes[k];
    MeshReport& mr = report.meshes[k];
    // Checked before points are removed, so the index in the message still counts the unreferenced
    // ones.
    if (const std::optional<std::uint32_t> bad = io::FirstNonFinitePoint(mesh.batch)) {
      return "mesh " + std::to_string(mesh.mesh) + (mesh.name.empty() ? "" : " '" + mesh.name + "'") + ", point " +
             std::to_string(*bad) + ": a position that is not finite, which glTF cannot hold";
    }
    const io::RemoveResult removed = io::RemoveUnreferencedPoints(mesh);
    if (!removed.error.empty()) return removed.error;
    // Added, not assigned: the weld may have counted removed points here already.
    mr.removedPoints += removed.removed;
    const io::GltfNormalReport normals = io::GiveUnitNormals(mesh.batch);
    mr.normalsFromFace = normals.fromFace;
    mesh.writeOriginal = false;
  }
  return {};
}

}  // namespace modelopt::tool
