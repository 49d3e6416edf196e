// AVX-512 micro-kernels: 512-bit vectors of eight doubles and 32 vector registers, for two kinds
// of core: those that execute 512-bit instructions at full width (Intel; AMD from Zen 5), and
// those that split each into two 256-bit halves (AMD Zen 4). Both run on either; the planner
// measures which is faster on the CPU at hand, and the dispatch table's guess holds until then.
#include <iterator>

#include "matmul_tile.h"

// Compiled on every architecture, so that the build lists one set of sources; empty elsewhere.
#if defined(__x86_64__)

namespace qel_matmul {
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

const MicroKernel kFullTile = {
    "avx512.8x16", Target::avx512, kFullRows,  kFullVectors * 8, 1,
    packed_full,   strided_full,   strip_full,
};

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

const MicroKernel kSplitTile = {
    "avx512_split.4x48", Target::avx512_split, kSplitRows,  kSplitVectors * 8, 1,
    packed_split,        strided_split,        strip_split,
};
const MicroKernel kSplitBcastTile = {
    "avx512_split.4x48.bcast", Target::avx512_split, kSplitRows,  kSplitVectors * 8, 8,
    packed_split_bcast,        strided_split,        strip_split,
};

// Intel cores with AVX-512 have a 1-2 MB L2 and a 32-48 KB L1.
const Candidate kFullCandidates[] = {
    {&kFullTile, {Order::in_place, false, 0, 0, 0}},
    // A strip of a of 8 x 256 (16 KB) in L1; panels of b of 256 x 256 (512 KB) in L2.
    {&kFullTile, {Order::b_panels, false, 256, 256, 0}},
    // A strip of a of 8 x 512 (32 KB) in a 48 KB L1; panels of b of 512 x 128 (512 KB) in L2:
    // half as many reloads of the partial sums in out.
    {&kFullTile, {Order::b_panels, false, 512, 128, 0}},
    // Blocks of a of 144 x 256 (288 KB) in L2; micro-panels of b of 256 x 16 (32 KB) in L1;
    // panels of b of 256 x 2048 (4 MB) in L3.
    {&kFullTile, {Order::a_blocks, true, 256, 2048, 144}},
    // Blocks of a of 96 x 512 (384 KB) in L2, micro-panels of b of 512 x 16 (64 KB) streaming
    // from L2 beside them: half as many reloads of the partial sums in out.
    {&kFullTile, {Order::a_blocks, true, 512, 2048, 96}},
};

// Zen 4 has a 1 MB L2 and a 32 KB L1. Packed pre-broadcast, a takes eight times its size and
// costs about 64 / N of the arithmetic to pack; broadcast in the tile instead, it costs one FP
// slot in twelve.
const Candidate kSplitCandidates[] = {
    {&kSplitTile, {Order::in_place, false, 0, 0, 0}},
    // A strip of a of 4 x 256 (8 KB) in L1; panels of b of 256 x 384 (768 KB) in L2.
    {&kSplitTile, {Order::b_panels, false, 256, 384, 0}},
    // Blocks of a of 96 x 256 (192 KB) in L2; micro-panels of b of 256 x 48 (96 KB) streaming
    // from L2 beside them; panels of b of 256 x 1536 (3 MB) in L3.
    {&kSplitTile, {Order::a_blocks, true, 256, 1536, 96}},
    // Blocks of a of 48 x 512 (192 KB) in L2, micro-panels of b of 512 x 48 (192 KB) streaming
    // from L2 beside them: half as many reloads of the partial sums in out.
    {&kSplitTile, {Order::a_blocks, true, 512, 1536, 48}},
    // Pre-broadcast a, in blocks of 96 x 64 vectors (384 KB) in L2 beside panels of b of
    // 64 x 1008 (504 KB); a strip of a of 64 x 4 vectors (16 KB) in L1.
    {&kSplitBcastTile, {Order::b_panels, true, 64, 1008, 96}},
    // Pre-broadcast blocks of a of 128 x 64 vectors (512 KB) in L2; micro-panels of b of
    // 64 x 48 (24 KB) in L1; panels of b of 64 x 1536 (768 KB) in L2 and L3.
    {&kSplitBcastTile, {Order::a_blocks, true, 64, 1536, 128}},
};

}  // namespace

// Until the planner has measured: packed, in place, few rows, batched.
const KernelSet kAvx512Set = {
    Target::avx512,
    &kPolicyL2Large,
    kFullCandidates,
    std::size(kFullCandidates),
    {&kFullCandidates[1], &kFullCandidates[0], &kFullCandidates[0], &kFullCandidates[1]},
};

const KernelSet kAvx512SplitSet = {
    Target::avx512_split,
    &kPolicyL2Large,
    kSplitCandidates,
    std::size(kSplitCandidates),
    {&kSplitCandidates[4], &kSplitCandidates[1], &kSplitCandidates[0], &kSplitCandidates[4]},
};

}  // namespace qel_matmul

#endif  // defined(__x86_64__)
