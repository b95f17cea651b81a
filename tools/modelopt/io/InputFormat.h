// Which format an input is read as: its extension, --input-format, or what its bytes say.
#pragma once

#include <cstddef>
#include <string>

#include "tools/modelopt/Error.h"

namespace modelopt::io {

// The format the bytes themselves name, as a lower-case extension: "glb" (its magic), "ply" (its
// first line), "stl" (a binary STL whose size is 84 bytes plus 50 a triangle of its count, or text
// that starts with "solid" and holds a facet), "gltf" (a JSON object with an "asset"), "obj" (text
// whose first statements are OBJ ones, a vertex among them); empty for anything else.
std::string FormatOfContent(const char* data, std::size_t size);

struct ReadAs {
  std::string name;  // the name the readers are given: its extension picks the reader
  std::string note;  // a warning line when the content overrules the extension; empty otherwise
  Error error;       // the input is refused before any reader sees it
  // no extension and no content modelopt knows: Assimp may still tell the format; where it cannot,
  // this is the line to give instead of its own
  Error unknown;
};

// How `input` ("-" for standard input) with `bytes` is to be read. `forced` (--input-format, an
// extension without the dot) wins; otherwise standard input and a name without an extension are
// read as their content says, and so is a file whose extension is .stl, .ply, .obj, .gltf or .glb
// but whose content is plainly another of these (a binary STL named .obj). A binary STL whose size
// does not match its count, read as STL, is refused here with the sizes.
ReadAs ChooseReadAs(const std::string& input, const std::string& forced, const char* data, std::size_t size);

}  // namespace modelopt::io
