#include "tools/modelopt/job/PreviewStage.h"

#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/place/OutputSet.h"
#include "tools/modelopt/job/BatchMesh.h"
#include "tools/modelopt/job/Placement.h"
#include "tools/preview/AreaNormals.h"
#include "tools/preview/png/Png.h"

namespace modelopt::tool {

namespace {

std::size_t CountTriangles(const std::vector<preview::PreviewMesh>& meshes) {
  std::size_t n = 0;
  for (const preview::PreviewMesh& m : meshes) n += m.triangles.size() / 3;
  return n;
}

// 1234567 as "1,234,567"
std::string Grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so a comma never shifts the places still to come: 1234567 gets one at 4
  // (1234,567), then one at 1, and at = 1 ends the loop.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string Triangles(std::size_t n) { return Grouped(n) + (n == 1 ? " triangle" : " triangles"); }

std::string Number(double value) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits: 30.0 gives 30 and 0.5 stays 0.5.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

bool IsStl(const std::string& input) {
  std::string extension = std::filesystem::path(input).extension().string();
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".stl";
}

// What the left panel shows: the file's normals, flat facets, or each where it applies.
std::string AsReadCaption(const std::vector<preview::PreviewMesh>& before) {
  std::size_t withNormals = 0;
  for (const preview::PreviewMesh& m : before) withNormals += !m.normals.empty();
  if (withNormals == before.size()) return "as read (the file's normals)";
  if (withNormals == 0) return "as read (flat: the file has no normals)";
  return "as read (the file's normals; flat where it has none)";
}

// Draws the panels of `meshes` with `up` and stages the PNG: StagePreview once the meshes are placed.
Error StageDrawn(const ToolOptions& options, PreviewMeshes meshes, preview::UpAxis up, place::OutputSet& outputs,
                 FileReport& report) {
  const std::uint32_t panels = options.previewCompare ? 3 : 2;
  const preview::ImageSize size{options.previewWidth != 0 ? options.previewWidth : 600 * panels, options.previewHeight};
  const preview::ViewAxes axes = preview::AxesFor(up);
  preview::Image image;
  std::vector<preview::PanelReport> drawn;
  {
    std::vector<preview::PanelContent> content;
    const std::string asRead = AsReadCaption(meshes.before);
    content.push_back({std::move(meshes.before), asRead, "", true});
    content.back().detail = Triangles(CountTriangles(content.back().meshes));
    if (options.previewCompare) {
      std::vector<preview::PreviewMesh> weighted = meshes.after;
      for (preview::PreviewMesh& m : weighted) m.normals = preview::AreaWeightedNormals(m.positions, m.triangles);
      content.push_back({std::move(weighted), "area-weighted normals (what most tools compute)", "", false});
      content.back().detail = Triangles(CountTriangles(content.back().meshes));
    }
    std::string detail = Triangles(CountTriangles(meshes.after));
    if (!meshes.markers.empty()) detail += " + " + Grouped(CountTriangles(meshes.markers)) + " normal markers";
    content.push_back({std::move(meshes.after), ResultCaption(options, report), detail, false});
    for (preview::PreviewMesh& m : meshes.markers) content.back().meshes.push_back(std::move(m));
    image = preview::RenderPanels(content, size, axes, &drawn);
  }
  std::size_t drawnTriangles = 0;
  for (const preview::PanelReport& panel : drawn) drawnTriangles += panel.drawnTriangles;
  if (drawnTriangles == 0) return "nothing to draw in the preview: no triangle has finite corners and an area";
  if (drawn.front().nonFiniteTriangles > 0) {
    report.warnings.push_back("left " + CountOf(drawn.front().nonFiniteTriangles, "triangle") +
                              " with coordinates that are not finite out of the preview");
  }
  const std::filesystem::path parent = std::filesystem::path(options.preview).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);  // a failure shows when the file is made
  std::vector<std::uint8_t> png;
  if (Error error = preview::EncodePng(image, png); !error.empty())
    return "cannot write " + options.preview + ": " + error;
  return place::StageFile(outputs, options.preview, png.data(), png.size());
}

}  // namespace

PreviewMeshes DrawnMeshes(const aiScene& scene, const ProcessedScene& processed) {
  return DrawnMeshes(Placements(scene), processed);
}

