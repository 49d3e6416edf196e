// What only the testing hooks call (testing.h).
#include "testing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "matmul_plan.h"
#include "process_state.h"
#include "simd.h"

namespace qel::compute {

namespace {

// Every digit that tells the double apart from its neighbours.
std::string exact(double v) {
  // Seventeen significant digits read back as the same double. The longest such text, like
  // -1.2345678901234567e-308, has 24 characters and fits here with its terminator.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.17g", v);
  return digits;
}

std::string exact(int64_t v) {
  return std::to_string(v);
}

// "<name>=<value>" fields separated by spaces.
class Fields {
 public:
  Fields& add(const char* name, const std::string& value) {
    text_ += (text_.empty() ? "" : " ") + std::string(name) + "=" + value;
    return *this;
  }
  // Without this overload a const char* would pick the bool one, because a pointer converts to
  // bool by a standard conversion, which beats the constructor of std::string, and names would
  // print as 1.
  Fields& add(const char* name, const char* value) { return add(name, std::string(value)); }
  // Callers wrap a plain int in int64_t{...}: an int converts equally well to int64_t, bool and
  // double, so passing one directly would be ambiguous.
  Fields& add(const char* name, int64_t value) { return add(name, exact(value)); }
  Fields& add(const char* name, bool value) { return add(name, int64_t{value}); }
  Fields& add(const char* name, double value) { return add(name, exact(value)); }
  // The reference dies with the object. Callers chain from a temporary Fields(), so they must copy
  // the text within the same expression, as assigning it to or returning it as a std::string does.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Values joined with commas.
template <class T>
std::string listed(const std::vector<T>& values) {
  std::string all;
  for (const T& v : values) all += (all.empty() ? "" : ",") + exact(v);
  return all;
}

// Returns the table's own row, not a copy, since force_target keeps its address in the process
// state. A null or unknown name gives null.
const TargetRow* row_named(const char* name) {
  if (name == nullptr) return nullptr;
  for (const TargetRow& row : target_table()) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// The width goes out through a pointer because dispatch returns nothing and passes its arguments
// by value.
struct LanesOfTheVector {
  template <class V>
  static QEL_INLINE void run(int* lanes) {
    *lanes = simd::kLanes<V>;
  }
};

}  // namespace

// ---- Targets ------------------------------------------------------------------------------

std::string target_names() {
  std::string names;
  for (const TargetRow& row : target_table())
    names += (names.empty() ? "" : " ") + std::string(row.name);
  return names;
}

// An unknown name returns false and leaves text as it was. A target that cannot run here is still
// described, with runs_here=0.
bool describe_target(const char* name, std::string& text) {
  const TargetRow* row = row_named(name);
  if (row == nullptr) return false;
  text = Fields()
             .add("lanes", int64_t{row->lanes})
             .add("runs_here", target_runs_here(row->target))
             .add("needs_avx2", row->needs.avx2)
             .add("needs_avx512f", row->needs.avx512f)
             .add("amd_family", int64_t{row->needs.amd_family})
             .add("two_inputs", row->streaming.two_inputs)
             .add("one_input", row->streaming.one_input)
             .add("copy", row->streaming.copy)
             .add("transpose", row->streaming.transpose)
             .text();
  return true;
}

bool force_target(const char* name) {
  ProcessState& state = process_state();
  // No name goes back to the automatic row and clears the forced flag, which forcing that same row
  // by name would set.
  if (name == nullptr || name[0] == '\0') {
    state.target = &automatic_row();
    state.target_forced = false;
    return true;
  }
  const TargetRow* row = row_named(name);
  // Checked before the state is touched, so a refused name leaves the current target in place, and
  // dispatch is not sent to instructions that this CPU lacks.
  if (row == nullptr || !target_runs_here(row->target)) return false;
  state.target = row;
  state.target_forced = true;
  return true;
}

// The facts come from the caller instead of this machine, so the choice can be tested for CPUs
// other than the one running the test.
const char* target_for_facts(bool amd, unsigned family, bool avx2, bool avx512f) {
  return target_name(target_for({amd, family, avx2, avx512f}));
}

// Asks through simd::dispatch itself, so the answer is the width that a hot loop gets now: 2 on
// the baseline, 4 with Vec4, 8 with Vec8.
int vector_lanes() {
  int lanes = 0;
  simd::dispatch<LanesOfTheVector>(&lanes);
  return lanes;
}

// ---- Streaming stores ---------------------------------------------------------------------

int64_t set_stream_threshold(int64_t bytes) {
  StreamThresholds& from = process_state().stream_from;
  // Only two_inputs is reported. It speaks for all four once a size has been set, but the built-in
  // thresholds can differ from each other, so they are restored with a negative size, not with
  // this value.
  const int64_t previous = from.two_inputs;
  // One size for all four makes the ratio of input to result irrelevant; 0 streams whatever asks.
  // The built-in values come from the automatic row, even while another target is forced.
  from = bytes >= 0 ? StreamThresholds{bytes, bytes, bytes, bytes} : automatic_row().streaming;
  return previous;
}

std::string built_in_stream_thresholds() {
  // Read from the row and not from the process state, so a size set by set_stream_threshold does
  // not show here.
  const StreamThresholds& t = automatic_row().streaming;
  return Fields()
      .add("two_inputs", t.two_inputs)
      .add("one_input", t.one_input)
      .add("copy", t.copy)
      .add("transpose", t.transpose)
      .text();
}

int64_t streamed_result_count() {
  return process_state().streamed_results;
}

// ---- Paths that only some shapes take -----------------------------------------------------

int64_t diagonal_transpose_count() {
  return process_state().diagonal_transposes;
}

int64_t narrow_row_count() {
  return process_state().narrow_row_runs;
}

// ---- The matrix product's candidates and plan ---------------------------------------------

namespace matmul {

namespace {

// Indexed by the integer value of Path, so the names must stay in the order of that enumeration.
const char* const kPathNames[kPaths] = {"packed", "in_place", "few_rows", "batched"};

// A clock that returns the times a test chose: the k-th run of candidate i on trial t takes
// times[(i * trials + t) * runs + k] (the last of them for later runs), and the time that
// passes is the sum of the runs so far.
class ScriptedClock final : public Clock {
 public:
  // The times are borrowed: the array must outlive the clock and hold count * trials * runs
  // values, with runs at least 1, or the last-run index would be -1.
  ScriptedClock(const double* times, size_t count, int trials, int runs)
      : times_(times), trials_(trials), runs_(runs), done_(count * trials, 0), rounds_(count, 0) {}

