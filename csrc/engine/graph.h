// The operator graph: an ordered list of exclusively owned operators, run first to last, and
// the two accuracy counters that its AccuracyOps add to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ops.h"
#include "tensor.h"

namespace qel::engine {

class QelGraph {
 public:
  QelGraph() = default;
  ~QelGraph();
  // AccuracyOps hold references to the counters, so a graph never moves while it holds them.
  QelGraph(const QelGraph&) = delete;
  QelGraph& operator=(const QelGraph&) = delete;

  void add_matmul(TensorHandle a, TensorHandle b, TensorHandle out);
  void add_binary(TensorHandle a, TensorHandle b, TensorHandle out, std::string op);
  void add_relu(TensorHandle in, TensorHandle out);
  void add_cat(std::vector<TensorHandle> in, TensorHandle out, int32_t axis);
  void add_transpose(TensorHandle in, TensorHandle out, int32_t dim0, int32_t dim1);
  void add_select(TensorHandle in, TensorHandle out, int32_t axis, int32_t index);
  void add_expand(TensorHandle in, TensorHandle out);
  void add_log_softmax(TensorHandle in, TensorHandle out, int32_t axis);
  void add_accuracy(TensorHandle logits, TensorHandle targets);
  void add_mean(TensorHandle in, TensorHandle out, int32_t axis);
  void add_layernorm(TensorHandle x, TensorHandle gamma, TensorHandle beta, TensorHandle out,
                     double eps);

  // Executes every operator once, in insertion order; an exception stops the run there.
  void run();
  // correct / total, or 0.0 while total is not positive.
  double get_accuracy() const;
  void reset_metrics();
  // Destroys the operators first to last and zeroes the counters.
  void clear();

  std::vector<std::unique_ptr<QelOp>> ops;
  int32_t correct = 0;
  int32_t total = 0;

 private:
  void append(std::unique_ptr<QelOp> op);
  void destroy_ops();
};

}  // namespace qel::engine
