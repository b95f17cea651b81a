#include "tools/preview/raster/Render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "mathlib/Pi.h"
#include "tools/preview/raster/Text.h"

namespace modelopt::preview {
namespace {

constexpr std::uint32_t kNoVertex = std::numeric_limits<std::uint32_t>::max();

// sub-pixel precision of screen positions: 8 bits, so edge functions are exact in 64-bit integers
// and neighbouring triangles share every pixel on their common edge exactly once
constexpr int kSubBits = 8;
constexpr std::int64_t kSub = 1 << kSubBits;
constexpr std::int64_t kHalf = kSub / 2;
// projected positions beyond this (in sub-pixels) cannot belong to a drawn triangle
constexpr double kMaxScreen = double(1 << 24);
constexpr std::int32_t kOffScreen = std::numeric_limits<std::int32_t>::min();

constexpr float kAmbient = 0.15f;
constexpr double kHalfFovDegrees = 15.0;
constexpr double kFrameMargin = 1.08;  // room around the bounding sphere

struct Vec3d {
  double x, y, z;
};
Vec3d operator-(Vec3d a, Vec3d b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3d operator+(Vec3d a, Vec3d b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3d operator*(Vec3d a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(Vec3d a, Vec3d b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3d Cross(Vec3d a, Vec3d b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// unit vector, or zero when `v` has no finite, nonzero length
Vec3d Unit(Vec3d v) {
  const double len = std::sqrt(Dot(v, v));
  if (!(len > 0.0) || !std::isfinite(len)) return {0.0, 0.0, 0.0};
  return v * (1.0 / len);
}
bool IsZero(Vec3d v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

Vec3d Position(const PreviewMesh& mesh, std::uint32_t v) {
  const float* p = &mesh.positions[std::size_t(v) * 3];
  return {p[0], p[1], p[2]};
}
Vec3d Normal(const PreviewMesh& mesh, std::uint32_t v) {
  const float* n = &mesh.normals[std::size_t(v) * 3];
  return {n[0], n[1], n[2]};
}
bool IsFinite(Vec3d v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void CheckMesh(const PreviewMesh& mesh, const char* which) {
  const std::string name(which);
  if (mesh.positions.size() % 3 != 0) throw std::invalid_argument(name + " mesh: positions are not x, y, z triples");
  if (mesh.positions.size() / 3 >= kNoVertex) throw std::invalid_argument(name + " mesh: too many vertices");
  if (!mesh.normals.empty() && mesh.normals.size() != mesh.positions.size())
    throw std::invalid_argument(name + " mesh: normals and positions differ in length");
  if (mesh.triangles.size() % 3 != 0) throw std::invalid_argument(name + " mesh: triangles are not index triples");
}

std::uint32_t VertexCount(const PreviewMesh& mesh) { return std::uint32_t(mesh.positions.size() / 3); }

// True when triangle t names three vertices of the mesh with finite positions.
bool IsDrawable(const PreviewMesh& mesh, std::size_t t, const std::vector<std::uint8_t>& finite) {
  const std::uint32_t n = VertexCount(mesh);
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t v = mesh.triangles[t * 3 + k];
    if (v >= n || !finite[v]) return false;
  }
  return true;
}

std::vector<std::uint8_t> FiniteVertices(const PreviewMesh& mesh) {
  const std::uint32_t n = VertexCount(mesh);
  std::vector<std::uint8_t> finite(n);
  for (std::uint32_t v = 0; v < n; ++v) finite[v] = IsFinite(Position(mesh, v)) ? 1 : 0;
  return finite;
}

// What the camera frames: the centre of the bounding box and the distance from it to the farthest
// corner, which fits a round part tighter than the box's own diagonal would.
struct Bounds {
  Vec3d lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
           std::numeric_limits<double>::infinity()};
  Vec3d hi{-lo.x, -lo.y, -lo.z};
  double radius = 0.0;
  bool empty = true;
};

// Only corners of triangles that have an area count: a stray point far away, alone or as a
// degenerate triangle, must not shrink the mesh to a dot. `visit` gets each such corner.
template <class Visit>
void ForDrawnCorners(const PreviewMesh& mesh, const std::vector<std::uint8_t>& finite, Visit visit) {
  const std::size_t triangles = mesh.triangles.size() / 3;
  for (std::size_t t = 0; t < triangles; ++t) {
    if (!IsDrawable(mesh, t, finite)) continue;
    const std::uint32_t* tri = &mesh.triangles[t * 3];
    const Vec3d p0 = Position(mesh, tri[0]), p1 = Position(mesh, tri[1]), p2 = Position(mesh, tri[2]);
    if (IsZero(Cross(p1 - p0, p2 - p0))) continue;
    visit(p0);
    visit(p1);
    visit(p2);
  }
}

// A mesh with the finite flag of each of its vertices.
struct Prepared {
  const PreviewMesh* mesh;
  std::vector<std::uint8_t> finite;
};

Bounds MeasureBounds(const std::vector<Prepared>& meshes) {
  Bounds bounds;
  const auto grow = [&](Vec3d p) {
    bounds.lo = {std::min(bounds.lo.x, p.x), std::min(bounds.lo.y, p.y), std::min(bounds.lo.z, p.z)};
    bounds.hi = {std::max(bounds.hi.x, p.x), std::max(bounds.hi.y, p.y), std::max(bounds.hi.z, p.z)};
    bounds.empty = false;
  };
  for (const Prepared& m : meshes) ForDrawnCorners(*m.mesh, m.finite, grow);
  if (bounds.empty) return bounds;
  const Vec3d centre = (bounds.lo + bounds.hi) * 0.5;
  double farthest = 0.0;  // squared
  const auto reach = [&](Vec3d p) { farthest = std::max(farthest, Dot(p - centre, p - centre)); };
  for (const Prepared& m : meshes) ForDrawnCorners(*m.mesh, m.finite, reach);
  bounds.radius = std::sqrt(farthest);
  return bounds;
}

struct Camera {
  Vec3d eye, right, up, forward;
  double focal = 1.0;  // pixels at unit depth
};

Vec3d ToVec(const float v[3]) { return {v[0], v[1], v[2]}; }

Camera FrameBounds(const Bounds& bounds, std::uint32_t panelWidth, std::uint32_t panelHeight, const ViewAxes& axes) {
  Vec3d centre{0.0, 0.0, 0.0};
  double radius = 1.0;
  if (!bounds.empty) {
    centre = (bounds.lo + bounds.hi) * 0.5;
    radius = bounds.radius;
    // a single point: any scale will do, nothing has area
    if (!(radius > 0.0) || !std::isfinite(radius)) radius = 1.0;
  }
  const double halfFov = kHalfFovDegrees * vexo::kPiDouble / 180.0;
  // three-quarter view from the front, the right and above
  const Vec3d up = ToVec(axes.up);
  const Vec3d toEye = Unit(ToVec(axes.right) * 0.6 + up * 0.5 + ToVec(axes.front) * 0.8);
  Camera camera;
  camera.eye = centre + toEye * (radius * kFrameMargin / std::sin(halfFov));
  camera.forward = toEye * -1.0;
  camera.right = Unit(Cross(camera.forward, up));
  camera.up = Cross(camera.right, camera.forward);
  camera.focal = 0.5 * double(std::min(panelWidth, panelHeight)) / std::tan(halfFov);
  return camera;
}

// One vertex as the rasterizer sees it.
struct ScreenVertex {
  std::int32_t x = kOffScreen;  // sub-pixels from the panel's left edge; kOffScreen: not drawable
  std::int32_t y = 0;           // sub-pixels from the top
  float invDepth = 0.0f;        // 1 / distance along the view axis, linear across the screen
  float light = 0.0f;           // cosine between the unit normal and the direction to the eye
  bool noNormal = false;        // zero or non-finite normal
};

struct Colour {
  float r, g, b;
};

Colour Shade(Rgb base, float cosine) {
  const float lit = kAmbient + (1.0f - kAmbient) * std::min(1.0f, std::max(0.0f, cosine));
  const float encoded = std::sqrt(lit);  // gamma 2: keeps the unlit side readable
  return {base.r * encoded, base.g * encoded, base.b * encoded};
}
constexpr Colour kWarning{kWarningColour.r, kWarningColour.g, kWarningColour.b};
constexpr Colour kMarker{kMarkerColour.r, kMarkerColour.g, kMarkerColour.b};

std::uint8_t ToByte(float c) {
  const float rounded = c + 0.5f;
  if (!(rounded > 0.0f)) return 0;
  if (rounded >= 255.0f) return 255;
  return std::uint8_t(rounded);
}

std::int64_t Edge(const ScreenVertex& a, const ScreenVertex& b, std::int64_t px, std::int64_t py) {
  return (std::int64_t(b.x) - a.x) * (py - a.y) - (std::int64_t(b.y) - a.y) * (px - a.x);
}

// Exactly one of two triangles sharing an edge owns the pixels on it: the one whose edge runs
// upwards on screen, or leftwards when horizontal.
bool OwnsEdge(const ScreenVertex& a, const ScreenVertex& b) { return b.y < a.y || (b.y == a.y && b.x < a.x); }

class Panel {
 public:
  Panel(Image& image, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height)
      : image_(image),
        left_(left),
        top_(top),
        width_(width),
        height_(height),
        depth_(std::size_t(width) * height, 0.0f) {}

  // Draws the drawable triangles of `mesh`; returns how many reached the depth test. With
  // `flatWhereNoNormal`, a corner without a usable normal takes its facet's shade.
  std::size_t Draw(const PreviewMesh& mesh, const std::vector<std::uint8_t>& finite, const Camera& camera,
                   bool flatWhereNoNormal = false) {
    Project(mesh, finite, camera);
    const bool flat = mesh.normals.empty();
    const std::size_t triangles = mesh.triangles.size() / 3;
    const std::uint32_t n = VertexCount(mesh);
    std::size_t drawn = 0;
    for (std::size_t t = 0; t < triangles; ++t) {
      const std::uint32_t* tri = &mesh.triangles[t * 3];
      if (tri[0] >= n || tri[1] >= n || tri[2] >= n) continue;
      const ScreenVertex* v[3] = {&screen_[tri[0]], &screen_[tri[1]], &screen_[tri[2]]};
      if (v[0]->x == kOffScreen || v[1]->x == kOffScreen || v[2]->x == kOffScreen) continue;
      const std::int64_t area = Edge(*v[0], *v[1], v[2]->x, v[2]->y);
      if (area == 0) continue;
      ++drawn;
      // screen y runs down, so a triangle counter-clockwise as seen from the eye has negative area
      const bool front = area < 0;
      const auto facetShade = [&]() {
        const Vec3d p0 = Position(mesh, tri[0]), p1 = Position(mesh, tri[1]), p2 = Position(mesh, tri[2]);
        const Vec3d normal = Unit(Cross(p1 - p0, p2 - p0));
        if (IsZero(normal)) return kWarning;
        const Vec3d toEye = Unit(camera.eye - (p0 + p1 + p2) * (1.0 / 3.0));
        const float cosine = float(Dot(normal, toEye));
        return front ? Shade(kFrontColour, cosine) : Shade(kBackColour, -cosine);
      };
      Colour c[3];
      if (mesh.markers) {
        c[0] = c[1] = c[2] = kMarker;
      } else if (flat) {
        c[0] = c[1] = c[2] = facetShade();
      } else {
        const bool anyMissing = v[0]->noNormal || v[1]->noNormal || v[2]->noNormal;
        const Colour missing = anyMissing && flatWhereNoNormal ? facetShade() : kWarning;
        for (int k = 0; k < 3; ++k) {
          if (v[k]->noNormal)
            c[k] = missing;
          else
            c[k] = front ? Shade(kFrontColour, v[k]->light) : Shade(kBackColour, -v[k]->light);
        }
      }
      if (front) {  // make the area positive so one inside test serves both facings
        std::swap(v[1], v[2]);
        std::swap(c[1], c[2]);
      }
      Fill(v, c, area < 0 ? -area : area);
    }
    return drawn;
  }

 private:
  void Project(const PreviewMesh& mesh, const std::vector<std::uint8_t>& finite, const Camera& camera) {
    const std::uint32_t n = VertexCount(mesh);
    const bool flat = mesh.normals.empty();
    const double cx = 0.5 * width_, cy = 0.5 * height_;
    screen_.assign(n, ScreenVertex{});
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!finite[i]) continue;
      const Vec3d p = Position(mesh, i);
      const Vec3d rel = p - camera.eye;
      const double depth = Dot(rel, camera.forward);
      if (!(depth > 0.0)) continue;
      const double sx = (cx + camera.focal * Dot(rel, camera.right) / depth) * kSub;
      const double sy = (cy - camera.focal * Dot(rel, camera.up) / depth) * kSub;
      if (!(std::fabs(sx) < kMaxScreen) || !(std::fabs(sy) < kMaxScreen)) continue;
      ScreenVertex& s = screen_[i];
      s.x = std::int32_t(std::lround(sx));
      s.y = std::int32_t(std::lround(sy));
      s.invDepth = float(1.0 / depth);
      if (!flat) {
        const Vec3d normal = Normal(mesh, i);
        const Vec3d unit = IsFinite(normal) ? Unit(normal) : Vec3d{0.0, 0.0, 0.0};
        s.noNormal = IsZero(unit);
        s.light = s.noNormal ? 0.0f : float(Dot(unit, Unit(camera.eye - p)));
      }
    }
  }

  // Fills the pixels whose centres lie inside the triangle (positive area), nearest first by
  // interpolated inverse depth; on a tie the triangle drawn first stays.
  void Fill(const ScreenVertex* const v[3], const Colour c[3], std::int64_t area) {
    const std::int64_t minX = std::min({v[0]->x, v[1]->x, v[2]->x});
    const std::int64_t maxX = std::max({v[0]->x, v[1]->x, v[2]->x});
    const std::int64_t minY = std::min({v[0]->y, v[1]->y, v[2]->y});
    const std::int64_t maxY = std::max({v[0]->y, v[1]->y, v[2]->y});
    // pixel i has its centre at i * kSub + kHalf; floor division by shifting works for negatives
    const std::int64_t x0 = std::max<std::int64_t>(0, ((minX - kHalf + kSub - 1) >> kSubBits));
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(width_) - 1, (maxX - kHalf) >> kSubBits);
    const std::int64_t y0 = std::max<std::int64_t>(0, ((minY - kHalf + kSub - 1) >> kSubBits));
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(height_) - 1, (maxY - kHalf) >> kSubBits);
    if (x0 > x1 || y0 > y1) return;

    // edge k is opposite vertex k; its value over the area is vertex k's barycentric weight
    const ScreenVertex& a = *v[0];
    const ScreenVertex& b = *v[1];
    const ScreenVertex& d = *v[2];
    const std::int64_t bias[3] = {OwnsEdge(b, d) ? 0 : 1, OwnsEdge(d, a) ? 0 : 1, OwnsEdge(a, b) ? 0 : 1};
    const std::int64_t stepX[3] = {-(std::int64_t(d.y) - b.y) * kSub, -(std::int64_t(a.y) - d.y) * kSub,
                                   -(std::int64_t(b.y) - a.y) * kSub};
    const std::int64_t stepY[3] = {(std::int64_t(d.x) - b.x) * kSub, (std::int64_t(a.x) - d.x) * kSub,
                                   (std::int64_t(b.x) - a.x) * kSub};
    const std::int64_t px = x0 * kSub + kHalf, py = y0 * kSub + kHalf;
    std::int64_t row[3] = {Edge(b, d, px, py), Edge(d, a, px, py), Edge(a, b, px, py)};
    const float invArea = 1.0f / float(area);

    for (std::int64_t y = y0; y <= y1; ++y) {
      std::int64_t e[3] = {row[0], row[1], row[2]};
      float* depthRow = &depth_[std::size_t(y) * width_];
      std::uint8_t* rgbRow = &image_.rgb[((std::size_t(y) + top_) * image_.width + left_) * 3];
      for (std::int64_t x = x0; x <= x1; ++x) {
        if (e[0] >= bias[0] && e[1] >= bias[1] && e[2] >= bias[2]) {
          const float w0 = float(e[0]) * invArea, w1 = float(e[1]) * invArea, w2 = float(e[2]) * invArea;
          const float z = w0 * a.invDepth + w1 * b.invDepth + w2 * d.invDepth;
          if (z > depthRow[x]) {
            depthRow[x] = z;
            std::uint8_t* px3 = &rgbRow[std::size_t(x) * 3];
            px3[0] = ToByte(w0 * c[0].r + w1 * c[1].r + w2 * c[2].r);
            px3[1] = ToByte(w0 * c[0].g + w1 * c[1].g + w2 * c[2].g);
            px3[2] = ToByte(w0 * c[0].b + w1 * c[1].b + w2 * c[2].b);
          }
        }
        e[0] += stepX[0];
        e[1] += stepX[1];
        e[2] += stepX[2];
      }
      row[0] += stepY[0];
      row[1] += stepY[1];
      row[2] += stepY[2];
    }
  }

  Image& image_;
  std::uint32_t left_;
  std::uint32_t top_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<float> depth_;  // inverse depth; 0 is infinitely far
  std::vector<ScreenVertex> screen_;
};

}  // namespace

bool IsValidImageSize(ImageSize size) {
  return size.width >= kMinImageWidth && size.width <= kMaxImageSide && size.height >= 1 &&
         size.height <= kMaxImageSide;
}

namespace {

// A panel as the renderer reads it: the meshes are the caller's.
struct PanelView {
  const std::vector<PreviewMesh>* meshes;
  const std::string* caption;
  const std::string* detail;
  bool flatWhereNoNormal;
};

constexpr raster::TextColour kCaptionColour{222, 225, 232};
constexpr raster::TextColour kDetailColour{150, 155, 166};

void DrawCaption(Image& image, std::uint32_t left, std::uint32_t width, const std::string& caption,
                 const std::string& detail) {
  const float size = CaptionTextSize(image.height);
  if (size <= 0.0f) return;
  const raster::LineMetrics line = raster::MeasureLine(size);
  const std::int32_t margin = std::int32_t(std::lround(size * 0.6f));
  const std::int32_t room = std::int32_t(width) - 2 * margin;
  const raster::PixelBox clip{std::int32_t(left), 0, std::int32_t(left + width),
                              std::int32_t(CaptionBandHeight(image.height))};
  const std::int32_t x = std::int32_t(left) + margin;
  std::int32_t baseline = std::int32_t(std::lround(size * 0.5f)) + line.ascent;
  raster::DrawText(image.rgb.data(), image.width, image.height, clip, raster::FitText(caption, size, room), size, x,
                   baseline, kCaptionColour);
  baseline += line.height;
  raster::DrawText(image.rgb.data(), image.width, image.height, clip, raster::FitText(detail, size, room), size, x,
                   baseline, kDetailColour);
}

Image Render(const std::vector<PanelView>& panels, ImageSize size, const ViewAxes& axes, bool captions,
             std::vector<PanelReport>* report) {
  if (!IsValidImageSize(size))
    throw std::invalid_argument("RenderPreview: size " + std::to_string(size.width) + "x" +
                                std::to_string(size.height) + " out of range");
  if (panels.empty()) throw std::invalid_argument("RenderPanels: no panels");
  if (size.width < panels.size())
    throw std::invalid_argument("RenderPanels: " + std::to_string(size.width) + " columns for " +
                                std::to_string(panels.size()) + " panels");
  std::vector<std::vector<Prepared>> prepared(panels.size());
  std::vector<Prepared> all;
  for (std::size_t k = 0; k < panels.size(); ++k) {
    const std::vector<PreviewMesh>& meshes = *panels[k].meshes;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
      const std::string which =
          panels.size() == 2 && !captions ? (k == 0 ? "before" : "after") : "panel " + std::to_string(k);
      CheckMesh(meshes[i], (which + " mesh " + std::to_string(i)).c_str());
      prepared[k].push_back({&meshes[i], FiniteVertices(meshes[i])});
      all.push_back(prepared[k].back());
    }
  }

