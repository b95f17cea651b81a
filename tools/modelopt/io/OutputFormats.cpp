#include "tools/modelopt/io/OutputFormats.h"

#include <assimp/version.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace modelopt::io {
namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One row of the table below: the names, then a named call for each fact that holds.
class Row {
 public:
  Row(const char* id, const char* exporter, const char* extension, const char* description) {
    f_.id = id;
    f_.exporterId = exporter;
    f_.extension = extension;
    f_.description = description;
  }
  Row& Native(native::Format format) { return f_.nativeFormat = format, *this; }
  Row& Text() { return f_.text = true, *this; }
  Row& TextForm(const char* id) { return f_.textForm = id, *this; }
  Row& MaterialLibrary(const char* exporterWithout) {
    f_.exporterWithoutLibrary = exporterWithout;
    return f_.materialLibrary = f_.sideFiles = true, *this;
  }
  Row& SideFiles() { return f_.sideFiles = true, *this; }
  Row& MarksGenerator() { return f_.marksGenerator = true, *this; }
  Row& HoldsImages() { return f_.holdsImages = true, *this; }
  Row& EmbedsImages() { return f_.holdsImages = f_.embedsImages = true, *this; }
  Row& NoTextureRefs() { return f_.textureRefs = false, *this; }
  Row& NoVertexNormals() { return f_.vertexNormals = false, *this; }
  Row& FacetNormals() { return f_.vertexNormals = false, f_.facetNormals = true, *this; }
  Row& Flattens() { return f_.flattens = true, *this; }
  Row& Gltf() { return f_.gltf = true, *this; }
  Row& ZUp() { return f_.zUp = true, *this; }
  Row& DefinesUp(preview::UpAxis up) { return f_.definesUp = up, *this; }
  Row& WritesByName() { return f_.writesByName = true, *this; }
  operator OutputFormat() const { return f_; }

 private:
  OutputFormat f_;
};

using native::Format;

// Assimp's exporters for OBJ, STL and PLY multiply the vertices by the node matrices (normals too,
// without making them unit again); the 3DS exporter does the same, and the 3MF one drops the node
// matrices altogether. The tool bakes the transforms for all of them (Flattens). For an extension
// that several rows share, the first one is the one the extension picks: the binary forms come
// before their text forms.
std::vector<OutputFormat> MakeFormats() {
  return {
      Row("obj", "obj", "obj", "Wavefront OBJ, text, with its .mtl material library")
          .Native(Format::kObj)
          .Text()
          .MaterialLibrary("objnomtl")
          .Flattens(),
      Row("objnomtl", "objnomtl", "obj", "Wavefront OBJ, text, without a material library")
          .Native(Format::kObj)
          .Text()
          .NoTextureRefs()
          .Flattens(),
      Row("stlb", "stlb", "stl", "STL, binary: one normal per facet, no vertex normals")
          .Native(Format::kStl)
          .TextForm("stl")
          .NoTextureRefs()
          .FacetNormals()
          .DefinesUp(preview::UpAxis::kPlusZ)
          .Flattens(),
      Row("stl", "stl", "stl", "STL, text: one normal per facet, no vertex normals")
          .Native(Format::kStl)
          .Text()
          .NoTextureRefs()
          .FacetNormals()
          .DefinesUp(preview::UpAxis::kPlusZ)
          .Flattens(),
      Row("plyb", "plyb", "ply", "PLY, binary").Native(Format::kPly).TextForm("ply").NoTextureRefs().Flattens(),
      Row("ply", "ply", "ply", "PLY, text").Native(Format::kPly).Text().NoTextureRefs().Flattens(),
      Row("gltf", "gltf2", "gltf", "glTF 2.0, JSON with its .bin buffer beside it")
          .SideFiles()
          .MarksGenerator()
          .EmbedsImages()
          .Gltf()
          .DefinesUp(preview::UpAxis::kPlusY),
      Row("glb", "glb2", "glb", "glTF 2.0, one binary file, images embedded")
          .EmbedsImages()
          .Gltf()
          .DefinesUp(preview::UpAxis::kPlusY),
      Row("collada", "collada", "dae", "COLLADA, XML"),
      Row("fbx", "fbxa", "fbx", "FBX 7.4 as text (Assimp's binary FBX does not read back)"),
      Row("x", "x", "x", "DirectX, text"),
      // Assimp's 3DS reader turns the file's +Z up into the scene's +Y; its writer does not turn it back
      Row("3ds", "3ds", "3ds", "3D Studio, binary, no vertex normals").NoVertexNormals().Flattens().ZUp(),
      Row("3mf", "3mf", "3mf", "3D Manufacturing Format: positions (six digits) and triangles")
          .NoVertexNormals()
          .Flattens()
          .WritesByName(),
      Row("assbin", "assbin", "assbin", "Assimp's own binary scene dump").HoldsImages(),
  };
}

