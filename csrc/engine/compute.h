// What an operator and a kernel share: the checks of the operands they read and the compute
// step. The compute steps pick their vector version for the CPU once per call; every version
// gives the same bits.
#pragma once

#include <cstdint>

#include "checks.h"
#include "tensor.h"

// ---- Element-wise (ReLUOp, BinaryOp; fast_relu, fast_add) ----------------------------------

// out[i] = a[i] + b[i] for i < n. out may be a or b.
void add_values(const double* a, const double* b, double* out, int64_t n);

// out[i] = in[i] if in[i] > 0.0, else +0.0 (NaN and -0.0 included), for i < n. out may be in.
void relu_values(const double* in, double* out, int64_t n);

// ---- The matrix product (MatMulOp, fast_matmul) --------------------------------------------

// a [batch..., M, K] @ b [K, N] (shared) or [batch, K, N] (one per batch entry) -> [batch, M, N].
struct Product {
  int64_t batch, M, K, N;
  bool b_batched;
};

// Checks the two operands that the product reads and returns its extents; the messages give
// both shapes.
Product check_product_operands(const Checks& check, const Called& a_name, const QelTensor& a,
                               const Called& b_name, const QelTensor& b);

// out.data[0, batch * M * N) = the products; each element one accumulator from +0.0 over
// ascending k. out must hold that many values and be neither a nor b.
void multiply(const QelTensor& a, const QelTensor& b, QelTensor& out, const Product& p);

// ---- Log-softmax (LogSoftmaxOp, fast_log_softmax) ------------------------------------------

// An axis of a tensor seen as [outer, n, inner]: lane (i, j) holds the n values at
// i * n * inner + j + k * inner, k = 0 .. n - 1.
struct Lanes {
  int64_t outer, n, inner;
};

// Checks the input of a log-softmax along `axis` and returns its lanes.
Lanes check_log_softmax_input(const Checks& check, const Called& name, const QelTensor& in,
                              int32_t axis);

// Every lane of in, log-softmaxed, at the same positions of out, which holds at least as many
// values as in's shape; out may be in.
void log_softmax(const QelTensor& in, QelTensor& out, const Lanes& l);

// ---- Layer normalisation (LayerNormOp, fast_layernorm) -------------------------------------

// n_rows dense rows of n_features values: biased variance, eps inside the square root, then
// ((x - mean) / std) * gamma[f] + beta[f] in that order. Every row is read completely before it
// is written, so out may be x.
void layernorm_rows(const double* x, const double* gamma, const double* beta, double* out,
                    int64_t n_rows, int64_t n_features, double eps);
