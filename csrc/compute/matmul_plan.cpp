// The matrix product's planner. The CPU identification (dispatch.cpp) picks a target, and with
// it a kernel set whose defaults are a guess for that family of CPU; cores of the same features
// differ in what is fastest (how they split wide vectors, where broadcasts run, how large each
// cache is), so the first product large enough to repay it times every candidate that the CPU
// runs, as FFTW's planner does, and keeps the fastest for each path for the rest of the process.
//
// Every candidate gives the same bits, so the plan changes only the speed. Planning reads no
// environment, file or setting: it runs fixed problems in scratch memory of its own, every
// candidate in turn, a few rounds of one run each, and keeps each candidate's best time.
#include "matmul_plan.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "testing.h"

namespace qel::compute::matmul {

namespace {

const char* const kPathNames[kPaths] = {"packed", "in_place", "few_rows", "batched"};

// "<kernel>/<order>" and the blocks that order uses: "avx2.6x8/a-blocks/k512/m48/n2048".
std::string name_of(const Candidate& c) {
  const Blocking& bl = c.blocking;
  std::string name = c.kernel->name;
  auto add = [&](const char* key, Index v) { name += "/" + (key + std::to_string(v)); };
  switch (bl.order) {
    case Order::in_place:
      return name + "/in-place";
    case Order::b_panels:
      name += "/b-panels";
      add("k", bl.kc);
      add("n", bl.nc);
      if (bl.pack_a) add("m", bl.mc);
      return name;
    case Order::a_blocks:
      name += "/a-blocks";
      add("k", bl.kc);
      add("m", bl.mc);
      add("n", bl.nc);
      return name;
  }
  return name;
}

struct Entry {
  const Candidate* candidate;
  std::string name;
};

// Every candidate of every set, in the order of the sets.
const std::vector<Entry>& registry() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> all;
    for (const TargetRow& row : target_table()) {
      const KernelSet& set = *row.kernels;
      for (size_t i = 0; i < set.count; ++i) {
        all.push_back({&set.candidates[i], name_of(set.candidates[i])});
      }
    }
    return all;
  }();
  return entries;
}

