// Everything that the compute layer keeps for the whole process, in one place: the target that
// the hot loops use, the streaming stores' thresholds and count, and the matrix product's
// contexts (one per target, each with its plan and a candidate that a test forces). Apart from
// the plans, which the first large product of each context makes, only the testing hooks
// change any of it.
//
// Nothing here is guarded, and nothing needs to be: the module runs on the calling thread with
// the interpreter lock held for the whole of every call, and never releases it, so the lock
// serialises every read and change of this state.
#pragma once

#include <cstdint>
#include <vector>

#include "dispatch.h"
#include "matmul_plan.h"

namespace qel::compute {

struct ProcessState {
  // The target in use, and whether a test forced it.
  const TargetRow* target;
  bool target_forced;
  // The thresholds from which results stream (the automatic row's, or one that a test set),
  // and how many results have streamed.
  StreamThresholds stream_from;
  int64_t streamed_results;
  // How many transposes have gone along diagonals (their output rows sharing cache sets), and
  // how many element-wise operations over narrow rows against one repeated row as one run.
  int64_t diagonal_transposes, narrow_row_runs;
  // The matrix product's contexts: [0] for the automatic choice of target, [1 + i] for row i of
  // the table when a test forces it.
  std::vector<matmul::Context> matmul;
};

ProcessState& process_state();

// The row that the automatic choice takes for this CPU.
const TargetRow& automatic_row();

// The matrix product's context for the target in use.
matmul::Context& matmul_context();

}  // namespace qel::compute
