// Graph operators: each names its input tensors and a pre-made output, and recomputes the output
// in place on every execute(). Each execute() first checks, before it writes anything, that its
// inputs are ones it can compute from without reading or writing outside a buffer, reporting
// under the name of the builder that appended it (std::out_of_range for an axis, dimension or
// index outside its range, std::invalid_argument for any other violation); then it hands the
// data to one loop of the compute layer.
//
// Families: ops_matmul.cpp (MatMulOp), ops_elementwise.cpp (BinaryOp, ReLUOp), ops_shape.cpp
// (CatOp, TransposeOp, SelectOp, ExpandOp), ops_reductions.cpp (LogSoftmaxOp, MeanOp,
// LayerNormOp), ops_accuracy.cpp (AccuracyOp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "tensor.h"

namespace qel::engine {

class QelOp {
 public:
  virtual ~QelOp() = default;
  virtual void execute() = 0;
};

// out = a @ b, batched over the leading extents of a; b is shared unless it has rank > 2.
class MatMulOp : public QelOp {
 public:
  MatMulOp(TensorHandle a, TensorHandle b, TensorHandle out);
  void execute() override;

  TensorHandle a, b, out;
};

// a [batch..., M, K] @ b [K, N] (shared) or [batch, K, N] (one per batch entry) -> [batch, M, N].
struct Product {
  int64_t batch, M, K, N;
  bool b_batched;
};

// The checks of the two operands of a product, which fast_matmul shares: returns its extents;
// the messages give both shapes.
Product check_product_operands(const Checks& check, const Called& a_name, const Operand& a,
                               const Called& b_name, const Operand& b);

// out = a (op) b with trailing-aligned broadcasting; op is "+", "-", "*" or "/".
class BinaryOp : public QelOp {
 public:
  BinaryOp(TensorHandle a, TensorHandle b, TensorHandle out, std::string op);
  void execute() override;

  TensorHandle a, b, out;
  std::string op;
};

// out[i] = in[i] if in[i] > 0.0, else +0.0, over the length of in.data.
class ReLUOp : public QelOp {
 public:
  ReLUOp(TensorHandle in, TensorHandle out);
  void execute() override;

  TensorHandle in, out;
};

// Lays the inputs one after another along `axis` of out, from position 0.
class CatOp : public QelOp {
 public:
  CatOp(std::vector<TensorHandle> inputs, TensorHandle out, int32_t axis);
  void execute() override;

  std::vector<TensorHandle> inputs;
  TensorHandle out;
  int32_t axis;
};

// Swaps dimensions dim0 and dim1 of in, writing through out's stored strides.
class TransposeOp : public QelOp {
 public:
  TransposeOp(TensorHandle in, TensorHandle out, int32_t dim0, int32_t dim1);
  void execute() override;

  TensorHandle in, out;
  int32_t dim0, dim1;
};

// Position `index` along `axis` of in, that axis dropped, as a dense block at the start of out.
class SelectOp : public QelOp {
 public:
  SelectOp(TensorHandle in, TensorHandle out, int32_t axis, int32_t index);
  void execute() override;

  TensorHandle in, out;
  int32_t axis, index;
};

// Broadcasts in to out's shape, reading in through its stored strides.
class ExpandOp : public QelOp {
 public:
  ExpandOp(TensorHandle in, TensorHandle out);
  void execute() override;

  TensorHandle in, out;
};

// Log-softmax of every lane along `axis`, written at the lane's own positions in out.
class LogSoftmaxOp : public QelOp {
 public:
  LogSoftmaxOp(TensorHandle in, TensorHandle out, int32_t axis);
  void execute() override;

  TensorHandle in, out;
  int32_t axis;
};

// An axis of a tensor seen as [outer, n, inner]: lane (i, j) holds the n values at
// i * n * inner + j + k * inner, k = 0 .. n - 1.
struct Lanes {
  int64_t outer, n, inner;
};

// The checks of a log-softmax's input along `axis`, which fast_log_softmax shares: returns its
// lanes.
Lanes check_log_softmax_input(const Checks& check, const Called& name, const Operand& in,
                              int32_t axis);

// Scores rows of logits (argmax, lowest index on ties) against truncated integer targets and
// adds to the owning graph's counters.
class AccuracyOp : public QelOp {
 public:
  AccuracyOp(TensorHandle logits, TensorHandle targets, int32_t& correct, int32_t& total);
  void execute() override;

  TensorHandle logits, targets;
  int32_t& correct;
  int32_t& total;
};

// Mean over `axis`, that axis dropped; each term is divided before it is added.
class MeanOp : public QelOp {
 public:
  MeanOp(TensorHandle in, TensorHandle out, int32_t axis);
  void execute() override;

  TensorHandle in, out;
  int32_t axis;
};

// Normalises every row over the last dimension of x, then scales by gamma and shifts by beta.
class LayerNormOp : public QelOp {
 public:
  LayerNormOp(TensorHandle x, TensorHandle gamma, TensorHandle beta, TensorHandle out, double eps);
  void execute() override;

  TensorHandle x, gamma, beta, out;
  double eps;
};

}  // namespace qel::engine
