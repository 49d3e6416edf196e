#include "ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "matmul.h"

namespace {

// ---- Checks shared by the operators -------------------------------------------------------

[[noreturn]] void fail(const std::string& msg) {
  throw std::invalid_argument(msg);
}
[[noreturn]] void fail_range(const std::string& msg) {
  throw std::out_of_range(msg);
}

int64_t length(const std::vector<double>& v) {
  return static_cast<int64_t>(v.size());
}

int64_t rank_of(const QelTensor& t) {
  return static_cast<int64_t>(t.shape.size());
}

void require_non_negative_extents(const char* op, const char* name, const QelTensor& t) {
  for (size_t d = 0; d < t.shape.size(); ++d) {
    if (t.shape[d] < 0) {
      fail(std::string(op) + ": " + name + ".shape " + format_dims(t.shape) +
           " has a negative extent at dimension " + std::to_string(d));
    }
  }
}

// `needed` counts values that the operator will touch; `because` says where the count comes from.
void require_data(const char* op, const char* name, const QelTensor& t, int64_t needed,
                  const std::string& because) {
  if (length(t.data) < needed) {
    fail(std::string(op) + ": " + name + ".data holds " + std::to_string(t.data.size()) +
         " values but " + because + " needs " + describe_count(needed));
  }
}

void require_data_for_shape(const char* op, const char* name, const QelTensor& t) {
  require_data(op, name, t, extent_product(t.shape),
               std::string(name) + ".shape " + format_dims(t.shape));
}

void require_rank_at_least(const char* op, const char* name, const QelTensor& t, int64_t least) {
  if (rank_of(t) < least) {
    fail(std::string(op) + ": " + name + " has rank " + std::to_string(rank_of(t)) + " (shape " +
         format_dims(t.shape) + ") but needs at least " + std::to_string(least));
  }
}

void require_strides_of_rank(const char* op, const char* name, const QelTensor& t) {
  if (t.strides.size() != t.shape.size()) {
    fail(std::string(op) + ": " + name + " has " + std::to_string(t.strides.size()) + " strides " +
         format_dims(t.strides) + " but its shape " + format_dims(t.shape) + " has rank " +
         std::to_string(t.shape.size()));
  }
}

// A negative axis counts from the end, once; the result must index a dimension of `rank`.
int64_t normalise_axis(const char* op, const char* what, int32_t axis, int64_t rank,
                       const char* name) {
  const int64_t ax = axis < 0 ? int64_t{axis} + rank : int64_t{axis};
  if (ax < 0 || ax >= rank) {
    fail_range(
        std::string(op) + ": " + what + " " + std::to_string(axis) + " is out of range for " +
        name + " of rank " + std::to_string(rank) +
        (rank > 0 ? " (expected " + std::to_string(-rank) + " to " + std::to_string(rank - 1) + ")"
                  : ""));
  }
  return ax;
}

// The range of offsets sum_j idx_j * stride_j over idx_j in [0, extent_j - 1], every extent >= 1.
struct OffsetRange {
  int64_t lo = 0, hi = 0;
};

OffsetRange reachable_offsets(const std::vector<int64_t>& extents,
                              const std::vector<int64_t>& steps) {
  OffsetRange r;
  for (size_t d = 0; d < extents.size(); ++d) {
    const int64_t far = (extents[d] - 1) * steps[d];
    (far < 0 ? r.lo : r.hi) += far;
  }
  return r;
}

void require_offsets_inside(const char* op, const char* name, const QelTensor& t,
                            const OffsetRange& r) {
  if (r.lo < 0 || r.hi >= length(t.data)) {
    fail(std::string(op) + ": " + name + ".strides " + format_dims(t.strides) +
         " reach positions " + std::to_string(r.lo) + " to " + std::to_string(r.hi) + " but " +
         name + ".data holds " + std::to_string(t.data.size()) + " values");
  }
}

// An operand aligned at the trailing dimension of `out`: every extent is 1 or the aligned output
// extent, and extra leading dimensions (beyond the rank of out) have extent 1.
void require_broadcastable(const char* op, const char* name, const QelTensor& t,
                           const QelTensor& out) {
  const int64_t r = rank_of(out), rt = rank_of(t);
  for (int64_t j = 0; j < rt; ++j) {
    const int64_t d = r - rt + j;
    const int32_t e = t.shape[j];
    if (e == 1) continue;
    if (d < 0) {
      fail(std::string(op) + ": " + name + ".shape " + format_dims(t.shape) + " has rank " +
           std::to_string(rt) + ", more than out.shape " + format_dims(out.shape) +
           ", and its extra leading extent " + std::to_string(e) + " is not 1");
    }
    if (e != out.shape[d]) {
      fail(std::string(op) + ": " + name + ".shape " + format_dims(t.shape) +
           " cannot be broadcast to out.shape " + format_dims(out.shape) + ": extent " +
           std::to_string(e) + " at dimension " + std::to_string(j) + " is neither 1 nor " +
           std::to_string(out.shape[d]));
    }
  }
}

// Per output dimension, the distance in t.data between neighbouring output indices: 0 where t
// has no aligned dimension or broadcasts an extent of 1, its stored stride otherwise.
std::vector<int64_t> broadcast_steps(const QelTensor& t, const QelTensor& out) {
  const int64_t r = rank_of(out), rt = rank_of(t);
  std::vector<int64_t> steps(r, 0);
  for (int64_t j = std::max<int64_t>(0, rt - r); j < rt; ++j) {
    if (t.shape[j] != 1) steps[r - rt + j] = t.strides[j];
  }
  return steps;
}

std::vector<int64_t> dense_steps(const std::vector<int32_t>& shape) {
  const std::vector<int32_t> s = row_major_strides(shape);
  return std::vector<int64_t>(s.begin(), s.end());
}

std::vector<int64_t> widen(const std::vector<int32_t>& v) {
  return std::vector<int64_t>(v.begin(), v.end());
}

// ---- Walking strided index spaces ----------------------------------------------------------

// Visits every multi-index of `extents` (all >= 1) in row-major order, tracking one offset per
// operand incrementally instead of unravelling each index. Dimensions of extent 1 are dropped
// and neighbours that every operand steps through contiguously are merged, which changes
// neither the visiting order nor any offset. The callback receives whole rows of the last
// remaining dimension: (base offsets, per-operand steps along the row, row length).
template <size_t N>
class StridedWalk {
 public:
  StridedWalk(const std::vector<int64_t>& extents,
              const std::array<std::vector<int64_t>, N>& steps) {
    for (size_t d = 0; d < extents.size(); ++d) {
      if (extents[d] == 1) continue;
      if (!extents_.empty() && mergeable(steps, d, extents[d])) {
        extents_.back() *= extents[d];
        for (size_t k = 0; k < N; ++k) steps_[k].back() = steps[k][d];
        continue;
      }
      extents_.push_back(extents[d]);
      for (size_t k = 0; k < N; ++k) steps_[k].push_back(steps[k][d]);
    }
  }