const Entry* find(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Entry& e : registry()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const std::string& name_of_registered(const Candidate* c) {
  static const std::string none = "none";
  for (const Entry& e : registry()) {
    if (e.candidate == c) return e.name;
  }
  return none;
}

// What the planner measured for one candidate on one path.
struct Score {
  const Candidate* candidate;
  double score;  // the sum over the path's trials of its best time over the fastest one's
};

// A plan: the candidate of each path, once measured, and the scores it was chosen by.
struct Plan {
  bool planned = false;
  const Candidate* choice[kPaths] = {};
  std::vector<Score> scores[kPaths];
  double seconds = 0.0;  // what planning took
};

// One plan for the automatic choice of target, and one for each target that a test forces (in
// the order of the table): a forced target plans among its own kernel set only.
std::vector<Plan>& plans() {
  static std::vector<Plan> all(1 + target_table().count);
  return all;
}

// A candidate that a test forces on every path that takes it; null when the plan decides.
const Candidate* forced_candidate = nullptr;

Plan& current_plan() {
  return plans()[target_forced() ? 1 + (&active_row() - target_table().begin()) : 0];
}

const KernelSet& current_set() {
  return *active_row().kernels;
}

// Whether the plan in use may choose the candidate: any that this CPU runs, or, with a forced
// target, that target's own.
bool allowed(const Candidate& c) {
  const Target t = c.kernel->target;
  return target_forced() ? t == active_target() : target_runs_here(t);
}

// ---- planning ---------------------------------------------------------------------------------

// A product needs at least this many floating-point operations (256^3 has 2^25) to be planned
// for: smaller ones, where a plan gains microseconds, take the kernel set's defaults until then.
constexpr double kPlanFlops = 33554432.0;

// The problems that each path is timed on: small enough for several runs of every candidate
// within the budget, large enough to show what sets the candidates apart on large products (k
// in one block of 512 or two of 256, partial sums reloaded from L2, a in L3) and on the usual
// power-of-two widths, whose rows fall in the same cache sets. A path whose products range
// from a few microseconds to milliseconds has a small trial and a large one.
struct Trials {
  Shape shapes[2];
  int count;
};

const Trials kTrials[kPaths] = {
    {{{1, 144, 512, 192}}, 1},                   // packed: b of 768 KB, past L2
    {{{1, 64, 64, 64}, {1, 192, 128, 128}}, 2},  // in place: b of 32 and 128 KB, in L2
    {{{1, 4, 512, 1024}}, 1},                    // few rows: b of 4 MB, streamed
    {{{4, 96, 128, 128}}, 1},                    // batched: a b of 128 KB per entry
};

// One run of every trial each, candidate after candidate, kRounds times, keeping each
// candidate's best time on each trial; a candidate's score is the sum over the trials of its
// time over the fastest one's. After the first round only those within kKeep of the best score
// run again; past kBudget seconds in all, no further round starts. The kernel set's default
// stays unless another candidate beats it by more than kMargin: on a shared machine, a few per
// cent between two trials is noise, and the default is the choice measured on large products
// of that family of CPU.
constexpr int kRounds = 3;
constexpr double kKeep = 1.25;
constexpr double kBudget = 0.05;
constexpr double kMargin = 0.05;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Operands of exact small values (multiples of 1/16 below 1 in magnitude), so that no sum
// reaches the slow paths of subnormals or infinities.
struct Operands {
  std::vector<double> a, b, out;
  explicit Operands(const Shape& s)
      : a(static_cast<size_t>(s.batch * s.M * s.K)),
        b(static_cast<size_t>(s.batch * s.K * s.N)),
        out(static_cast<size_t>(s.batch * s.M * s.N)) {
    for (size_t i = 0; i < a.size(); ++i)
      a[i] = static_cast<double>(static_cast<int>(i % 31) - 15) / 16;
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<double>(static_cast<int>(i % 29) - 14) / 16;
  }
};

// The index of the score to keep: the lowest (the first of equals), or `preferred` (an index, or
// -1 for none) while it is within kMargin of the lowest.
size_t choose(const std::vector<double>& score, long preferred) {
  const size_t lowest = std::min_element(score.begin(), score.end()) - score.begin();
  if (preferred >= 0 && static_cast<size_t>(preferred) < score.size() &&
      score[preferred] <= (1.0 + kMargin) * score[lowest]) {
    return static_cast<size_t>(preferred);
  }
  return lowest;
}

const Candidate* plan_path(Path path, const PathPolicy& policy, const Candidate* preferred,
                           Clock::time_point start, std::vector<Score>& scores) {
  std::vector<const Candidate*> cands;
  for (const Entry& e : registry()) {
    if (allowed(*e.candidate) && takes(path, *e.candidate)) cands.push_back(e.candidate);
  }
  if (cands.empty()) return nullptr;
  if (cands.size() == 1) return cands[0];
  const Trials& trials = kTrials[static_cast<int>(path)];
  std::vector<Operands> ops;
  for (int t = 0; t < trials.count; ++t) ops.emplace_back(trials.shapes[t]);
  constexpr double kNever = std::numeric_limits<double>::infinity();
  // best[i][t]: candidate i's best time on trial t; fastest[t]: the best of all on trial t.
  std::vector<std::vector<double>> best(cands.size(), std::vector<double>(trials.count, kNever));
  std::vector<double> fastest(trials.count, kNever), score(cands.size(), 0.0);
  auto rescore = [&] {
    for (size_t i = 0; i < cands.size(); ++i) {
      score[i] = 0.0;
      for (int t = 0; t < trials.count; ++t) score[i] += best[i][t] / fastest[t];
    }
    return *std::min_element(score.begin(), score.end());
  };
  double best_score = kNever;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0 && seconds_since(start) > kBudget) break;
    for (size_t i = 0; i < cands.size(); ++i) {
      if (round > 0 && score[i] > kKeep * best_score) continue;
      for (int t = 0; t < trials.count; ++t) {
        Operands& o = ops[t];
        const Clock::time_point t0 = Clock::now();
        multiply(*cands[i], policy, o.a.data(), o.b.data(), o.out.data(), trials.shapes[t]);
        best[i][t] = std::min(best[i][t], seconds_since(t0));
        fastest[t] = std::min(fastest[t], best[i][t]);
      }
    }
    best_score = rescore();
  }
  for (size_t i = 0; i < cands.size(); ++i) scores.push_back({cands[i], score[i]});
  const auto at = std::find(cands.begin(), cands.end(), preferred);
  return cands[choose(score, at == cands.end() ? -1 : at - cands.begin())];
}

