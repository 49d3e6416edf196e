// AVX-512 micro-kernels: 512-bit vectors of eight doubles and 32 vector registers, in two
// tunings of the same instructions.
#include "matmul_tile.h"

// Compiled on every architecture, so that the build lists one set of sources; empty elsewhere.
#if defined(__x86_64__)

namespace qel_matmul {
namespace {

// Cores that run 512-bit instructions at full width (Intel): an 8 x 16 tile, 16 accumulators,
// with a broadcast from memory per row of a, which these cores execute on a load port.
constexpr int kFullRows = 8, kFullVectors = 2;

__attribute__((target("avx512f"))) void strided_full(int rows, Index kc, const double* a, Index lda,
                                                     const double* b, Index ldb, double* c,
                                                     Index ldc, bool first) {
  strided_rows<Vec8, kFullVectors, kFullRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

// Cores that split each 512-bit instruction into two 256-bit halves (AMD Zen 4), where a
// broadcast takes the same pipes as the arithmetic: a 4 x 48 tile, 24 accumulators, with a
// packed so that every value is already a full vector (a load, not a broadcast).
constexpr int kSplitRows = 4, kSplitVectors = 6;

__attribute__((target("avx512f"))) void packed_split(Index kc, const double* a, const double* b,
                                                     double* c, Index ldc, bool first) {
  packed_tile<Vec8, kSplitRows, kSplitVectors, true>(kc, a, b, c, ldc, first);
}

__attribute__((target("avx512f"))) void strided_split(int rows, Index kc, const double* a,
                                                      Index lda, const double* b, Index ldb,
                                                      double* c, Index ldc, bool first) {
  strided_rows<Vec8, kSplitVectors, kSplitRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

}  // namespace

const MatmulKernels kAvx512Kernels = {
    Target::avx512,
    /*mr=*/kFullRows,
    /*nr=*/kFullVectors * 8,
    /*a_lanes=*/0,
    // A strip of a is 8 x 256 values (16 KB) in a 32-48 KB L1; a panel of b of 256 x 256 values
    // (512 KB) stays in a 1-2 MB L2.
    /*kc=*/256,
    /*nc=*/256,
    /*mc=*/1536,
    // b up to 512 KB is read in place; in place, 16 rows of b stream at a time for one strip of
    // rows, and blocks of about 256 KB are re-read from L2 for several.
    /*inplace_b=*/65536,
    /*pack_min_m=*/96,
    /*stream_kc=*/16,
    /*inplace_block=*/32768,
    /*packed=*/nullptr,
    strided_full,
};

const MatmulKernels kAvx512SplitKernels = {
    Target::avx512_split,
    /*mr=*/kSplitRows,
    /*nr=*/kSplitVectors * 8,
    /*a_lanes=*/8,
    // A packed strip of a is 64 x 4 vectors (16 KB) in a 32 KB L1; a panel of b of 64 x 1008
    // values (504 KB) stays in a 1 MB L2.
    /*kc=*/64,
    /*nc=*/1008,
    /*mc=*/1536,
    // b up to 512 KB is read in place; in place, 16 rows of b stream at a time for one strip of
    // rows, and blocks of about 256 KB are re-read from L2 for several.
    /*inplace_b=*/65536,
    /*pack_min_m=*/96,
    /*stream_kc=*/16,
    /*inplace_block=*/32768,
    packed_split,
    strided_split,
};

}  // namespace qel_matmul

#endif  // defined(__x86_64__)