PreviewMeshes DrawnMeshes(const std::vector<std::vector<aiMatrix4x4>>& placements, const ProcessedScene& processed) {
  PreviewMeshes drawn;
  for (std::size_t k = 0; k < processed.meshes.size(); ++k) {
    const io::MeshBatch& mesh = processed.meshes[k];
    const std::vector<aiMatrix4x4>& placed = placements[mesh.mesh];
    // a facet's normal on each corner draws as the flat facet; joined by position they stand for none
    preview::PreviewMesh asRead = MeshFromBatch(processed.asRead[k], mesh.hadNormals && !mesh.facetNormals);
    // a refused mesh is written as it was read
    preview::PreviewMesh written = mesh.writeOriginal ? asRead : MeshFromBatch(mesh.batch, true);
    AddPlaced(drawn.before, std::move(asRead), placed);
    AddPlaced(drawn.after, std::move(written), placed);
  }
  for (const io::MeshBatch& markers : processed.markers) {
    preview::PreviewMesh mesh = MeshFromBatch(markers.batch, true);
    mesh.markers = true;
    AddPlaced(drawn.markers, std::move(mesh), placements[markers.mesh]);
  }
  return drawn;
}

preview::UpChoice PreviewUpAxis(const ToolOptions& options, const aiScene& scene, const std::string& input) {
  std::optional<preview::UpAxis> fromFile;
  if (const aiMetadata* metadata = scene.mMetaData) {
    std::int32_t axis = -1, sign = 0;
    // Both entries must be present and of this type, otherwise the choice falls through to the
    // file name.
    if (metadata->Get("UpAxis", axis) && metadata->Get("UpAxisSign", sign))
      fromFile = preview::UpAxisFromFile(axis, sign);
  }
  return preview::ChooseUpAxis(options.previewUp, fromFile, IsStl(input));
}

preview::UpChoice PreviewUpAxis(const ToolOptions& options, const std::string& input) {
  return preview::ChooseUpAxis(options.previewUp, std::nullopt, IsStl(input));
}

std::string ResultCaption(const ToolOptions& options) {
  // the weights apply where creases are on; with them off the equal-normal rule smooths alone
  std::string caption = "result: ";
  if (options.crease.mode == CreaseSetting::Mode::kOff || options.weights == modelopt::FaceWeights::kEqualNormals) {
    caption += "equal-normal angle " + Number(options.angle) + "\xC2\xB0, ";
  } else {
    caption += options.weights == modelopt::FaceWeights::kMax           ? "Max weights, "
               : options.weights == modelopt::FaceWeights::kCornerAngle ? "corner-angle weights, "
                                                                        : "corner-angle weights with flat faces, ";
  }
  switch (options.crease.mode) {
    case CreaseSetting::Mode::kAuto:
      caption += "creases auto, ";
      break;
    case CreaseSetting::Mode::kAngle:
      caption += "crease " + Number(options.crease.angle) + "\xC2\xB0, ";
      break;
    case CreaseSetting::Mode::kOff:
      caption += "no creases, ";
      break;
  }
  caption += options.weld ? "weld " + Number(*options.weld) : std::string("no weld");
  return caption;
}

std::string ResultCaption(const ToolOptions& options, const FileReport& report) {
  std::size_t kept = 0;
  for (const MeshReport& m : report.meshes) kept += m.normals == "kept";
  if (kept == 0) return ResultCaption(options);
  const std::string weld = options.weld ? "weld " + Number(*options.weld) : std::string("no weld");
  if (kept == report.meshes.size()) return "result: the file's normals kept, " + weld;
  // the settings apply to the others
  return "result: " + std::to_string(kept) + " of " + std::to_string(report.meshes.size()) +
         " meshes keep the file's normals; " + ResultCaption(options).substr(8);
}

Error StagePreview(const ToolOptions& options, const aiScene* scene, const ProcessedScene& processed,
                   place::OutputSet& outputs, FileReport& report) {
  StageTimes::Scope timed(report.ms, Stage::kPreview);
  if (scene != nullptr) {
    PreviewMeshes meshes = DrawnMeshes(*scene, processed);
    return StageDrawn(options, std::move(meshes), PreviewUpAxis(options, *scene, report.readAs).axis, outputs, report);
  }
  std::size_t meshes = 0;
  for (const io::MeshBatch& mesh : processed.meshes) meshes = std::max<std::size_t>(meshes, mesh.mesh + 1);
  for (const io::MeshBatch& mesh : processed.markers) meshes = std::max<std::size_t>(meshes, mesh.mesh + 1);
  const std::vector<std::vector<aiMatrix4x4>> placements(meshes, std::vector<aiMatrix4x4>(1));
  PreviewMeshes drawn = DrawnMeshes(placements, processed);
  return StageDrawn(options, std::move(drawn), PreviewUpAxis(options, report.readAs).axis, outputs, report);
}

}  // namespace modelopt::tool
