// What the testing hooks (binding/hooks.cpp) read and change in this layer, so that the tests
// can run every version of every loop, every candidate of the matrix product and both kinds of
// store on one machine. Nothing but the hooks and the compute layer's own checks calls these;
// all of it lives in testing.cpp.
//
// What a hook reports of one thing is one text of "<name>=<value>" fields separated by spaces,
// written in one place each, so that a reader never depends on the order of the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::compute {

// ---- Targets ------------------------------------------------------------------------------

// The names of the targets compiled into this binary, space-separated, narrowest first.
std::string target_names();
// "lanes=.. runs_here=.. needs_avx2=.. needs_avx512f=.. amd_family=.. two_inputs=..
// one_input=.. copy=.. transpose=..": the target's row (the last four its streaming
// thresholds); false for a name that this binary does not hold.
bool describe_target(const char* name, std::string& text);
// Forces the target for the whole process; false, changing nothing, for a name that this binary
// does not hold or this CPU cannot run. Null or empty restores the automatic choice.
bool force_target(const char* name);
// The name of the target that the automatic choice takes for an x86-64 CPU with these facts.
const char* target_for_facts(bool amd, unsigned family, bool avx2, bool avx512f);
// The doubles per vector of the loops that the dispatch runs now, found through its switch.
int vector_lanes();

// ---- Streaming stores ---------------------------------------------------------------------

// Sets the bytes moved from which every kind of operation streams its result (a negative value
// restores the built-in thresholds) and returns the previous one (for the built-in ones, that
// of an operation with two inputs of the result's size).
int64_t set_stream_threshold(int64_t bytes);
// "two_inputs=.. one_input=.. copy=.. transpose=..": this CPU's built-in thresholds, in bytes
// moved.
std::string built_in_stream_thresholds();
// How many operations have streamed their result so far in this process.
int64_t streamed_result_count();

// ---- Paths that only some shapes take -----------------------------------------------------

// How many transposes have copied their squares along diagonals (dst's rows sharing cache sets)
// so far in this process.
int64_t diagonal_transpose_count();
// How many element-wise operations have gone over a matrix of narrow rows against one repeated
// row as one run so far in this process.
int64_t narrow_row_count();

// ---- The matrix product's candidates and plan ---------------------------------------------

namespace matmul {

// The names of every candidate compiled in, space-separated, kernel set by kernel set.
std::string candidate_names();
// "target=.. runs_here=.. mr=.. nr=.. a_lanes=.. order=.. pack_a=.. a_streams=.. kc=.. nc=.. mc=..
// paths=..": the candidate's kernel and blocks and the paths that take it; false for a name
// that this binary does not hold.
bool describe_candidate(const char* name, std::string& text);
// The path policy of the target in use, one field per value.
std::string policy_text();
// The planner's rules (kPlanning), one field per value.
std::string planning_text();

// Forces the candidate on every path of the context in use that takes it; false, changing
// nothing, for a name that this binary does not hold or this CPU cannot run. Null or empty
// hands every path back to the plan.
bool force_candidate(const char* name);

// "planned" or "default", then "<path>=<candidate>" for every path.
std::string plan_text();
// "<path>=<candidate>" for every path of the target's kernel set; false for a target that this
// binary has no set for.
bool defaults_text(const char* target, std::string& text);
// "margin <m>", then a line per path with every candidate it timed as
// "<name>=<score>@<ratio>,<ratio>,...": its score and, trial by trial, its best time over the
// fastest candidate's.
std::string scores_text();
// The planner's rule on scores given here (preferred: an index, or -1 for none).
size_t choose_among(const double* scores, size_t count, long preferred);
// The planner's measurement of `count` candidates on `trials` trials with a clock that returns
// times[(i * trials + t) * runs + k] for the k-th run of candidate i on trial t (the last of
// them for any later run) and counts the time that passes as the sum of the runs so far:
// "kept=<index> scores=<s0>,<s1>,... ratios=<r00>,<r01>,.../<r10>,... rounds=<r0>,<r1>,...",
// with the index that the planner keeps (preferred: the default's index, or -1), each
// candidate's ratio on each trial and the rounds that each candidate ran in.
std::string measure_text(const double* times, size_t count, int trials, int runs, long preferred);
// What the planner's stopwatch hands the loop nest when it times the path named `path` among
// every candidate that this CPU runs and the path takes, with a stand-in for the nest that
// records each run and computes nothing: "<candidate>@<batch>x<M>x<K>x<N>" per run, in order,
// separated by spaces; false for a name that is no path.
bool trial_runs_text(const char* path, std::string& text);
double plan_seconds();
// Forgets every context's plan, so that the next large product plans again.
void forget_plans();
// The name of the path that a product of this shape takes under the policy in use now.
const char* path_name(int64_t batch, int64_t M, int64_t K, int64_t N, bool b_batched);

}  // namespace matmul

}  // namespace qel::compute
