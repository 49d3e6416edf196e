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
#include <sstream>
#include <string>
#include <vector>

#include "matmul.h"

extern "C" const char* qel_matmul_candidates();
extern "C" int qel_matmul_candidate(const char* name, int64_t* values);
extern "C" int qel_matmul_force(const char* name);
extern "C" void qel_matmul_policy(int64_t* values);

namespace {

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
std::vector<std::array<long, 3>> shapes_for(const int64_t* candidate, const int64_t* policy) {
  const long mr = candidate[1], nr = candidate[2], kc = candidate[6] ? candidate[6] : policy[4];
  const long mc = candidate[8], inplace_b = policy[0], pack_min_m = policy[2];
  const long stream_kc = policy[3];
  std::vector<std::array<long, 3>> shapes;
  for (long m :
       {1L, 2L, mr - 1, mr, mr + 1, 2 * mr + 1, pack_min_m + 1, pack_min_m + mr + 3, 2 * mc + 1}) {
    if (m < 1) continue;
    for (long n : {1L, nr - 1, nr, nr + 1, 3 * nr + 2, inplace_b / (kc + 1) + nr + 1}) {
      for (long k : {1L, stream_kc + 1, kc + 1, 2 * kc + 3}) shapes.push_back({m, k, n});
    }
  }
  // Every panel of b past the first, each over two k blocks.
  if (candidate[7] > 0) shapes.push_back({pack_min_m + 1, kc + 1, candidate[7] + 1});
  return shapes;
}

}  // namespace

int main() {
  std::mt19937 gen(3);
  int products = 0, mismatches = 0;
  int candidates = 0;
  int64_t policy[6];
  qel_matmul_policy(policy);
  std::istringstream names(qel_matmul_candidates());
  for (std::string name; names >> name; ++candidates) {
    int64_t candidate[9];
    if (!qel_matmul_candidate(name.c_str(), candidate) || !qel_matmul_force(name.c_str())) {
      std::printf("cannot run candidate %s\n", name.c_str());
      return 1;
    }
    for (const auto& [M, K, N] : shapes_for(candidate, policy)) {
      const std::vector<double> a = order_sensitive(gen, M * K), b = order_sensitive(gen, K * N);
      const double sentinel = -1234.5;
      std::vector<double> out(M * N + 1, sentinel);
      matmul_blocks(a.data(), b.data(), out.data(), 1, M, K, N, false);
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