  template <class Row>
  void for_each_row(Row row) const {
    std::array<int64_t, N> base{}, step{};
    if (extents_.empty()) {
      row(base, step, 1);
      return;
    }
    const size_t last = extents_.size() - 1;
    for (size_t k = 0; k < N; ++k) step[k] = steps_[k][last];
    std::vector<int64_t> idx(last, 0);
    while (true) {
      row(base, step, extents_[last]);
      size_t d = last;
      while (d-- > 0) {
        for (size_t k = 0; k < N; ++k) base[k] += steps_[k][d];
        if (++idx[d] < extents_[d]) break;
        for (size_t k = 0; k < N; ++k) base[k] -= steps_[k][d] * extents_[d];
        idx[d] = 0;
      }
      if (d == static_cast<size_t>(-1)) return;
    }
  }

 private:
  // Dimension d continues the previous kept dimension when, for every operand, one step along
  // that dimension equals a full pass along d.
  bool mergeable(const std::array<std::vector<int64_t>, N>& steps, size_t d, int64_t extent) const {
    for (size_t k = 0; k < N; ++k) {
      if (steps_[k].back() != steps[k][d] * extent) return false;
    }
    return true;
  }

  std::vector<int64_t> extents_;
  std::array<std::vector<int64_t>, N> steps_;
};

// ---- Element-wise arithmetic --------------------------------------------------------------

struct Add {
  double operator()(double x, double y) const { return x + y; }
};
struct Sub {
  double operator()(double x, double y) const { return x - y; }
};
struct Mul {
  double operator()(double x, double y) const { return x * y; }
};
// A zero divisor (+0.0 or -0.0) becomes 1e-10, so "/" never divides by zero; NaN stays NaN.
struct Div {
  double operator()(double x, double y) const { return x / (y == 0.0 ? 1e-10 : y); }
};

// One output row; the branches give the compiler contiguous loops to vectorise. Each output
// element is read from its operands before it is written, so out may alias a or b.
template <class F>
void binary_row(F f, const double* a, int64_t sa, const double* b, int64_t sb, double* out,
                int64_t len) {
  if (sa == 1 && sb == 1) {
    for (int64_t i = 0; i < len; ++i) out[i] = f(a[i], b[i]);
  } else if (sa == 1 && sb == 0) {
    const double y = b[0];
    for (int64_t i = 0; i < len; ++i) out[i] = f(a[i], y);
  } else if (sa == 0 && sb == 1) {
    const double x = a[0];
    for (int64_t i = 0; i < len; ++i) out[i] = f(x, b[i]);
  } else {
    for (int64_t i = 0; i < len; ++i) out[i] = f(a[i * sa], b[i * sb]);
  }
}

template <class F>
void binary_apply(F f, const QelTensor& a, const QelTensor& b, QelTensor& out) {
  StridedWalk<3> walk(widen(out.shape),
                      {broadcast_steps(a, out), broadcast_steps(b, out), dense_steps(out.shape)});
  const double* pa = a.data.data();
  const double* pb = b.data.data();
  double* po = out.data.data();
  walk.for_each_row(
      [&](const std::array<int64_t, 3>& base, const std::array<int64_t, 3>& step, int64_t len) {
        binary_row(f, pa + base[0], step[0], pb + base[1], step[1], po + base[2], len);
      });
}

void require_binary_operand(const char* name, const QelTensor& t, const QelTensor& out) {
  require_non_negative_extents("BinaryOp", name, t);
  require_broadcastable("BinaryOp", name, t, out);
  if (t.strides != row_major_strides(t.shape)) {
    fail(std::string("BinaryOp: ") + name + ".strides " + format_dims(t.strides) +
         " are not the row-major strides of " + name + ".shape " + format_dims(t.shape) +
         " (the shape was reassigned after construction)");
  }
  require_data_for_shape("BinaryOp", name, t);
}

// A permutation: out is a different tensor whose shape is in's with d0 and d1 swapped and whose
// strides are current, so every value lands on its own position and the order of the writes
// cannot change the result.
bool writes_a_permutation(const QelTensor& in, const QelTensor& out, int64_t d0, int64_t d1) {
  if (&in == &out || out.shape.size() != in.shape.size()) return false;
  std::vector<int32_t> swapped = in.shape;
  std::swap(swapped[d0], swapped[d1]);
  return out.shape == swapped && out.strides == row_major_strides(out.shape);
}

// Moves the plane spanned by in's dimension q (rows, in-step `in_row`) and its last dimension
// (contiguous) in square tiles, so that both the reads and the strided writes stay in cache.
void transpose_plane(const double* src, int64_t in_row, double* dst, int64_t out_col, int64_t rows,
                     int64_t cols) {
  constexpr int64_t kTile = 16;
  for (int64_t a0 = 0; a0 < rows; a0 += kTile) {
    const int64_t a1 = std::min(rows, a0 + kTile);
    for (int64_t b0 = 0; b0 < cols; b0 += kTile) {
      const int64_t b1 = std::min(cols, b0 + kTile);
      for (int64_t b = b0; b < b1; ++b) {
        for (int64_t a = a0; a < a1; ++a) dst[a + b * out_col] = src[a * in_row + b];
      }
    }
  }
}

// A transpose that moves in's last dimension to position q: the other dimensions are walked as
// usual and each (q, last) plane is copied in tiles. out's step along q is 1.
void transpose_tiled(const double* src, double* dst, const std::vector<int64_t>& extents,
                     const std::vector<int64_t>& in_steps, const std::vector<int64_t>& out_steps,
                     int64_t q) {
  const size_t last = extents.size() - 1;
  std::vector<int64_t> ext, is, os;
  for (size_t d = 0; d < last; ++d) {
    if (static_cast<int64_t>(d) == q) continue;
    ext.push_back(extents[d]);
    is.push_back(in_steps[d]);
    os.push_back(out_steps[d]);
  }
  StridedWalk<2> planes(ext, {is, os});
  planes.for_each_row(
      [&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step, int64_t len) {
        for (int64_t m = 0; m < len; ++m) {
          transpose_plane(src + base[0] + m * step[0], in_steps[q], dst + base[1] + m * step[1],
                          out_steps[last], extents[q], extents[last]);
        }
      });
}

// ---- Log-softmax --------------------------------------------------------------------------

// One contiguous lane. The shift starts at -1e18 (not at the first value) and NaN never becomes
// the maximum; log_sum_exp is formed before it is subtracted. The lane is read completely before
// it is written, so out may be in.
void log_softmax_lane(const double* in, double* out, int64_t n) {
  double max_val = -1e18;
  for (int64_t k = 0; k < n; ++k) {
    if (max_val < in[k]) max_val = in[k];
  }
  double sum_exp = 0.0;
  for (int64_t k = 0; k < n; ++k) sum_exp = sum_exp + std::exp(in[k] - max_val);
  const double log_sum_exp = max_val + std::log(sum_exp);
  for (int64_t k = 0; k < n; ++k) out[k] = in[k] - log_sum_exp;
}

// The same arithmetic for the `inner` lanes of one outer block at once, so that every pass
// reads contiguous memory. Lanes are independent and each keeps its own order over k.
void log_softmax_block(const double* in, double* out, int64_t n, int64_t inner,
                       std::vector<double>& max_val, std::vector<double>& sum_exp) {
  std::fill(max_val.begin(), max_val.end(), -1e18);
  std::fill(sum_exp.begin(), sum_exp.end(), 0.0);
  for (int64_t k = 0; k < n; ++k) {
    const double* row = in + k * inner;
    for (int64_t j = 0; j < inner; ++j) {
      if (max_val[j] < row[j]) max_val[j] = row[j];
    }
  }
  for (int64_t k = 0; k < n; ++k) {
    const double* row = in + k * inner;
    for (int64_t j = 0; j < inner; ++j) sum_exp[j] = sum_exp[j] + std::exp(row[j] - max_val[j]);
  }
  for (int64_t j = 0; j < inner; ++j) max_val[j] = max_val[j] + std::log(sum_exp[j]);
  for (int64_t k = 0; k < n; ++k) {
    const double* row = in + k * inner;
    double* row_out = out + k * inner;
    for (int64_t j = 0; j < inner; ++j) row_out[j] = row[j] - max_val[j];
  }
}

uint32_t as_unsigned(int32_t v) {
  return static_cast<uint32_t>(v);
}

// Counters wrap in two's complement past 2147483647 instead of overflowing.
void increment(int32_t& counter) {
  counter = static_cast<int32_t>(as_unsigned(counter) + 1u);
}

}  // namespace

