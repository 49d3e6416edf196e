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

// Shapes around the candidate's tile and k blocks, and the policy's limits: every path. The
// policy's values come in the order of qel_matmul_policy: inplace_b, inplace_block, the fewest
// rows that pack, the k block that streams b, the largest k block in place, ...
std::vector<std::array<long, 3>> shapes_for(const matmul::CandidateFacts& c,
                                            const std::vector<int64_t>& policy) {
  const long mr = c.mr, nr = c.nr, kc = c.kc ? c.kc : policy[4];
  const long mc = c.mc, inplace_b = policy[0], pack_min_m = policy[2];
  const long stream_kc = policy[3], stream_kc_most = policy[10];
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
  if (c.nc > 0) shapes.push_back({pack_min_m + 1, kc + 1, c.nc + 1});
  return shapes;
}

}  // namespace

int main() {
  std::mt19937 gen(3);
  int products = 0, mismatches = 0;
  int candidates = 0;
  const std::vector<int64_t> policy = matmul::policy_values();
  for (const std::string& name : matmul::candidate_names()) {
    ++candidates;
    matmul::CandidateFacts candidate;
    if (!matmul::describe_candidate(name.c_str(), candidate) ||
        !matmul::force_candidate(name.c_str())) {
      std::printf("cannot run candidate %s\n", name.c_str());
      return 1;
    }
    for (const auto& [M, K, N] : shapes_for(candidate, policy)) {
      const std::vector<double> a = order_sensitive(gen, M * K), b = order_sensitive(gen, K * N);
      const double sentinel = -1234.5;
      std::vector<double> out(M * N + 1, sentinel);
      qel::compute::matrix_product(a.data(), b.data(), out.data(), 1, M, K, N, false);
      const std::vector<double> expected = sequential_product(a, b, M, K, N);
      ++products;
      if (std::memcmp(out.data(), expected.data(), M * N * sizeof(double)) != 0 ||
          out[M * N] != sentinel) {
        ++mismatches;
        std::printf("%s: M=%ld K=%ld N=%ld differs\n", name.c_str(), M, K, N);
      }
    }
  }
  std::printf("%d products on %d candidates: %d mismatches\n", products, candidates, mismatches);
  return mismatches == 0 ? 0 : 1;
}
