// When a result goes out with streaming stores. A result that is none of its operation's inputs
// and too large to stay in the caches is written with streaming (non-temporal) stores: they send
// whole lines to memory without reading them first and leave the caches to the inputs, so that
// c = a + b moves three arrays' worth of data instead of four (reading a, b and c's old lines,
// then writing c). Below the threshold ordinary stores are faster, and they leave the result
// cached for whatever reads it next.
#pragma once

#include <cstdint>

namespace qel::compute {

// Whether an operation that moves `bytes` in all (its inputs read and its result written, the
// result being none of the inputs) writes its result with streaming stores.
bool streams_result(int64_t bytes);

// Called once by every loop that streams its result, for the testing hook that counts them.
void count_streamed_result();

}  // namespace qel::compute
