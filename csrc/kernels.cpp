/*
 * Runs numeric kernels on flat vectors of doubles, with any shapes passed separately as 32-bit
 * extents. Where an operation reads by shape or count, the arguments are checked first against the
 * vector lengths, because the loops and the code they call work through raw positions. Matrix
 * products are then handed to MatMulOp through temporary tensors and layer normalisation to
 * layernorm_rows, while the elementwise loops, the sum and the embedding lookup run here. Bad
 * arguments surface as exceptions before any result is computed.
 */
#include "kernels.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ops.h"
#include "tensor.h"

namespace {

[[noreturn]] void fail(const std::string& msg) {
  throw std::invalid_argument(msg);
}

// Signed, so that comparing it with an int64_t count does not convert the count to unsigned.
int64_t length(const std::vector<double>& v) {
  return static_cast<int64_t>(v.size());
}

// Has to run before extents are multiplied: two negative ones cancel, so [-2, -3] would otherwise
// pass for 6 elements.
void require_non_negative(const char* kernel, const char* name, const std::vector<int32_t>& s) {
  for (size_t d = 0; d < s.size(); ++d) {
    if (s[d] < 0) {
      fail(std::string(kernel) + ": " + name + " " + format_dims(s) +
           " has a negative extent at position " + std::to_string(d));
    }
  }
}

// A lower bound only: a vector longer than needed is accepted.
void require_length(const char* kernel, const char* name, const std::vector<double>& v,
                    int64_t needed, const std::string& because) {
  if (length(v) < needed) {
    fail(std::string(kernel) + ": " + name + " has " + std::to_string(v.size()) + " values but " +
         because + " needs " + describe_count(needed));
  }
}

}  // namespace

// The result takes the length of a; values of b past that length are ignored.
std::vector<double> fast_add(const std::vector<double>& a, const std::vector<double>& b) {
  if (b.size() < a.size()) {
    fail("fast_add: b has " + std::to_string(b.size()) + " values but a has " +
         std::to_string(a.size()));
  }
  std::vector<double> out(a.size());
  const double* pa = a.data();
  const double* pb = b.data();
  double* po = out.data();
  for (size_t i = 0, n = a.size(); i < n; ++i) po[i] = pa[i] + pb[i];
  return out;
}

std::vector<double> fast_relu(const std::vector<double>& a) {
  std::vector<double> out(a.size());
  const double* pa = a.data();
  double* po = out.data();
  // The comparison is false for NaN and for -0.0, so both come out as +0.0.
  for (size_t i = 0, n = a.size(); i < n; ++i) po[i] = 0.0 < pa[i] ? pa[i] : 0.0;
  return out;
}

double fast_sum(const std::vector<double>& a) {
  double acc = 0.0;
  // Strictly left to right, which fixes the rounding: {1e16, 1.0, -1e16} gives 0.0 because the 1.0
  // is lost in the first addition. An empty vector gives 0.0.
  for (double v : a) acc = acc + v;
  return acc;
}

// K is the last entry of a_shape and N the last of b_shape, so a_shape [2, 3, 4] with b_shape [2,
// 4, 5] gives K = 4, N = 5 and a result of shape [2, 3, 5].
std::vector<double> fast_matmul(const std::vector<double>& a, const std::vector<int32_t>& a_shape,
                                const std::vector<double>& b, const std::vector<int32_t>& b_shape) {
  if (a_shape.size() < 2) {
    fail("fast_matmul: a_shape " + format_dims(a_shape) +
         " needs at least 2 entries (M and K), got " + std::to_string(a_shape.size()));
  }
  if (b_shape.empty()) fail("fast_matmul: b_shape [] needs at least 1 entry (N), got 0");
  require_non_negative("fast_matmul", "a_shape", a_shape);
  require_non_negative("fast_matmul", "b_shape", b_shape);
  std::vector<int32_t> out_shape = a_shape;
  out_shape.back() = b_shape.back();
  check_element_count(a_shape, "fast_matmul: a_shape");
  check_element_count(b_shape, "fast_matmul: b_shape");
  check_element_count(out_shape, "fast_matmul: the result shape");

  const size_t ra = a_shape.size();
  const int64_t K = a_shape[ra - 1], N = b_shape.back();
  const int64_t batch = extent_product(a_shape, 0, ra - 2);
  // With more than two entries in b_shape, b must hold one K x N matrix per batch entry; otherwise
  // a single matrix is enough. In the example above that is 40 values against 20 for b_shape [4,
  // 5].
  const int64_t b_matrices = b_shape.size() > 2 ? batch : 1;
  require_length("fast_matmul", "a", a, extent_product(a_shape), "a_shape " + format_dims(a_shape));
  require_length("fast_matmul", "b", b, mul_counts(b_matrices, K * N),
                 (b_shape.size() > 2 ? "batch " + std::to_string(batch) + " x " : std::string()) +
                     "K " + std::to_string(K) + " x N " + std::to_string(N));

  auto ta = std::make_shared<QelTensor>(a, a_shape, "cpu");
  auto tb = std::make_shared<QelTensor>(b, b_shape, "cpu");
  auto out = QelTensor::zeros(out_shape, "cpu");
  MatMulOp(ta, tb, out).execute();
  return out->data;
}