  Image image;
  image.width = size.width;
  image.height = size.height;
  image.rgb.resize(std::size_t(size.width) * size.height * 3);
  for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
    image.rgb[i] = kBackground.r;
    image.rgb[i + 1] = kBackground.g;
    image.rgb[i + 2] = kBackground.b;
  }

  const std::uint32_t band = captions ? CaptionBandHeight(size.height) : 0;
  const Bounds bounds = MeasureBounds(all);
  if (report != nullptr) report->assign(panels.size(), PanelReport{});
  for (std::size_t k = 0; k < panels.size(); ++k) {
    const std::uint32_t left = std::uint32_t(std::uint64_t(size.width) * k / panels.size());
    const std::uint32_t right = std::uint32_t(std::uint64_t(size.width) * (k + 1) / panels.size());
    Panel panel(image, left, band, right - left, size.height - band);
    const Camera camera = FrameBounds(bounds, right - left, size.height - band, axes);
    for (const Prepared& m : prepared[k]) {
      const std::size_t drawn = panel.Draw(*m.mesh, m.finite, camera, panels[k].flatWhereNoNormal);
      if (report == nullptr) continue;
      (*report)[k].drawnTriangles += drawn;
      const std::uint32_t n = VertexCount(*m.mesh);
      for (std::size_t t = 0; t < m.mesh->triangles.size(); t += 3) {
        const std::uint32_t* tri = &m.mesh->triangles[t];
        if (tri[0] < n && tri[1] < n && tri[2] < n && !(m.finite[tri[0]] && m.finite[tri[1]] && m.finite[tri[2]]))
          ++(*report)[k].nonFiniteTriangles;
      }
    }
    if (band > 0) DrawCaption(image, left, right - left, *panels[k].caption, *panels[k].detail);
  }
  return image;
}

}  // namespace

float CaptionTextSize(std::uint32_t height) {
  if (height < 120) return 0.0f;
  return std::min(24.0f, std::max(11.0f, std::round(float(height) / 36.0f)));
}

std::uint32_t CaptionBandHeight(std::uint32_t height) {
  const float size = CaptionTextSize(height);
  if (size <= 0.0f) return 0;
  const raster::LineMetrics line = raster::MeasureLine(size);
  return std::uint32_t(2 * std::lround(size * 0.5f) + 2 * line.height);
}

Image RenderPanels(const std::vector<PanelContent>& panels, ImageSize size, const ViewAxes& axes,
                   std::vector<PanelReport>* report) {
  std::vector<PanelView> views;
  for (const PanelContent& p : panels) views.push_back({&p.meshes, &p.caption, &p.detail, p.flatWhereNoNormal});
  return Render(views, size, axes, true, report);
}

Image RenderPreview(const std::vector<PreviewMesh>& before, const std::vector<PreviewMesh>& after, ImageSize size) {
  const std::string none;
  return Render({{&before, &none, &none, false}, {&after, &none, &none, false}}, size, AxesFor(UpAxis::kPlusY), false,
                nullptr);
}

}  // namespace modelopt::preview
