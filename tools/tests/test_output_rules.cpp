// The scene and batch rules applied before a file is written: the table of output formats, node
// transforms baked for formats without a hierarchy, and the unit normals glTF requires.
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <assimp/Exporter.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mathlib/Pi.h"
#include "tools/modelopt/io/GltfNormals.h"
#include "tools/modelopt/io/OutputFormats.h"
#include "tools/modelopt/io/assimp/BakeTransforms.h"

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
  aiMatrix4x4::RotationZ(degrees * static_cast<float>(vexo::kPiDouble) / 180.0f, m);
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

// Facts in one row that another row or Assimp must match: a mistake in a new row shows here
// rather than as a file written the wrong way.
TEST(OutputFormats, RowsAgreeWithEachOtherAndWithAssimp) {
  namespace io = modelopt::io;
  std::set<std::string> exporters;
  Assimp::Exporter exporter;
  for (std::size_t i = 0; i < exporter.GetExportFormatCount(); ++i)
    exporters.insert(exporter.GetExportFormatDescription(i)->id);
  std::set<std::string> ids;
  for (const io::OutputFormat& format : io::OutputFormats()) {
    SCOPED_TRACE(format.id);
    EXPECT_TRUE(ids.insert(format.id).second) << "listed twice";
    EXPECT_EQ(exporters.count(format.exporterId), 1u) << "Assimp has no exporter " << format.exporterId;
    EXPECT_FALSE(format.extension.empty());
    std::string error;
    const std::optional<io::OutputFormat> byId = io::FindOutputFormat("", format.id, error);
    ASSERT_TRUE(byId) << error;
    EXPECT_EQ(byId->exporterId, format.exporterId);
    ASSERT_NE(io::OutputFormatOfExporter(format.exporterId), nullptr);
    EXPECT_TRUE(!format.materialLibrary || format.sideFiles);
    EXPECT_TRUE(!format.embedsImages || format.holdsImages);
    EXPECT_TRUE(!format.marksGenerator || format.sideFiles);
    EXPECT_TRUE(!format.facetNormals || !format.vertexNormals);
    if (format.textForm.empty()) continue;
    // a binary form: its extension picks it, and --ascii its text form, written by the same writer
    EXPECT_FALSE(format.text);
    const std::optional<io::OutputFormat> byExtension = io::FindOutputFormat("out." + format.extension, "", error);
    ASSERT_TRUE(byExtension) << error;
    EXPECT_EQ(byExtension->id, format.id);
    const std::optional<io::OutputFormat> text = io::FindOutputFormat("", format.textForm, error);
    ASSERT_TRUE(text) << error;
    EXPECT_TRUE(text->text);
    EXPECT_TRUE(text->textForm.empty());
    EXPECT_EQ(text->extension, format.extension);
    EXPECT_EQ(text->nativeFormat, format.nativeFormat);
  }
}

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

}  // namespace
