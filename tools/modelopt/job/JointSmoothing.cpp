#include "tools/modelopt/job/JointSmoothing.h"

#include <assimp/scene.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>

#include "tools/modelopt/io/assimp/BakeTransforms.h"

namespace modelopt::tool {
namespace {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

// The most points and triangles a joined batch takes: the pass appends copies after the points
// (and refuses more than 1,431,655,764 triangles), so the points leave it room.
constexpr std::uint64_t kMostPoints = 0x7FFFFFFFu;
constexpr std::uint64_t kMostFaces = 1431655764u;

}  // namespace

void NumberFrames(const aiScene& scene, std::vector<io::MeshBatch>& meshes) {
  // the world matrices of each mesh's instances, by their bits: equal lists lie in one frame
  std::vector<std::vector<std::uint32_t>> placed(scene.mNumMeshes);
  if (scene.mRootNode != nullptr) {
    io::WalkNodes(scene.mRootNode, scene.mRootNode->mTransformation, [&](const aiNode* node, const aiMatrix4x4& world) {
      for (unsigned k = 0; k < node->mNumMeshes; ++k) {
        if (node->mMeshes[k] >= scene.mNumMeshes) continue;
        std::vector<std::uint32_t>& list = placed[node->mMeshes[k]];
        const std::size_t at = list.size();
        list.resize(at + 16);
        static_assert(sizeof(aiMatrix4x4) == 16 * sizeof(std::uint32_t), "a matrix of 32-bit floats");
        std::memcpy(list.data() + at, &world, sizeof world);
      }
    });
  }
  std::map<std::vector<std::uint32_t>, unsigned> frames;
  unsigned next = 0;
  for (io::MeshBatch& mesh : meshes) {
    if (mesh.mesh >= placed.size() || placed[mesh.mesh].empty()) {
      mesh.frame = next++;  // drawn nowhere: with nothing
      continue;
    }
    std::vector<std::uint32_t>& list = placed[mesh.mesh];
    // a mesh drawn in several places: the same places in any order
    std::vector<std::vector<std::uint32_t>> each;
    for (std::size_t at = 0; at < list.size(); at += 16) each.emplace_back(list.begin() + at, list.begin() + at + 16);
    std::sort(each.begin(), each.end());
    list.clear();
    for (const std::vector<std::uint32_t>& m : each) list.insert(list.end(), m.begin(), m.end());
    const auto found = frames.emplace(list, next);
    if (found.second) ++next;
    mesh.frame = found.first->second;
  }
}

std::vector<std::vector<std::size_t>> JointGroups(const std::vector<io::MeshBatch>& meshes,
                                                  const std::vector<bool>& eligible) {
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<unsigned, std::size_t> ofFrame;
  for (std::size_t k = 0; k < meshes.size(); ++k) {
    if (!eligible[k]) continue;
    const auto found = ofFrame.emplace(meshes[k].frame, groups.size());
    if (found.second) groups.emplace_back();
    groups[found.first->second].push_back(k);
  }
  std::vector<std::vector<std::size_t>> kept;
  for (std::vector<std::size_t>& group : groups) {
    std::uint64_t points = 0, faces = 0;
    for (const std::size_t k : group) {
      points += meshes[k].batch.GetPointCount();
      faces += meshes[k].batch.GetFaceCount();
    }
    if (group.size() >= 2 && points <= kMostPoints && faces <= kMostFaces) kept.push_back(std::move(group));
  }
  return kept;
}

JointResult SmoothJointly(std::vector<io::MeshBatch>& meshes, const std::vector<std::size_t>& group,
                          const CreasePass& pass) {
  const std::size_t parts = group.size();
  JointResult result;
  if (parts == 0) return result;
  // the largest chunks of the group: its meshes' chunks are made to fit the small ones
  DataBatch joined;
  joined.m_pointChunkSize = joined.m_faceChunkSize = 1;
  for (const std::size_t m : group) {
    joined.m_pointChunkSize = std::max(joined.m_pointChunkSize, meshes[m].batch.m_pointChunkSize);
    joined.m_faceChunkSize = std::max(joined.m_faceChunkSize, meshes[m].batch.m_faceChunkSize);
  }
  // where each mesh's points and triangles start in the joined batch
  std::vector<std::uint32_t> pointAt(parts + 1, 0), faceAt(parts + 1, 0);
  for (std::size_t i = 0; i < parts; ++i) {
    DataBatch& batch = meshes[group[i]].batch;
    const std::uint32_t offset = pointAt[i];
    for (const auto& chunk : batch.m_points.chunks)
      for (const DataPoint& p : chunk)
        if (!joined.AddPoint(p)) throw std::bad_alloc();
    for (const auto& chunk : batch.m_faces.chunks)
      for (const DataFace& f : chunk)
        if (!joined.AddFace({f.i0 + offset, f.i1 + offset, f.i2 + offset})) throw std::bad_alloc();
    pointAt[i + 1] = joined.GetPointCount();
    faceAt[i + 1] = joined.GetFaceCount();
  }
  const std::uint32_t total = pointAt[parts];

  modelopt::CreaseReport found;
  result.ok = pass(joined, found);
  if (!result.ok) found.copiedFrom.clear();  // the batch is as it was
  result.source = found.source;
  result.counts.resize(parts);

  // each copy goes to the mesh of the point it copies, after that mesh's points in the order
  // appended; `copyAt` is its index there, `byMesh` the copies mesh by mesh
  const std::size_t copies = found.copiedFrom.size();
  std::vector<std::uint32_t> owner(copies), copyAt(copies), firstCopy(parts + 1, 0);
  for (std::size_t c = 0; c < copies; ++c) {
    const std::uint32_t from = found.copiedFrom[c];
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(pointAt.begin(), pointAt.end(), from) - pointAt.begin()) - 1;
    owner[c] = static_cast<std::uint32_t>(i);
    JointCounts& counts = result.counts[i];
    copyAt[c] = pointAt[i + 1] - pointAt[i] + static_cast<std::uint32_t>(counts.copiedFrom.size());
    counts.copiedFrom.push_back(from - pointAt[i]);
    ++firstCopy[i + 1];
  }
  for (std::size_t i = 0; i < parts; ++i) firstCopy[i + 1] += firstCopy[i];
  std::vector<std::uint32_t> byMesh(copies);
  {
    std::vector<std::uint32_t> fill(firstCopy.begin(), firstCopy.end() - 1);
    for (std::size_t c = 0; c < copies; ++c) byMesh[fill[owner[c]]++] = static_cast<std::uint32_t>(c);
  }

