// Stateless kernels on flat vectors. Each checks its arguments before it allocates its result
// (std::invalid_argument, or std::out_of_range for an axis), reporting under its own name, and
// returns a fresh vector.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::engine {

// out[i] = a[i] + b[i] for i < len(a); b may be longer.
std::vector<double> fast_add(const std::vector<double>& a, const std::vector<double>& b);

// out[i] = a[i] if a[i] > 0.0, else +0.0.
std::vector<double> fast_relu(const std::vector<double>& a);

// One accumulator from +0.0, strictly in index order.
double fast_sum(const std::vector<double>& a);

// a: a_shape (rank >= 2), b: b_shape (rank >= 1) -> a_shape with its last entry replaced by N.
std::vector<double> fast_matmul(const std::vector<double>& a, const std::vector<int32_t>& a_shape,
                                const std::vector<double>& b, const std::vector<int32_t>& b_shape);

// in: shape -> shape, log-softmax along `axis`: the computation that the module registers as
// fast_log_softmax.
std::vector<double> log_softmax_of(const std::vector<double>& in, const std::vector<int32_t>& shape,
                                   int32_t axis);

// x: n_rows x n_features, gamma/beta: n_features -> len(x) values, zero past the rows.
std::vector<double> fast_layernorm(const std::vector<double>& x, const std::vector<double>& gamma,
                                   const std::vector<double>& beta, int32_t n_rows,
                                   int32_t n_features, double eps);

// indices: n (truncated toward zero), weight: rows of embed_dim -> n x embed_dim values; an index
// that is negative, not below vocab_size or not a 32-bit number leaves its row zero.
std::vector<double> fast_embedding(const std::vector<double>& indices,
                                   const std::vector<double>& weight, int32_t vocab_size,
                                   int32_t embed_dim);

}  // namespace qel::engine
