#include "streaming.h"

#include "dispatch.h"
#include "testing.h"

namespace qel::compute {

namespace {

// The bytes moved in all (result written and inputs read) from which a result streams, by what
// the operation reads: inputs of about twice the result's size (c = a + b), about its size (a
// bias added to a matrix, a + a) or little beside it (expand).
struct StreamFrom {
  int64_t two_inputs, one_input, copy;
};

constexpr int64_t kMiB = int64_t{1} << 20;

// Measured on an AMD Zen 3 (32 MB of L3 per core complex, shared with other work): a streamed
// c = a + b breaks even at 8 to 16 MB in all and expand's copies at about 17 MB; below, the
// result and the inputs stay cached from one run to the next, and ordinary stores win by up to
// a factor of 2 (copies) and 1.2 (sums). CPUs not measured take these.
constexpr StreamFrom kMeasuredOnZen3 = {16 * kMiB, 16 * kMiB, 16 * kMiB};

// AMD Zen 5 (family 1Ah; 32 MB of L3 per core complex, measured under KVM beside other work):
// one core's streaming stores reach memory at about 42 GB/s, while ordinary stores into lines
// that the L3 holds run at about 115 GB/s, so streaming pays only where the cached traffic
// spills to memory. c = a + b breaks even at 16 to 18 MB moved, a bias added to a matrix at 22
// to 32 MB and expand's copies at about 64 MB; streamed below that, a copy of 16 to 44 MB took
// 1.2 to 2.5 times as long and a bias add of 22 MB 1.3 times.
constexpr StreamFrom kMeasuredOnZen5 = {16 * kMiB, 32 * kMiB, 64 * kMiB};

StreamFrom measured_thresholds_for(const CpuFacts& cpu) {
  return cpu.amd && cpu.family == 0x1a ? kMeasuredOnZen5 : kMeasuredOnZen3;
}

// Decided once, when the module loads, so that a call costs no more than a comparison.
const StreamFrom kBuiltIn = measured_thresholds_for(this_cpu());

// The thresholds in force: the built-in ones, or one that a testing hook set for every kind.
StreamFrom stream_from = kBuiltIn;
int64_t streamed_results = 0;

}  // namespace

bool streams_result(int64_t result_bytes, int64_t input_bytes) {
  const int64_t threshold = 2 * input_bytes >= 3 * result_bytes ? stream_from.two_inputs
                            : 2 * input_bytes >= result_bytes   ? stream_from.one_input
                                                                : stream_from.copy;
  return result_bytes + input_bytes >= threshold;
}

void count_streamed_result() {
  ++streamed_results;
}

int64_t set_stream_threshold(int64_t bytes) {
  const int64_t previous = stream_from.two_inputs;
  stream_from = bytes >= 0 ? StreamFrom{bytes, bytes, bytes} : kBuiltIn;
  return previous;
}

void built_in_stream_thresholds(int64_t* two_inputs, int64_t* one_input, int64_t* copy) {
  *two_inputs = kBuiltIn.two_inputs;
  *one_input = kBuiltIn.one_input;
  *copy = kBuiltIn.copy;
}

int64_t streamed_result_count() {
  return streamed_results;
}

}  // namespace qel::compute
