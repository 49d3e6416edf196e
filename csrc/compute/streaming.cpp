#include "streaming.h"

#include "testing.h"

namespace qel::compute {

namespace {

// Streaming pays once an operation's data no longer fits in the last-level cache with room to
// spare. Measured on an AMD Zen 3 (32 MB of L3 per core complex, shared with other work), the
// operators' streamed c = a + b breaks even at 8 to 16 MB in all and expand's copies at about
// 17 MB; below, the result and the inputs stay cached from one run to the next, and ordinary
// stores win by up to a factor of 2 (copies) and 1.2 (sums).
constexpr int64_t kStreamFrom = int64_t{16} << 20;

int64_t stream_from = kStreamFrom;
int64_t streamed_results = 0;

}  // namespace

bool streams_result(int64_t bytes) {
  return bytes >= stream_from;
}

void count_streamed_result() {
  ++streamed_results;
}

int64_t set_stream_threshold(int64_t bytes) {
  const int64_t previous = stream_from;
  stream_from = bytes < 0 ? kStreamFrom : bytes;
  return previous;
}

int64_t streamed_result_count() {
  return streamed_results;
}

}  // namespace qel::compute
