// The testing hooks: plain C symbols that the tests and the benchmark reach through ctypes on the
// module's shared object (tests/targets.py), so that every version of every loop, every
// candidate of the matrix product and both kinds of store can run on one machine. The Python
// module never calls them, and nothing else changes what they change. What a hook reports of
// one thing is one text of "<name>=<value>" fields (compute/testing.h); strings they return stay
// valid until the next call of the same hook.
#include <cstdint>
#include <string>

#include "compute/dispatch.h"
#include "compute/testing.h"

namespace compute = qel::compute;
namespace matmul = qel::compute::matmul;

#define QEL_HOOK extern "C" __attribute__((visibility("default")))

namespace {

// The text, kept until the next call of the same hook, or null where `found` is false.
const char* kept(std::string& slot, bool found) {
  return found ? slot.c_str() : nullptr;
}

}  // namespace

// ---- Targets ------------------------------------------------------------------------------------

// The targets compiled into this binary, space-separated, narrowest first.
QEL_HOOK const char* qel_dispatch_targets() {
  static const std::string names = compute::target_names();
  return names.c_str();
}

// The target's row: its width, whether this CPU runs it, what it needs and its streaming
// thresholds; null for a name that this binary does not hold.
QEL_HOOK const char* qel_dispatch_target(const char* name) {
  static std::string text;
  return kept(text, compute::describe_target(name, text));
}

// The target in use now.
QEL_HOOK const char* qel_dispatch_active() {
  return compute::target_name(compute::active_target());
}

// Forces `name` for the whole process and returns 1, or returns 0 and changes nothing when the
// binary has no such target or this CPU cannot run it. A null or empty name restores the
// automatic choice.
QEL_HOOK int qel_dispatch_force(const char* name) {
  return compute::force_target(name) ? 1 : 0;
}

// The target that the automatic choice picks for an x86-64 CPU with these facts (amd: the vendor
// is AuthenticAMD; family with the extended family added), whatever CPU runs the call.
QEL_HOOK const char* qel_dispatch_target_for(int amd, unsigned family, int avx2, int avx512f) {
  return compute::target_for_facts(amd != 0, family, avx2 != 0, avx512f != 0);
}

// The doubles per vector of the loops that the dispatch runs now, found through the same
// switch, so that a test sees every target reach its own width.
QEL_HOOK int qel_simd_lanes() {
  return compute::vector_lanes();
}

// ---- Streaming stores ---------------------------------------------------------------------------

// Sets the size in bytes from which results of every kind are streamed and returns the previous
// one; a negative size restores the built-in ones. Tests stream small results with it.
QEL_HOOK int64_t qel_stream_from(int64_t bytes) {
  return compute::set_stream_threshold(bytes);
}

// This CPU's built-in thresholds, in bytes moved, for an operation that reads about twice its
// result's size, about its size and little beside it, and for a transpose.
QEL_HOOK const char* qel_stream_thresholds() {
  static const std::string text = compute::built_in_stream_thresholds();
  return text.c_str();
}

// The number of operations that have streamed their result so far in this process.
QEL_HOOK int64_t qel_streamed_results() {
  return compute::streamed_result_count();
}

// ---- Paths that only some shapes take ----------------------------------------------------------

// The number of transposes that have copied their squares along diagonals so far in this
// process (those whose output rows share cache sets).
QEL_HOOK int64_t qel_transposes_by_diagonals() {
  return compute::diagonal_transpose_count();
}

// The number of element-wise operations that have gone over narrow rows against one repeated row
// as a single run so far in this process.
QEL_HOOK int64_t qel_binaries_by_narrow_rows() {
  return compute::narrow_row_count();
}

// ---- The matrix product's candidates and plan ---------------------------------------------------

// Every candidate compiled into this binary, space-separated, kernel set by kernel set.
QEL_HOOK const char* qel_matmul_candidates() {
  static const std::string names = matmul::candidate_names();
  return names.c_str();
}

// The candidate's target, whether this CPU runs it, its tile, its order and blocks, and the paths
// that take it; null for a name that this binary does not hold.
QEL_HOOK const char* qel_matmul_candidate(const char* name) {
  static std::string text;
  return kept(text, matmul::describe_candidate(name, text));
}

// The path policy of the target in use now.
QEL_HOOK const char* qel_matmul_policy() {
  static std::string text;
  text = matmul::policy_text();
  return text.c_str();
}

// The planner's rules: the flops from which a product plans, its rounds, whom it keeps after the
// first, its budget and its margin.
QEL_HOOK const char* qel_matmul_planning() {
  static const std::string text = matmul::planning_text();
  return text.c_str();
}

// Forces the candidate on every path that takes it and returns 1, or returns 0 and changes
// nothing for a name that this binary does not hold or this CPU cannot run. A null or empty
// name hands every path back to the plan.
QEL_HOOK int qel_matmul_force(const char* name) {
  return matmul::force_candidate(name) ? 1 : 0;
}

// "planned" or "default", then "<path>=<candidate>" for every path: what each path takes now
// (the forced candidate where one is forced).
QEL_HOOK const char* qel_matmul_plan() {
  static std::string text;
  text = matmul::plan_text();
  return text.c_str();
}

// "<path>=<candidate>" for every path: the defaults of the kernel set of `target`, or null for
// a target that this binary has no set for.
QEL_HOOK const char* qel_matmul_defaults(const char* target) {
  static std::string text;
  return kept(text, matmul::defaults_text(target, text));
}

// What the plan in use was chosen by: "margin <m>" (how much faster than the default another
// candidate must be), then a line per path, "<path> <candidate>=<score>@<ratio>,... ...", with
// every candidate that it timed, its score (1.0 for the fastest on every trial) and its time
// over the fastest one's on each trial. Empty while the plan is the defaults; a path with a
// single candidate lists none.
QEL_HOOK const char* qel_matmul_plan_scores() {
  static std::string text;
  text = matmul::scores_text();
  return text.c_str();
}

// The planner's rule for its measurements, on scores given here: the index that it keeps of
// `count` scores, with `preferred` the index of the kernel set's default (or -1).
QEL_HOOK int qel_matmul_choose(const double* scores, int count, int preferred) {
  return static_cast<int>(matmul::choose_among(scores, static_cast<size_t>(count), preferred));
}

// The planner's measurement of `count` candidates on `trials` trials with a clock that returns
// the times given here, `runs` per candidate and trial (see compute/testing.h).
QEL_HOOK const char* qel_matmul_measure(const double* times, int count, int trials, int runs,
                                        int preferred) {
  static std::string text;
  text = matmul::measure_text(times, static_cast<size_t>(count), trials, runs, preferred);
  return text.c_str();
}

// What the planner's stopwatch hands the loop nest when it times the path named `path` (with a
// stand-in that records it and computes nothing): "<candidate>@<batch>x<M>x<K>x<N>" for every
// run, in order, or null for a name that is no path (see compute/testing.h).
QEL_HOOK const char* qel_matmul_trial_runs(const char* path) {
  static std::string text;
  return kept(text, matmul::trial_runs_text(path, text));
}

// The seconds that making the plan in use took, or 0 while it is the defaults.
QEL_HOOK double qel_matmul_plan_seconds() {
  return matmul::plan_seconds();
}

// Forgets every plan, so that the next large product plans again.
QEL_HOOK void qel_matmul_forget_plans() {
  matmul::forget_plans();
}

// The path that a product of this shape takes under the policy in use now.
QEL_HOOK const char* qel_matmul_path(int64_t batch, int64_t M, int64_t K, int64_t N,
                                     int b_batched) {
  return matmul::path_name(batch, M, K, N, b_batched != 0);
}
