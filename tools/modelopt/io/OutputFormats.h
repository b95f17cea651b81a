// The file formats modelopt writes, with what each keeps, and the ones it refuses and why.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/modelopt/io/native/NativeIO.h"
#include "tools/preview/UpAxis.h"

namespace modelopt::io {

// Everything the tool knows about an output format, one field per fact: the code that writes a
// file asks its row, never the format's id or extension.
struct OutputFormat {
  std::string id;           // what --format takes
  std::string exporterId;   // Assimp's exporter that writes it
  std::string extension;    // without the dot
  std::string description;  // what the file holds, for --help

  // The tool's own writer of the format, used where it writes all the scene holds (STL always, PLY
  // without colours, OBJ read natively); Assimp's exporter otherwise. Empty: Assimp's alone.
  std::optional<native::Format> nativeFormat;
  bool text = false;     // written as text (the native writer's ASCII form)
  std::string textForm;  // the id of its text form, which --ascii picks for a binary format; empty: none
  // writes a material library (.mtl) beside the file and names it in the file (OBJ); --in-place
  // keeps the libraries the input names instead
  bool materialLibrary = false;
  std::string exporterWithoutLibrary;  // Assimp's exporter for a scene with no material of its own
  bool sideFiles = false;              // the exporter may write files beside the main one (.mtl, .bin)
  // the file (glTF's JSON) is marked with modelopt as its generator: on a later run the mark proves
  // the side files it names modelopt's own
  bool marksGenerator = false;
  bool holdsImages = false;   // the file can hold the images a scene carries (glTF, Assimp's dump)
  bool embedsImages = false;  // the images a scene refers to go inside the file (glTF; .gltf as data URIs)
  bool textureRefs = true;    // the file names the textures of its materials (not STL, PLY, OBJ without .mtl)
  bool vertexNormals = true;  // false: the file keeps no vertex normals (STL: one per face; 3MF, 3DS: none)
  bool facetNormals = false;  // it keeps one normal per face instead (STL)
  // the file keeps no node hierarchy (or its exporter bakes transforms into the vertex data): the
  // tool bakes every instance's world transform itself and writes identity nodes
  bool flattens = false;
  bool gltf = false;  // glTF 2.0: every normal written must be a unit vector
  bool zUp = false;   // the file's up axis is +Z where the scene's is +Y (3DS)
  // the up axis the format defines (glTF +y, STL +z): a scene whose input's up axis is known is
  // turned to it; empty for formats that define none
  std::optional<preview::UpAxis> definesUp;
  // the exporter writes the file straight to the name it is given, past Assimp's IO handler (3MF's
  // zip archive): it gets the name of a temporary file instead
  bool writesByName = false;
};

// Every format offered, in the order --help lists them; for an extension that several formats share,
// the first one is the one the extension picks.
const std::vector<OutputFormat>& OutputFormats();

// The format that --format `id` names (ignoring case, other names of it included) when `id` is not
// empty, otherwise the one that the extension of `path` picks. On failure nullopt, and `error` says
// why in a line: an unknown id or extension (listing the offered ids), or a format that Assimp
// writes but that is not offered, with the reason.
std::optional<OutputFormat> FindOutputFormat(const std::string& path, const std::string& id, std::string& error);

// The offered format that Assimp's exporter `exporterId` writes (the first, for an exporter that
// several rows share); null for any other id.
const OutputFormat* OutputFormatOfExporter(const std::string& exporterId);

// The offered ids, comma separated.
std::string OutputFormatIds();

// The --help block: one line per format, its id, extension and what it writes.
std::string OutputFormatHelp();

// Assimp's version as it runs, "5.2.5".
std::string AssimpVersion();

}  // namespace modelopt::io
