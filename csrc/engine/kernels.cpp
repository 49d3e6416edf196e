/*
 * Runs numeric operations directly on flat vectors, with no graph or tensor objects involved.
 * Where a call has sizes that could disagree, they are checked first; then the result is allocated
 * and raw pointers plus extents go to a loop of the compute layer. Those loops receive no vector
 * lengths, so the checks must stay ahead of them. The matrix product and log-softmax reuse the
 * operand checks of the graph operators, passing a shape and a value count where an operator
 * passes its tensor.
 */
#include "kernels.h"

#include <string>

#include "checks.h"
#include "compute/copies.h"
#include "compute/elementwise.h"
#include "compute/matmul.h"
#include "compute/reductions.h"
#include "ops.h"

namespace qel::engine {

std::vector<double> fast_add(const std::vector<double>& a, const std::vector<double>& b) {
  // The length of a decides the result: 3 values in a and 5 in b give 3 sums, and b's last two
  // take no part.
  Checks("fast_add").holds_as_many("b", b.size(), "a", a.size());
  std::vector<double> out(a.size());
  compute::add(a.data(), b.data(), out.data(), static_cast<int64_t>(a.size()));
  return out;
}

std::vector<double> fast_relu(const std::vector<double>& a) {
  std::vector<double> out(a.size());
  compute::relu(a.data(), out.data(), static_cast<int64_t>(a.size()));
  return out;
}

double fast_sum(const std::vector<double>& a) {
  return compute::sum(a.data(), static_cast<int64_t>(a.size()));
}

std::vector<double> fast_matmul(const std::vector<double>& a, const std::vector<int32_t>& a_shape,
                                const std::vector<double>& b, const std::vector<int32_t>& b_shape) {
  const Checks check("fast_matmul");
  // The shapes are checked before anything is computed from them.
  check.rank_at_least("a_shape", a_shape, 2);
  check.rank_at_least("b_shape", b_shape, 1);
  // The rank checks must come first, because back() on an empty shape is undefined. Shapes [2, 3]
  // and [3, 4] give [2, 4].
  std::vector<int32_t> out_shape = a_shape;
  out_shape.back() = b_shape.back();
  check.element_count("a_shape", a_shape);
  check.element_count("b_shape", b_shape);
  // The result needs its own check, since it can dwarf both operands: [50000, 1] @ [1, 50000]
  // reads 50000 values per side but yields 2500000000.
  check.element_count("the result shape", out_shape);

  // K comes from a_shape and N from b_shape, so a rank-1 b_shape supplies N alone.
  const Product p = check_product_operands(check, {"a", "a_shape"}, {a_shape, a.size()},
                                           {"b", "b_shape"}, {b_shape, b.size()});
  std::vector<double> out(static_cast<size_t>(wrapping_product(out_shape)));
  compute::matrix_product(a.data(), b.data(), out.data(), p.batch, p.M, p.K, p.N, p.b_batched);
  return out;
}

std::vector<double> log_softmax_of(const std::vector<double>& in, const std::vector<int32_t>& shape,
                                   int32_t axis) {
  const Checks check("fast_log_softmax");
  check.rank_at_least("shape", shape, 1);
  check.element_count("shape", shape);
  // For shape [2, 3, 4] and axis 1 the lanes are outer 2, n 3, inner 4; lane (1, 2) then sits at
  // positions 14, 18 and 22.
  const Lanes l = check_log_softmax_input(check, {"in", "shape"}, {shape, in.size()}, axis);
  std::vector<double> out(static_cast<size_t>(wrapping_product(shape)));
  compute::log_softmax(in.data(), out.data(), l.outer, l.n, l.inner);
  return out;
}

std::vector<double> fast_layernorm(const std::vector<double>& x, const std::vector<double>& gamma,
                                   const std::vector<double>& beta, int32_t n_rows,
                                   int32_t n_features, double eps) {
  // Without a positive row and feature count nothing is checked or computed, and the result is
  // zeros of x's length.
  const bool has_rows = n_rows > 0 && n_features > 0;
  if (has_rows) {
    const Checks check("fast_layernorm");
    auto features = [&] { return "n_features " + std::to_string(n_features); };
    // Widened before multiplying, since 50000 x 50000 does not fit in 32 bits.
    check.holds("x", x.size(), int64_t{n_rows} * n_features,
                [&] { return "n_rows " + std::to_string(n_rows) + " x " + features(); });
    check.holds("gamma", gamma.size(), n_features, features);
    check.holds("beta", beta.size(), n_features, features);
  }
  std::vector<double> out(x.size(), 0.0);
  if (has_rows) {
    compute::layernorm_rows(x.data(), gamma.data(), beta.data(), out.data(), n_rows, n_features,
                            eps, compute::layernorm_streams(n_rows, n_features));
  }
  return out;
}

std::vector<double> fast_embedding(const std::vector<double>& indices,
                                   const std::vector<double>& weight, int32_t vocab_size,
                                   int32_t embed_dim) {
  const Checks check("fast_embedding");
  const int64_t n_indices = static_cast<int64_t>(indices.size());
  const int64_t count = n_indices * embed_dim;
  if (count > INT32_MAX) {
    check.fail(count_of(n_indices, "index", "indices") + " x embed_dim " +
               std::to_string(embed_dim) + " = " + std::to_string(count) +
               " values, more than 2147483647");
  }
  // The row of weight that each index selects, or -1 where it selects none (a negative index, one
  // at or past vocab_size, or one that does not truncate into 32 bits): its row stays zero.
  std::vector<int64_t> selected;
  // The guard also keeps the division below from dividing by zero.
  if (embed_dim > 0) {
    // Only complete rows count: 10 values with embed_dim 4 make 2 rows.
    const int64_t rows = static_cast<int64_t>(weight.size()) / embed_dim;
    selected.resize(static_cast<size_t>(n_indices));
    for (int64_t i = 0; i < n_indices; ++i) {
      const double v = indices[i];
      // The range test precedes the cast because converting NaN or an out-of-range double to an
      // integer is undefined. An index of 2.9 becomes 2.
      const int64_t idx = truncates_into_int32(v) ? static_cast<int32_t>(v) : -1;
      selected[i] = idx >= 0 && idx < vocab_size ? idx : -1;
      // An unselected index passes, as -1 is below any row count. vocab_size may exceed the rows
      // that weight holds, hence this second bound.
      if (selected[i] >= rows) {
        check.fail("indices[" + std::to_string(i) + "] selects row " + std::to_string(idx) +
                   ", which ends at value " + std::to_string((idx + 1) * embed_dim) +
                   ", but weight holds " + count_of(static_cast<int64_t>(weight.size()), "value") +
                   " (" + count_of(rows, "row") + " of embed_dim " + std::to_string(embed_dim) +
                   ")");
      }
    }
  }
  // A negative count (a negative embed_dim) is refused by the vector as in zero_filled.
  std::vector<double> out(static_cast<size_t>(count), 0.0);
  // Here selected was never filled, so the gather must not run.
  if (embed_dim <= 0) return out;
  compute::gather_rows(weight.data(), selected.data(), n_indices, embed_dim, out.data());
  return out;
}

}  // namespace qel::engine
