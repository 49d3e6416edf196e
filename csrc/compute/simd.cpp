#include "simd.h"

namespace {

struct LanesOfTheVector {
  template <class V>
  static QEL_INLINE void run(int* lanes) {
    *lanes = simd::kLanes<V>;
  }
};

// Streaming pays once an operation's data no longer fits in the last-level cache with room to
// spare. Measured on an AMD Zen 3 (32 MB of L3 per core complex, shared with other work), the
// operators' streamed c = a + b breaks even at 8 to 16 MB in all and expand's copies at about
// 17 MB; below, the result and the inputs stay cached from one run to the next, and ordinary
// stores win by up to a factor of 2 (copies) and 1.2 (sums).
constexpr int64_t kStreamFrom = int64_t{16} << 20;

int64_t stream_from = kStreamFrom;
int64_t streamed_results = 0;

}  // namespace

bool simd::stream_the_result(int64_t bytes) {
  return bytes >= stream_from;
}

void simd::count_streamed_result() {
  ++streamed_results;
}

// The testing hooks, beside those of dispatch.cpp.
extern "C" {

// The doubles per vector of the loops that simd::dispatch runs now, found through the same
// switch, so that a test sees every target reach its own width.
__attribute__((visibility("default"))) int qel_simd_lanes() {
  int lanes = 0;
  simd::dispatch<LanesOfTheVector>(&lanes);
  return lanes;
}

// Sets the size in bytes from which results are streamed and returns the previous one; a
// negative size restores the built-in one. Tests stream small results with it.
__attribute__((visibility("default"))) int64_t qel_stream_from(int64_t bytes) {
  const int64_t previous = stream_from;
  stream_from = bytes < 0 ? kStreamFrom : bytes;
  return previous;
}

// The number of operations that have streamed their result so far in this process.
__attribute__((visibility("default"))) int64_t qel_streamed_results() {
  return streamed_results;
}
}
