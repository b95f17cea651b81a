// A scene made fit for a glTF file, before Assimp's exporter writes it. Internal; not installed.
#pragma once

#include <string>
#include <vector>

struct aiScene;

namespace modelopt::io {

// Changes `scene`, about to be written as glTF to `output`, so that the file holds only what glTF
// allows, and returns one warning line per kind of thing left out or changed:
//   - images: embedded ones that are not PNG or JPEG become PNG; a reference to a file stays only
//     when it is a .png, .jpg or .jpeg found from `output`'s folder; any other reference that names
//     no embedded image (a file that could not be embedded, an index the scene lacks) is left out;
//   - names that are not valid UTF-8 are read as Latin-1 (each byte one character);
//   - colour and factor properties of materials, and vertex colours, are clamped to 0..1;
//   - texture coordinates keep two components; a mesh without the coordinates its material's
//     textures need gets a copy of the material without textures;
//   - morph targets, and animations left empty or with key times that are negative, not finite or
//     not increasing, are left out;
//   - bone weights are cut to the four largest per vertex and made to sum to 1; the bones of a mesh
//     with a vertex that no bone moves are left out;
//   - node transforms with shear or projection become translation, rotation and scale, and a
//     clearcoat normal texture on a mesh without tangents is left out.
// Throws std::bad_alloc.
std::vector<std::string> PrepareForGltf(aiScene& scene, const std::string& output);

}  // namespace modelopt::io