// Assimp's own names of offered formats, and the names of formats it writes that are not offered.
struct OtherName {
  const char* id;
  const char* extension;  // the extension that would pick it; null when it shares an offered one
  const char* offered;    // the offered id it stands for, or null
  const char* reason;     // why it is not offered
};
// An entry has either an offered id or a reason. One with an extension needs the reason, because
// the extension search goes straight to NotOffered, which builds a string from it and must not get
// null.
const OtherName kOtherNames[] = {
    {"gltf2", nullptr, "gltf", nullptr},
    {"glb2", nullptr, "glb", nullptr},
    {"fbxa", nullptr, "fbx", nullptr},
    {"dae", nullptr, "collada", nullptr},
    {"stp", "stp", nullptr, "Assimp reads STEP through its IFC reader, which refuses the STEP files its writer makes"},
    {"assxml", "assxml", nullptr, "Assimp has no reader for its XML scene dump"},
    {"assjson", "json", nullptr, "Assimp has no reader for its JSON scene dump"},
    {"pbrt", "pbrt", nullptr, "a renderer's scene description, which Assimp cannot read back"},
    {"x3d", "x3d", nullptr,
     "Assimp's X3D writer crashes on some scenes, and its reader refuses the texture references it writes"},
};

std::string NotOffered(const OtherName& other) {
  return "the " + std::string(other.id) + " format is not offered: " + other.reason;
}

}  // namespace

const std::vector<OutputFormat>& OutputFormats() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<OutputFormat> formats = MakeFormats();
  return formats;
}

const OutputFormat* OutputFormatOfExporter(const std::string& exporterId) {
  for (const OutputFormat& format : OutputFormats())
    if (format.exporterId == exporterId) return &format;
  return nullptr;
}

std::string OutputFormatIds() {
  std::string ids;
  for (const OutputFormat& format : OutputFormats()) ids += (ids.empty() ? "" : ", ") + format.id;
  return ids;
}

std::optional<OutputFormat> FindOutputFormat(const std::string& path, const std::string& id, std::string& error) {
  error.clear();
  const std::vector<OutputFormat>& formats = OutputFormats();
  auto byId = [&](const std::string& wanted) -> std::optional<OutputFormat> {
    for (const OutputFormat& format : formats) {
      if (format.id == wanted) return format;
    }
    return std::nullopt;
  };
  // An explicit id decides alone: the path's extension is not consulted, even when the id is
  // unknown.
  if (!id.empty()) {
    const std::string wanted = Lower(id);
    // Offered ids come before the other names. For example, "GLTF2" is lowered to "gltf2", matches
    // no offered id, and is then found among the other names, which lead to "gltf".
    if (std::optional<OutputFormat> format = byId(wanted)) return format;
    for (const OtherName& other : kOtherNames) {
      if (wanted != other.id) continue;
      if (other.offered != nullptr) return byId(other.offered);
      error = NotOffered(other);
      return std::nullopt;
    }
    error = "unknown output format '" + id + "' (one of: " + OutputFormatIds() + ")";
    return std::nullopt;
  }
  // The extension comes back with its dot, hence the "." put before the table's extensions below.
  // "part.STL" becomes ".stl" and picks stlb, the first entry with that extension, while the id
  // "stl" would pick the text form.
  const std::string extension = Lower(std::filesystem::path(path).extension().string());
  // A path without an extension gives "" and one ending in a dot gives "."; both go on to the
  // general error at the end.
  if (extension.size() >= 2) {
    for (const OutputFormat& format : formats) {
      if ("." + format.extension == extension) return format;
    }
    for (const OtherName& other : kOtherNames) {
      // Entries without an extension are skipped here. "scene.json" matches assjson, so the error
      // carries that format's reason instead of the list of ids.
      if (other.extension != nullptr && extension == "." + std::string(other.extension)) {
        error = "cannot write " + path + ": " + NotOffered(other);
        return std::nullopt;
      }
    }
  }
  error = "cannot write " + path + ": no export format for its extension; give --format (one of: " + OutputFormatIds() +
          ")";
  return std::nullopt;
}

std::string OutputFormatHelp() {
  std::string text = "Output formats (--format ID; without it, the extension picks the first listed):\n";
  for (const OutputFormat& format : OutputFormats()) {
    std::string line = "  " + format.id;
    // Pads the id column to 12 characters but leaves at least one space after a longer id: "
    // stlb" grows from 6 to 12. The extension column does the same with 8, which ".assbin" fills
    // with its single space.
    line.resize(std::max<std::size_t>(line.size() + 1, 12), ' ');
    std::string extension = "." + format.extension;
    extension.resize(std::max<std::size_t>(extension.size() + 1, 8), ' ');
    text += line + extension + format.description + "\n";
  }
  text += "Not offered (Assimp cannot read back what it writes, or its writer crashes):\n  ";
  std::string names;
  for (const OtherName& other : kOtherNames) {
    // Names that stand for an offered format are left out, since --format accepts them.
    if (other.offered == nullptr) names += (names.empty() ? "" : ", ") + std::string(other.id);
  }
  return text + names + ".\n";
}

std::string AssimpVersion() {
  return std::to_string(aiGetVersionMajor()) + "." + std::to_string(aiGetVersionMinor()) + "." +
         std::to_string(aiGetVersionPatch());
}

}  // namespace modelopt::io
