// Assimp's smoothing on the quality shapes: for each FILE, aiProcess_GenSmoothNormals with
// AI_CONFIG_PP_GSN_MAX_SMOOTHING_ANGLE at the crease angle, forced over the STL's facet normals
// (aiProcess_ForceGenNormals) and after aiProcess_PreTransformVertices has joined an OBJ's groups
// (a mesh each) into one mesh, and FILE.assimp.txt written: one line
// "px py pz nx ny nz" per triangle corner, in file order (bench/peers/run.sh).
//   modelopt_bench_peer_assimp ANGLE_DEGREES FILE...

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <assimp/Importer.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ANGLE_DEGREES FILE...\n", argv[0]);
    return 2;
  }
  const float angle = static_cast<float>(std::atof(argv[1]));
  for (int i = 2; i < argc; ++i) {
    Assimp::Importer importer;
    importer.SetPropertyFloat(AI_CONFIG_PP_GSN_MAX_SMOOTHING_ANGLE, angle);
    const aiScene* scene = importer.ReadFile(
        argv[i], aiProcess_PreTransformVertices | aiProcess_GenSmoothNormals | aiProcess_ForceGenNormals);
    if (scene == nullptr) {
      std::fprintf(stderr, "%s: %s\n", argv[i], importer.GetErrorString());
      return 1;
    }
    std::fprintf(stderr, "%s: %u mesh(es)\n", argv[i], scene->mNumMeshes);
    const std::string path = std::string(argv[i]) + ".assimp.txt";
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return 1;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
      const aiMesh* mesh = scene->mMeshes[m];
      for (unsigned f = 0; f < mesh->mNumFaces; ++f)
        for (unsigned c = 0; c < mesh->mFaces[f].mNumIndices; ++c) {
          const unsigned v = mesh->mFaces[f].mIndices[c];
          const aiVector3D& p = mesh->mVertices[v];
          const aiVector3D& n = mesh->mNormals[v];
          std::fprintf(out, "%.9g %.9g %.9g %.9g %.9g %.9g\n", p.x, p.y, p.z, n.x, n.y, n.z);
        }
    }
    std::fclose(out);
  }
  return 0;
}