void layernorm_rows(const double* x, const double* gamma, const double* beta, double* out,
                    int64_t n_rows, int64_t n_features, double eps) {
  const double count = static_cast<double>(n_features);
  for (int64_t r = 0; r < n_rows; ++r) {
    const double* in_ptr = x + r * n_features;
    double* row_out = out + r * n_features;
    double sum = 0.0;
    for (int64_t f = 0; f < n_features; ++f) sum = sum + in_ptr[f];
    const double mean = sum / count;
    double var_sum = 0.0;
    for (int64_t f = 0; f < n_features; ++f) {
      const double diff = in_ptr[f] - mean;
      var_sum = var_sum + diff * diff;
    }
    const double std_dev = std::sqrt(var_sum / count + eps);
    for (int64_t f = 0; f < n_features; ++f) {
      row_out[f] = (in_ptr[f] - mean) / std_dev * gamma[f] + beta[f];
    }
  }
}

// ---- MatMulOp -----------------------------------------------------------------------------

MatMulOp::MatMulOp(TensorHandle a_, TensorHandle b_, TensorHandle out_)
    : a(std::move(a_)), b(std::move(b_)), out(std::move(out_)) {}

void MatMulOp::execute() {
  const QelTensor& A = *a;
  const QelTensor& B = *b;
  QelTensor& O = *out;
  if (&O == &A || &O == &B) {
    fail(std::string("MatMulOp: out is the same tensor as ") + (&O == &A ? "a" : "b") +
         "; the product cannot be written over its own operand");
  }
  require_rank_at_least("MatMulOp", "a", A, 2);
  require_rank_at_least("MatMulOp", "b", B, 1);
  require_non_negative_extents("MatMulOp", "a", A);
  require_non_negative_extents("MatMulOp", "b", B);

  const int64_t ra = rank_of(A);
  const int64_t K = A.shape[ra - 1], M = A.shape[ra - 2], N = B.shape.back();
  // With M x K = 0 the batch count is still the product of a's leading extents.
  const int64_t batch = extent_product(A.shape, 0, ra - 2);
  const bool b_batched = rank_of(B) > 2;

  require_data("MatMulOp", "a", A, mul_counts(batch, M * K), "a.shape " + format_dims(A.shape));
  require_data("MatMulOp", "b", B, mul_counts(b_batched ? batch : 1, K * N),
               std::string(b_batched ? "batch " + std::to_string(batch) + " x " : "") + "K " +
                   std::to_string(K) + " x N " + std::to_string(N));
  require_data(
      "MatMulOp", "out", O, mul_counts(batch, M * N),
      "batch " + std::to_string(batch) + " x M " + std::to_string(M) + " x N " + std::to_string(N));
  if (batch < 1 || M == 0 || N == 0) return;

  matmul_blocks(A.data.data(), B.data.data(), O.data.data(), batch, M, K, N, b_batched);
}

