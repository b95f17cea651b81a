#include "optimizer/MeshOps.h"

namespace modelopt {

// placeholder until the grid weld lands: welds nothing
bool WeldPoints(DataBatch&, double, std::uint32_t* welded) {
  if (welded) *welded = 0;
  return true;
}

}  // namespace modelopt
