#include "optimizer/MeshOps.h"

namespace modelopt {

// placeholder until the overlay lands: appends nothing
std::uint32_t AddNormalOverlay(DataBatch&) { return 0; }

}  // namespace modelopt
