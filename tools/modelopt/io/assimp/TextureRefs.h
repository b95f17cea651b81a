// Texture references of a scene, made to resolve from where the scene is written.
#pragma once

#include <string>
#include <vector>

#include "tools/modelopt/Error.h"
#include "tools/modelopt/place/OutputSet.h"

struct aiScene;

namespace modelopt::io {

struct TextureReport {
  unsigned rewritten = 0;             // references given a new relative path
  unsigned embedded = 0;              // images read into the scene
  std::vector<std::string> warnings;  // images to embed that could not be read, each a line
};

// Rewrites the texture file references of every material of `scene`, which was read from `input`,
// so that they name the same files seen from `output`'s directory: backslashes become slashes, and
// a relative path is taken against the input's directory and made relative to the output's.
// Absolute paths, data: URIs and references to images held in the scene ("*0") stay as they are.
// A file that exists outside the input's directory tree and every folder of `moreFolders` is never
// read: its reference is rewritten all the same, with one warning naming it. With `embed`, each
// reference to a regular file inside those trees is read into the scene instead and names the
// embedded image (a .glb then holds its images); a file that cannot be read keeps its rewritten
// reference and adds a warning. Throws std::bad_alloc.
TextureReport RewriteTextureRefs(aiScene& scene, const std::string& input, const std::string& output, bool embed,
                                 const std::vector<std::string>& moreFolders = {});

// For formats that cannot hold images: each compressed image held in `scene` that a material names
// ("*0") is written beside `output` as "<output's stem>_<n>.<its type>" through `files` (so it is
// placed with the output as a side file), and the references name that file. Images stored as raw
// texels stay where they are, with a warning. Returns the error of a file that could not be made.
Error WriteEmbeddedTextures(aiScene& scene, const std::string& output, place::OutputSet& files, TextureReport& report);

}  // namespace modelopt::io
