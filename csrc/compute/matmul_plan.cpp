// The matrix product's planner. The CPU identification (dispatch.cpp) picks a target, and with
// it a kernel set whose defaults are a guess for that family of CPU; cores of the same features
// differ in what is fastest (how they split wide vectors, where broadcasts run, how large each
// cache is), so the first product large enough to repay it times every candidate that the
// context may choose, as FFTW's planner does, and keeps the fastest for each path for the rest
// of the process.
//
// Every candidate gives the same bits, so the plan changes only the speed. Planning reads no
// environment, file or setting: it runs fixed problems in scratch memory of its own, every
// candidate in turn, a few rounds of one run each, and keeps each candidate's best time.
#include "matmul_plan.h"

#include <algorithm>
#include <limits>

namespace qel::compute::matmul {

namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The operands of every trial of a path, each trial using the first values of each: exact
// small values (multiples of 1/16 below 1 in magnitude), so that no sum reaches the slow paths
// of subnormals or infinities. Shared, so that the few-rows trials stream one b of a forward
// pass's size, as its layers do, and cost one fill of it.
struct Operands {
  std::vector<double> a, b, out;
  explicit Operands(const Trials& trials) {
    size_t most_a = 0, most_b = 0, most_out = 0;
    for (int t = 0; t < trials.count; ++t) {
      const Shape& s = trials.shapes[t];
      most_a = std::max(most_a, static_cast<size_t>(s.batch * s.M * s.K));
      most_b = std::max(most_b, static_cast<size_t>(s.batch * s.K * s.N));
      most_out = std::max(most_out, static_cast<size_t>(s.batch * s.M * s.N));
    }
    a.resize(most_a);
    b.resize(most_b);
    out.resize(most_out);
    for (size_t i = 0; i < a.size(); ++i)
      a[i] = static_cast<double>(static_cast<int>(i % 31) - 15) / 16;
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<double>(static_cast<int>(i % 29) - 14) / 16;
  }
};

// The planner's own clock: runs the candidates on the trials of one path and times each run on
// the steady clock.
class Stopwatch final : public Clock {
 public:
  Stopwatch(const std::vector<const Candidate*>& candidates, const Trials& trials,
            const PathPolicy& policy, SteadyClock::time_point start, TrialRun run)
      : candidates_(candidates),
        trials_(trials),
        policy_(policy),
        start_(start),
        run_(run),
        operands_(trials) {}

  double run(size_t candidate, int trial) override {
    const SteadyClock::time_point t0 = SteadyClock::now();
    run_(*candidates_[candidate], policy_, operands_.a.data(), operands_.b.data(),
         operands_.out.data(), trials_.shapes[trial]);
    return seconds_since(t0);
  }

  double elapsed() override { return seconds_since(start_); }

 private:
  const std::vector<const Candidate*>& candidates_;
  const Trials& trials_;
  const PathPolicy& policy_;
  SteadyClock::time_point start_;
  TrialRun run_;
  Operands operands_;
};

constexpr double kNever = std::numeric_limits<double>::infinity();

// ratio[i][t] = best[i][t] / fastest[t] and score[i] their sum over the trials; returns the
// lowest score.
double rescore(const std::vector<std::vector<double>>& best, const std::vector<double>& fastest,
               Measurement& m) {
  for (size_t i = 0; i < best.size(); ++i) {
    m.scores[i] = 0.0;
    for (size_t t = 0; t < fastest.size(); ++t) {
      m.ratios[i][t] = best[i][t] / fastest[t];
      m.scores[i] += m.ratios[i][t];
    }
  }
  return *std::min_element(m.scores.begin(), m.scores.end());
}

}  // namespace

Measurement measure(size_t count, int trials, Clock& clock) {
  // best[i][t]: candidate i's best time on trial t; fastest[t]: the best of all on trial t.
  std::vector<std::vector<double>> best(count, std::vector<double>(trials, kNever));
  std::vector<double> fastest(trials, kNever);
  Measurement m{std::vector<std::vector<double>>(count, std::vector<double>(trials, 0.0)),
                std::vector<double>(count, 0.0)};
  double best_score = kNever;
  for (int round = 0; round < kPlanning.rounds; ++round) {
    if (round > 0 && clock.elapsed() > kPlanning.budget) break;
    for (size_t i = 0; i < count; ++i) {
      if (round > 0 && m.scores[i] > kPlanning.keep * best_score) continue;
      for (int t = 0; t < trials; ++t) {
        best[i][t] = std::min(best[i][t], clock.run(i, t));
        fastest[t] = std::min(fastest[t], best[i][t]);
      }
    }
    best_score = rescore(best, fastest, m);
  }
  return m;
}

Measurement time_trials(const std::vector<const Candidate*>& candidates, const Trials& trials,
                        const PathPolicy& policy, SteadyClock::time_point start, TrialRun run) {
  Stopwatch stopwatch(candidates, trials, policy, start, run);
  return measure(candidates.size(), trials.count, stopwatch);
}

size_t choose(const std::vector<double>& score, long preferred) {
  const size_t lowest = std::min_element(score.begin(), score.end()) - score.begin();
  if (preferred >= 0 && static_cast<size_t>(preferred) < score.size() &&
      score[preferred] <= (1.0 + kPlanning.margin) * score[lowest]) {
    return static_cast<size_t>(preferred);
  }
  return lowest;
}

Context::Context(const TargetRow& row, bool any_target) : row_(&row), any_target_(any_target) {}

bool Context::forced_on(Path path) const {
  return forced_ != nullptr && takes(path, *forced_);
}

// Any candidate that this CPU runs, or, for a forced target, that target's own.
bool Context::may_choose(const Candidate& c) const {
  const Target t = c.kernel->target;
  return any_target_ ? target_runs_here(t) : t == row_->target;
}

const Candidate& Context::choice(Path path) const {
  if (forced_on(path)) return *forced_;
  const int i = static_cast<int>(path);
  return plan_.planned ? *plan_.choice[i] : *kernels().defaults.of(path);
}

const Candidate& Context::candidate_for(Path path, double flops) {
  if (!plan_.planned && flops >= kPlanning.plan_flops && !forced_on(path)) make_plan();
  return choice(path);
}

const Candidate* Context::plan_path(Path path, SteadyClock::time_point start,
                                    std::vector<Score>& scores) const {
  std::vector<const Candidate*> candidates;
  for (const Registered& r : registry()) {
    if (may_choose(*r.candidate) && takes(path, *r.candidate)) candidates.push_back(r.candidate);
  }
  if (candidates.empty()) return nullptr;
  if (candidates.size() == 1) return candidates[0];
  const Trials& trials = policy().trials[static_cast<int>(path)];
  const Measurement m = time_trials(candidates, trials, policy(), start, multiply);
  for (size_t i = 0; i < candidates.size(); ++i) {
    scores.push_back({candidates[i], m.scores[i], m.ratios[i]});
  }
  const Candidate* preferred = kernels().defaults.of(path);
  const auto at = std::find(candidates.begin(), candidates.end(), preferred);
  return candidates[choose(m.scores, at == candidates.end() ? -1 : at - candidates.begin())];
}

void Context::make_plan() {
  const SteadyClock::time_point start = SteadyClock::now();
  Plan fresh;
  for (int path = 0; path < kPaths; ++path) {
    const Candidate* c = plan_path(static_cast<Path>(path), start, fresh.scores[path]);
    fresh.choice[path] = c != nullptr ? c : kernels().defaults.of(static_cast<Path>(path));
  }
  fresh.seconds = seconds_since(start);
  fresh.planned = true;
  plan_ = fresh;
}

}  // namespace qel::compute::matmul