// ---- BinaryOp -----------------------------------------------------------------------------

BinaryOp::BinaryOp(TensorHandle a_, TensorHandle b_, TensorHandle out_, std::string op_)
    : a(std::move(a_)), b(std::move(b_)), out(std::move(out_)), op(std::move(op_)) {}

void BinaryOp::execute() {
  const QelTensor& A = *a;
  const QelTensor& B = *b;
  QelTensor& O = *out;
  require_non_negative_extents("BinaryOp", "out", O);
  require_binary_operand("a", A, O);
  require_binary_operand("b", B, O);
  require_data_for_shape("BinaryOp", "out", O);
  if (O.size() == 0) return;

  // Only the four one-character strings select an operation; any other leaves out unchanged.
  if (op == "+") {
    binary_apply(Add{}, A, B, O);
  } else if (op == "-") {
    binary_apply(Sub{}, A, B, O);
  } else if (op == "*") {
    binary_apply(Mul{}, A, B, O);
  } else if (op == "/") {
    binary_apply(Div{}, A, B, O);
  }
}

// ---- ReLUOp -------------------------------------------------------------------------------

ReLUOp::ReLUOp(TensorHandle in_, TensorHandle out_) : in(std::move(in_)), out(std::move(out_)) {}

void ReLUOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  const int64_t n = length(I.data);
  require_data("ReLUOp", "out", O, n, "in.data of " + std::to_string(n) + " values");
  const double* src = I.data.data();
  double* dst = O.data.data();
  // Strictly greater than zero keeps the value; NaN, -0.0 and negatives become +0.0.
  for (int64_t i = 0; i < n; ++i) dst[i] = src[i] > 0.0 ? src[i] : 0.0;
}

