#include "matmul.h"

#include <algorithm>
#include <cstring>
#include <memory>

// The product is blocked and packed for the caches, with a register-blocked micro-kernel that
// keeps an MR x NR tile of accumulators. Blocking over k reloads the partial results from out,
// so every output element is still one accumulator that starts at +0.0 and adds its products in
// ascending k; lanes of a vector hold different output columns, never parts of one sum. The
// micro-kernel is the only CPU-specific code: wider vector units are picked at run time.

namespace {

using Index = int64_t;

// Below this many multiply-adds, packing costs more than it saves.
constexpr Index kSmallProduct = 16 * 16 * 16;

// Row i of one matrix product: the accumulators live in the output row, and every k adds one
// rounded product to each of them in turn.
void matmul_rows(const double* a, const double* b, double* out, Index M, Index K, Index N) {
  for (Index i = 0; i < M; ++i) {
    const double* a_row = a + i * K;
    double* out_row = out + i * N;
    std::fill(out_row, out_row + N, 0.0);
    for (Index k = 0; k < K; ++k) {
      const double aik = a_row[k];
      const double* b_row = b + k * N;
      for (Index j = 0; j < N; ++j) out_row[j] = out_row[j] + aik * b_row[j];
    }
  }
}

// c (MR x NR, row stride ldc) = (first ? +0.0 : c) + sum over k < kc of a[:, k] * b[k, :], with
// a packed as kc columns of MR values and b as kc rows of NR values.
// Vectors of W doubles, spelled out per width (a dependent vector_size trips LTO in GCC 12).
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));
template <int W>
struct VecOf;
template <>
struct VecOf<2> {
  using type = Vec2;
};
template <>
struct VecOf<4> {
  using type = Vec4;
};
template <>
struct VecOf<8> {
  using type = Vec8;
};

template <int MR, int NV, int W>
__attribute__((always_inline)) inline void micro_kernel(Index kc, const double* a, const double* b,
                                                        double* c, Index ldc, bool first) {
  using V = typename VecOf<W>::type;
  constexpr int NR = NV * W;
  V acc[MR][NV];
  for (int r = 0; r < MR; ++r) {
    for (int v = 0; v < NV; ++v) {
      if (first) {
        acc[r][v] = V{};
      } else {
        std::memcpy(&acc[r][v], c + r * ldc + v * W, sizeof(V));
      }
    }
  }
  for (Index k = 0; k < kc; ++k) {
    V bv[NV];
    for (int v = 0; v < NV; ++v) std::memcpy(&bv[v], b + k * NR + v * W, sizeof(V));
    for (int r = 0; r < MR; ++r) {
      const double ark = a[k * MR + r];
      for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + ark * bv[v];
    }
  }
  for (int r = 0; r < MR; ++r) {
    for (int v = 0; v < NV; ++v) std::memcpy(c + r * ldc + v * W, &acc[r][v], sizeof(V));
  }
}

using MicroKernel = void (*)(Index, const double*, const double*, double*, Index, bool);

struct KernelShape {
  MicroKernel kernel;
  int mr, nr;
};

// Portable baseline: two-double vectors (SSE2 on x86-64, NEON on aarch64).
void kernel_baseline(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  micro_kernel<4, 2, 2>(kc, a, b, c, ldc, first);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void kernel_avx2(Index kc, const double* a, const double* b,
                                                 double* c, Index ldc, bool first) {
  micro_kernel<6, 2, 4>(kc, a, b, c, ldc, first);
}

__attribute__((target("avx512f"))) void kernel_avx512(Index kc, const double* a, const double* b,
                                                      double* c, Index ldc, bool first) {
  micro_kernel<8, 2, 8>(kc, a, b, c, ldc, first);
}
#endif

KernelShape pick_kernel() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {kernel_avx512, 8, 16};
  if (__builtin_cpu_supports("avx2")) return {kernel_avx2, 6, 8};
#endif
  return {kernel_baseline, 4, 4};
}

const KernelShape& kernel_shape() {
  static const KernelShape shape = pick_kernel();
  return shape;
}

// Cache blocks: KC rows of b and MC rows of a per packed block, NC columns per b panel.
constexpr Index kKC = 256;
constexpr Index kMCStrips = 16;
constexpr Index kNC = 2048;

