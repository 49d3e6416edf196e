// When a result goes out with streaming stores. A result that is none of its operation's inputs
// and too large to stay in the caches is written with streaming (non-temporal) stores: they send
// whole lines to memory without reading them first and leave the caches to the inputs, so that
// c = a + b moves three arrays' worth of data instead of four (reading a, b and c's old lines,
// then writing c). Below the threshold ordinary stores are faster, and they leave the result
// cached for whatever reads it next.
#pragma once

#include <cstdint>

namespace qel::compute {

// Whether an operation that writes `result_bytes` (a result that is none of its inputs) and
// reads `input_bytes` of distinct inputs writes its result with streaming stores. The more an
// operation reads beside its result, the sooner streaming pays, as it keeps the caches for the
// inputs; a copy of a small input pays only once its result is well beyond the last-level cache.
bool streams_result(int64_t result_bytes, int64_t input_bytes);

// Whether a transpose that moves `bytes` in all (its result written and its input read once)
// streams its result. Its ordinary stores land a row of the result apart, each a line that has
// to be read first and lines that the caches keep apart, so streaming pays sooner than for a copy
// in order.
bool streams_transpose(int64_t bytes);

// Called once by every loop that streams its result, for the testing hook that counts them.
void count_streamed_result();

}  // namespace qel::compute
