// Baseline micro-kernels: two-double vectors, which every x86-64 CPU (SSE2) and every other CPU
// the compiler targets can run. With 16 vector registers, a 6 x 4 tile holds 12 accumulators,
// the two vectors of a row of b, a value of a and a product. SSE2 has no broadcast load, so a is
// packed with every value already repeated across a vector: a load instead of a shuffle.
#include "matmul_tile.h"

namespace qel::compute::matmul {
namespace {

constexpr int kRows = 6, kVectors = 2;

void packed(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  packed_tile<Vec2, kRows, kVectors, true>(kc, a, b, c, ldc, first);
}

void strided(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb, double* c,
             Index ldc, bool first) {
  strided_rows<Vec2, kVectors, kRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

void strip(int rows, Index cols, Index kc, const double* a, Index lda, const double* b, Index ldb,
           double* c, Index ldc, bool first) {
  strip_rows<Vec2, kVectors, kRows, 16>(rows, cols, kc, a, lda, b, ldb, c, ldc, first);
}

}  // namespace

const MicroKernel kBaselineTile = {
    "baseline.6x4.bcast", Target::baseline, kRows, kVectors * 2, 2, packed, strided, strip,
};
}  // namespace qel::compute::matmul
