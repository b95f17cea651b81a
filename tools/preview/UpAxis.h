// Which way is up in the preview: the file's own up axis where it names one, z for STL (the
// 3D-printing convention), y for everything else, or the axis the user asks for.
#pragma once

#include <cstdint>
#include <optional>

namespace modelopt::preview {

enum class UpAxis : std::uint8_t { kPlusX, kMinusX, kPlusY, kMinusY, kPlusZ, kMinusZ };

inline constexpr UpAxis kUpAxes[] = {UpAxis::kPlusX,  UpAxis::kMinusX, UpAxis::kPlusY,
                                     UpAxis::kMinusY, UpAxis::kPlusZ,  UpAxis::kMinusZ};

// "+x", "-x", "+y", "-y", "+z" or "-z".
const char* UpAxisName(UpAxis up);

// The up axis a file's metadata gives as an axis number (0 x, 1 y, 2 z) and a sign (+1 or -1), as
// FBX files carry them; nothing for any other pair.
std::optional<UpAxis> UpAxisFromFile(std::int64_t axis, std::int64_t sign);

// Where the choice came from, for --help and reports.
enum class UpSource : std::uint8_t { kOption, kFile, kStl, kDefault };
struct UpChoice {
  UpAxis axis = UpAxis::kPlusY;
  UpSource source = UpSource::kDefault;
};

// `requested` (--up) first, then `fromFile`, then z up for an STL file, else y up.
UpChoice ChooseUpAxis(std::optional<UpAxis> requested, std::optional<UpAxis> fromFile, bool stl);

// The directions a camera works with for an up axis, each a unit vector along a coordinate axis:
// `up`, `front` (from the model towards a viewer looking at its front) and `right` = up x front.
// y up: front +z, right +x; z up: front -y, right +x, as the usual front views of either
// convention. The other axes follow by turning the model about the axis that is neither.
struct ViewAxes {
  float right[3];
  float up[3];
  float front[3];
};
ViewAxes AxesFor(UpAxis up);

}  // namespace modelopt::preview
