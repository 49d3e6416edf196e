// The matrix product behind MatMulOp: out[t] = a[t] @ b[t or 0] for t < batch, with M x K left
// matrices, K x N right matrices and M x N results, all dense row-major.
#pragma once

#include <cstdint>

// Every output element is one accumulator that starts at +0.0 and adds its K products in
// ascending k, each product rounded before it is added. out must not overlap a or b.
void matmul_blocks(const double* a, const double* b, double* out, int64_t batch, int64_t M,
                   int64_t K, int64_t N, bool b_batched);
