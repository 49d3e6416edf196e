// AVX2 micro-kernels: 256-bit vectors of four doubles and 16 vector registers. A 6 x 8 tile
// holds 12 accumulators, the two vectors of a row of b, a broadcast value of a and a product.
// Broadcasts from memory run on the load ports (Intel from Haswell, AMD Zen), so a is never
// packed pre-broadcast; from L1 the tile runs at the unfused peak on Zen 3.
#include "matmul_tile.h"

// Compiled on every architecture, so that the build lists one set of sources; empty elsewhere.
#if defined(__x86_64__)

namespace qel::compute::matmul {
namespace {

constexpr int kRows = 6, kVectors = 2;

QEL_KERNEL_TARGET("avx2")
void packed(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  packed_tile<Vec4, kRows, kVectors, false>(kc, a, b, c, ldc, first);
}

QEL_KERNEL_TARGET("avx2")
void strided(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb, double* c,
             Index ldc, bool first) {
  strided_rows<Vec4, kVectors, kRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

QEL_KERNEL_TARGET("avx2")
void strip(int rows, Index cols, Index kc, const double* a, Index lda, const double* b, Index ldb,
           double* c, Index ldc, bool first) {
  strip_rows<Vec4, kVectors, kRows, 16>(rows, cols, kc, a, lda, b, ldb, c, ldc, first);
}

}  // namespace

const MicroKernel kAvx2Tile = {
    "avx2.6x8", Target::avx2, kRows, kVectors * 4, 1, packed, strided, strip,
};
}  // namespace qel::compute::matmul

#endif  // defined(__x86_64__)
