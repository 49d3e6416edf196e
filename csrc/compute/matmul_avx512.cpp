// AVX-512 micro-kernels: 512-bit vectors of eight doubles and 32 vector registers, for two kinds
// of core: those that execute 512-bit instructions at full width (Intel; AMD from Zen 5), and
// those that split each into two 256-bit halves (AMD Zen 4). Both run on either; the planner
// measures which is faster on the CPU at hand, and the dispatch table's guess holds until then.
#include <iterator>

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

constexpr MicroKernel kFullTile = micro_kernel<kFullRows, kFullVectors * 8, 1>(
    "avx512.8x16", Target::avx512, packed_full, strided_full, strip_full);

constexpr MicroKernel kWideTile = micro_kernel<kWideRows, kWideVectors * 8, 1>(
    "avx512.6x32", Target::avx512, packed_wide, strided_wide, strip_wide);

constexpr MicroKernel kSplitTile = micro_kernel<kSplitRows, kSplitVectors * 8, 1>(
    "avx512_split.4x48", Target::avx512_split, packed_split, strided_split, strip_split);

constexpr MicroKernel kSplitBcastTile =
    micro_kernel<kSplitRows, kSplitVectors * 8, 8>("avx512_split.4x48.bcast", Target::avx512_split,
                                                   packed_split_bcast, strided_split, strip_split);

// ---- avx512 (full width: Intel, AMD from Zen 5) ----------------------------------------------

// Intel cores with AVX-512 have a 1-2 MB L2 and a 32-48 KB L1; Zen 5 a 1 MB L2 and a 48 KB L1.
constexpr Candidate kInPlace = in_place(kFullTile);
// A strip of a of 8 x 256 (16 KB) in L1; panels of b of 256 x 256 (512 KB) in L2.
constexpr Candidate kPanels256 = b_panels(kFullTile, 256, 256);
// A strip of a of 8 x 512 (32 KB) in a 48 KB L1; panels of b of 512 x 128 (512 KB) in L2:
// half as many reloads of the partial sums in out.
constexpr Candidate kPanels512 = b_panels(kFullTile, 512, 128);
// Blocks of a of 144 x 256 (288 KB) in L2; micro-panels of b of 256 x 16 (32 KB) in L1;
// panels of b of 256 x 2048 (4 MB) in L3.
constexpr Candidate kBlocks256 = a_blocks(kFullTile, 256, 144, 2048);
// Blocks of a of 96 x 512 (384 KB) in L2, micro-panels of b of 512 x 16 (64 KB) streaming
// from L2 beside them: half as many reloads of the partial sums in out.
constexpr Candidate kBlocks512 = a_blocks(kFullTile, 512, 96, 2048);
// The wide tile, in place, and on strips of a of 6 x 512 (24 KB) in L1 with panels of b of
// 512 x 128 (512 KB) in L2, or 6 x 256 (12 KB) against 256 x 256 (512 KB); blocks of a of
// 96 x 512 (384 KB) in L2, micro-panels of b of 512 x 32 (128 KB) streaming from L2.
constexpr Candidate kWideInPlace = in_place(kWideTile);
constexpr Candidate kWidePanels512 = b_panels(kWideTile, 512, 128);
constexpr Candidate kWidePanels256 = b_panels(kWideTile, 256, 256);
constexpr Candidate kWideBlocks512 = a_blocks(kWideTile, 512, 96, 2048);
// The wide tile against panels of b of 1024 x 64 (512 KB) in L2, its strips of a (6 x 1024,
// 48 KB) streaming from L2 beside them: k up to 1024 in one block, so that no partial sum is
// reloaded, and each strip serves two tiles.
constexpr Candidate kWidePanelsLong = b_panels_streaming_a(kWideTile, 1024, 64);

constexpr const Candidate* kCandidates[] = {
    &kInPlace,     &kPanels256,     &kPanels512,     &kBlocks256,     &kBlocks512,
    &kWideInPlace, &kWidePanels512, &kWidePanels256, &kWideBlocks512, &kWidePanelsLong,
};

