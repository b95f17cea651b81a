// Checks made on a model's bytes before Assimp reads them, for the files on which Assimp's readers
// allocate what a header declares, recurse as deep as the file nests, or make up a mesh from bytes
// that are not the format at all. Each returns the empty string when the bytes may go on to Assimp,
// otherwise one line saying why not. They read only the bytes given and never allocate in
// proportion to what the file declares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/common/Error.h"

namespace modelopt::io {

// Every check below that applies to a file Assimp knows as `name` (its extension, any case, and its
// first bytes choose them), in turn; empty when the bytes may go on to Assimp.
Error PreCheck(const std::string& name, const char* data, std::size_t size);

// Assimp's triangulation takes time in the square of a polygon's corners (10,000 take most of a
// second, 100,000 over a minute): a scene with larger polygons is refused rather than left to the
// time limit.
constexpr unsigned kMaxPolygonCorners = 10000;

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

// A PLY file held against its own header: Assimp's reader loops forever on a header without its
// end_header line and reads a body cut short as if it went on. Only what the header makes certain is
// judged; a header this check does not follow (an unknown format or property type) passes.
std::string CheckPly(const char* data, std::size_t size);

// True for bytes that Assimp's PLY reader takes for PLY: "ply" in any case first.
bool LooksLikePly(const char* data, std::size_t size);

// True for an STL file that Assimp takes for binary: its size is 84 bytes and 50 per facet, as the
// count in its header says.
bool IsBinaryStl(const char* data, std::size_t size);

// True for a name whose extension is `extension` (lower case, without the dot), in any case.
bool HasExtension(const std::string& name, const char* extension);

// An ASCII STL file must end in an endsolid line (Assimp keeps the facets of one cut short); a
// binary one, whose size matches the facet count of its header, and one that is not ASCII text
// pass.
std::string CheckStl(const char* data, std::size_t size);

}  // namespace modelopt::io
