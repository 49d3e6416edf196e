#include "simd.h"

namespace {

struct LanesOfTheVector {
  template <class V>
  static QEL_INLINE void run(int* lanes) {
    *lanes = simd::kLanes<V>;
  }
};

}  // namespace

// The testing hook, beside those of dispatch.cpp: the doubles per vector of the loops that
// simd::dispatch runs now, found through the same switch, so that a test sees every target reach
// its own width.
extern "C" __attribute__((visibility("default"))) int qel_simd_lanes() {
  int lanes = 0;
  simd::dispatch<LanesOfTheVector>(&lanes);
  return lanes;
}
