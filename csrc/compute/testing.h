// What the testing hooks (binding/hooks.cpp) read and change in this layer, so that the tests
// can run every version of every loop, every candidate of the matrix product and both kinds of
// store on one machine. Nothing but the hooks calls these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch.h"

namespace qel::compute {

// ---- Targets --------------------------------------------------------------------------------

// The targets compiled into this binary, narrowest first.
std::vector<Target> compiled_targets();
// Forces a target that runs here for the whole process, or goes back to the automatic choice.
void force_target(Target t);
void restore_automatic_target();
// The doubles per vector of the loops that the dispatch runs now.
int vector_lanes();

// ---- Streaming stores -----------------------------------------------------------------------

// Sets the bytes moved from which every kind of operation streams its result (a negative value
// restores the built-in thresholds) and returns the previous one (for the built-in ones, that
// of an operation with two inputs of the result's size).
int64_t set_stream_threshold(int64_t bytes);
// The built-in thresholds of this CPU (see streaming.cpp).
StreamThresholds built_in_stream_thresholds();
// How many operations have streamed their result so far in this process.
int64_t streamed_result_count();

// ---- The matrix product's candidates and plan -------------------------------------------------

namespace matmul {

// The names of every candidate compiled in, kernel set by kernel set.
std::vector<std::string> candidate_names();

// What the hooks report of a candidate; false for a name that this binary does not hold.
struct CandidateFacts {
  bool runs_here;
  int64_t mr, nr, a_lanes, order, pack_a, kc, nc, mc;
};
bool describe_candidate(const char* name, CandidateFacts& facts);

// The path policy in use now and the constants beside it, in the order the hook documents.
std::vector<int64_t> policy_values();

// Forces the candidate on every path that takes it; false, changing nothing, for a name that
// this binary does not hold or this CPU cannot run. release_candidate() hands every path back.
bool force_candidate(const char* name);
void release_candidate();

// "planned" or "default", then "<path>=<candidate>" for every path.
std::string plan_text();
// "<path>=<candidate>" for every path of the target's kernel set; false for a target that this
// binary has no set for.
bool defaults_text(const char* target, std::string& text);
// "margin <m>", then a line per path with every candidate it timed and its score.
std::string scores_text();
// The planner's rule on scores given here (preferred: an index, or -1 for none).
size_t choose_among(const std::vector<double>& scores, long preferred);
double plan_seconds();
void forget_plans();
// The name of the path that a product of this shape takes under the policy in use now.
const char* path_name(int64_t batch, int64_t M, int64_t K, int64_t N, bool b_batched);

}  // namespace matmul

}  // namespace qel::compute
