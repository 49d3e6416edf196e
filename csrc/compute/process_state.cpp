/*
 * Builds the process-wide state on first use and selects the matrix product's context from it.
 */
#include "process_state.h"

namespace qel::compute {

namespace {

ProcessState initial_state() {
  const TargetRow& automatic = automatic_row();
  ProcessState state = {&automatic, false, automatic.streaming, 0, 0, 0, {}};
  state.matmul.emplace_back(automatic, true);
  // Table order matters here, because matmul_context() finds a forced target's context by its
  // row's offset.
  for (const TargetRow& row : target_table()) state.matmul.emplace_back(row, false);
  return state;
}

}  // namespace

ProcessState& process_state() {
  static ProcessState state = initial_state();
  return state;
}

const TargetRow& automatic_row() {
  static const TargetRow& row = *find_target(target_for(this_cpu()));
  return row;
}

matmul::Context& matmul_context() {
  ProcessState& state = process_state();
  if (!state.target_forced) return state.matmul[0];
  // A forced target must point into target_table(): its third row, offset 2, gives matmul[3].
  return state.matmul[1 + (state.target - target_table().begin())];
}

}  // namespace qel::compute