// ---- CatOp --------------------------------------------------------------------------------

CatOp::CatOp(std::vector<TensorHandle> in_, TensorHandle out_, int32_t ax)
    : inputs(std::move(in_)), out(std::move(out_)), axis(ax) {}

void CatOp::execute() {
  QelTensor& O = *out;
  const int64_t rank = rank_of(O);
  const int64_t ax = normalise_axis("CatOp", "axis", axis, rank, "out");
  require_non_negative_extents("CatOp", "out", O);
  const int64_t outer = extent_product(O.shape, 0, ax);
  const int64_t inner = extent_product(O.shape, ax + 1, rank);
  const int64_t out_axis = O.shape[ax];

  int64_t axis_total = 0;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const QelTensor& I = *inputs[n];
    const std::string name = "inputs[" + std::to_string(n) + "]";
    if (rank_of(I) <= ax) {
      fail_range("CatOp: axis " + std::to_string(axis) + " is out of range for " + name +
                 " of rank " + std::to_string(rank_of(I)) + " (shape " + format_dims(I.shape) +
                 ")");
    }
    require_non_negative_extents("CatOp", name.c_str(), I);
    const int64_t axis_size = I.shape[ax];
    require_data("CatOp", name.c_str(), I, mul_counts(mul_counts(outer, axis_size), inner),
                 "its extent " + std::to_string(axis_size) + " along the axis within out.shape " +
                     format_dims(O.shape));
    axis_total += axis_size;
  }
  if (axis_total > out_axis) {
    fail("CatOp: the inputs' extents along axis " + std::to_string(ax) + " add up to " +
         std::to_string(axis_total) + " but out.shape " + format_dims(O.shape) + " has " +
         std::to_string(out_axis));
  }
  if (!inputs.empty() && axis_total > 0) {
    require_data("CatOp", "out", O, mul_counts(mul_counts(outer, out_axis), inner),
                 "out.shape " + format_dims(O.shape));
  }

  if (outer < 1) return;

  int64_t offset = 0;
  for (const TensorHandle& t : inputs) {
    const int64_t axis_size = t->shape[ax];
    const int64_t run = mul_counts(axis_size, inner);
    if (run > 0) {
      // memmove: an input may be out itself.
      for (int64_t i = 0; i < outer; ++i) {
        std::memmove(O.data.data() + (i * out_axis + offset) * inner, t->data.data() + i * run,
                     static_cast<size_t>(run) * sizeof(double));
      }
    }
    offset += axis_size;
  }
}

