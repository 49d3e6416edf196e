// Between the loop nest (matmul.cpp) and the planner (matmul_plan.cpp): what a product is, which
// path it takes, running one candidate on it, and the planner's choice for a path.
#pragma once

#include "matmul_kernels.h"

namespace qel::compute::matmul {

// batch products of M x K by K x N, every operand dense row-major: a, b and out hold batch
// matrices each, one after the other (b only one when batch is 1). A b that every entry of a
// batch shares is folded into the rows first, so batch > 1 always has a b per entry.
struct Shape {
  Index batch, M, K, N;
};

// The loop nest.
Path path_of(const Shape& s, const PathPolicy& policy);
// Whether the path may take the candidate: few rows only read b in place, a b that stays in L2
// never packs a, the packed paths always pack b.
bool takes(Path path, const Candidate& c);
void multiply(const Candidate& c, const PathPolicy& policy, const double* a, const double* b,
              double* out, const Shape& s);

// The planner: the policy of the target in use, and the candidate for a product of `flops` on
// `path`. The first product large enough to repay it has every path planned first.
const PathPolicy& active_policy();
const Candidate& candidate_for(Path path, double flops);

}  // namespace qel::compute::matmul
