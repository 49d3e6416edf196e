// Reductions and normalisation along one dimension: LogSoftmaxOp, MeanOp and LayerNormOp, and
// the check that fast_log_softmax shares with LogSoftmaxOp.
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "compute/copies.h"
#include "compute/reductions.h"
#include "ops.h"

namespace qel::engine {

namespace {

Lanes lanes_along(const std::vector<int32_t>& shape, int64_t ax) {
  return {saturating_product(shape, 0, ax), shape[ax],
          saturating_product(shape, ax + 1, shape.size())};
}

}  // namespace

// ---- LogSoftmaxOp: in [outer, n, inner] -> out [outer, n, inner], lane by lane ---------------

Lanes check_log_softmax_input(const Checks& check, const Called& name, const Operand& in,
                              int32_t axis) {
  const int64_t ax = check.axis("axis", axis, name, in);
  check.non_negative(name, in);
  check.holds_its_shape(name, in);
  return lanes_along(in.shape, ax);
}

LogSoftmaxOp::LogSoftmaxOp(TensorHandle in_, TensorHandle out_, int32_t axis_)
    : in(std::move(in_)), out(std::move(out_)), axis(axis_) {}

namespace {

Lanes check_log_softmax(const QelTensor& in, const QelTensor& out, int32_t axis) {
  const Checks check("add_log_softmax");
  const Lanes l = check_log_softmax_input(check, "in", in, axis);
  check.holds("out", out, saturating_product(in.shape),
              [&] { return "in.shape " + format_dims(in.shape); });
  return l;
}

}  // namespace

void LogSoftmaxOp::execute() {
  const Lanes l = check_log_softmax(*in, *out, axis);
  compute::log_softmax(in->data.data(), out->data.data(), l.outer, l.n, l.inner);
}

// ---- MeanOp: in [outer, n, inner] -> out [outer, inner] -------------------------------------

namespace {

Lanes check_mean(const QelTensor& in, const QelTensor& out, int32_t axis) {
  const Checks check("add_mean");
  const int64_t ax = check.axis("axis", axis, "in", in);
  check.non_negative("in", in);
  const Lanes l = lanes_along(in.shape, ax);
  if (in.size() != 0) {
    check.holds_its_shape("in", in);
    check.holds("out", out, saturating_mul(l.outer, l.inner), [&] {
      return "in.shape " + format_dims(in.shape) + " without axis " + std::to_string(ax);
    });
  }
  return l;
}

}  // namespace

MeanOp::MeanOp(TensorHandle in_, TensorHandle out_, int32_t axis_)
    : in(std::move(in_)), out(std::move(out_)), axis(axis_) {}

void MeanOp::execute() {
  const Lanes l = check_mean(*in, *out, axis);
  // Zeroed on every run, so results never accumulate; an empty axis leaves it all zeros.
  compute::fill_zeros(out->data.data(), static_cast<int64_t>(out->data.size()));
  if (in->size() == 0) return;
  compute::mean(in->data.data(), out->data.data(), l.outer, l.n, l.inner);
}

// ---- LayerNormOp: x [rows..., n_features] -> out [rows..., n_features] ----------------------

namespace {

struct Rows {
  int64_t n_rows, n_features;
};

Rows check_layernorm(const QelTensor& x, const QelTensor& gamma, const QelTensor& beta,
                     const QelTensor& out) {
  const Checks check("add_layernorm");
  check.rank_at_least("x", x, 1);
  check.non_negative("x", x);
  const int64_t n_features = x.shape.back();
  // No features or no rows: nothing is read or written.
  if (n_features == 0 || x.size() / n_features == 0) return {0, n_features};
  const int64_t n_rows = x.size() / n_features;
  auto x_shape = [&] { return "x.shape " + format_dims(x.shape); };
  auto features = [&] { return x_shape() + " with " + count_of(n_features, "feature"); };
  check.holds_its_shape("x", x);
  check.holds("out", out, n_rows * n_features, x_shape);
  check.holds("gamma", gamma, n_features, features);
  check.holds("beta", beta, n_features, features);
  return {n_rows, n_features};
}

}  // namespace

LayerNormOp::LayerNormOp(TensorHandle x_, TensorHandle gamma_, TensorHandle beta_,
                         TensorHandle out_, double eps_)
    : x(std::move(x_)),
      gamma(std::move(gamma_)),
      beta(std::move(beta_)),
      out(std::move(out_)),
      eps(eps_) {}

void LayerNormOp::execute() {
  const Rows r = check_layernorm(*x, *gamma, *beta, *out);
  if (r.n_rows == 0) return;
  // A result that is an input stays cached: its lines are read anyway.
  const bool separate = out != x && out != gamma && out != beta;
  compute::layernorm_rows(x->data.data(), gamma->data.data(), beta->data.data(), out->data.data(),
                          r.n_rows, r.n_features, eps,
                          separate && compute::layernorm_streams(r.n_rows, r.n_features));
}

}  // namespace qel::engine