void check_log_softmax_args(const std::vector<double>& in, const std::vector<int32_t>& shape,
                            int32_t axis) {
  if (shape.empty()) fail("fast_log_softmax: shape [] has no axis; it needs at least one entry");
  const int64_t rank = static_cast<int64_t>(shape.size());
  // Negative axes count from the end, so rank 3 accepts -3 to 2.
  if (axis < -rank || axis >= rank) {
    throw std::out_of_range("fast_log_softmax: axis " + std::to_string(axis) +
                            " is out of range for shape " + format_dims(shape) + " (expected " +
                            std::to_string(-rank) + " to " + std::to_string(rank - 1) + ")");
  }
  require_non_negative("fast_log_softmax", "shape", shape);
  check_element_count(shape, "fast_log_softmax: shape");
  require_length("fast_log_softmax", "in", in, extent_product(shape),
                 "shape " + format_dims(shape));
}

std::vector<double> fast_layernorm(const std::vector<double>& x, const std::vector<double>& gamma,
                                   const std::vector<double>& beta, int32_t n_rows,
                                   int32_t n_features, double eps) {
  const bool has_rows = n_rows > 0 && n_features > 0;
  if (has_rows) {
    const std::string rows =
        std::to_string(n_rows) + " rows x " + std::to_string(n_features) + " features";
    const std::string features = std::to_string(n_features) + " features";
    // Widened before multiplying, since 100000 rows x 100000 features already exceeds 32 bits.
    require_length("fast_layernorm", "x", x, int64_t{n_rows} * n_features, rows);
    require_length("fast_layernorm", "gamma", gamma, n_features, features);
    require_length("fast_layernorm", "beta", beta, n_features, features);
  }
  // Sized by x rather than by rows x features, so positions that layernorm_rows leaves alone stay
  // 0.0, and with no rows or no features the whole result is zeros.
  std::vector<double> out(x.size(), 0.0);
  if (has_rows) {
    layernorm_rows(x.data(), gamma.data(), beta.data(), out.data(), n_rows, n_features, eps);
  }
  return out;
}

std::vector<double> fast_embedding(const std::vector<double>& indices,
                                   const std::vector<double>& weight, int32_t vocab_size,
                                   int32_t embed_dim) {
  const int64_t n_indices = static_cast<int64_t>(indices.size());
  const int64_t count = n_indices * embed_dim;
  if (count > INT32_MAX) {
    fail("fast_embedding: " + std::to_string(n_indices) + " indices x embed_dim " +
         std::to_string(embed_dim) + " = " + std::to_string(count) +
         " values, more than 2147483647");
  }
  // Maps a stored double to a row of weight by dropping its fraction, so 2.9 selects row 2. The
  // range test precedes the cast because converting a double that does not fit is undefined. A
  // negative index can come back as itself, so callers test for any value below 0, not just -1.
  auto selected_row = [&](double v) -> int64_t {
    if (!truncates_into_int32(v)) return -1;
    const int64_t idx = static_cast<int32_t>(v);
    return idx < vocab_size ? idx : -1;
  };
  // Checks every selected row before the result is allocated. Only rows in use must exist,
  // whatever vocab_size says: with embed_dim 4, row 2 ends at value 12, so a weight of 11 values
  // fails only if some index selects that row or a later one. The guard also keeps the division in
  // the message from dividing by zero.
  if (embed_dim > 0) {
    for (int64_t i = 0; i < n_indices; ++i) {
      const int64_t idx = selected_row(indices[i]);
      if (idx >= 0 && (idx + 1) * embed_dim > length(weight)) {
        fail("fast_embedding: indices[" + std::to_string(i) + "] selects row " +
             std::to_string(idx) + ", which ends at value " +
             std::to_string((idx + 1) * embed_dim) + ", but weight has " +
             std::to_string(weight.size()) + " values (" +
             std::to_string(length(weight) / embed_dim) + " rows of embed_dim " +
             std::to_string(embed_dim) + ")");
      }
    }
  }
  // Starting from zeros gives indices that select no row a zero row, as the copy loop skips them.
  // A negative embed_dim with at least one index makes count negative, which zero_filled rejects
  // by throwing.
  std::vector<double> out = zero_filled(count);
  if (embed_dim <= 0) return out;
  for (int64_t i = 0; i < n_indices; ++i) {
    const int64_t idx = selected_row(indices[i]);
    if (idx < 0) continue;
    std::copy_n(weight.data() + idx * embed_dim, embed_dim, out.data() + i * embed_dim);
  }
  return out;
}
