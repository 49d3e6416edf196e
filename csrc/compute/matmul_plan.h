// Between the loop nest (matmul.cpp), the registry of candidates (matmul_registry.cpp) and the
// planner (matmul_plan.cpp): what a product is, which path it takes, running one candidate on
// it, and the planner's context for one target.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "matmul_kernels.h"

namespace qel::compute::matmul {

// ---- The loop nest ---------------------------------------------------------------------------

Path path_of(const Shape& s, const PathPolicy& policy);
void multiply(const Candidate& c, const PathPolicy& policy, const double* a, const double* b,
              double* out, const Shape& s);

// ---- The registry ----------------------------------------------------------------------------

// A candidate and its name: "<kernel>/<order>" and the blocks that order uses, such as
// "avx2.6x8/a-blocks/k512/m48/n2048".
struct Registered {
  const Candidate* candidate;
  std::string name;
};

// The order as the candidates' names spell it: "in-place", "b-panels", "a-blocks".
const char* order_name(Order order);

// Every candidate of every target in the table of targets, in the table's order.
const std::vector<Registered>& registry();
// The registered candidate of that name, or null.
const Registered* find_candidate(const char* name);
// The name of a registered candidate ("none" for null).
const std::string& name_of(const Candidate* c);

// ---- The planner -----------------------------------------------------------------------------

// The planner's rules, the same on every CPU. A product needs at least plan_flops floating-point
// operations (256^3 has 2^25) to be planned for: smaller ones, where a plan gains microseconds,
// take the kernel set's defaults until then. Planning runs every trial of a path once per
// candidate, `rounds` times, and keeps each candidate's best time on each trial; a candidate's
// score is the sum over the trials of its time over the fastest one's. After the first round
// only those within `keep` of the best score run again; past `budget` seconds in all, no
// further round starts. The kernel set's default stays unless another candidate beats it by
// more than `margin`: on a shared machine, a few per cent between two trials is noise, and the
// default is the choice measured on large products of that family of CPU.
struct PlanRules {
  double plan_flops;
  int rounds;
  double keep, budget, margin;
};
inline constexpr PlanRules kPlanning = {33554432.0, 3, 1.25, 0.05, 0.05};

// What the planner measures with: the seconds that one run of candidate i on trial t takes,
// and the seconds since planning began. The planner's own runs the products and reads the
// steady clock; the tests give it one that returns the times they choose.
class Clock {
 public:
  virtual double run(size_t candidate, int trial) = 0;
  virtual double elapsed() = 0;

 protected:
  ~Clock() = default;
};

// What the planner measured of `count` candidates on `trials` trials: for each candidate, its
// best time on each trial over the fastest candidate's there, and its score, their sum.
struct Measurement {
  std::vector<std::vector<double>> ratios;  // [candidate][trial]
  std::vector<double> scores;               // [candidate]
};

// The measurement of `count` candidates on `trials` trials, by the rules above.
Measurement measure(size_t count, int trials, Clock& clock);

// What the planner's stopwatch hands each run of a trial to: the loop nest (multiply), or in
// the tests a stand-in that records what it is given.
using TrialRun = void (*)(const Candidate& c, const PathPolicy& policy, const double* a,
                          const double* b, double* out, const Shape& s);

// The measurement of `candidates` on a path's trials by the planner's stopwatch: every run of
// candidate i on trial t hands `run` candidate i and the shape of trial t, on operands that the
// trials share, and is timed on the steady clock, planning having begun at `start`.
Measurement time_trials(const std::vector<const Candidate*>& candidates, const Trials& trials,
                        const PathPolicy& policy, std::chrono::steady_clock::time_point start,
                        TrialRun run);

// The index of the score to keep: the lowest (the first of equals), or `preferred` (an index, or
// -1 for none) while it is within the margin of the lowest.
size_t choose(const std::vector<double>& scores, long preferred);

// What the planner measured for one candidate on one path: its score and, trial by trial, its
// best time over the fastest one's.
struct Score {
  const Candidate* candidate;
  double score;
  std::vector<double> ratios;
};

// A plan: the candidate of each path, once measured, and the scores it was chosen by.
struct Plan {
  bool planned = false;
  const Candidate* choice[kPaths] = {};
  std::vector<Score> scores[kPaths];
  double seconds = 0.0;  // what planning took
};

// The matrix product's state for one target: its kernel set and path policy, its plan and a
// candidate that a test forces. The context of the automatic choice plans among the candidates
// of every target that the CPU runs; that of a target a test forces, among its own only.
class Context {
 public:
  Context(const TargetRow& row, bool any_target);

  const PathPolicy& policy() const { return *row_->kernels->policy; }
  const KernelSet& kernels() const { return *row_->kernels; }

  // The candidate for a product of `flops` on `path`. The first product large enough to repay
  // it has every path planned first, unless a forced candidate takes its path.
  const Candidate& candidate_for(Path path, double flops);
  // The candidate that the path takes now, without planning.
  const Candidate& choice(Path path) const;

  const Plan& plan() const { return plan_; }
  void forget_plan() { plan_ = Plan(); }

  // Forces the candidate on every path that takes it; null hands the paths back to the plan.
  void force(const Candidate* c) { forced_ = c; }

 private:
  bool forced_on(Path path) const;
  bool may_choose(const Candidate& c) const;
  const Candidate* plan_path(Path path, std::chrono::steady_clock::time_point start,
                             std::vector<Score>& scores) const;
  void make_plan();

  const TargetRow* row_;
  bool any_target_;
  Plan plan_;
  const Candidate* forced_ = nullptr;
};

}  // namespace qel::compute::matmul
