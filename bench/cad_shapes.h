// Shapes as a CAD exporter tessellates them, with the true normal at every triangle corner, for the
// quality benchmark (bench_quality.cpp): a cylinder with flat caps, a UV sphere, a torus whose
// strips vary about 3:1 in width, a box with filleted edges and sphere corners, and a cone.
// Curved faces are grids of strips; flat faces are fans from one boundary point, so their
// triangles are of very different sizes and shapes.
#pragma once

#include <string>
#include <vector>

#include "hostapi/DataBatch.h"

namespace modelopt_bench {

struct Vec3 {
  double x, y, z;
};

struct CadTriangle {
  Vec3 p[3];          // counter-clockwise seen from outside
  Vec3 n[3];          // the surface's unit normal at each corner, for this triangle
  bool apex[3] = {};  // a cone's tip: its true normal is the one along the triangle's middle
};

// One face of the CAD model (a plane, a cylinder patch, a sphere patch, ...). Positions on the
// edges between faces are equal to the bit in every face that shares them.
struct CadFace {
  std::vector<CadTriangle> triangles;
};

struct CadShape {
  std::string name;
  std::vector<CadFace> faces;
};

// The five shapes, each a few thousand triangles.
std::vector<CadShape> MakeCadShapes();

// The shape as a batch without normals ((0, 0, 0) at every point): `soup` gives every triangle
// three points of its own (as STL holds it); otherwise every CAD face has its own points, shared
// by its triangles and repeated on the edges it shares with other faces (as an OBJ with one group
// per face holds it). Triangles in the order of the faces.
Qarn3DViewAPI::DataBatch CadBatch(const CadShape& shape, bool soup);

}  // namespace modelopt_bench
