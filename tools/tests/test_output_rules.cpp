// The scene and batch rules applied before a file is written: node transforms baked for formats
// without a hierarchy, and the unit normals glTF requires.
#include <assimp/material.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tools/modelopt/io/GltfNormals.h"
#include "tools/modelopt/io/assimp/BakeTransforms.h"
#include "tools/modelopt/io/assimp/GltfScene.h"

namespace {

using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

// One triangle in the xy plane, counter-clockwise seen from +z, with +z vertex normals.
aiMesh* Triangle() {
  auto* mesh = new aiMesh;
  mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
  mesh->mNumVertices = 3;
  mesh->mVertices = new aiVector3D[3]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  mesh->mNormals = new aiVector3D[3]{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  mesh->mNumFaces = 1;
  mesh->mFaces = new aiFace[1];
  mesh->mFaces[0].mNumIndices = 3;
  mesh->mFaces[0].mIndices = new unsigned[3]{0, 1, 2};
  return mesh;
}

aiNode* NodeWith(const aiMatrix4x4& transform, std::vector<unsigned> meshes) {
  auto* node = new aiNode;
  node->mTransformation = transform;
  node->mNumMeshes = static_cast<unsigned>(meshes.size());
  node->mMeshes = new unsigned[meshes.size()];
  std::copy(meshes.begin(), meshes.end(), node->mMeshes);
  return node;
}

void AddChildren(aiNode* parent, std::vector<aiNode*> children) {
  parent->mNumChildren = static_cast<unsigned>(children.size());
  parent->mChildren = new aiNode*[children.size()];
  for (std::size_t c = 0; c < children.size(); ++c) {
    children[c]->mParent = parent;
    parent->mChildren[c] = children[c];
  }
}

std::unique_ptr<aiScene> SceneOf(unsigned meshes) {
  auto scene = std::make_unique<aiScene>();
  scene->mNumMeshes = meshes;
  scene->mMeshes = new aiMesh*[meshes];
  for (unsigned m = 0; m < meshes; ++m) scene->mMeshes[m] = Triangle();
  scene->mRootNode = new aiNode;
  return scene;
}

aiMatrix4x4 Scaling(float x, float y, float z) {
  aiMatrix4x4 m;
  aiMatrix4x4::Scaling(aiVector3D(x, y, z), m);
  return m;
}

aiMatrix4x4 RotationZ(float degrees) {
  aiMatrix4x4 m;
  aiMatrix4x4::RotationZ(degrees * static_cast<float>(M_PI) / 180.0f, m);
  return m;
}

aiMatrix4x4 Translation(float x, float y, float z) {
  aiMatrix4x4 m;
  aiMatrix4x4::Translation(aiVector3D(x, y, z), m);
  return m;
}

void ExpectNear(const aiVector3D& actual, const aiVector3D& expected, const char* what) {
  EXPECT_NEAR(actual.x, expected.x, 1e-5f) << what;
  EXPECT_NEAR(actual.y, expected.y, 1e-5f) << what;
  EXPECT_NEAR(actual.z, expected.z, 1e-5f) << what;
}

aiVector3D Facet(const aiMesh& mesh, unsigned f) {
  const unsigned* i = mesh.mFaces[f].mIndices;
  const aiVector3D e1 = mesh.mVertices[i[1]] - mesh.mVertices[i[0]];
  const aiVector3D e2 = mesh.mVertices[i[2]] - mesh.mVertices[i[0]];
  return e1 ^ e2;
}

struct BakeCase {
  const char* name;
  aiMatrix4x4 transform;
  aiVector3D normal;  // expected unit normal after the bake
  bool mirrored;
};

TEST(BakeTransforms, PositionsNormalsAndWindingFollowTheNodeMatrix) {
  // the plain matrix would give wrong normals for all but the first two: too long or short under a
  // scale, tilted under a skew (even one that moves no point of the triangle)
  aiMatrix4x4 skew;
  skew.a3 = 1.0f;  // x += z: leaves the triangle at z = 0 as it is
  aiMatrix4x4 skewOut;
  skewOut.c1 = 1.0f;  // z += x: the triangle now rises along x
  const BakeCase cases[] = {
      {"translation", Translation(3, -2, 5), {0, 0, 1}, false},
      {"uniform scale 100", Scaling(100, 100, 100), {0, 0, 1}, false},
      {"non-uniform scale, rotated", RotationZ(30) * Scaling(1, 3, 0.5f), {0, 0, 1}, false},
      {"skew out of the plane", skewOut, aiVector3D(-1, 0, 1).Normalize(), false},
      {"skew within the plane", skew, {0, 0, 1}, false},
      {"mirror in x", Scaling(-2, 1, 1), {0, 0, 1}, true},
      {"mirror in z", Translation(0, 0, 4) * Scaling(1, 1, -1), {0, 0, -1}, true},
      {"flattened to the plane", Scaling(1, 1, 0), {0, 0, 1}, false},
  };
  for (const BakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<aiScene> scene = SceneOf(1);
    AddChildren(scene->mRootNode, {NodeWith(c.transform, {0})});
    const std::unique_ptr<aiMesh> original(Triangle());
    const modelopt::io::BakeReport report = modelopt::io::BakeTransforms(*scene);

    ASSERT_EQ(scene->mNumMeshes, 1u);
    EXPECT_EQ(report.mirrored, c.mirrored ? 1u : 0u);
    EXPECT_TRUE(scene->mRootNode->mChildren[0]->mTransformation.IsIdentity());
    const aiMesh& mesh = *scene->mMeshes[0];
    for (unsigned v = 0; v < 3; ++v) {
      ExpectNear(mesh.mVertices[v], c.transform * original->mVertices[v], "position");
      ExpectNear(mesh.mNormals[v], c.normal, "normal");
      EXPECT_NEAR(mesh.mNormals[v].Length(), 1.0f, 1e-6f);
    }
    // the winding, read with the baked positions, still faces the way the normals point
    if (c.transform.Determinant() != 0) {
      EXPECT_GT(Facet(mesh, 0) * mesh.mNormals[0], 0.0f);
    }
  }
}

TEST(BakeTransforms, EachPlaceAMeshIsDrawnGetsItsOwnCopy) {
  std::unique_ptr<aiScene> scene = SceneOf(2);
  // mesh 0 drawn twice (once under a rotated parent, so the order of the products shows), mesh 1 by
  // no node at all
  aiNode* parent = NodeWith(RotationZ(90), {});
  AddChildren(parent, {NodeWith(Translation(10, 0, 0), {0})});
  AddChildren(scene->mRootNode, {NodeWith(aiMatrix4x4(), {0}), parent});
  scene->mMeshes[1]->mVertices[0] = {7, 7, 7};

  const modelopt::io::BakeReport report = modelopt::io::BakeTransforms(*scene);
  ASSERT_EQ(scene->mNumMeshes, 3u);
  EXPECT_EQ(report.copies, 1u);
  EXPECT_EQ(report.moved, 1u);
  const aiNode* plain = scene->mRootNode->mChildren[0];
  const aiNode* moved = scene->mRootNode->mChildren[1]->mChildren[0];
  EXPECT_EQ(plain->mMeshes[0], 0u);
  EXPECT_EQ(moved->mMeshes[0], 2u);
  EXPECT_TRUE(scene->mRootNode->mChildren[1]->mTransformation.IsIdentity());
  ExpectNear(scene->mMeshes[0]->mVertices[1], {1, 0, 0}, "identity instance");
  // rotate(translate(p)): (1, 0, 0) -> (11, 0, 0) -> (0, 11, 0)
  ExpectNear(scene->mMeshes[2]->mVertices[1], {0, 11, 0}, "rotated instance");
  ExpectNear(scene->mMeshes[1]->mVertices[0], {7, 7, 7}, "mesh of no node");
}

DataBatch BatchOf(const std::vector<DataPoint>& points, const std::vector<DataFace>& faces) {
  DataBatch batch;
  batch.m_pointChunkSize = 2;  // more than one chunk
  batch.m_faceChunkSize = 2;
  for (const DataPoint& p : points) batch.AddPoint(p);
  for (const DataFace& f : faces) batch.AddFace(f);
  return batch;
}

DataPoint At(double x, double y, double z, Qarn3DViewAPI::AcGeVector3d normal = {}) {
  DataPoint p;
  p.position = {x, y, z};
  p.normal = normal;
  return p;
}

TEST(GiveUnitNormals, EveryPointEndsWithAUnitNormal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // points 0-2: a triangle facing -z (clockwise from +z); 3: on a degenerate triangle only, then on
  // the -z one too; 4: on degenerate triangles only
  const DataBatch start =
      BatchOf({At(0, 0, 0, {0, 0, 2}), At(0, 1, 0, {nan, 0, 0}), At(1, 0, 0), At(0, 0, 0), At(5, 5, 5)},
              {{3, 3, 4}, {0, 1, 2}, {3, 1, 2}, {4, 4, 4}});
  DataBatch batch = start;
  const modelopt::io::GltfNormalReport report = modelopt::io::GiveUnitNormals(batch);
  EXPECT_EQ(report.madeUnit, 1u);
  EXPECT_EQ(report.fromFace, 4u);
  struct Expect {
    std::uint32_t point;
    double x, y, z;
  };
  const Expect expected[] = {{0, 0, 0, 1}, {1, 0, 0, -1}, {2, 0, 0, -1}, {3, 0, 0, -1}, {4, 0, 0, 1}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.point);
    const auto& n = batch.GetPoint(e.point).normal;
    EXPECT_DOUBLE_EQ(n.x, e.x);
    EXPECT_DOUBLE_EQ(n.y, e.y);
    EXPECT_DOUBLE_EQ(n.z, e.z);
  }
}

TEST(FirstNonFinitePoint, FindsTheFirstAcrossChunks) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(modelopt::io::FirstNonFinitePoint(BatchOf({At(0, 0, 0), At(1, 2, 3)}, {})));
  const DataBatch bad = BatchOf({At(0, 0, 0), At(1, 2, 3), At(0, -inf, 0), At(NAN, 0, 0)}, {});
  EXPECT_EQ(modelopt::io::FirstNonFinitePoint(bad), std::optional<std::uint32_t>(2));
}

