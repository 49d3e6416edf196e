// The machine's floating-point limit for this project's arithmetic: independent, unfused vector
// multiplies and adds held in registers, at every vector width the CPU runs. Built and run by
// bench/run.py with the project's compiler; prints one line per width: "<bits> <GFLOP/s>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));

// `chains` multiply chains and as many add chains, each an independent register that depends
// only on itself, so nothing but the arithmetic units limits the loop. The factors keep the
// values normal (no subnormal slow path) for any number of steps used here.
template <class V, int chains>
__attribute__((always_inline)) inline double spin(long steps) {
  V prod[chains], sum[chains];
  const V factor = V{} + 0.99999999, step = V{} + 1e-9;
  for (int c = 0; c < chains; ++c) {
    prod[c] = V{} + (1.0 + c);
    sum[c] = V{} + c;
  }
  for (long s = 0; s < steps; ++s) {
#pragma GCC unroll 16
    for (int c = 0; c < chains; ++c) {
      prod[c] = prod[c] * factor;
      sum[c] = sum[c] + step;
    }
  }
  double keep = 0.0;
  for (int c = 0; c < chains; ++c) keep += prod[c][0] + sum[c][0];
  return keep;
}

struct Width {
  int bits;
  double (*run)(long steps);
  double flops_per_step;
};

// 16 vector registers below AVX-512 on x86, 32 with it and on aarch64.
double run_128(long steps) {
#if defined(__aarch64__)
  return spin<Vec2, 12>(steps);
#else
  return spin<Vec2, 6>(steps);
#endif
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) double run_256(long steps) {
  return spin<Vec4, 6>(steps);
}
__attribute__((target("avx512f"))) double run_512(long steps) {
  return spin<Vec8, 12>(steps);
}
#endif

double gflops(const Width& w) {
  volatile double sink = 0.0;
  long steps = 1 << 16;
  // Long enough to time reliably: about 0.1 s per sample.
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + w.run(steps);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0.1) break;
    steps *= 2;
  }
  std::vector<double> samples;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + w.run(steps);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    samples.push_back(w.flops_per_step * static_cast<double>(steps) / s / 1e9);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  std::vector<Width> widths;
#if defined(__aarch64__)
  widths.push_back({128, run_128, 12 * 2 * 2});
#else
  widths.push_back({128, run_128, 6 * 2 * 2});
#endif
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) widths.push_back({256, run_256, 6 * 2 * 4});
  if (__builtin_cpu_supports("avx512f")) widths.push_back({512, run_512, 12 * 2 * 8});
#endif
  for (const Width& w : widths) std::printf("%d %.2f\n", w.bits, gflops(w));
  return 0;
}
