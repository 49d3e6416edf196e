// The registry of the matrix product: every candidate of every target in the table of targets
// (dispatch.cpp), each kernel set listed by its target's file (matmul_<target>.cpp), under the
// name that the tests, the benchmark and the planner's scores give it.
#include <string>
#include <vector>

#include "matmul_plan.h"

namespace qel::compute::matmul {

namespace {

// "<kernel>/<order>" and the blocks that order uses: "avx2.6x8/a-blocks/k512/m48/n2048".
std::string candidate_name(const Candidate& c) {
  const Blocking& bl = c.blocking;
  std::string name = std::string(c.kernel->name) + "/" + order_name(bl.order);
  auto add = [&](const char* key, Index v) { name += "/" + (key + std::to_string(v)); };
  switch (bl.order) {
    case Order::in_place:
      return name;
    case Order::b_panels:
      add("k", bl.kc);
      add("n", bl.nc);
      if (bl.pack_a) add("m", bl.mc);
      return name;
    case Order::a_blocks:
      add("k", bl.kc);
      add("m", bl.mc);
      add("n", bl.nc);
      return name;
  }
  return name;
}

}  // namespace

const char* order_name(Order order) {
  switch (order) {
    case Order::in_place:
      return "in-place";
    case Order::b_panels:
      return "b-panels";
    case Order::a_blocks:
      break;
  }
  return "a-blocks";
}

const std::vector<Registered>& registry() {
  static const std::vector<Registered> entries = [] {
    std::vector<Registered> all;
    for (const TargetRow& row : target_table()) {
      const KernelSet& set = *row.kernels;
      for (size_t i = 0; i < set.count; ++i) {
        all.push_back({set.candidates[i], candidate_name(*set.candidates[i])});
      }
    }
    return all;
  }();
  return entries;
}

const Registered* find_candidate(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Registered& r : registry()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

const std::string& name_of(const Candidate* c) {
  static const std::string none = "none";
  for (const Registered& r : registry()) {
    if (r.candidate == c) return r.name;
  }
  return none;
}

}  // namespace qel::compute::matmul