// --- a scene made fit for glTF ---

// Where the scenes below are written: a folder that holds no image.
const std::string kOutput = "/nonexistent-folder/out.glb";

bool AnyWarningHas(const std::vector<std::string>& warnings, const std::string& text) {
  for (const std::string& w : warnings)
    if (w.find(text) != std::string::npos) return true;
  return false;
}

TEST(PrepareForGltf, AnimationsWithKeysGltfCannotHoldAreLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> times;  // empty: an animation without a channel
    double ticksPerSecond;
    bool kept;
  };
  const Case cases[] = {
      {"increasing", {0, 1, 2}, 25, true},
      {"no rate: times taken as seconds", {0, 1}, 0, true},
      {"negative", {-0.04, 1}, 25, false},
      {"repeated", {0, 1, 1}, 25, false},
      {"equal once divided and rounded to float", {1e9, 1e9 + 1e-3}, 1, false},
      {"not a number", {0, nan}, 25, false},
      {"no channel", {}, 25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<aiScene> scene = SceneOf(1);
    auto* anim = new aiAnimation;
    anim->mTicksPerSecond = c.ticksPerSecond;
    if (!c.times.empty()) {
      auto* channel = new aiNodeAnim;
      channel->mNumPositionKeys = static_cast<unsigned>(c.times.size());
      channel->mPositionKeys = new aiVectorKey[c.times.size()];
      for (std::size_t k = 0; k < c.times.size(); ++k) channel->mPositionKeys[k] = aiVectorKey(c.times[k], {});
      anim->mNumChannels = 1;
      anim->mChannels = new aiNodeAnim* [1] { channel };
    }
    scene->mNumAnimations = 1;
    scene->mAnimations = new aiAnimation* [1] { anim };
    const std::vector<std::string> warnings = modelopt::io::PrepareForGltf(*scene, kOutput);
    EXPECT_EQ(scene->mNumAnimations, c.kept ? 1u : 0u);
    EXPECT_EQ(AnyWarningHas(warnings, "left out 1 animation"), !c.kept);
    if (c.kept) {
      EXPECT_GT(scene->mAnimations[0]->mTicksPerSecond, 0.0);
    }
  }
}

