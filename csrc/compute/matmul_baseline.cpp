// Baseline micro-kernels: two-double vectors, which every x86-64 CPU (SSE2) and every other CPU
// the compiler targets can run. With 16 vector registers, a 6 x 4 tile holds 12 accumulators,
// the two vectors of a row of b, a value of a and a product. SSE2 has no broadcast load, so a is
// packed with every value already repeated across a vector: a load instead of a shuffle.
#include <iterator>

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

constexpr MicroKernel kTile = micro_kernel<kRows, kVectors * 2, 2>(
    "baseline.6x4.bcast", Target::baseline, packed, strided, strip);

// Sized for a 256 KB L2, the smallest that CPUs taking this path have.
constexpr Candidate kInPlace = in_place(kTile);
// A strip of a of 6 x 256 (12 KB) in L1, read in place (each value broadcast by a shuffle);
// panels of b of 256 x 128 (256 KB) in L2.
constexpr Candidate kPanels = b_panels(kTile, 256, 128);
// A packed strip of a of 256 x 6 vectors (24 KB) in L1, in blocks of 48 rows (192 KB) that
// stay in L2 beside panels of b of 256 x 64 (128 KB) until their strips have been used.
constexpr Candidate kPanelsPackingA = b_panels_packing_a(kTile, 256, 64, 48);
// Blocks of a of 48 x 256 vectors (192 KB) in L2; micro-panels of b of 256 x 4 (8 KB) in L1;
// panels of b of 256 x 2048 (4 MB) in L3.
constexpr Candidate kBlocks = a_blocks(kTile, 256, 48, 2048);

constexpr const Candidate* kCandidates[] = {&kInPlace, &kPanels, &kPanelsPackingA, &kBlocks};

}  // namespace

extern constexpr KernelSet kBaselineKernels = {
    &kPolicyL2Small,
    kCandidates,
    std::size(kCandidates),
    {
        &kBlocks,   // packed
        &kPanels,   // in place
        &kInPlace,  // few rows
        &kBlocks,   // batched
    },
};
static_assert(checks::well_formed(kBaselineKernels, Target::baseline));

}  // namespace qel::compute::matmul