  double run(size_t candidate, int trial) override {
    // With 3 trials and 2 runs, candidate 1 on trial 2 has at = 5: its first run takes times[10],
    // and its second and all later ones times[11].
    const size_t at = candidate * trials_ + trial;
    const int k = std::min(done_[at]++, runs_ - 1);
    // Counted on trial 0 alone, so that a candidate's number does not grow with how many trials it
    // has.
    if (trial == 0) ++rounds_[candidate];
    const double t = times_[at * runs_ + k];
    elapsed_ += t;
    return t;
  }

  // The sum of the scripted times, not real time, so a decision that rests on elapsed time comes
  // out the same on every machine.
  double elapsed() override { return elapsed_; }
  const std::vector<int64_t>& rounds() const { return rounds_; }

 private:
  const double* times_;
  int trials_, runs_;
  std::vector<int> done_;
  std::vector<int64_t> rounds_;
  double elapsed_ = 0.0;
};

}  // namespace

std::string candidate_names() {
  std::string names;
  for (const Registered& r : registry()) names += (names.empty() ? "" : " ") + r.name;
  return names;
}

bool describe_candidate(const char* name, std::string& text) {
  const Registered* r = find_candidate(name);
  if (r == nullptr) return false;
  const Candidate& c = *r->candidate;
  const Blocking& bl = c.blocking;
  std::string paths;
  // A candidate may take several paths; their names are joined with commas because spaces separate
  // the fields.
  for (int path = 0; path < kPaths; ++path) {
    if (takes(static_cast<Path>(path), c))
      paths += (paths.empty() ? "" : ",") + std::string(kPathNames[path]);
  }
  text = Fields()
             .add("target", target_name(c.kernel->target))
             .add("runs_here", target_runs_here(c.kernel->target))
             .add("mr", int64_t{c.kernel->mr})
             .add("nr", int64_t{c.kernel->nr})
             .add("a_lanes", int64_t{c.kernel->a_lanes})
             .add("order", order_name(bl.order))
             .add("pack_a", bl.pack_a)
             .add("a_streams", bl.a_streams)
             .add("kc", bl.kc)
             .add("nc", bl.nc)
             .add("mc", bl.mc)
             .add("paths", paths)
             .text();
  return true;
}

std::string policy_text() {
  const PathPolicy& p = matmul_context().policy();
  std::string trials;
  for (int path = 0; path < kPaths; ++path) {
    const Trials& t = p.trials[path];
    // Each trial is written as path:batchxMxKxN, so a packed trial with batch 2, M 3, K 4 and N 5
    // reads packed:2x3x4x5. A path whose count is 0 adds nothing.
    for (int i = 0; i < t.count; ++i) {
      const Shape& s = t.shapes[i];
      trials += (trials.empty() ? "" : ",") + std::string(kPathNames[path]) + ":" + exact(s.batch) +
                "x" + exact(s.M) + "x" + exact(s.K) + "x" + exact(s.N);
    }
  }
  return Fields()
      .add("l1", p.caches.l1)
      .add("l2", p.caches.l2)
      .add("l3", p.caches.l3)
      .add("pack_min_rows", p.pack_min_rows)
      .add("narrow_n", p.narrow_n)
      .add("inplace_b", p.inplace_b)
      .add("inplace_block", p.inplace_block)
      .add("inplace_kc", p.inplace_kc)
      .add("stream_kc", p.stream_kc)
      .add("stream_kc_most", p.stream_kc_most)
      .add("same_set_columns", p.same_set_columns)
      .add("same_set_rows", p.same_set_rows)
      .add("same_set_kc", p.same_set_kc)
      .add("trials", trials)
      .text();
}

std::string planning_text() {
  return Fields()
      .add("plan_flops", kPlanning.plan_flops)
      .add("rounds", int64_t{kPlanning.rounds})
      .add("keep", kPlanning.keep)
      .add("budget", kPlanning.budget)
      .add("margin", kPlanning.margin)
      .text();
}

bool force_candidate(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    matmul_context().force(nullptr);
    return true;
  }
  const Registered* r = find_candidate(name);
  // As in force_target, an unknown candidate or one whose kernel cannot run here is refused before
  // anything changes, so an earlier forced candidate stays.
  if (r == nullptr || !target_runs_here(r->candidate->kernel->target)) return false;
  matmul_context().force(r->candidate);
  return true;
}

std::string plan_text() {
  const Context& context = matmul_context();
  std::string text = context.plan().planned ? "planned" : "default";
  for (int path = 0; path < kPaths; ++path) {
    text += std::string(" ") + kPathNames[path] + "=" +
            name_of(&context.choice(static_cast<Path>(path)));
  }
  return text;
}

bool defaults_text(const char* target, std::string& text) {
  const TargetRow* row = row_named(target);
  if (row == nullptr) return false;
  // Cleared because the loop appends, and only once the name is known, so a failed call keeps the
  // caller's text. The target need not run here, since its table row is only read.
  text.clear();
  for (int path = 0; path < kPaths; ++path) {
    text += std::string(path ? " " : "") + kPathNames[path] + "=" +
            name_of(row->kernels->defaults.of(static_cast<Path>(path)));
  }
  return true;
}

std::string scores_text() {
  const Plan& p = matmul_context().plan();
  // Without a plan there are no scores to show, and the empty text tells that apart from a plan,
  // whose text starts with the margin.
  if (!p.planned) return "";
  std::string text = "margin " + std::to_string(kPlanning.margin);
  for (int path = 0; path < kPaths; ++path) {
    // Each path gets its own line, even one without scores. An entry reads name=score@ratios, with
    // the ratios in full digits and separated by commas.
    text += std::string("\n") + kPathNames[path];
    for (const Score& s : p.scores[path]) {
      text += " " + name_of(s.candidate) + "=" + std::to_string(s.score) + "@" + listed(s.ratios);
    }
  }
  return text;
}

size_t choose_among(const double* scores, size_t count, long preferred) {
  return choose(std::vector<double>(scores, scores + count), preferred);
}

std::string measure_text(const double* times, size_t count, int trials, int runs, long preferred) {
  // Runs the planner's own measure and choose on scripted times, so their decisions can be checked
  // exactly without timing a product.
  ScriptedClock clock(times, count, trials, runs);
  const Measurement m = measure(count, trials, clock);
  std::string ratios;
  // Slashes separate the inner lists, since commas already separate the values within each.
  for (const std::vector<double>& r : m.ratios) ratios += (ratios.empty() ? "" : "/") + listed(r);
  return Fields()
      .add("kept", static_cast<int64_t>(choose(m.scores, preferred)))
      .add("scores", listed(m.scores))
      .add("ratios", ratios)
      .add("rounds", listed(clock.rounds()))
      .text();
}

namespace {

// The runs that record_run has been handed, in order.
std::vector<std::pair<const Candidate*, Shape>>& recorded_runs() {
  // Kept outside any call because record_run has no parameter through which a caller could hand it
  // a list. It lives until the process ends, so trial_runs_text clears it before each use.
  static std::vector<std::pair<const Candidate*, Shape>> runs;
  return runs;
}

// Stands in for a real run: it notes the candidate and a copy of the shape and computes nothing,
// leaving the output unwritten.
void record_run(const Candidate& c, const PathPolicy&, const double*, const double*, double*,
                const Shape& s) {
  recorded_runs().emplace_back(&c, s);
}

}  // namespace

bool trial_runs_text(const char* path, std::string& text) {
  int at = 0;
  while (at < kPaths && (path == nullptr || std::string(kPathNames[at]) != path)) ++at;
  // Reached with an unknown path and also with a null one, which the loop lets run to the end
  // without comparing.
  if (at == kPaths) return false;
  std::vector<const Candidate*> candidates;
  for (const Registered& r : registry()) {
    if (target_runs_here(r.candidate->kernel->target) && takes(static_cast<Path>(at), *r.candidate))
      candidates.push_back(r.candidate);
  }
  const PathPolicy& policy = matmul_context().policy();
  // Drops the runs of an earlier call, which would otherwise come first in this text.
  recorded_runs().clear();
  time_trials(candidates, policy.trials[at], policy, std::chrono::steady_clock::now(), record_run);
  text.clear();
  for (const auto& [c, s] : recorded_runs()) {
    text += (text.empty() ? "" : " ") + name_of(c) + "@" + exact(s.batch) + "x" + exact(s.M) + "x" +
            exact(s.K) + "x" + exact(s.N);
  }
  return true;
}

double plan_seconds() {
  return matmul_context().plan().seconds;
}

void forget_plans() {
  // Covers every context in the process state, while the other hooks here work on the one that
  // matmul_context() gives.
  for (Context& c : process_state().matmul) c.forget_plan();
}

const char* path_name(int64_t batch, int64_t M, int64_t K, int64_t N, bool b_batched) {
  // When all batches share one b, their rows of a can be stacked into a single product: batch 4
  // with M = 8 becomes batch 1 with 32 rows. A batch of 1 takes the same form even if b_batched is
  // set.
  const Shape s = b_batched && batch > 1 ? Shape{batch, M, K, N} : Shape{1, batch * M, K, N};
  return kPathNames[static_cast<int>(path_of(s, matmul_context().policy()))];
}

}  // namespace matmul

}  // namespace qel::compute