// Weights of each vertex of a triangle, bone by bone (0: no influence).
struct WeightCase {
  const char* name;
  std::vector<std::vector<float>> weights;   // [bone][vertex]
  std::vector<std::vector<float>> expected;  // empty: the bones are left out
};

TEST(PrepareForGltf, BoneWeightsAreCutToFourAndSumToOne) {
  const WeightCase cases[] = {
      {"already unit", {{1, 0.5f, 1}, {0, 0.5f, 0}}, {{1, 0.5f, 1}, {0, 0.5f, 0}}},
      {"scaled to sum to one", {{2, 0.3f, 0.2f}, {0, 0.1f, 0.2f}}, {{1, 0.75f, 0.5f}, {0, 0.25f, 0.5f}}},
      {"five influences: the smallest goes",
       {{0.5f, 1, 1}, {0.1f, 0, 0}, {0.4f, 0, 0}, {0.3f, 0, 0}, {0.2f, 0, 0}},
       {{0.5f / 1.4f, 1, 1}, {0, 0, 0}, {0.4f / 1.4f, 0, 0}, {0.3f / 1.4f, 0, 0}, {0.2f / 1.4f, 0, 0}}},
      {"a vertex no bone moves", {{1, 0, 1}}, {}},
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<aiScene> scene = SceneOf(1);
    aiMesh& mesh = *scene->mMeshes[0];
    mesh.mNumBones = static_cast<unsigned>(c.weights.size());
    mesh.mBones = new aiBone*[mesh.mNumBones];
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
      auto* bone = new aiBone;
      std::vector<aiVertexWeight> list;
      for (unsigned v = 0; v < 3; ++v)
        if (c.weights[b][v] > 0) list.emplace_back(v, c.weights[b][v]);
      bone->mNumWeights = static_cast<unsigned>(list.size());
      bone->mWeights = new aiVertexWeight[list.size()];
      std::copy(list.begin(), list.end(), bone->mWeights);
      mesh.mBones[b] = bone;
    }
    const std::vector<std::string> warnings = modelopt::io::PrepareForGltf(*scene, kOutput);
    if (c.expected.empty()) {
      EXPECT_EQ(mesh.mNumBones, 0u);
      EXPECT_TRUE(AnyWarningHas(warnings, "left out the bones of 1 mesh"));
      continue;
    }
    ASSERT_EQ(mesh.mNumBones, c.expected.size());
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
      std::vector<float> got(3, 0.0f);
      for (unsigned w = 0; w < mesh.mBones[b]->mNumWeights; ++w)
        got[mesh.mBones[b]->mWeights[w].mVertexId] = mesh.mBones[b]->mWeights[w].mWeight;
      for (unsigned v = 0; v < 3; ++v) EXPECT_FLOAT_EQ(got[v], c.expected[b][v]) << "bone " << b << " vertex " << v;
    }
  }
}

