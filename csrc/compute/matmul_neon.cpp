// NEON micro-kernels for aarch64: two-double vectors and 32 vector registers. An 8 x 6 tile
// holds 24 accumulators, the three vectors of a row of b, a broadcast value of a and a product.
#include <iterator>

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

constexpr MicroKernel kTile =
    micro_kernel<kRows, kVectors * 2, 1>("neon.8x6", Target::neon, packed, strided, strip);

// aarch64 cores have a 64-128 KB L1 and an L2 of 1 MB or more.
constexpr Candidate kInPlace = in_place(kTile);
// A strip of a of 8 x 256 (16 KB) in L1; panels of b of 256 x 252 (504 KB) in L2.
constexpr Candidate kPanels = b_panels(kTile, 256, 252);
// Blocks of a of 128 x 256 (256 KB) in L2; micro-panels of b of 256 x 6 (12 KB) in L1; panels
// of b of 256 x 2046 (4 MB) in L3.
constexpr Candidate kBlocks = a_blocks(kTile, 256, 128, 2046);

constexpr const Candidate* kCandidates[] = {&kInPlace, &kPanels, &kBlocks};

}  // namespace

extern constexpr KernelSet kNeonKernels = {
    &kPolicyL2Large,
    kCandidates,
    std::size(kCandidates),
    {
        &kPanels,   // packed
        &kPanels,   // in place
        &kInPlace,  // few rows
        &kPanels,   // batched
    },
};
static_assert(checks::well_formed(kNeonKernels, Target::neon));

}  // namespace qel::compute::matmul

#endif  // defined(__aarch64__)
