// Element-wise loops: arithmetic on two operands walked side by side, and ReLU. Every version
// of every loop performs, value by value, the scalar IEEE operation, so the bits are the same on
// every target.
#pragma once

#include <cstdint>

#include "index_space.h"

namespace qel::compute {

enum class Arithmetic { add, subtract, multiply, divide };

// out[i] = a[i] + b[i] for i < n. out may be a or b.
void add(const double* a, const double* b, double* out, int64_t n);

// out[i] = in[i] if in[i] > 0.0, else +0.0 (NaN and -0.0 included), for i < n. out may be in.
void relu(const double* in, double* out, int64_t n);

// out[p_out] = a[p_a] (op) b[p_b] at every position of `space` (operands a, b, out); along its
// last dimension a and b step by 0 or 1 and out by 1. Each value is read before the value at its
// position is written, so out may be a or b. A zero divisor (+0.0 or -0.0) becomes 1e-10, so "/"
// never divides by zero. `streamed`: out is neither input and the whole cache lines of its rows go
// out with streaming stores (see streams_result in streaming.h).
void binary(Arithmetic op, const IndexSpace<3>& space, const double* a, const double* b,
            double* out, bool streamed);

}  // namespace qel::compute
