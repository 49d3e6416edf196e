#include "graph.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace qel::engine {

// std::vector leaves the order in which it destroys its elements unspecified; the operators go
// first to last, releasing their tensors in that order.
QelGraph::~QelGraph() {
  destroy_ops();
}

void QelGraph::append(std::unique_ptr<QelOp> op) {
  // If push_back cannot grow the list, `op` still owns the operator and destroys it.
  ops.push_back(std::move(op));
}

void QelGraph::destroy_ops() {
  for (auto& op : ops) op.reset();
  ops.clear();
}

void QelGraph::add_matmul(TensorHandle a, TensorHandle b, TensorHandle out) {
  append(std::make_unique<MatMulOp>(std::move(a), std::move(b), std::move(out)));
}

void QelGraph::add_binary(TensorHandle a, TensorHandle b, TensorHandle out, std::string op) {
  append(std::make_unique<BinaryOp>(std::move(a), std::move(b), std::move(out), std::move(op)));
}

void QelGraph::add_relu(TensorHandle in, TensorHandle out) {
  append(std::make_unique<ReLUOp>(std::move(in), std::move(out)));
}

void QelGraph::add_cat(std::vector<TensorHandle> in, TensorHandle out, int32_t axis) {
  append(std::make_unique<CatOp>(std::move(in), std::move(out), axis));
}

void QelGraph::add_transpose(TensorHandle in, TensorHandle out, int32_t dim0, int32_t dim1) {
  append(std::make_unique<TransposeOp>(std::move(in), std::move(out), dim0, dim1));
}

void QelGraph::add_select(TensorHandle in, TensorHandle out, int32_t axis, int32_t index) {
  append(std::make_unique<SelectOp>(std::move(in), std::move(out), axis, index));
}

void QelGraph::add_expand(TensorHandle in, TensorHandle out) {
  append(std::make_unique<ExpandOp>(std::move(in), std::move(out)));
}

void QelGraph::add_log_softmax(TensorHandle in, TensorHandle out, int32_t axis) {
  append(std::make_unique<LogSoftmaxOp>(std::move(in), std::move(out), axis));
}

void QelGraph::add_accuracy(TensorHandle logits, TensorHandle targets) {
  append(std::make_unique<AccuracyOp>(std::move(logits), std::move(targets), correct, total));
}

void QelGraph::add_mean(TensorHandle in, TensorHandle out, int32_t axis) {
  append(std::make_unique<MeanOp>(std::move(in), std::move(out), axis));
}

void QelGraph::add_layernorm(TensorHandle x, TensorHandle gamma, TensorHandle beta,
                             TensorHandle out, double eps) {
  append(std::make_unique<LayerNormOp>(std::move(x), std::move(gamma), std::move(beta),
                                       std::move(out), eps));
}

void QelGraph::run() {
  // A failing check says what is wrong under the builder's name; the position in front of it
  // tells the user which of their builder calls appended that operator.
  const auto where = [this](size_t i) {
    return "run(): operator " + std::to_string(i + 1) + " of " + std::to_string(ops.size()) + ", ";
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    try {
      ops[i]->execute();
    } catch (const std::out_of_range& e) {
      throw std::out_of_range(where(i) + e.what());
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(where(i) + e.what());
    }
  }
}

double QelGraph::get_accuracy() const {
  if (total > 0) return static_cast<double>(correct) / static_cast<double>(total);
  return 0.0;
}

void QelGraph::reset_metrics() {
  correct = 0;
  total = 0;
}

void QelGraph::clear() {
  destroy_ops();
  reset_metrics();
}

}  // namespace qel::engine
