// The names a scene carries into its files, made safe for text formats.
#pragma once

struct aiScene;

namespace modelopt::io {

// Replaces each control character (CR, LF, NUL, ...) of every node, mesh and material name, and of
// every string a material holds (texture paths among them), by '_' (SafeName), so that no writer
// puts a line break or a NUL where a name goes. Lengths stay as they were.
void SanitiseNames(aiScene& scene);

}  // namespace modelopt::io
