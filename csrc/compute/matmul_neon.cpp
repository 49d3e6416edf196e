// NEON micro-kernels for aarch64: two-double vectors and 32 vector registers. An 8 x 6 tile
// holds 24 accumulators, the three vectors of a row of b, a broadcast value of a and a product.
#include "matmul_tile.h"

// Compiled on every architecture, so that the build lists one set of sources; empty elsewhere.
#if defined(__aarch64__)

namespace qel::compute::matmul {
namespace {

constexpr int kRows = 8, kVectors = 3;

void packed(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  packed_tile<Vec2, kRows, kVectors, false>(kc, a, b, c, ldc, first);
}

void strided(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb, double* c,
             Index ldc, bool first) {
  strided_rows<Vec2, kVectors, kRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

void strip(int rows, Index cols, Index kc, const double* a, Index lda, const double* b, Index ldb,
           double* c, Index ldc, bool first) {
  strip_rows<Vec2, kVectors, kRows, 32>(rows, cols, kc, a, lda, b, ldb, c, ldc, first);
}

}  // namespace

const MicroKernel kNeonTile = {
    "neon.8x6", Target::neon, kRows, kVectors * 2, 1, packed, strided, strip,
};
}  // namespace qel::compute::matmul

#endif  // defined(__aarch64__)