void plan(Plan& p) {
  const Clock::time_point start = Clock::now();
  const PathPolicy& policy = active_policy();
  Plan fresh;
  for (int path = 0; path < kPaths; ++path) {
    fresh.choice[path] = plan_path(static_cast<Path>(path), policy, current_set().defaults[path],
                                   start, fresh.scores[path]);
    if (fresh.choice[path] == nullptr) fresh.choice[path] = current_set().defaults[path];
  }
  fresh.seconds = seconds_since(start);
  fresh.planned = true;
  p = fresh;
}

// The candidate each path takes now, without planning.
const Candidate& current_choice(Path path) {
  if (forced_candidate != nullptr && takes(path, *forced_candidate)) return *forced_candidate;
  const Plan& p = current_plan();
  const int i = static_cast<int>(path);
  return p.planned ? *p.choice[i] : *current_set().defaults[i];
}

}  // namespace

const PathPolicy& active_policy() {
  return *current_set().policy;
}

const Candidate& candidate_for(Path path, double flops) {
  Plan& p = current_plan();
  if (!p.planned && flops >= kPlanFlops &&
      !(forced_candidate != nullptr && takes(path, *forced_candidate))) {
    plan(p);
  }
  return current_choice(path);
}

// ---- What the testing hooks read and change (testing.h) -------------------------------------

std::vector<std::string> candidate_names() {
  std::vector<std::string> names;
  for (const Entry& e : registry()) names.push_back(e.name);
  return names;
}

bool describe_candidate(const char* name, CandidateFacts& facts) {
  const Entry* e = find(name);
  if (e == nullptr) return false;
  const Candidate& c = *e->candidate;
  const Blocking& bl = c.blocking;
  facts = {target_runs_here(c.kernel->target),
           c.kernel->mr,
           c.kernel->nr,
           c.kernel->a_lanes,
           static_cast<int64_t>(bl.order),
           bl.pack_a,
           bl.kc,
           bl.nc,
           bl.mc};
  return true;
}

std::vector<int64_t> policy_values() {
  const PathPolicy& p = active_policy();
  return {p.inplace_b, p.inplace_block, kPackMinRows,
          kStreamKc,   kInPlaceKc,      static_cast<int64_t>(kPlanFlops),
          kNarrowN,    kSameSetColumns, p.same_set_rows,
          kSameSetKc,  p.stream_kc_most};
}

bool force_candidate(const char* name) {
  const Entry* e = find(name);
  if (e == nullptr || !target_runs_here(e->candidate->kernel->target)) return false;
  forced_candidate = e->candidate;
  return true;
}

void release_candidate() {
  forced_candidate = nullptr;
}

std::string plan_text() {
  std::string text = current_plan().planned ? "planned" : "default";
  for (int path = 0; path < kPaths; ++path) {
    text += std::string(" ") + kPathNames[path] + "=" +
            name_of_registered(&current_choice(static_cast<Path>(path)));
  }
  return text;
}

bool defaults_text(const char* target, std::string& text) {
  for (const TargetRow& row : target_table()) {
    if (target == nullptr || std::strcmp(row.name, target) != 0) continue;
    text.clear();
    for (int path = 0; path < kPaths; ++path) {
      text += std::string(path ? " " : "") + kPathNames[path] + "=" +
              name_of_registered(row.kernels->defaults[path]);
    }
    return true;
  }
  return false;
}

std::string scores_text() {
  const Plan& p = current_plan();
  if (!p.planned) return "";
  std::string text = "margin " + std::to_string(kMargin);
  for (int path = 0; path < kPaths; ++path) {
    text += std::string("\n") + kPathNames[path];
    for (const Score& s : p.scores[path]) {
      text += " " + name_of_registered(s.candidate) + "=" + std::to_string(s.score);
    }
  }
  return text;
}

size_t choose_among(const std::vector<double>& scores, long preferred) {
  return choose(scores, preferred);
}

double plan_seconds() {
  return current_plan().seconds;
}

void forget_plans() {
  for (Plan& p : plans()) p = Plan();
}

const char* path_name(int64_t batch, int64_t M, int64_t K, int64_t N, bool b_batched) {
  const Shape s = b_batched && batch > 1 ? Shape{batch, M, K, N} : Shape{1, batch * M, K, N};
  return kPathNames[static_cast<int>(path_of(s, active_policy()))];
}

}  // namespace qel::compute::matmul
