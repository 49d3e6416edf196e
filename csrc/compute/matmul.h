// The matrix product: out[t] = a[t] @ b[t or 0] for t < batch.
#pragma once

#include <cstdint>

namespace qel::compute {

// a [batch, M, K] @ b [K, N] (b_batched false: one b for every entry) or [batch, K, N] ->
// out [batch, M, N], all dense row-major. Every output element is one accumulator that starts
// at +0.0 and adds its K products in ascending k, each product rounded before it is added; K = 0
// writes +0.0 everywhere. out must not overlap a or b.
void matrix_product(const double* a, const double* b, double* out, int64_t batch, int64_t M,
                    int64_t K, int64_t N, bool b_batched);

}  // namespace qel::compute
