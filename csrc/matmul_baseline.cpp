// Baseline micro-kernels: two-double vectors, which every x86-64 CPU (SSE2) and every other CPU
// the compiler targets can run. With 16 vector registers, a 6 x 4 tile holds 12 accumulators,
// the two vectors of a row of b, a value of a and a product. SSE2 has no broadcast load, so a is
// packed with every value already repeated across a vector: a load instead of a shuffle.
#include "matmul_tile.h"

namespace qel_matmul {
namespace {

constexpr int kRows = 6, kVectors = 2;

void packed(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  packed_tile<Vec2, kRows, kVectors, true>(kc, a, b, c, ldc, first);
}

void strided(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb, double* c,
             Index ldc, bool first) {
  strided_rows<Vec2, kVectors, kRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

}  // namespace

const MatmulKernels kBaselineKernels = {
    Target::baseline,
    /*mr=*/kRows,
    /*nr=*/kVectors * 2,
    /*a_lanes=*/2,
    // A packed strip of a is 256 x 6 vectors (24 KB) in a 32 KB L1; a panel of b of 256 x 128
    // values (256 KB) fits the smallest L2 of the CPUs that take this path.
    /*kc=*/256,
    /*nc=*/128,
    /*mc=*/1536,
    // b up to 128 KB is read in place; in place, 16 rows of b stream at a time for one strip of
    // rows, and blocks of about 128 KB are re-read from L2 for several.
    /*inplace_b=*/16384,
    /*pack_min_m=*/96,
    /*stream_kc=*/16,
    /*inplace_block=*/16384,
    packed,
    strided,
};

}  // namespace qel_matmul
