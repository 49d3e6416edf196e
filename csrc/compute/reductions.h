// Sums, means, maxima and normalisations along one dimension. Every sum runs in one accumulator
// in ascending order; vector lanes hold different outputs, never parts of one sum.
#pragma once

#include <cstdint>

namespace qel::compute {

// a [n] -> one accumulator from +0.0, adding a[0], a[1], ... in order.
double sum(const double* a, int64_t n);

// in [outer, n, inner] -> out [outer, n, inner]: every lane (i, j), the n values at
// i * n * inner + j + k * inner, log-softmaxed at its own positions: shift = max(-1e18, values)
// (NaN never becomes it), sum_exp from +0.0 of exp(x - shift) in ascending k, then x - (shift +
// log(sum_exp)). Each lane is read completely before it is written, so out may be in.
void log_softmax(const double* in, double* out, int64_t outer, int64_t n, int64_t inner);

// in [outer, n, inner] -> out [outer, inner], which must hold +0.0: out[i, j] += in[i, k, j] / n
// for k = 0, 1, ..., n - 1, each term divided before it is added.
void mean(const double* in, double* out, int64_t outer, int64_t n, int64_t inner);

// x [n_rows, n_features] -> out [n_rows, n_features]: per row the mean and the biased variance
// (each a sum from +0.0 in feature order, divided by n_features), then ((x - mean) / std) *
// gamma[f] + beta[f] in that order, std = sqrt(var + eps). Every row is read completely before
// it is written, so out may be x. `streamed` writes out's whole lines with streaming stores
// (streaming.h says when).
void layernorm_rows(const double* x, const double* gamma, const double* beta, double* out,
                    int64_t n_rows, int64_t n_features, double eps, bool streamed);

// Whether layernorm_rows streams a result that is none of its inputs: it writes the result once
// and reads x, gamma and beta, each of them counted once (streaming.h).
bool layernorm_streams(int64_t n_rows, int64_t n_features);

// rows [n_rows, n], n >= 1, and labels [n_rows], each a double that truncates into 32 bits ->
// how many rows have their first maximum at the class that their label truncates to toward
// zero. Ties keep the lowest class, and a NaN is never greater than anything, so a row's first
// value wins when it is NaN and a later NaN never does.
int64_t count_first_maxima(const double* rows, int64_t n_rows, int64_t n, const double* labels);

}  // namespace qel::compute