// ---- avx512_split (Zen 4) --------------------------------------------------------------------

// Zen 4 has a 1 MB L2 and a 32 KB L1. Packed pre-broadcast, a takes eight times its size and
// costs about 64 / N of the arithmetic to pack; broadcast in the tile instead, it costs one FP
// slot in twelve.
constexpr Candidate kSplitInPlace = in_place(kSplitTile);
// A strip of a of 4 x 256 (8 KB) in L1; panels of b of 256 x 384 (768 KB) in L2.
constexpr Candidate kSplitPanels = b_panels(kSplitTile, 256, 384);
// Blocks of a of 96 x 256 (192 KB) in L2; micro-panels of b of 256 x 48 (96 KB) streaming
// from L2 beside them; panels of b of 256 x 1536 (3 MB) in L3.
constexpr Candidate kSplitBlocks256 = a_blocks(kSplitTile, 256, 96, 1536);
// Blocks of a of 48 x 512 (192 KB) in L2, micro-panels of b of 512 x 48 (192 KB) streaming
// from L2 beside them: half as many reloads of the partial sums in out.
constexpr Candidate kSplitBlocks512 = a_blocks(kSplitTile, 512, 48, 1536);
// Pre-broadcast a, in blocks of 96 x 64 vectors (384 KB) in L2 beside panels of b of
// 64 x 1008 (504 KB); a strip of a of 64 x 4 vectors (16 KB) in L1.
constexpr Candidate kBcastPanels = b_panels_packing_a(kSplitBcastTile, 64, 1008, 96);
// Pre-broadcast blocks of a of 128 x 64 vectors (512 KB) in L2; micro-panels of b of
// 64 x 48 (24 KB) in L1; panels of b of 64 x 1536 (768 KB) in L2 and L3.
constexpr Candidate kBcastBlocks = a_blocks(kSplitBcastTile, 64, 128, 1536);

constexpr const Candidate* kSplitCandidates[] = {
    &kSplitInPlace, &kSplitPanels, &kSplitBlocks256, &kSplitBlocks512, &kBcastPanels, &kBcastBlocks,
};

}  // namespace

// The packed paths take the wide tile on panels of 1024 x 64: on Zen 5, 2-3.5 % faster than on
// panels of 512 x 128 at 1024^3 and on the layer of 256 x 784 x 512 (no partial sum reloaded),
// within 0.5 % of it at 512^3 and 256 x 512 x 512, where the planner's small trial cannot tell
// them apart; those were 3-6 % faster than the 8 x 16 tile on panels of 256 x 256 (the fixed
// choice measured on an Intel core before planning existed). The panel and its strip of a,
// 560 KB, stay within the smallest L2 of these cores. The wide tile in place too: on Zen 5 as fast
// as 8 x 16 on 1 row against 1024 x 1024 and 2-7 % faster on 4 and 16, from 64^3 to 256^3 and on
// 100 x 300 x 200 up to 4 % faster, ties that the planner's trials leave to the default.
extern constexpr KernelSet kAvx512Kernels = {
    &kPolicyL2Large,
    kCandidates,
    std::size(kCandidates),
    {
        &kWidePanelsLong,  // packed
        &kWideInPlace,     // in place
        &kWideInPlace,     // few rows
        &kWidePanelsLong,  // batched
    },
};
static_assert(checks::well_formed(kAvx512Kernels, Target::avx512));

extern constexpr KernelSet kAvx512SplitKernels = {
    &kPolicyL2Large,
    kSplitCandidates,
    std::size(kSplitCandidates),
    {
        &kBcastPanels,   // packed
        &kSplitPanels,   // in place
        &kSplitInPlace,  // few rows
        &kBcastPanels,   // batched
    },
};
static_assert(checks::well_formed(kAvx512SplitKernels, Target::avx512_split));

}  // namespace qel::compute::matmul

#endif  // defined(__x86_64__)
