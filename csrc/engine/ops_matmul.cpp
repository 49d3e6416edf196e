// The matrix-product operator and the checks that fast_matmul shares with it.
#include <string>
#include <utility>

#include "checks.h"
#include "compute/matmul.h"
#include "ops.h"

namespace qel::engine {

// ---- MatMulOp: a [batch..., M, K] @ b [K, N] or [batch, K, N] -> out [batch..., M, N] --------

namespace {

std::string times(const char* x, int64_t vx, const char* y, int64_t vy) {
  return std::string(x) + " " + std::to_string(vx) + " x " + y + " " + std::to_string(vy);
}

// "a.shape [2, 3] @ b.shape [3, 4] (batch 1, ": the start of every message about a product.
std::string both_shapes(const Called& a_name, const Operand& a, const Called& b_name,
                        const Operand& b, int64_t batch) {
  return a_name.shape() + " " + format_dims(a.shape) + " @ " + b_name.shape() + " " +
         format_dims(b.shape) + " (batch " + std::to_string(batch) + ", ";
}

}  // namespace

Product check_product_operands(const Checks& check, const Called& a_name, const Operand& a,
                               const Called& b_name, const Operand& b) {
  check.rank_at_least(a_name, a, 2);
  check.rank_at_least(b_name, b, 1);
  check.non_negative(a_name, a);
  check.non_negative(b_name, b);
  const size_t ra = a.shape.size();
  Product p;
  p.K = a.shape[ra - 1];
  p.M = a.shape[ra - 2];
  p.N = b.shape.back();
  // With M x K = 0 the batch count is still the product of a's leading extents.
  p.batch = saturating_product(a.shape, 0, ra - 2);
  p.b_batched = b.shape.size() > 2;
  auto shapes = [&] { return both_shapes(a_name, a, b_name, b, p.batch); };
  check.holds(a_name, a, saturating_mul(p.batch, p.M * p.K),
              [&] { return shapes() + times("M", p.M, "K", p.K) + ")"; });
  check.holds(b_name, b, saturating_mul(p.b_batched ? p.batch : 1, p.K * p.N), [&] {
    return shapes() + (p.b_batched ? "one " : "a shared ") + times("K", p.K, "N", p.N) +
           (p.b_batched ? " matrix per batch entry)" : " matrix)");
  });
  return p;
}

MatMulOp::MatMulOp(TensorHandle a_, TensorHandle b_, TensorHandle out_)
    : a(std::move(a_)), b(std::move(b_)), out(std::move(out_)) {}

namespace {

Product check_matmul(const QelTensor& a, const QelTensor& b, const QelTensor& out) {
  const Checks check("add_matmul");
  if (&out == &a || &out == &b) {
    check.fail(std::string("out is the same tensor as ") + (&out == &a ? "a" : "b") +
               "; the product cannot be written over its own operand");
  }
  const Product p = check_product_operands(check, "a", a, "b", b);
  check.holds("out", out, saturating_mul(p.batch, p.M * p.N), [&] {
    return both_shapes("a", a, "b", b, p.batch) + times("M", p.M, "N", p.N) + " results)";
  });
  return p;
}

}  // namespace

void MatMulOp::execute() {
  const Product p = check_matmul(*a, *b, *out);
  compute::matrix_product(a->data.data(), b->data.data(), out->data.data(), p.batch, p.M, p.K, p.N,
                          p.b_batched);
}

}  // namespace qel::engine
