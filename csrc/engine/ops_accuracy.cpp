// The accuracy operator: it writes no tensor, it adds to its graph's two counters.
#include <string>
#include <utility>

#include "checks.h"
#include "compute/reductions.h"
#include "ops.h"

namespace qel::engine {

// ---- AccuracyOp: logits [batch..., classes], targets [batch] -> correct, total --------------

namespace {

struct Scoring {
  int64_t batch, classes;
};

Scoring check_accuracy(const QelTensor& logits, const QelTensor& targets) {
  const Checks check("add_accuracy");
  check.rank_at_least("logits", logits, 1);
  check.non_negative("logits", logits);
  const int64_t classes = logits.shape.back();
  if (classes == 0) {
    check.fail("logits.shape " + format_dims(logits.shape) +
               " has no classes (last extent 0), so no row can be scored");
  }
  const int64_t batch = logits.size() / classes;
  if (batch < 1) return {0, classes};
  check.holds_its_shape("logits", logits);
  check.holds("targets", targets, batch, [&] {
    return "logits.shape " + format_dims(logits.shape) + " with " + count_of(batch, "row");
  });
  for (int64_t i = 0; i < batch; ++i) {
    if (!truncates_into_int32(targets.data[i])) {
      check.fail("targets.data[" + std::to_string(i) + "] is " + format_value(targets.data[i]) +
                 ", not a finite class number within the 32-bit range");
    }
  }
  return {batch, classes};
}

// Counters wrap in two's complement past 2147483647 instead of overflowing, as counting one row
// at a time would.
void add_wrapping(int32_t& counter, int64_t n) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(n));
}

}  // namespace

AccuracyOp::AccuracyOp(TensorHandle logits_, TensorHandle targets_, int32_t& correct_,
                       int32_t& total_)
    : logits(std::move(logits_)), targets(std::move(targets_)), correct(correct_), total(total_) {}

void AccuracyOp::execute() {
  const Scoring s = check_accuracy(*logits, *targets);
  add_wrapping(correct, compute::count_first_maxima(logits->data.data(), s.batch, s.classes,
                                                    targets->data.data()));
  add_wrapping(total, s.batch);
}

}  // namespace qel::engine
