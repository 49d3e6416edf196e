// NEON micro-kernels for aarch64: two-double vectors and 32 vector registers. An 8 x 6 tile
// holds 24 accumulators, the three vectors of a row of b, a broadcast value of a and a product.
#include "matmul_tile.h"

// Compiled on every architecture, so that the build lists one set of sources; empty elsewhere.
#if defined(__aarch64__)

namespace qel_matmul {
namespace {

constexpr int kRows = 8, kVectors = 3;

void strided(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb, double* c,
             Index ldc, bool first) {
  strided_rows<Vec2, kVectors, kRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

}  // namespace

const MatmulKernels kNeonKernels = {
    Target::neon,
    /*mr=*/kRows,
    /*nr=*/kVectors * 2,
    /*a_lanes=*/0,
    // A strip of a is 8 x 256 values (16 KB) in a 64-128 KB L1; a panel of b of 256 x 252
    // values (504 KB) stays in a 1 MB or larger L2.
    /*kc=*/256,
    /*nc=*/252,
    /*mc=*/1536,
    // b up to 512 KB is read in place; in place, 16 rows of b stream at a time for one strip of
    // rows, and blocks of about 256 KB are re-read from L2 for several.
    /*inplace_b=*/65536,
    /*pack_min_m=*/96,
    /*stream_kc=*/16,
    /*inplace_block=*/32768,
    /*packed=*/nullptr,
    strided,
};

}  // namespace qel_matmul

#endif  // defined(__aarch64__)
