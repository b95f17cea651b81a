#include "tools/preview/UpAxis.h"

namespace modelopt::preview {
namespace {

struct Named {
  UpAxis axis;
  const char* name;
};
constexpr Named kNames[] = {{UpAxis::kPlusX, "+x"},  {UpAxis::kMinusX, "-x"}, {UpAxis::kPlusY, "+y"},
                            {UpAxis::kMinusY, "-y"}, {UpAxis::kPlusZ, "+z"},  {UpAxis::kMinusZ, "-z"}};

}  // namespace

const char* UpAxisName(UpAxis up) {
  for (const Named& n : kNames)
    if (n.axis == up) return n.name;
  // Reached only for a value outside the six enumerators.
  return "+y";
}

std::optional<UpAxis> UpAxisFromFile(std::int64_t axis, std::int64_t sign) {
  if (sign != 1 && sign != -1) return std::nullopt;
  switch (axis) {
    case 0:
      return sign > 0 ? UpAxis::kPlusX : UpAxis::kMinusX;
    case 1:
      return sign > 0 ? UpAxis::kPlusY : UpAxis::kMinusY;
    case 2:
      return sign > 0 ? UpAxis::kPlusZ : UpAxis::kMinusZ;
    default:
      return std::nullopt;
  }
}

UpChoice ChooseUpAxis(std::optional<UpAxis> requested, std::optional<UpAxis> fromFile, bool stl) {
  if (requested) return {*requested, UpSource::kOption};
  if (fromFile) return {*fromFile, UpSource::kFile};
  if (stl) return {UpAxis::kPlusZ, UpSource::kStl};
  return {UpAxis::kPlusY, UpSource::kDefault};
}

ViewAxes AxesFor(UpAxis up) {
  // Each row must keep right = up x front: for +x, (1,0,0) x (0,0,1) = (0,-1,0).
  switch (up) {
    case UpAxis::kPlusX:  // y up turned a quarter clockwise about z
      return {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
    case UpAxis::kMinusX:
      return {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
    case UpAxis::kMinusY:  // y up turned half about x
      return {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    case UpAxis::kPlusZ:
      return {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
    case UpAxis::kMinusZ:
      return {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
    case UpAxis::kPlusY:
    default:
      return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  }
}

}  // namespace modelopt::preview
