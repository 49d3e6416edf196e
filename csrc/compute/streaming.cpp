/*
 * Picks between ordinary and streaming stores by comparing the bytes an operation moves with
 * thresholds in the process state.
 */
#include "streaming.h"

#include "process_state.h"

namespace qel::compute {

bool streams_result(int64_t result_bytes, int64_t input_bytes) {
  const StreamThresholds& from = process_state().stream_from;
  // The ratio is doubled to stay in integers: c = a + b gives 4 >= 3, two_inputs; equal sizes give
  // one_input.
  const int64_t threshold = 2 * input_bytes >= 3 * result_bytes ? from.two_inputs
                            : 2 * input_bytes >= result_bytes   ? from.one_input
                                                                : from.copy;
  return result_bytes + input_bytes >= threshold;
}

bool streams_transpose(int64_t bytes) {
  return bytes >= process_state().stream_from.transpose;
}

void count_streamed_result() {
  ++process_state().streamed_results;
}

}  // namespace qel::compute
