#include "streaming.h"

#include "dispatch.h"
#include "testing.h"

namespace qel::compute {

namespace {

// The thresholds of this CPU: those of the row that the automatic choice takes for it, whatever
// target a test forces (they describe the caches and memory, not the vectors).
const StreamThresholds& built_in() {
  static const StreamThresholds thresholds = find_target(target_for(this_cpu()))->streaming;
  return thresholds;
}

// The thresholds in force: the built-in ones, or one that a testing hook set for every kind.
StreamThresholds stream_from = built_in();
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
  stream_from = bytes >= 0 ? StreamThresholds{bytes, bytes, bytes} : built_in();
  return previous;
}

StreamThresholds built_in_stream_thresholds() {
  return built_in();
}

int64_t streamed_result_count() {
  return streamed_results;
}

}  // namespace qel::compute
