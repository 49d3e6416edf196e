// AVX2 micro-kernels: 256-bit vectors of four doubles and 16 vector registers. A 6 x 8 tile
// holds 12 accumulators, the two vectors of a row of b, a broadcast value of a and a product.
#include "matmul_tile.h"

// Compiled on every architecture, so that the build lists one set of sources; empty elsewhere.
#if defined(__x86_64__)

namespace qel_matmul {
namespace {

constexpr int kRows = 6, kVectors = 2;

__attribute__((target("avx2"))) void strided(int rows, Index kc, const double* a, Index lda,
                                             const double* b, Index ldb, double* c, Index ldc,
                                             bool first) {
  strided_rows<Vec4, kVectors, kRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

}  // namespace

const MatmulKernels kAvx2Kernels = {
    Target::avx2,
    /*mr=*/kRows,
    /*nr=*/kVectors * 4,
    /*a_lanes=*/0,
    // A strip of a is 6 x 256 values (12 KB) in a 32 KB L1; a panel of b of 256 x 96 values
    // (192 KB) stays in the 256 KB L2 of the smallest AVX2 cores.
    /*kc=*/256,
    /*nc=*/96,
    /*mc=*/1536,
    // b up to 128 KB is read in place; in place, 16 rows of b stream at a time for one strip of
    // rows, and blocks of about 128 KB are re-read from L2 for several.
    /*inplace_b=*/16384,
    /*pack_min_m=*/96,
    /*stream_kc=*/16,
    /*inplace_block=*/16384,
    /*packed=*/nullptr,
    strided,
};

}  // namespace qel_matmul

#endif  // defined(__x86_64__)
