// The chunk size a mesh's batch is built with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace modelopt::io {

// Elements per chunk for a batch that starts with `count` elements, where `requested` is asked for
// (--point-chunk, --face-chunk): `requested`, or for a mesh smaller than that the least power of
// two from 64 that holds it. Every chunk reserves room for the chunk size, so a file of many small
// meshes (an OBJ with a group per CAD face) would otherwise reserve a whole chunk for each.
inline std::uint32_t ChunkFor(std::uint32_t requested, std::size_t count) {
  std::uint64_t chunk = 64;
  while (chunk < count && chunk < requested) chunk *= 2;
  return chunk < requested ? static_cast<std::uint32_t>(chunk) : requested;
}

}  // namespace modelopt::io
