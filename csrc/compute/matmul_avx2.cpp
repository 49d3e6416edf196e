// AVX2 micro-kernels: 256-bit vectors of four doubles and 16 vector registers. A 6 x 8 tile
// holds 12 accumulators, the two vectors of a row of b, a broadcast value of a and a product.
// Broadcasts from memory run on the load ports (Intel from Haswell, AMD Zen), so a is never
// packed pre-broadcast; from L1 the tile runs at the unfused peak on Zen 3.
#include <iterator>

#include "matmul_tile.h"

// Compiled on every architecture, so that the build lists one set of sources; empty elsewhere.
#if defined(__x86_64__)

namespace qel::compute::matmul {
namespace {

constexpr int kRows = 6, kVectors = 2;

QEL_KERNEL_TARGET("avx2")
void packed(Index kc, const double* a, const double* b, double* c, Index ldc, bool first) {
  packed_tile<Vec4, kRows, kVectors, false>(kc, a, b, c, ldc, first);
}

QEL_KERNEL_TARGET("avx2")
void strided(int rows, Index kc, const double* a, Index lda, const double* b, Index ldb, double* c,
             Index ldc, bool first) {
  strided_rows<Vec4, kVectors, kRows>(rows, kc, a, lda, b, ldb, c, ldc, first);
}

QEL_KERNEL_TARGET("avx2")
void strip(int rows, Index cols, Index kc, const double* a, Index lda, const double* b, Index ldb,
           double* c, Index ldc, bool first) {
  strip_rows<Vec4, kVectors, kRows, 16>(rows, cols, kc, a, lda, b, ldb, c, ldc, first);
}

constexpr MicroKernel kTile =
    micro_kernel<kRows, kVectors * 4, 1>("avx2.6x8", Target::avx2, packed, strided, strip);

// The smallest L2 of the AVX2 cores is 256 KB (Intel up to Skylake client; 512 KB on Zen 2-3).
constexpr Candidate kInPlace = in_place(kTile);
// A strip of a of 6 x 256 (12 KB) in L1; panels of b of 256 x 96 (192 KB) in a 256 KB L2.
constexpr Candidate kPanels256 = b_panels(kTile, 256, 96);
// A strip of a of 6 x 512 (24 KB) in L1; panels of b of 512 x 96 (384 KB) in a 512 KB L2:
// half as many reloads of the partial sums in out.
constexpr Candidate kPanels512 = b_panels(kTile, 512, 96);
// Blocks of a of 72 x 256 (144 KB) in a 256 KB L2; micro-panels of b of 256 x 8 (16 KB) in L1;
// panels of b of 256 x 2048 (4 MB) in L3.
constexpr Candidate kBlocks256 = a_blocks(kTile, 256, 72, 2048);
// Blocks of a of 48 x 512 (192 KB) in a 256 KB L2, and micro-panels of b of 512 x 8 (32 KB)
// that stream from L2 beside them: half as many reloads of the partial sums in out, which cost
// more than the reads from L2 on cores whose L2 keeps up (Zen 3).
constexpr Candidate kBlocks512 = a_blocks(kTile, 512, 48, 2048);

constexpr const Candidate* kCandidates[] = {&kInPlace, &kPanels256, &kPanels512, &kBlocks256,
                                            &kBlocks512};

}  // namespace

extern constexpr KernelSet kAvx2Kernels = {
    &kPolicyL2Small,
    kCandidates,
    std::size(kCandidates),
    {
        &kBlocks512,  // packed
        &kPanels512,  // in place
        &kInPlace,    // few rows
        &kPanels512,  // batched
    },
};
static_assert(checks::well_formed(kAvx2Kernels, Target::avx2));

}  // namespace qel::compute::matmul

#endif  // defined(__x86_64__)
