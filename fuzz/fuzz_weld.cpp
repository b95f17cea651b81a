// modelopt::WeldPoints against the quadratic first-candidate scan (tests/reference/WeldScan.h):
// every point compared with every earlier point that is not itself welded, in index order, with
// Ogre::Vector3::distance between the 32-bit positions; the first match wins.
//
// The grid of small coordinates is scaled to the distance (and may sit far from the origin), so
// chains at just under the distance, pairs straddling grid cells and rounding far out come up.
// The weld on an executor (the part count and kind from the input's size) must give the same batch
// and count as on one thread.
// Input: distance:u8 [f64] step:u8 offset:u8 batch (see FuzzBatch.h).
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "FuzzBatch.h"
#include "FuzzThreads.h"
#include "optimizer/MeshOps.h"
#include "tests/reference/WeldScan.h"

namespace {

using namespace fuzz;

const double kDistances[32] = {0.01,
                               0.0,
                               -0.0,
                               -0.01,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               0.5,
                               1e-45,
                               1e-40,
                               5e-324,
                               1e-300,
                               1e-30,
                               1e-20,
                               1e-10,
                               1e-7,
                               1e-5,
                               1e-3,
                               0.125,
                               0.25,
                               1.0,
                               2.0,
                               10.0,
                               1e6,
                               1e18,
                               1e30,
                               3.4e38,
                               1e300,
                               std::numeric_limits<double>::max(),
                               0.0100000001,
                               0.00999999,
                               1e-38};

const double kOffsets[6] = {0.0, 1e6, -1e7, 16777216.0, 1e8, 0.5};

double Distance(Bytes& in) {
  const std::uint8_t code = in.U8();
  if (code < 0x20) return kDistances[code];
  if (code < 0xF8) return (code - 0x1F) / 64.0;
  return in.F64();
}

double Step(std::uint8_t code, double distance) {
  double step = 0.125;
  switch (code % 5) {
    case 1:
      step = distance / 8;
      break;
    case 2:
      step = distance / 2;
      break;
    case 3:
      step = distance * (1.0 - 1.0 / (1 << 20));
      break;
    case 4:
      step = distance;
      break;
    default:
      break;
  }
  // a grid of 192 steps must stay finite and distinct
  return step > 1e-300 && step < 1e300 ? step : 0.125;
}

enum class Outcome { kDone, kThrow };

// The scan on a copy of the batch: the welded batch and the number of welded points.
struct Quadratic {
  DataBatch batch;
  std::uint32_t welded = 0;

  Outcome Run(const DataBatch& input, double distance) {
    batch = input;
    try {
      welded = reference::WeldPoints(batch, distance);
      return Outcome::kDone;
    } catch (const std::out_of_range& e) {
      FUZZ_CHECK(IsSubscriptError(e), "reference: out_of_range with another message");
      return Outcome::kThrow;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const double distance = Distance(in);
  const double step = Step(in.U8(), distance);
  const double offset = kOffsets[in.U8() % 6];

  Limits limits;
  limits.maxPoints = 512;
  limits.maxFaces = 1024;
  BatchDecoder decode(in, limits);
  decode.SetGrid(step, offset);
  DataBatch batch = decode.Batch();
  const DataBatch before = batch;

  Quadratic ref;
  const Outcome expected = ref.Run(batch, distance);

  std::uint32_t welded = 0xDEADBEEF;
  Outcome got = Outcome::kDone;
  try {
    FUZZ_CHECK(modelopt::WeldPoints(batch, distance, &welded), "WeldPoints returned false");
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK(IsSubscriptError(e), "WeldPoints: out_of_range with another message");
    got = Outcome::kThrow;
  }
  FUZZ_CHECK(got == expected, "WeldPoints raised where the scan did not, or the other way round");
  if (got == Outcome::kThrow) {
    // documented: an irregular batch raises before any triangle is rewritten
    FUZZ_CHECK(SameBatch(batch, before), "WeldPoints changed the batch before raising");
  } else {
    FUZZ_CHECK(welded == ref.welded, "number of welded points differs from the quadratic scan");
    FUZZ_CHECK(SameBatch(batch, ref.batch), "welded batch differs from the quadratic scan");
  }

  // on an executor: the same batch and count as on one thread, or the same error before any change
  DataBatch threaded = before;
  std::uint32_t threadedWelded = 0xDEADBEEF;
  Outcome threadedGot = Outcome::kDone;
  try {
    FUZZ_CHECK(modelopt::WeldPoints(threaded, distance, &threadedWelded, ThreadsFor(size)),
               "threaded WeldPoints returned false");
  } catch (const std::out_of_range& e) {
    FUZZ_CHECK(IsSubscriptError(e), "threaded WeldPoints: out_of_range with another message");
    threadedGot = Outcome::kThrow;
  }
  FUZZ_CHECK(threadedGot == got, "threaded WeldPoints raised where one thread did not, or the other way round");
  FUZZ_CHECK(SameBatch(threaded, batch), "threaded WeldPoints: another batch than on one thread");
  if (got == Outcome::kDone) FUZZ_CHECK(threadedWelded == welded, "threaded WeldPoints: another count");
  CheckDefaults();
  return 0;
}