// ---- TransposeOp --------------------------------------------------------------------------

TransposeOp::TransposeOp(TensorHandle in_, TensorHandle out_, int32_t d0, int32_t d1)
    : in(std::move(in_)), out(std::move(out_)), dim0(d0), dim1(d1) {}

void TransposeOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  const int64_t rank = rank_of(I);
  const int64_t d0 = normalise_axis("TransposeOp", "dim0", dim0, rank, "in");
  const int64_t d1 = normalise_axis("TransposeOp", "dim1", dim1, rank, "in");
  require_non_negative_extents("TransposeOp", "in", I);
  if (rank_of(O) > rank) {
    fail("TransposeOp: out has rank " + std::to_string(rank_of(O)) + " (shape " +
         format_dims(O.shape) + ") but in has rank " + std::to_string(rank) + " (shape " +
         format_dims(I.shape) + ")");
  }
  require_strides_of_rank("TransposeOp", "out", O);
  require_data_for_shape("TransposeOp", "in", I);
  if (I.size() == 0) return;

  // Index k of in lands at position swap(k) of out; positions beyond out's rank add nothing.
  std::vector<int64_t> out_steps(rank, 0);
  for (int64_t k = 0; k < rank; ++k) {
    const int64_t p = k == d0 ? d1 : (k == d1 ? d0 : k);
    if (p < rank_of(O)) out_steps[k] = O.strides[p];
  }
  const std::vector<int64_t> extents = widen(I.shape);
  require_offsets_inside("TransposeOp", "out", O, reachable_offsets(extents, out_steps));

  const std::vector<int64_t> in_steps = dense_steps(I.shape);
  const double* src = I.data.data();
  double* dst = O.data.data();
  const int64_t last = rank - 1;
  if (d0 != d1 && (d0 == last || d1 == last) && writes_a_permutation(I, O, d0, d1)) {
    transpose_tiled(src, dst, extents, in_steps, out_steps, d0 == last ? d1 : d0);
    return;
  }
  StridedWalk<2> walk(extents, {in_steps, out_steps});
  walk.for_each_row(
      [&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step, int64_t len) {
        // In increasing input order, one value at a time, so that in may alias out and a
        // position that several values reach keeps the last of them.
        for (int64_t m = 0; m < len; ++m) dst[base[1] + m * step[1]] = src[base[0] + m * step[0]];
      });
}

// ---- SelectOp -----------------------------------------------------------------------------

SelectOp::SelectOp(TensorHandle in_, TensorHandle out_, int32_t ax, int32_t idx)
    : in(std::move(in_)), out(std::move(out_)), axis(ax), index(idx) {}

void SelectOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  const int64_t rank = rank_of(I);
  const int64_t ax = normalise_axis("SelectOp", "axis", axis, rank, "in");
  require_non_negative_extents("SelectOp", "in", I);
  const int64_t ax_size = I.shape[ax];
  if (index < 0 || index >= ax_size) {
    fail_range("SelectOp: index " + std::to_string(index) + " is out of range for axis " +
               std::to_string(ax) + " of in.shape " + format_dims(I.shape) +
               (ax_size > 0 ? " (expected 0 to " + std::to_string(ax_size - 1) + ")"
                            : " (the axis is empty)"));
  }
  const int64_t outer = extent_product(I.shape, 0, ax);
  const int64_t inner = extent_product(I.shape, ax + 1, rank);
  require_data_for_shape("SelectOp", "in", I);
  require_data("SelectOp", "out", O, mul_counts(outer, inner),
               "in.shape " + format_dims(I.shape) + " without axis " + std::to_string(ax));
  if (outer == 0 || inner == 0) return;

  for (int64_t i = 0; i < outer; ++i) {
    std::memmove(O.data.data() + i * inner, I.data.data() + (i * ax_size + index) * inner,
                 static_cast<size_t>(inner) * sizeof(double));
  }
}

// ---- ExpandOp -----------------------------------------------------------------------------

ExpandOp::ExpandOp(TensorHandle in_, TensorHandle out_)
    : in(std::move(in_)), out(std::move(out_)) {}

void ExpandOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  require_non_negative_extents("ExpandOp", "out", O);
  require_non_negative_extents("ExpandOp", "in", I);
  require_broadcastable("ExpandOp", "in", I, O);
  require_strides_of_rank("ExpandOp", "in", I);
  require_data_for_shape("ExpandOp", "out", O);
  if (O.size() == 0) return;

  const std::vector<int64_t> extents = widen(O.shape);
  const std::vector<int64_t> in_steps = broadcast_steps(I, O);
  require_offsets_inside("ExpandOp", "in", I, reachable_offsets(extents, in_steps));

  StridedWalk<2> walk(extents, {in_steps, dense_steps(O.shape)});
  const double* src = I.data.data();
  double* dst = O.data.data();
  walk.for_each_row(
      [&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step, int64_t len) {
        // Block copies only between distinct tensors: when in is out, the values are moved one
        // at a time in increasing order, as a value written earlier may be read later.
        if (src != dst && step[0] == 1) {
          std::copy_n(src + base[0], len, dst + base[1]);
        } else if (src != dst && step[0] == 0) {
          std::fill_n(dst + base[1], len, src[base[0]]);
        } else {
          for (int64_t m = 0; m < len; ++m) dst[base[1] + m] = src[base[0] + m * step[0]];
        }
      });
}

// ---- LogSoftmaxOp -------------------------------------------------------------------------

LogSoftmaxOp::LogSoftmaxOp(TensorHandle in_, TensorHandle out_, int32_t ax)
    : in(std::move(in_)), out(std::move(out_)), axis(ax) {}

void LogSoftmaxOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  const int64_t rank = rank_of(I);
  const int64_t ax = normalise_axis("LogSoftmaxOp", "axis", axis, rank, "in");
  require_non_negative_extents("LogSoftmaxOp", "in", I);
  require_data_for_shape("LogSoftmaxOp", "in", I);
  require_data("LogSoftmaxOp", "out", O, extent_product(I.shape),
               "in.shape " + format_dims(I.shape));
  // An empty tensor has no lanes or only empty ones: nothing to write.
  if (I.size() == 0) return;

  const int64_t outer = extent_product(I.shape, 0, ax);
  const int64_t inner = extent_product(I.shape, ax + 1, rank);
  const int64_t n = I.shape[ax];
  const double* src = I.data.data();
  double* dst = O.data.data();
  if (inner == 1) {
    for (int64_t i = 0; i < outer; ++i) log_softmax_lane(src + i * n, dst + i * n, n);
    return;
  }
  std::vector<double> max_val(inner), sum_exp(inner);
  for (int64_t i = 0; i < outer; ++i) {
    log_softmax_block(src + i * n * inner, dst + i * n * inner, n, inner, max_val, sum_exp);
  }
}

// ---- AccuracyOp ---------------------------------------------------------------------------

AccuracyOp::AccuracyOp(TensorHandle l, TensorHandle t, int32_t& c, int32_t& tot)
    : logits(std::move(l)), targets(std::move(t)), correct(c), total(tot) {}

