// Every candidate of the matrix product (kernel and blocking) against a plain sequential loop,
// on shapes around its tile and block sizes and the path policy's limits, with values whose sums
// depend on the order of addition, for the kernels that the Python suite cannot execute on the
// machine that runs it: built with a cross compiler and run under qemu for aarch64 (run.sh), and
// on x86-64 with the wide kernels compiled for the baseline (tests/test_matmul_kernels.py).
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "matmul.h"
#include "matmul_plan.h"
#include "process_state.h"
#include "testing.h"

namespace {

namespace matmul = qel::compute::matmul;

std::vector<double> order_sensitive(std::mt19937& gen, size_t n) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = std::ldexp(unit(gen), static_cast<int>(gen() % 40) - 20);
  return v;
}

std::vector<double> sequential_product(const std::vector<double>& a, const std::vector<double>& b,
                                       long M, long K, long N) {
  std::vector<double> out(M * N);
  for (long i = 0; i < M; ++i) {
    for (long j = 0; j < N; ++j) {
      double acc = 0.0;
      for (long k = 0; k < K; ++k) acc = acc + a[i * K + k] * b[k * N + j];
      out[i * N + j] = acc;
    }
  }
  return out;
}

// Shapes around the candidate's tile and k blocks, and the policy's limits: every path.
std::vector<std::array<long, 3>> shapes_for(const matmul::Candidate& c,
                                            const matmul::PathPolicy& policy) {
  const long mr = c.kernel->mr, nr = c.kernel->nr;
  const long kc = c.blocking.kc ? c.blocking.kc : policy.inplace_kc;
  const long mc = c.blocking.mc, inplace_b = policy.inplace_b, pack_min_m = policy.pack_min_rows;
  const long stream_kc = policy.stream_kc, stream_kc_most = policy.stream_kc_most;
  std::vector<std::array<long, 3>> shapes;
  for (long m :
       {1L, 2L, mr - 1, mr, mr + 1, 2 * mr + 1, pack_min_m + 1, pack_min_m + mr + 3, 2 * mc + 1}) {
    if (m < 1) continue;
    for (long n : {1L, nr - 1, nr, nr + 1, 3 * nr + 2, inplace_b / (kc + 1) + nr + 1}) {
      for (long k : {1L, stream_kc + 1, stream_kc_most + 1, kc + 1, 2 * kc + 3}) {
        shapes.push_back({m, k, n});
      }
    }
  }
  // Every panel of b past the first, each over two k blocks.
  if (c.blocking.nc > 0) shapes.push_back({pack_min_m + 1, kc + 1, c.blocking.nc + 1});
  return shapes;
}

}  // namespace

int main() {
  std::mt19937 gen(3);
  int products = 0, mismatches = 0;
  int candidates = 0;
  const matmul::PathPolicy& policy = qel::compute::matmul_context().policy();
  for (const matmul::Registered& r : matmul::registry()) {
    ++candidates;
    if (!matmul::force_candidate(r.name.c_str())) {
      std::printf("cannot run candidate %s\n", r.name.c_str());
      return 1;
    }
    for (const auto& [M, K, N] : shapes_for(*r.candidate, policy)) {
      const std::vector<double> a = order_sensitive(gen, M * K), b = order_sensitive(gen, K * N);
      const double sentinel = -1234.5;
      std::vector<double> out(M * N + 1, sentinel);
      qel::compute::matrix_product(a.data(), b.data(), out.data(), 1, M, K, N, false);
      const std::vector<double> expected = sequential_product(a, b, M, K, N);
      ++products;
      if (std::memcmp(out.data(), expected.data(), M * N * sizeof(double)) != 0 ||
          out[M * N] != sentinel) {
        ++mismatches;
        std::printf("%s: M=%ld K=%ld N=%ld differs\n", r.name.c_str(), M, K, N);
      }
    }
  }
  std::printf("%d products on %d candidates: %d mismatches\n", products, candidates, mismatches);
  return mismatches == 0 ? 0 : 1;
}
