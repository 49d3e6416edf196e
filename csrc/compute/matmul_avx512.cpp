// AVX-512 micro-kernels: 512-bit vectors of eight doubles and 32 vector registers, for two kinds
// of core: those that execute 512-bit instructions at full width (Intel; AMD from Zen 5), and
// those that split each into two 256-bit halves (AMD Zen 4). Both run on either; the planner
// measures which is faster on the CPU at hand, and the dispatch table's guess holds until then.
#include "matmul_tile.h"

// Compiled on every architecture, so that the build lists one set of sources; empty elsewhere.
#if defined(__x86_64__)

namespace qel::compute::matmul {
namespace {

// Full width (Intel): an 8 x 16 tile, 16 accumulators, with a broadcast from memory per row of
// a, which these cores execute on a load port.
constexpr int kFullRows = 8, kFullVectors = 2;

QEL_KERNEL_TARGET("avx512f")
void packed_full(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  packed_tile<Vec8, kFullRows, kFullVectors, false>(kc, a, b, c, ldc, first);
}

QEL_KERNEL_TARGET("avx512f")
void strided_full(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb,
                  double* c, Index ldc, bool first) {
  strided_rows<Vec8, kFullVectors, kFullRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

QEL_KERNEL_TARGET("avx512f")
void strip_full(int rows, Index cols, Index kc, const double* a, Index lda, const double* b,
                Index ldb, double* c, Index ldc, bool first) {
  strip_rows<Vec8, kFullVectors, kFullRows, 32>(rows, cols, kc, a, lda, b, ldb, c, ldc, first);
}

// Full width, wide (Zen 5): a 6 x 32 tile, 24 accumulators, four loads of b per row of a, so
// that a broadcast serves eight arithmetic instructions instead of four. From L1 it runs at
// 0.97 of the 512-bit limit on Zen 5 against 0.95 for 8 x 16, and its strips of a are 6 rows
// instead of 8, so fewer rows of a share the L1 sets beside the stream of b.
constexpr int kWideRows = 6, kWideVectors = 4;

QEL_KERNEL_TARGET("avx512f")
void packed_wide(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  packed_tile<Vec8, kWideRows, kWideVectors, false>(kc, a, b, c, ldc, first);
}

QEL_KERNEL_TARGET("avx512f")
void strided_wide(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb,
                  double* c, Index ldc, bool first) {
  strided_rows<Vec8, kWideVectors, kWideRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

QEL_KERNEL_TARGET("avx512f")
void strip_wide(int rows, Index cols, Index kc, const double* a, Index lda, const double* b,
                Index ldb, double* c, Index ldc, bool first) {
  strip_rows<Vec8, kWideVectors, kWideRows, 32>(rows, cols, kc, a, lda, b, ldb, c, ldc, first);
}

// Split (Zen 4): a 4 x 48 tile, 24 accumulators, six loads of b per row of a, so that one
// broadcast serves twelve arithmetic instructions. Zen 4's broadcasts take an FP pipe, so a can
// also come packed with every value already a full vector: a load instead of a broadcast, for
// eight times the packing of a.
constexpr int kSplitRows = 4, kSplitVectors = 6;

QEL_KERNEL_TARGET("avx512f")
void packed_split(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  packed_tile<Vec8, kSplitRows, kSplitVectors, false>(kc, a, b, c, ldc, first);
}

QEL_KERNEL_TARGET("avx512f")
void packed_split_bcast(Index kc, const double* a, const double* b, double* c, Index ldc,
                        bool first) {
  packed_tile<Vec8, kSplitRows, kSplitVectors, true>(kc, a, b, c, ldc, first);
}

QEL_KERNEL_TARGET("avx512f")
void strided_split(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb,
                   double* c, Index ldc, bool first) {
  strided_rows<Vec8, kSplitVectors, kSplitRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

QEL_KERNEL_TARGET("avx512f")
void strip_split(int rows, Index cols, Index kc, const double* a, Index lda, const double* b,
                 Index ldb, double* c, Index ldc, bool first) {
  strip_rows<Vec8, kSplitVectors, kSplitRows, 32>(rows, cols, kc, a, lda, b, ldb, c, ldc, first);
}

}  // namespace

const MicroKernel kAvx512Tile = {
    "avx512.8x16", Target::avx512, kFullRows,  kFullVectors * 8, 1,
    packed_full,   strided_full,   strip_full,
};

const MicroKernel kAvx512WideTile = {
    "avx512.6x32", Target::avx512, kWideRows,  kWideVectors * 8, 1,
    packed_wide,   strided_wide,   strip_wide,
};

const MicroKernel kAvx512SplitTile = {
    "avx512_split.4x48", Target::avx512_split, kSplitRows,  kSplitVectors * 8, 1,
    packed_split,        strided_split,        strip_split,
};

const MicroKernel kAvx512SplitBcastTile = {
    "avx512_split.4x48.bcast", Target::avx512_split, kSplitRows,  kSplitVectors * 8, 8,
    packed_split_bcast,        strided_split,        strip_split,
};
}  // namespace qel::compute::matmul

#endif  // defined(__x86_64__)