  const std::uint32_t pointChunk = std::max<std::uint32_t>(1, joined.m_pointChunkSize);
  const std::uint32_t faceChunk = std::max<std::uint32_t>(1, joined.m_faceChunkSize);
  auto point = [&](std::uint32_t p) -> const DataPoint& {
    return joined.m_points.chunks[p / pointChunk][p % pointChunk];
  };
  std::size_t pointsFreed = 0, facesFreed = 0;  // chunks of the joined batch given back
  for (std::size_t i = 0; i < parts; ++i) {
    io::MeshBatch& mesh = meshes[group[i]];
    DataBatch& batch = mesh.batch;
    const std::uint32_t from = pointAt[i];
    if (result.ok) {
      // the mesh's own points in place: only their normals changed
      std::uint32_t p = from;
      for (auto& chunk : batch.m_points.chunks)
        for (DataPoint& own : chunk) own.normal = point(p++).normal;
      for (std::uint32_t k = firstCopy[i]; k < firstCopy[i + 1]; ++k) {
        const std::uint32_t c = byMesh[k];
        if (!batch.AddPoint(point(total + c))) throw std::bad_alloc();
        mesh.source.push_back(mesh.source[found.copiedFrom[c] - from]);
      }
      auto local = [&](std::uint32_t v) {
        if (v < total) return v - from;
        return v - total < copies ? copyAt[v - total] : v;  // (no mesh of a group names a missing point)
      };
      // and its triangles, of which the pass redirected the corners that take a copy
      std::uint32_t f = faceAt[i];
      for (auto& chunk : batch.m_faces.chunks) {
        for (DataFace& own : chunk) {
          const DataFace& face = joined.m_faces.chunks[f / faceChunk][f % faceChunk];
          own = {local(face.i0), local(face.i1), local(face.i2)};
          ++f;
        }
      }
    }
    // the chunks wholly behind the meshes still to come (the copies lie beyond them all)
    for (; (pointsFreed + 1) * std::uint64_t{pointChunk} <= pointAt[i + 1]; ++pointsFreed)
      decltype(joined.m_points.chunks)::value_type().swap(joined.m_points.chunks[pointsFreed]);
    for (; (facesFreed + 1) * std::uint64_t{faceChunk} <= faceAt[i + 1]; ++facesFreed)
      decltype(joined.m_faces.chunks)::value_type().swap(joined.m_faces.chunks[facesFreed]);
    if (result.ok) {
      JointCounts& counts = result.counts[i];
      counts.splitPoints = static_cast<std::uint32_t>(counts.copiedFrom.size());
      // the pass counts for the whole batch: a count of 0 is every mesh's, others are counted again
      counts.skipped = found.skippedTriangles == 0 ? 0 : CountDegenerate(batch);
      counts.withoutNormal = found.verticesWithoutNormal == 0 ? 0 : CountZeroNormals(batch);
    }
  }
  return result;
}

std::uint32_t CountZeroNormals(const DataBatch& batch) {
  std::uint32_t zero = 0;
  for (const auto& chunk : batch.m_points.chunks)
    for (const DataPoint& p : chunk) zero += p.normal.x == 0.0 && p.normal.y == 0.0 && p.normal.z == 0.0;
  return zero;
}

std::uint32_t CountDegenerate(const DataBatch& batch) {
  const std::uint32_t n = batch.GetPointCount();
  std::uint32_t skipped = 0;
  DataBatch& points = const_cast<DataBatch&>(batch);  // GetPoint reads only
  for (const auto& chunk : batch.m_faces.chunks) {
    for (const DataFace& f : chunk) {
      if (f.i0 >= n || f.i1 >= n || f.i2 >= n) continue;
      const Vexo_VertexXYZType normal = modelopt::FaceNormal(
          points.GetPoint(f.i0).position, points.GetPoint(f.i1).position, points.GetPoint(f.i2).position, true);
      skipped += normal.x == 0.0f && normal.y == 0.0f && normal.z == 0.0f;
    }
  }
  return skipped;
}

}  // namespace modelopt::tool
