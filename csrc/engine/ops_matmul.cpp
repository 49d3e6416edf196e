// The matrix-product operator and the checks that fast_matmul shares with it; the blocked
// product itself lives in matmul.cpp.
#include <string>
#include <utility>

#include "checks.h"
#include "compute.h"
#include "matmul.h"
#include "ops.h"

// ---- MatMulOp: a [batch..., M, K] @ b [K, N] or [batch, K, N] -> out [batch..., M, N] --------

namespace {

std::string times(const char* x, int64_t vx, const char* y, int64_t vy) {
  return std::string(x) + " " + std::to_string(vx) + " x " + y + " " + std::to_string(vy);
}

// "a.shape [2, 3] @ b.shape [3, 4] (batch 1, ": the start of every message about a product.
std::string both_shapes(const Called& a_name, const QelTensor& a, const Called& b_name,
                        const QelTensor& b, int64_t batch) {
  return a_name.shape() + " " + format_dims(a.shape) + " @ " + b_name.shape() + " " +
         format_dims(b.shape) + " (batch " + std::to_string(batch) + ", ";
}

}  // namespace

Product check_product_operands(const Checks& check, const Called& a_name, const QelTensor& a,
                               const Called& b_name, const QelTensor& b) {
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

void multiply(const QelTensor& a, const QelTensor& b, QelTensor& out, const Product& p) {
  if (p.batch < 1 || p.M == 0 || p.N == 0) return;
  matmul_blocks(a.data.data(), b.data.data(), out.data.data(), p.batch, p.M, p.K, p.N, p.b_batched);
}

MatMulOp::MatMulOp(TensorHandle a_, TensorHandle b_, TensorHandle out_)
    : a(std::move(a_)), b(std::move(b_)), out(std::move(out_)) {}

void MatMulOp::execute() {
  const Checks check("add_matmul");
  const QelTensor& A = *a;
  const QelTensor& B = *b;
  QelTensor& O = *out;
  if (&O == &A || &O == &B) {
    check.fail(std::string("out is the same tensor as ") + (&O == &A ? "a" : "b") +
               "; the product cannot be written over its own operand");
  }
  const Product p = check_product_operands(check, "a", A, "b", B);
  check.holds("out", O, saturating_mul(p.batch, p.M * p.N), [&] {
    return both_shapes("a", A, "b", B, p.batch) + times("M", p.M, "N", p.N) + " results)";
  });
  multiply(A, B, O, p);
}