TEST(PrepareForGltf, NodeTransformsBecomeTranslationRotationScale) {
  aiMatrix4x4 shear;  // x leans with y
  shear.a2 = 0.5f;
  aiMatrix4x4 nearAffine = Translation(1, 2, 3);
  nearAffine.d4 = 0.99999994f;
  const aiMatrix4x4 mirrored = Translation(1, 0, 0) * RotationZ(30) * Scaling(-2, 3, 0.5f);
  struct Case {
    const char* name;
    aiMatrix4x4 matrix;
    bool changed;  // beyond rounding, and so warned of
  };
  const Case cases[] = {
      {"translation, rotation and a mirroring scale", mirrored, false},
      {"a last row off by rounding", nearAffine, false},
      {"shear", shear, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<aiScene> scene = SceneOf(1);
    scene->mRootNode->mTransformation = c.matrix;
    const std::vector<std::string> warnings = modelopt::io::PrepareForGltf(*scene, kOutput);
    const aiMatrix4x4& m = scene->mRootNode->mTransformation;
    EXPECT_EQ(AnyWarningHas(warnings, "1 node transform with shear"), c.changed);
    EXPECT_EQ(m.d1, 0.0f);
    EXPECT_EQ(m.d2, 0.0f);
    EXPECT_EQ(m.d3, 0.0f);
    EXPECT_EQ(m.d4, 1.0f);
    // what is left decomposes into a unit rotation that gives the matrix back
    aiVector3D scaling, position;
    aiQuaternion rotation;
    m.Decompose(scaling, rotation, position);
    EXPECT_NEAR(std::sqrt(rotation.x * rotation.x + rotation.y * rotation.y + rotation.z * rotation.z +
                          rotation.w * rotation.w),
                1.0, 1e-6);
    const aiMatrix3x3 r = rotation.GetMatrix();
    for (unsigned row = 0; row < 3; ++row) {
      EXPECT_NEAR(m[row][0], r[row][0] * scaling.x, 1e-5);
      EXPECT_NEAR(m[row][1], r[row][1] * scaling.y, 1e-5);
      EXPECT_NEAR(m[row][2], r[row][2] * scaling.z, 1e-5);
    }
    if (!c.changed) {
      for (unsigned row = 0; row < 3; ++row)
        for (unsigned col = 0; col < 4; ++col) EXPECT_NEAR(m[row][col], c.matrix[row][col], 1e-5);
    }
  }
}

TEST(PrepareForGltf, NamesThatAreNotUtf8AreReadAsLatin1) {
  struct Case {
    const char* name;
    std::string given, written;
  };
  const Case cases[] = {
      {"Latin-1", "caf\xe9", "caf\xc3\xa9"},
      {"valid UTF-8 stays", "na\xc3\xafve", "na\xc3\xafve"},
      {"a lone continuation byte", "a\x80", "a\xc2\x80"},
      {"an overlong slash", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<aiScene> scene = SceneOf(1);
    scene->mMeshes[0]->mName.Set(c.given);
    scene->mRootNode->mName.Set(c.given);
    auto* bone = new aiBone;
    bone->mName.Set(c.given);
    bone->mNumWeights = 3;
    bone->mWeights = new aiVertexWeight[3]{{0, 1}, {1, 1}, {2, 1}};
    scene->mMeshes[0]->mNumBones = 1;
    scene->mMeshes[0]->mBones = new aiBone* [1] { bone };
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial* [1] { new aiMaterial };
    const aiString name(c.given);
    scene->mMaterials[0]->AddProperty(&name, AI_MATKEY_NAME);
    modelopt::io::PrepareForGltf(*scene, kOutput);
    EXPECT_EQ(std::string(scene->mMeshes[0]->mName.C_Str()), c.written);
    // a bone names its node, and both change alike
    EXPECT_EQ(std::string(scene->mRootNode->mName.C_Str()), c.written);
    EXPECT_EQ(std::string(scene->mMeshes[0]->mBones[0]->mName.C_Str()), c.written);
    aiString material;
    ASSERT_EQ(scene->mMaterials[0]->Get(AI_MATKEY_NAME, material), AI_SUCCESS);
    EXPECT_EQ(std::string(material.C_Str()), c.written);
  }
}

// A 1x1 uncompressed 24-bit TGA of one blue-green-red texel.
std::string TinyTga() {
  const unsigned char header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0};
  return std::string(reinterpret_cast<const char*>(header), 18) + std::string("\x10\x20\x30", 3);
}

aiTexture* CompressedTexture(const std::string& bytes, const char* hint) {
  auto* texture = new aiTexture;
  texture->mWidth = static_cast<unsigned>(bytes.size());
  texture->mHeight = 0;
  texture->pcData = new aiTexel[(bytes.size() + 3) / 4];
  std::memcpy(texture->pcData, bytes.data(), bytes.size());
  std::strncpy(texture->achFormatHint, hint, HINTMAXTEXTURELEN - 1);
  return texture;
}

TEST(PrepareForGltf, ImagesBecomePngOrTheirReferencesAreLeftOut) {
  auto* raw = new aiTexture;
  raw->mWidth = 1;
  raw->mHeight = 1;
  raw->pcData = new aiTexel[1];
  raw->pcData[0] = aiTexel{1, 2, 3, 4};
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\0", 12);
  // external files glTF may name: a PNG that is there, and a TGA that is there too
  const std::string there = testing::TempDir() + "/gltf-kept.png";
  const std::string tga = testing::TempDir() + "/gltf-kept.tga";
  std::ofstream(there) << png;
  std::ofstream(tga) << TinyTga();
  struct Case {
    const char* name;
    aiTexture* texture;
    std::string reference;
    bool png;   // the image ends as a PNG
    bool kept;  // the material still names it
  };
  const Case cases[] = {
      {"a TGA", CompressedTexture(TinyTga(), "tga"), "*0", true, true},
      {"raw texels", raw, "*0", true, true},
      {"a PNG stays as it is", CompressedTexture(png, "png"), "*0", true, true},
      {"bytes stb_image cannot read", CompressedTexture("not an image", "tga"), "*0", false, false},
      {"an image the scene lacks", CompressedTexture(png, "png"), "*7", true, false},
      {"a file that was not embedded", CompressedTexture(png, "png"), "missing.png", true, false},
      {"a PNG file that is there", CompressedTexture(png, "png"), there, true, true},
      {"a TGA file, which glTF cannot name", CompressedTexture(png, "png"), tga, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<aiScene> scene = SceneOf(1);
    scene->mNumTextures = 1;
    scene->mTextures = new aiTexture* [1] { c.texture };
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial* [1] { new aiMaterial };
    const aiString reference(c.reference);
    scene->mMaterials[0]->AddProperty(&reference, AI_MATKEY_TEXTURE_DIFFUSE(0));
    scene->mMeshes[0]->mTextureCoords[0] = new aiVector3D[3];
    scene->mMeshes[0]->mNumUVComponents[0] = 2;
    const std::vector<std::string> warnings = modelopt::io::PrepareForGltf(*scene, kOutput);
    const aiTexture& t = *scene->mTextures[0];
    EXPECT_EQ(t.mHeight == 0 && t.mWidth >= 8 && std::memcmp(t.pcData, png.data(), 8) == 0, c.png);
    EXPECT_EQ(scene->mMaterials[0]->GetTextureCount(aiTextureType_DIFFUSE), c.kept ? 1u : 0u);
    EXPECT_EQ(AnyWarningHas(warnings, "left out 1 texture reference"), !c.kept);
  }
}

TEST(PrepareForGltf, AMeshWithoutTextureCoordinatesDrawsFromAMaterialWithoutTextures) {
  std::unique_ptr<aiScene> scene = SceneOf(2);
  scene->mMeshes[1]->mTextureCoords[0] = new aiVector3D[3];
  scene->mMeshes[1]->mNumUVComponents[0] = 3;
  scene->mNumTextures = 1;
  scene->mTextures = new aiTexture* [1] { CompressedTexture(TinyTga(), "tga") };
  scene->mNumMaterials = 1;
  scene->mMaterials = new aiMaterial* [1] { new aiMaterial };
  const aiString reference("*0"), name("wood");
  scene->mMaterials[0]->AddProperty(&reference, AI_MATKEY_TEXTURE_DIFFUSE(0));
  scene->mMaterials[0]->AddProperty(&name, AI_MATKEY_NAME);
  modelopt::io::PrepareForGltf(*scene, kOutput);
  ASSERT_EQ(scene->mNumMaterials, 2u);
  EXPECT_EQ(scene->mMeshes[0]->mMaterialIndex, 1u);
  EXPECT_EQ(scene->mMeshes[1]->mMaterialIndex, 0u);
  EXPECT_EQ(scene->mMaterials[1]->GetTextureCount(aiTextureType_DIFFUSE), 0u);
  aiString copied;
  ASSERT_EQ(scene->mMaterials[1]->Get(AI_MATKEY_NAME, copied), AI_SUCCESS);
  EXPECT_STREQ(copied.C_Str(), "wood");
  // glTF holds two texture coordinates a vertex
  EXPECT_EQ(scene->mMeshes[1]->mNumUVComponents[0], 2u);
}

TEST(PrepareForGltf, MorphTargetsAreLeftOut) {
  std::unique_ptr<aiScene> scene = SceneOf(1);
  aiMesh& mesh = *scene->mMeshes[0];
  mesh.mNumAnimMeshes = 1;
  mesh.mAnimMeshes = new aiAnimMesh* [1] { new aiAnimMesh };
  const std::vector<std::string> warnings = modelopt::io::PrepareForGltf(*scene, kOutput);
  EXPECT_EQ(mesh.mNumAnimMeshes, 0u);
  EXPECT_EQ(mesh.mAnimMeshes, nullptr);
  EXPECT_TRUE(AnyWarningHas(warnings, "left out the morph targets of 1 mesh"));
}

}  // namespace
