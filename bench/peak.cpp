// The machine's floating-point limit for this project's arithmetic: independent, unfused vector
// multiplies and adds, the sums held in registers, at every vector width the CPU runs. Built and
// run by bench/run.py with the project's compiler; prints one line per width: "<bits> <GFLOP/s>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));

// A tile of Rows x Cols sums, as in the matrix product's kernels: each step multiplies a vector
// per row, loaded from a few that the L1 cache holds, by Cols vectors held in registers, and adds
// each product into its own sum. The products are independent and every sum is its own chain of
// additions, so nothing but the arithmetic units limits the loop once there are more sums than
// the latency of an addition times the units that run it. The values keep the sums normal (no
// subnormal slow path) for any number of steps used here.
constexpr int kSteps = 8;  // distinct vectors per row, so that no product is the same each step

template <class V, int Rows, int Cols>
__attribute__((always_inline)) inline double spin(long steps, const V* a) {
  constexpr int W = sizeof(V) / sizeof(double);
  V sum[Rows * Cols], b[Cols];
  for (int c = 0; c < Rows * Cols; ++c) sum[c] = V{};
  for (int j = 0; j < Cols; ++j) {
    for (int l = 0; l < W; ++l) b[j][l] = (1 + l + j * W) * 1e-9;
  }
  for (long s = 0; s < steps; ++s) {
    const V* row = a + (s % kSteps) * Rows;
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r) {
      const V x = row[r];
#pragma GCC unroll 8
      for (int j = 0; j < Cols; ++j) sum[r * Cols + j] = sum[r * Cols + j] + x * b[j];
    }
  }
  double keep = 0.0;
  for (int c = 0; c < Rows * Cols; ++c) keep += sum[c][0];
  return keep;
}

// The loaded vectors, for every width; filled once in main.
constexpr int kRowsMost = 6;
alignas(64) Vec2 a2[kSteps * kRowsMost];
alignas(64) Vec4 a4[kSteps * kRowsMost];
alignas(64) Vec8 a8[kSteps * kRowsMost];

struct Width {
  int bits;
  double (*run)(long steps);
  double flops_per_step;
};

// x86 below AVX-512 has 16 vector registers: a tile of 6 x 2 sums, 2 vectors of b and the
// loaded one. AVX-512 and aarch64 have 32: 6 x 4. On Zen 5 the 6 x 2 tile ran at 0.99 of the
// cycles' worth of two multiplies and two additions at 128 and 256 bits (71 GFLOP/s at 256),
// where 6 multiply and 6 add chains in registers, the loop before, reached 0.72 (49 GFLOP/s,
// below the matrix product's own kernels) and more chains than registers spilled.
constexpr int kTileRows = 6, kCols16 = 2, kCols32 = 4;

double run_128(long steps) {
#if defined(__aarch64__)
  return spin<Vec2, kTileRows, kCols32>(steps, a2);
#else
  return spin<Vec2, kTileRows, kCols16>(steps, a2);
#endif
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) double run_256(long steps) {
  return spin<Vec4, kTileRows, kCols16>(steps, a4);
}
__attribute__((target("avx512f"))) double run_512(long steps) {
  return spin<Vec8, kTileRows, kCols32>(steps, a8);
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
  for (int i = 0; i < kSteps * kRowsMost; ++i) {
    for (int l = 0; l < 8; ++l) {
      const double v = 1.0 + i * 1e-3 + l * 1e-5;
      a8[i][l] = v;
      if (l < 4) a4[i][l] = v;
      if (l < 2) a2[i][l] = v;
    }
  }
  // Every sum takes a multiply and an addition per step, each of every lane.
  constexpr int kSums16 = kTileRows * kCols16, kSums32 = kTileRows * kCols32;
#if defined(__aarch64__)
  widths.push_back({128, run_128, kSums32 * 2 * 2});
#else
  widths.push_back({128, run_128, kSums16 * 2 * 2});
#endif
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) widths.push_back({256, run_256, kSums16 * 2 * 4});
  if (__builtin_cpu_supports("avx512f")) widths.push_back({512, run_512, kSums32 * 2 * 8});
#endif
  for (const Width& w : widths) std::printf("%d %.2f\n", w.bits, gflops(w));
  return 0;
}