// a[i0 .. i0+mc) x [p0 .. p0+kc) as strips of MR rows, each kc columns of MR values, zero-padded.
void pack_a(const double* a, Index K, Index i0, Index mc, Index p0, Index kc, int MR, double* dst) {
  for (Index is = 0; is < mc; is += MR) {
    const Index rows = std::min<Index>(MR, mc - is);
    for (Index k = 0; k < kc; ++k) {
      for (Index r = 0; r < MR; ++r) {
        *dst++ = r < rows ? a[(i0 + is + r) * K + p0 + k] : 0.0;
      }
    }
  }
}

// b[p0 .. p0+kc) x [j0 .. j0+nc) as strips of NR columns, each kc rows of NR values, zero-padded.
void pack_b(const double* b, Index N, Index p0, Index kc, Index j0, Index nc, int NR, double* dst) {
  for (Index js = 0; js < nc; js += NR) {
    const Index cols = std::min<Index>(NR, nc - js);
    for (Index k = 0; k < kc; ++k) {
      const double* row = b + (p0 + k) * N + j0 + js;
      for (Index j = 0; j < NR; ++j) *dst++ = j < cols ? row[j] : 0.0;
    }
  }
}

// A partial tile goes through a full-size scratch tile, so the kernel never touches memory
// outside out; the padded lanes are computed and dropped.
void edge_tile(const KernelShape& ks, Index kc, const double* ap, const double* bp, double* c,
               Index ldc, Index rows, Index cols, bool first, double* tile) {
  if (!first) {
    for (Index r = 0; r < rows; ++r) std::copy_n(c + r * ldc, cols, tile + r * ks.nr);
  }
  ks.kernel(kc, ap, bp, tile, ks.nr, first);
  for (Index r = 0; r < rows; ++r) std::copy_n(tile + r * ks.nr, cols, c + r * ldc);
}

void matmul_packed(const double* a, const double* b, double* out, Index M, Index K, Index N,
                   const KernelShape& ks, double* a_pack, double* b_pack, double* tile) {
  const Index MC = kMCStrips * ks.mr;
  for (Index j0 = 0; j0 < N; j0 += kNC) {
    const Index nc = std::min(kNC, N - j0);
    for (Index p0 = 0; p0 < K; p0 += kKC) {
      const Index kc = std::min(kKC, K - p0);
      const bool first = p0 == 0;
      pack_b(b, N, p0, kc, j0, nc, ks.nr, b_pack);
      for (Index i0 = 0; i0 < M; i0 += MC) {
        const Index mc = std::min(MC, M - i0);
        pack_a(a, K, i0, mc, p0, kc, ks.mr, a_pack);
        for (Index js = 0; js < nc; js += ks.nr) {
          const double* bp = b_pack + (js / ks.nr) * kc * ks.nr;
          const Index cols = std::min<Index>(ks.nr, nc - js);
          for (Index is = 0; is < mc; is += ks.mr) {
            const double* ap = a_pack + (is / ks.mr) * kc * ks.mr;
            const Index rows = std::min<Index>(ks.mr, mc - is);
            double* c = out + (i0 + is) * N + j0 + js;
            if (rows == ks.mr && cols == ks.nr) {
              ks.kernel(kc, ap, bp, c, N, first);
            } else {
              edge_tile(ks, kc, ap, bp, c, N, rows, cols, first, tile);
            }
          }
        }
      }
    }
  }
}

Index round_up(Index v, Index to) {
  return (v + to - 1) / to * to;
}

}  // namespace

void matmul_blocks(const double* a, const double* b, double* out, int64_t batch, int64_t M,
                   int64_t K, int64_t N, bool b_batched) {
  if (K == 0 || M * N * K < kSmallProduct) {
    for (Index t = 0; t < batch; ++t) {
      matmul_rows(a + t * M * K, b_batched ? b + t * K * N : b, out + t * M * N, M, K, N);
    }
    return;
  }
  const KernelShape& ks = kernel_shape();
  const Index kc = std::min(kKC, K);
  // One scratch block for the packed panels and the edge tile, left uninitialised: packing
  // writes every value before the kernel reads it.
  const Index a_size = round_up(std::min(kMCStrips * ks.mr, M), ks.mr) * kc;
  const Index b_size = round_up(std::min(kNC, N), ks.nr) * kc;
  const std::unique_ptr<double[]> scratch(new double[a_size + b_size + ks.mr * ks.nr]);
  double* a_pack = scratch.get();
  double* b_pack = a_pack + a_size;
  double* tile = b_pack + b_size;
  for (Index t = 0; t < batch; ++t) {
    matmul_packed(a + t * M * K, b_batched ? b + t * K * N : b, out + t * M * N, M, K, N, ks,
                  a_pack, b_pack, tile);
  }
}
