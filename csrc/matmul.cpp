#include "matmul.h"

#include <algorithm>

namespace {

// Row i of the result: the accumulators live in the output row itself, and every k adds one
// rounded product to each of them, so each element still sums its products in ascending k.
void matmul_row(const double* a_row, const double* b, double* out_row, int64_t K, int64_t N) {
  std::fill(out_row, out_row + N, 0.0);
  for (int64_t k = 0; k < K; ++k) {
    const double aik = a_row[k];
    const double* b_row = b + k * N;
    for (int64_t j = 0; j < N; ++j) out_row[j] = out_row[j] + aik * b_row[j];
  }
}

}  // namespace

void matmul_blocks(const double* a, const double* b, double* out, int64_t batch, int64_t M,
                   int64_t K, int64_t N, bool b_batched) {
  for (int64_t t = 0; t < batch; ++t) {
    const double* a_mat = a + t * M * K;
    const double* b_mat = b_batched ? b + t * K * N : b;
    double* out_mat = out + t * M * N;
    for (int64_t i = 0; i < M; ++i) matmul_row(a_mat + i * K, b_mat, out_mat + i * N, K, N);
  }
}
