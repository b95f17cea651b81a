// Checks made on a model's bytes before Assimp reads them, for the files on which Assimp's readers
// allocate what a header declares, recurse as deep as the file nests, or make up a mesh from bytes
// that are not the format at all. Each returns the empty string when the bytes may go on to Assimp,
// otherwise one line saying why not. They read only the bytes given and never allocate in
// proportion to what the file declares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace modelopt::io {

// Deepest nesting of XML elements, JSON arrays and objects, or the braces of text X and FBX files
// that is handed to Assimp, whose readers of these formats recurse once per level.
constexpr unsigned kMaxNesting = 1000;

// An OFF file (Assimp's OFF reader takes one by its extension, or by an OFF keyword first): its
// declared vertex and face counts must fit in the lines that follow the header, one line each, as
// the reader takes them.
std::string CheckOff(const char* data, std::size_t size);

// XML (first character '<'), JSON (first character '{' or '['; also the JSON chunk of a binary
// glTF), text X files and ASCII FBX: nesting deeper than kMaxNesting is refused.
std::string CheckNesting(const char* data, std::size_t size);

// For the formats whose readers take any bytes and make a scene of them (ASE, CSM): the file must
// carry the format's keyword near its start. `extension` is lower case, without the dot.
std::string CheckSignature(const std::string& extension, const char* data, std::size_t size);

// True when the text number `word` is finite but too large for a 32-bit float: Assimp's readers
// make it an infinity, a point the file did not mean.
bool BeyondFloatRange(std::string_view word);

// OBJ (`extension` "obj") and ASCII STL ("stl"): a coordinate of a v, vn or vt line, or of a
// vertex or facet normal line, that BeyondFloatRange refuses.
std::string CheckNumberRange(const std::string& extension, const char* data, std::size_t size);

// True when the first token of the bytes (after comment lines) is an OFF keyword, such as "OFF",
// "COFF" or "STCNOFF".
bool LooksLikeOff(const char* data, std::size_t size);

}  // namespace modelopt::io
