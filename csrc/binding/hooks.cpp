// The testing hooks: plain C symbols that the tests and the benchmark reach through ctypes on the
// module's shared object (tests/targets.py), so that every version of every loop, every
// candidate of the matrix product and both kinds of store can run on one machine. The Python
// module never calls them, and nothing else changes what they change. Strings they return stay
// valid until the next call of the same hook.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compute/dispatch.h"
#include "compute/testing.h"

namespace {

using qel::compute::Target;
namespace compute = qel::compute;
namespace matmul = qel::compute::matmul;

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += (all.empty() ? "" : " ") + n;
  return all;
}

}  // namespace

#define QEL_HOOK extern "C" __attribute__((visibility("default")))

// ---- Targets ------------------------------------------------------------------------------------

// The targets compiled into this binary, space-separated, narrowest first.
QEL_HOOK const char* qel_dispatch_targets() {
  static const std::string names = [] {
    std::vector<std::string> all;
    for (Target t : compute::compiled_targets()) all.push_back(compute::target_name(t));
    return joined(all);
  }();
  return names.c_str();
}

// The target in use now.
QEL_HOOK const char* qel_dispatch_active() {
  return compute::target_name(compute::active_target());
}

// Forces `name` for the whole process and returns 1, or returns 0 and changes nothing when the
// binary has no such target or this CPU cannot run it. A null or empty name restores the
// automatic choice.
QEL_HOOK int qel_dispatch_force(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    compute::restore_automatic_target();
    return 1;
  }
  for (Target t : compute::compiled_targets()) {
    if (std::strcmp(name, compute::target_name(t)) == 0) {
      if (!compute::target_runs_here(t)) return 0;
      compute::force_target(t);
      return 1;
    }
  }
  return 0;
}

// The target that the automatic choice picks for an x86-64 CPU with these facts (amd: the vendor
// is AuthenticAMD; family with the extended family added), whatever CPU runs the call.
QEL_HOOK const char* qel_dispatch_target_for(int amd, unsigned family, int avx2, int avx512f) {
  return compute::target_name(compute::target_for({amd != 0, family, avx2 != 0, avx512f != 0}));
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

// Writes the built-in thresholds, in bytes moved, for an operation that reads about twice its
// result's size, about its size and little beside it, in values[0..2].
QEL_HOOK void qel_stream_thresholds(int64_t* values) {
  const compute::StreamThresholds t = compute::built_in_stream_thresholds();
  values[0] = t.two_inputs;
  values[1] = t.one_input;
  values[2] = t.copy;
}

// The number of operations that have streamed their result so far in this process.
QEL_HOOK int64_t qel_streamed_results() {
  return compute::streamed_result_count();
}

// ---- The matrix product's candidates and plan ---------------------------------------------------

// Every candidate compiled into this binary, space-separated, kernel set by kernel set.
QEL_HOOK const char* qel_matmul_candidates() {
  static const std::string names = joined(matmul::candidate_names());
  return names.c_str();
}

// Writes whether this CPU runs the candidate, then its mr, nr, a_lanes, order (0 in place, 1 b
// panels, 2 a blocks), pack_a, kc, nc and mc to values[0..8] and returns 1; returns 0 for a name
// that this binary does not hold.
QEL_HOOK int qel_matmul_candidate(const char* name, int64_t* values) {
  matmul::CandidateFacts f;
  if (!matmul::describe_candidate(name, f)) return 0;
  const int64_t v[] = {f.runs_here, f.mr, f.nr, f.a_lanes, f.order, f.pack_a, f.kc, f.nc, f.mc};
  std::memcpy(values, v, sizeof v);
  return 1;
}

// The path policy in use now and the constants beside it: inplace_b, inplace_block, the fewest
// rows that pack, the k block that streams b for one strip of rows, the largest k block in
// place, the flops of the smallest product that plans, the fewest columns that pack a, and the
// columns, rows and k block of a strip against rows of b a multiple of 4 KB apart, and the
// largest k block of a single strip of rows, in values[0..10].
QEL_HOOK void qel_matmul_policy(int64_t* values) {
  const std::vector<int64_t> v = matmul::policy_values();
  std::memcpy(values, v.data(), v.size() * sizeof(int64_t));
}

// Forces the candidate on every path that takes it and returns 1, or returns 0 and changes
// nothing for a name that this binary does not hold or this CPU cannot run. A null or empty
// name hands every path back to the plan.
QEL_HOOK int qel_matmul_force(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    matmul::release_candidate();
    return 1;
  }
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
  return matmul::defaults_text(target, text) ? text.c_str() : nullptr;
}

// What the plan in use was chosen by: "margin <m>" (how much faster than the default another
// candidate must be), then a line per path, "<path> <candidate>=<score> ...", with every
// candidate that it timed and its score (1.0 for the fastest on every trial). Empty while the
// plan is the defaults; a path with a single candidate lists none.
QEL_HOOK const char* qel_matmul_plan_scores() {
  static std::string text;
  text = matmul::scores_text();
  return text.c_str();
}

// The planner's rule for its measurements, on scores given here: the index that it keeps of
// `count` scores, with `preferred` the index of the kernel set's default (or -1).
QEL_HOOK int qel_matmul_choose(const double* scores, int count, int preferred) {
  return static_cast<int>(
      matmul::choose_among(std::vector<double>(scores, scores + count), preferred));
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