void AccuracyOp::execute() {
  const QelTensor& L = *logits;
  const QelTensor& T = *targets;
  require_rank_at_least("AccuracyOp", "logits", L, 1);
  require_non_negative_extents("AccuracyOp", "logits", L);
  const int64_t classes = L.shape.back();
  if (classes == 0) {
    fail("AccuracyOp: logits.shape " + format_dims(L.shape) +
         " has no classes (last extent 0), so no row can be scored");
  }
  const int64_t batch = L.size() / classes;
  if (batch < 1) return;
  require_data_for_shape("AccuracyOp", "logits", L);
  require_data("AccuracyOp", "targets", T, batch, "a batch of " + std::to_string(batch) + " rows");
  for (int64_t i = 0; i < batch; ++i) {
    if (!truncates_into_int32(T.data[i])) {
      fail("AccuracyOp: targets.data[" + std::to_string(i) + "] is " + format_value(T.data[i]) +
           ", not a finite class number within the 32-bit range");
    }
  }

  const double* rows = L.data.data();
  for (int64_t i = 0; i < batch; ++i) {
    const int32_t target = static_cast<int32_t>(T.data[i]);
    const double* row = rows + i * classes;
    int64_t pred = 0;
    double max_val = row[0];
    // Strictly greater: ties keep the lowest class, and NaN never wins.
    for (int64_t c = 1; c < classes; ++c) {
      if (row[c] > max_val) {
        max_val = row[c];
        pred = c;
      }
    }
    if (pred == target) increment(correct);
    increment(total);
  }
}

// ---- MeanOp -------------------------------------------------------------------------------

MeanOp::MeanOp(TensorHandle in_, TensorHandle out_, int32_t ax)
    : in(std::move(in_)), out(std::move(out_)), axis(ax) {}

void MeanOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  const int64_t rank = rank_of(I);
  const int64_t ax = normalise_axis("MeanOp", "axis", axis, rank, "in");
  require_non_negative_extents("MeanOp", "in", I);
  const int64_t n = I.shape[ax];
  const int64_t outer = extent_product(I.shape, 0, ax);
  const int64_t inner = extent_product(I.shape, ax + 1, rank);
  const bool has_values = I.size() != 0;
  if (has_values) {
    require_data_for_shape("MeanOp", "in", I);
    require_data("MeanOp", "out", O, outer * inner,
                 "in.shape " + format_dims(I.shape) + " without axis " + std::to_string(ax));
  }

  // Zeroed on every run, so results never accumulate; an empty axis leaves it all zeros.
  std::fill(O.data.begin(), O.data.end(), 0.0);
  if (!has_values) return;

  const double denom = static_cast<double>(n);
  const double* src = I.data.data();
  double* dst = O.data.data();
  for (int64_t i = 0; i < outer; ++i) {
    double* row_out = dst + i * inner;
    for (int64_t k = 0; k < n; ++k) {
      const double* row = src + (i * n + k) * inner;
      for (int64_t j = 0; j < inner; ++j) row_out[j] = row_out[j] + row[j] / denom;
    }
  }
}

// ---- LayerNormOp --------------------------------------------------------------------------

LayerNormOp::LayerNormOp(TensorHandle x_, TensorHandle g, TensorHandle b, TensorHandle o, double e)
    : x(std::move(x_)), gamma(std::move(g)), beta(std::move(b)), out(std::move(o)), eps(e) {}

void LayerNormOp::execute() {
  const QelTensor& X = *x;
  const QelTensor& G = *gamma;
  const QelTensor& B = *beta;
  QelTensor& O = *out;
  require_rank_at_least("LayerNormOp", "x", X, 1);
  require_non_negative_extents("LayerNormOp", "x", X);
  const int64_t n_features = X.shape.back();
  if (n_features == 0) return;
  const int64_t n_rows = X.size() / n_features;
  if (n_rows <= 0) return;
  const std::string features = std::to_string(n_features) + " features";
  require_data_for_shape("LayerNormOp", "x", X);
  require_data("LayerNormOp", "out", O, n_rows * n_features, "x.shape " + format_dims(X.shape));
  require_data("LayerNormOp", "gamma", G, n_features, features);
  require_data("LayerNormOp", "beta", B, n_features, features);

  layernorm_rows(X.data.data(), G.data.data(), B.data.data(), O.data.data(), n_rows, n_features,
                 eps);
}
