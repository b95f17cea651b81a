// The files a model names (its textures), which no output of modelopt may replace.
#pragma once

#include <string>
#include <vector>

#include "tools/modelopt/Error.h"

struct aiScene;

namespace modelopt::tool {

// The image files the materials of `scene` name, read from `input`: each relative reference taken
// against the input's folder (backslashes read as slashes), absolute ones as they are. Images
// held in the scene ("*0") are no files.
std::vector<std::string> TextureFiles(const aiScene& scene, const std::string& input);

// An error naming `target` (described as `what`, "the output", "the --preview file") when it is one
// of `files`; empty otherwise, and for an empty target.
Error RefuseModelFile(const std::string& target, const char* what, const std::vector<std::string>& files);

}  // namespace modelopt::tool
