// The accuracy operator: it writes no tensor, it adds to its graph's two counters.
#include <string>
#include <utility>

#include "checks.h"
#include "ops.h"

// ---- AccuracyOp: logits [batch..., classes], targets [batch] -> correct, total --------------

namespace {

struct Scoring {
  int64_t batch, classes;
};

Scoring check_accuracy(const QelTensor& L, const QelTensor& T) {
  const Checks check("add_accuracy");
  check.rank_at_least("logits", L, 1);
  check.non_negative("logits", L);
  const int64_t classes = L.shape.back();
  if (classes == 0) {
    check.fail("logits.shape " + format_dims(L.shape) +
               " has no classes (last extent 0), so no row can be scored");
  }
  const int64_t batch = L.size() / classes;
  if (batch < 1) return {0, classes};
  check.holds_its_shape("logits", L);
  check.holds("targets", T, batch, [&] {
    return "logits.shape " + format_dims(L.shape) + " with " + count_of(batch, "row");
  });
  for (int64_t i = 0; i < batch; ++i) {
    if (!truncates_into_int32(T.data[i])) {
      check.fail("targets.data[" + std::to_string(i) + "] is " + format_value(T.data[i]) +
                 ", not a finite class number within the 32-bit range");
    }
  }
  return {batch, classes};
}

// The first maximum of a row: ties keep the lowest class, and NaN never wins.
int64_t predicted_class(const double* row, int64_t classes) {
  int64_t pred = 0;
  double max_val = row[0];
  for (int64_t c = 1; c < classes; ++c) {
    if (row[c] > max_val) {
      max_val = row[c];
      pred = c;
    }
  }
  return pred;
}

// Counters wrap in two's complement past 2147483647 instead of overflowing.
void increment(int32_t& counter) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
}

}  // namespace

AccuracyOp::AccuracyOp(TensorHandle l, TensorHandle t, int32_t& c, int32_t& tot)
    : logits(std::move(l)), targets(std::move(t)), correct(c), total(tot) {}

void AccuracyOp::execute() {
  const Scoring s = check_accuracy(*logits, *targets);
  const double* rows = logits->data.data();
  const double* target = targets->data.data();
  for (int64_t i = 0; i < s.batch; ++i) {
    if (predicted_class(rows + i * s.classes, s.classes) == static_cast<int32_t>(target[i])) {
      increment(correct);
    }
    increment(total);
  }
}
