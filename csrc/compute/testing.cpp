// What only the testing hooks call (testing.h), where it needs no state of its own file.
#include "testing.h"

#include "simd.h"

namespace qel::compute {

namespace {

struct LanesOfTheVector {
  template <class V>
  static QEL_INLINE void run(int* lanes) {
    *lanes = simd::kLanes<V>;
  }
};

}  // namespace

int vector_lanes() {
  int lanes = 0;
  simd::dispatch<LanesOfTheVector>(&lanes);
  return lanes;
}

}  // namespace qel::compute
