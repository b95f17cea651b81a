// Which meshes of a file are smoothed together (their frames, their groups), and what the joint
// pass leaves each mesh when the pass refuses the joined batch.
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "tools/modelopt/job/JointSmoothing.h"

namespace {

using modelopt::io::MeshBatch;
using modelopt::tool::JointGroups;
using modelopt::tool::NumberFrames;
using modelopt::tool::SmoothJointly;

aiMatrix4x4 Moved(float x) {
  aiMatrix4x4 m;
  m.a4 = x;
  return m;
}

// A scene of `meshes` empty meshes under a root with one child node per entry of `nodes`, each
// moved by its matrix and naming its meshes.
std::unique_ptr<aiScene> SceneOf(unsigned meshes,
                                 const std::vector<std::pair<aiMatrix4x4, std::vector<unsigned>>>& nodes) {
  auto scene = std::make_unique<aiScene>();
  scene->mNumMeshes = meshes;
  scene->mMeshes = new aiMesh*[meshes];
  for (unsigned m = 0; m < meshes; ++m) scene->mMeshes[m] = new aiMesh;
  scene->mRootNode = new aiNode("root");
  scene->mRootNode->mNumChildren = static_cast<unsigned>(nodes.size());
  scene->mRootNode->mChildren = new aiNode*[nodes.size()];
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    aiNode* node = new aiNode;
    node->mParent = scene->mRootNode;
    node->mTransformation = nodes[k].first;
    node->mNumMeshes = static_cast<unsigned>(nodes[k].second.size());
    node->mMeshes = new unsigned[node->mNumMeshes];
    for (unsigned i = 0; i < node->mNumMeshes; ++i) node->mMeshes[i] = nodes[k].second[i];
    scene->mRootNode->mChildren[k] = node;
  }
  return scene;
}

std::vector<MeshBatch> BatchesOf(unsigned count) {
  std::vector<MeshBatch> meshes(count);
  for (unsigned m = 0; m < count; ++m) meshes[m].mesh = m;
  return meshes;
}

TEST(NumberFrames, MeshesUnderTheSameTransformsShareAFrame) {
  // mesh 0 at 0; 1 at 0 (another node); 2 at 5; 3 at 0 and 5; 4 at 5 and 0 (the same places);
  // 5 drawn nowhere; 6 drawn nowhere
  const auto scene = SceneOf(7, {{Moved(0), {0}}, {Moved(0), {1, 3}}, {Moved(5), {2, 3, 4}}, {Moved(0), {4}}});
  std::vector<MeshBatch> meshes = BatchesOf(7);
  NumberFrames(*scene, meshes);
  EXPECT_EQ(meshes[0].frame, meshes[1].frame);
  EXPECT_NE(meshes[0].frame, meshes[2].frame);
  EXPECT_EQ(meshes[3].frame, meshes[4].frame);
  EXPECT_NE(meshes[3].frame, meshes[0].frame);
  EXPECT_NE(meshes[3].frame, meshes[2].frame);
  EXPECT_NE(meshes[5].frame, meshes[6].frame);
  for (int k = 0; k < 5; ++k) {
    EXPECT_NE(meshes[5].frame, meshes[k].frame);
    EXPECT_NE(meshes[6].frame, meshes[k].frame);
  }
}

TEST(JointGroups, SameFrameEligibleAndAtLeastTwo) {
  struct Case {
    const char* what;
    std::vector<unsigned> frames;
    std::vector<bool> eligible;
    std::vector<std::vector<std::size_t>> groups;
  };
  const Case cases[] = {
      {"one frame", {0, 0, 0}, {true, true, true}, {{0, 1, 2}}},
      {"a mesh alone is smoothed alone", {0, 1, 0}, {true, true, true}, {{0, 2}}},
      {"ineligible meshes stay out", {0, 0, 0}, {true, false, true}, {{0, 2}}},
      {"a pair left one short", {0, 0}, {false, true}, {}},
      {"groups in the order of their first mesh", {1, 0, 1, 0}, {true, true, true, true}, {{0, 2}, {1, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<MeshBatch> meshes(c.frames.size());
    for (std::size_t k = 0; k < meshes.size(); ++k) meshes[k].frame = c.frames[k];
    EXPECT_EQ(JointGroups(meshes, c.eligible), c.groups) << c.what;
  }
}

// Two meshes whose triangles meet along an edge at 90 degrees, the points repeated.
std::vector<MeshBatch> Fold() {
  std::vector<MeshBatch> meshes(2);
  const double at[2][4][3] = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                              {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}}};
  for (int m = 0; m < 2; ++m) {
    meshes[m].batch.m_pointChunkSize = 3;
    meshes[m].batch.m_faceChunkSize = 1;
    for (const auto& p : at[m]) {
      Qarn3DViewAPI::DataPoint point;
      point.position = {p[0], p[1], p[2]};
      point.normal = {0.5, 0.5, 0.5};
      EXPECT_TRUE(meshes[m].batch.AddPoint(point));
      meshes[m].source.push_back(static_cast<std::uint32_t>(meshes[m].source.size()) + 10);
    }
    EXPECT_TRUE(meshes[m].batch.AddFace({0, 1, 2}));
    EXPECT_TRUE(meshes[m].batch.AddFace({0, 2, 3}));
  }
  return meshes;
}

TEST(SmoothJointly, ARefusedPassLeavesEveryMeshAsItWas) {
  std::vector<MeshBatch> meshes = Fold();
  const std::vector<MeshBatch> before = Fold();
  const auto result =
      SmoothJointly(meshes, {0, 1}, [](Qarn3DViewAPI::DataBatch&, modelopt::CreaseReport&) { return false; });
  EXPECT_FALSE(result.ok);
  for (int m = 0; m < 2; ++m) {
    ASSERT_EQ(meshes[m].batch.GetPointCount(), 4u);
    ASSERT_EQ(meshes[m].batch.GetFaceCount(), 2u);
    EXPECT_EQ(meshes[m].source, before[m].source);
    for (std::uint32_t p = 0; p < 4; ++p) EXPECT_EQ(meshes[m].batch.GetPoint(p).normal.x, 0.5);
    for (std::uint32_t f = 0; f < 2; ++f) EXPECT_EQ(meshes[m].batch.GetFace(f).i2, f == 0 ? 2u : 3u);
  }
}

TEST(SmoothJointly, EachMeshTakesItsOwnPartBack) {
  std::vector<MeshBatch> meshes = Fold();
  const auto result = SmoothJointly(meshes, {0, 1}, [](Qarn3DViewAPI::DataBatch& batch, modelopt::CreaseReport& found) {
    modelopt::CreaseOptions options;
    options.source = modelopt::CreaseSource::kAngle;
    return modelopt::SmoothNormalsCreased(batch, options, &found);
  });
  ASSERT_TRUE(result.ok);
  // the fold is hard: each mesh keeps its plane's normal, and no mesh needs a copy
  const double normals[2][3] = {{0, 0, 1}, {1, 0, 0}};
  for (int m = 0; m < 2; ++m) {
    EXPECT_EQ(result.counts[m].splitPoints, 0u);
    ASSERT_EQ(meshes[m].batch.GetPointCount(), 4u);
    for (std::uint32_t p = 0; p < 4; ++p) {
      const auto& n = meshes[m].batch.GetPoint(p).normal;
      EXPECT_EQ(n.x, normals[m][0]);
      EXPECT_EQ(n.y, normals[m][1]);
      EXPECT_EQ(n.z, normals[m][2]);
    }
    EXPECT_EQ(meshes[m].batch.GetFace(1).i2, 3u);
  }
}

}  // namespace
