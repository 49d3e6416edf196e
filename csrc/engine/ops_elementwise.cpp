// The element-wise operators, BinaryOp and ReLUOp.
#include <string>
#include <utility>

#include "checks.h"
#include "compute/elementwise.h"
#include "compute/streaming.h"
#include "index_spaces.h"
#include "ops.h"

namespace qel::engine {

// ---- BinaryOp: a, b broadcast to out.shape -> out.shape ------------------------------------

namespace {

void check_binary_operand(const Checks& check, const char* name, const QelTensor& t,
                          const QelTensor& out) {
  check.non_negative(name, t);
  check.broadcastable(name, t, out);
  check.current_strides(name, t);
  check.holds_its_shape(name, t);
}

void check_binary(const QelTensor& a, const QelTensor& b, const QelTensor& out) {
  const Checks check("add_binary");
  check.non_negative("out", out);
  check_binary_operand(check, "a", a, out);
  check_binary_operand(check, "b", b, out);
  check.holds_its_shape("out", out);
}

// Only the four one-character strings select an operation; any other leaves out unchanged.
bool arithmetic_of(const std::string& op, compute::Arithmetic& arithmetic) {
  using compute::Arithmetic;
  if (op.size() != 1) return false;
  switch (op[0]) {
    case '+':
      arithmetic = Arithmetic::add;
      return true;
    case '-':
      arithmetic = Arithmetic::subtract;
      return true;
    case '*':
      arithmetic = Arithmetic::multiply;
      return true;
    case '/':
      arithmetic = Arithmetic::divide;
      return true;
  }
  return false;
}

// A result that is neither operand streams once the operation moves enough data: out written,
// a and b read once each. In place, out's lines are read anyway.
bool streams_result(const QelTensor& a, const QelTensor& b, const QelTensor& out) {
  if (&out == &a || &out == &b) return false;
  const int64_t inputs = int64_t{a.size()} + (&b == &a ? 0 : b.size());
  constexpr int64_t kBytes = sizeof(double);
  return compute::streams_result(out.size() * kBytes, inputs * kBytes);
}

}  // namespace

BinaryOp::BinaryOp(TensorHandle a_, TensorHandle b_, TensorHandle out_, std::string op_)
    : a(std::move(a_)), b(std::move(b_)), out(std::move(out_)), op(std::move(op_)) {}

void BinaryOp::execute() {
  check_binary(*a, *b, *out);
  compute::Arithmetic arithmetic;
  if (out->size() == 0 || !arithmetic_of(op, arithmetic)) return;
  const IndexSpace<3> space{
      widen(out->shape),
      {broadcast_steps(*a, *out), broadcast_steps(*b, *out), dense_steps(out->shape)}};
  compute::binary(arithmetic, space, a->data.data(), b->data.data(), out->data.data(),
                  streams_result(*a, *b, *out));
}

// ---- ReLUOp: in.data [n] -> out.data [n] ---------------------------------------------------

ReLUOp::ReLUOp(TensorHandle in_, TensorHandle out_) : in(std::move(in_)), out(std::move(out_)) {}

void ReLUOp::execute() {
  Checks("add_relu").holds_as_many("out.data", out->data.size(), "in.data", in->data.size());
  compute::relu(in->data.data(), out->data.data(), static_cast<int64_t>(in->data.size()));
}

}  // namespace qel::engine
