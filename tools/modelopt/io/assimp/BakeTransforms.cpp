#include "tools/modelopt/io/assimp/BakeTransforms.h"

#include <assimp/SceneCombiner.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace modelopt::io {
namespace {

struct Instance {
  aiNode* node;
  unsigned slot;  // in node->mMeshes
  aiMatrix4x4 world;
};

aiVector3D UnitOrZero(const aiVector3D& v) {
  const ai_real length = v.Length();
  if (!(length > 0) || !std::isfinite(length)) return {0, 0, 0};
  return v / length;
}

// Tangents follow the surface, so the matrix itself carries them.
aiVector3D Along(const aiMatrix4x4& m, const aiVector3D& t) {
  return UnitOrZero({m.a1 * t.x + m.a2 * t.y + m.a3 * t.z, m.b1 * t.x + m.b2 * t.y + m.b3 * t.z,
                     m.c1 * t.x + m.c2 * t.y + m.c3 * t.z});
}

void MoveVertices(unsigned count, aiVector3D* positions, aiVector3D* normals, aiVector3D* tangents,
                  aiVector3D* bitangents, const aiMatrix4x4& m, const NormalMatrix& n) {
  for (unsigned v = 0; v < count; ++v) {
    if (positions != nullptr) positions[v] = m * positions[v];
    if (normals != nullptr) normals[v] = UnitOrZero(n.Turn(normals[v]));
    if (tangents != nullptr) tangents[v] = Along(m, tangents[v]);
    if (bitangents != nullptr) bitangents[v] = Along(m, bitangents[v]);
  }
}

void Move(aiMesh& mesh, const aiMatrix4x4& m) {
  const NormalMatrix n(m);
  MoveVertices(mesh.mNumVertices, mesh.mVertices, mesh.mNormals, mesh.mTangents, mesh.mBitangents, m, n);
  for (unsigned a = 0; a < mesh.mNumAnimMeshes; ++a) {
    aiAnimMesh* anim = mesh.mAnimMeshes[a];
    if (anim == nullptr) continue;
    MoveVertices(anim->mNumVertices, anim->mVertices, anim->mNormals, anim->mTangents, anim->mBitangents, m, n);
  }
  // a bone's offset matrix goes from mesh space to the bone's; the mesh space is now the scene's
  if (mesh.mNumBones > 0 && n.det != 0) {
    aiMatrix4x4 inverse = m;
    inverse.Inverse();
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
      if (mesh.mBones[b] != nullptr) mesh.mBones[b]->mOffsetMatrix = mesh.mBones[b]->mOffsetMatrix * inverse;
    }
  }
  if (n.det < 0) {
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      aiFace& face = mesh.mFaces[f];
      if (face.mIndices != nullptr) std::reverse(face.mIndices, face.mIndices + face.mNumIndices);
    }
  }
}

}  // namespace

BakeReport BakeTransforms(aiScene& scene, const aiMatrix4x4& above) {
  BakeReport report;
  if (scene.mRootNode == nullptr) return report;
  // the places each mesh is drawn, in node order
  std::vector<std::vector<Instance>> instances(scene.mNumMeshes);
  WalkNodes(scene.mRootNode, above * scene.mRootNode->mTransformation, [&](aiNode* node, const aiMatrix4x4& world) {
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      if (node->mMeshes[k] < scene.mNumMeshes) instances[node->mMeshes[k]].push_back({node, k, world});
    }
  });

  std::size_t extra = 0;
  for (const std::vector<Instance>& list : instances) extra += list.empty() ? 0 : list.size() - 1;
  if (extra > 0) {
    // copies first, from the untouched originals; the new array is complete before it replaces the old
    std::unique_ptr<aiMesh*[]> meshes(new aiMesh*[scene.mNumMeshes + extra]());
    std::copy(scene.mMeshes, scene.mMeshes + scene.mNumMeshes, meshes.get());
    unsigned next = scene.mNumMeshes;
    try {
      for (unsigned m = 0; m < instances.size(); ++m) {
        for (std::size_t k = 1; k < instances[m].size(); ++k) {
          Assimp::SceneCombiner::Copy(&meshes[next], scene.mMeshes[m]);
          instances[m][k].node->mMeshes[instances[m][k].slot] = next;
          ++next;
          ++report.copies;
        }
      }
    } catch (...) {
      // put the nodes back on the originals and drop the copies made so far
      for (unsigned m = 0; m < instances.size(); ++m) {
        for (const Instance& instance : instances[m]) instance.node->mMeshes[instance.slot] = m;
      }
      for (unsigned c = scene.mNumMeshes; c < next; ++c) delete meshes[c];
      throw;
    }
    delete[] scene.mMeshes;
    scene.mMeshes = meshes.release();
    scene.mNumMeshes = next;
  }

  for (unsigned m = 0; m < instances.size(); ++m) {
    if (instances[m].empty() && !above.IsIdentity()) {
      Move(*scene.mMeshes[m], above);
      ++report.moved;
    }
    for (const Instance& instance : instances[m]) {
      const unsigned index = instance.node->mMeshes[instance.slot];
      if (instance.world.IsIdentity()) continue;
      Move(*scene.mMeshes[index], instance.world);
      ++report.moved;
      if (NormalMatrix(instance.world).det < 0) ++report.mirrored;
    }
  }
  std::vector<aiNode*> nodes;
  WalkNodes(scene.mRootNode, aiMatrix4x4(), [&](aiNode* node, const aiMatrix4x4&) { nodes.push_back(node); });
  for (aiNode* node : nodes) node->mTransformation = aiMatrix4x4();
  return report;
}

NormalMatrix::NormalMatrix(const aiMatrix4x4& m) {
  const aiVector3D r0(m.a1, m.a2, m.a3), r1(m.b1, m.b2, m.b3), r2(m.c1, m.c2, m.c3);
  det = r0 * (r1 ^ r2);
  const ai_real sign = det < 0 ? -1 : 1;
  c0 = (r1 ^ r2) * sign;
  c1 = (r2 ^ r0) * sign;
  c2 = (r0 ^ r1) * sign;
}

aiVector3D NormalMatrix::Turn(const aiVector3D& n) const { return {c0 * n, c1 * n, c2 * n}; }

aiMatrix4x4 YUpToZUp() {
  return aiMatrix4x4(1, 0, 0, 0,   //
                     0, 0, -1, 0,  //
                     0, 1, 0, 0,   //
                     0, 0, 0, 1);
}

}  // namespace modelopt::io
