// The registry of the matrix product: for every target, its candidates (a micro-kernel of its
// matmul_<target>.cpp with one blocking, each block sized for the cache named beside it), the
// path policy of the CPUs it is picked for, and the candidate each path takes until the planner
// has measured. The table of targets (dispatch.cpp) points at each set.
#include <iterator>
#include <string>
#include <vector>

#include "matmul_plan.h"

namespace qel::compute::matmul {

// ---- baseline: every CPU of the architecture ---------------------------------------------------

// Sized for a 256 KB L2, the smallest that CPUs taking this path have.
const Candidate kBaselineCandidates[] = {
    {&kBaselineTile, {Order::in_place, false, 0, 0, 0}},
    // A strip of a of 6 x 256 (12 KB) in L1, read in place (each value broadcast by a shuffle);
    // panels of b of 256 x 128 (256 KB) in L2.
    {&kBaselineTile, {Order::b_panels, false, 256, 128, 0}},
    // A packed strip of a of 256 x 6 vectors (24 KB) in L1, in blocks of 48 rows (192 KB) that
    // stay in L2 beside panels of b of 256 x 64 (128 KB) until their strips have been used.
    {&kBaselineTile, {Order::b_panels, true, 256, 64, 48}},
    // Blocks of a of 48 x 256 vectors (192 KB) in L2; micro-panels of b of 256 x 4 (8 KB) in
    // L1; panels of b of 256 x 2048 (4 MB) in L3.
    {&kBaselineTile, {Order::a_blocks, true, 256, 2048, 48}},
};

// The defaults, path by path: packed, in place, few rows, batched.
extern const KernelSet kBaselineKernels = {
    &kPolicyL2Small,
    kBaselineCandidates,
    std::size(kBaselineCandidates),
    {&kBaselineCandidates[3], &kBaselineCandidates[1], &kBaselineCandidates[0],
     &kBaselineCandidates[3]},
};

#if defined(__x86_64__)

// ---- avx2 --------------------------------------------------------------------------------------

// The smallest L2 of the AVX2 cores is 256 KB (Intel up to Skylake client; 512 KB on Zen 2-3).
const Candidate kAvx2Candidates[] = {
    {&kAvx2Tile, {Order::in_place, false, 0, 0, 0}},
    // A strip of a of 6 x 256 (12 KB) in L1; panels of b of 256 x 96 (192 KB) in L2.
    {&kAvx2Tile, {Order::b_panels, false, 256, 96, 0}},
    // A strip of a of 6 x 512 (24 KB) in L1; panels of b of 512 x 96 (384 KB) in a 512 KB L2:
    // half as many reloads of the partial sums in out.
    {&kAvx2Tile, {Order::b_panels, false, 512, 96, 0}},
    // Blocks of a of 72 x 256 (144 KB) in L2; micro-panels of b of 256 x 8 (16 KB) in L1;
    // panels of b of 256 x 2048 (4 MB) in L3.
    {&kAvx2Tile, {Order::a_blocks, true, 256, 2048, 72}},
    // Blocks of a of 48 x 512 (192 KB) in L2, and micro-panels of b of 512 x 8 (32 KB) that
    // stream from L2 beside them: half as many reloads of the partial sums in out, which cost
    // more than the reads from L2 on cores whose L2 keeps up (Zen 3).
    {&kAvx2Tile, {Order::a_blocks, true, 512, 2048, 48}},
};

// The defaults, path by path: packed, in place, few rows, batched.
extern const KernelSet kAvx2Kernels = {
    &kPolicyL2Small,
    kAvx2Candidates,
    std::size(kAvx2Candidates),
    {&kAvx2Candidates[4], &kAvx2Candidates[2], &kAvx2Candidates[0], &kAvx2Candidates[2]},
};

// ---- avx512 (full width: Intel, AMD from Zen 5) and avx512_split (Zen 4) -----------------------

// Intel cores with AVX-512 have a 1-2 MB L2 and a 32-48 KB L1; Zen 5 a 1 MB L2 and a 48 KB L1.
const Candidate kAvx512Candidates[] = {
    {&kAvx512Tile, {Order::in_place, false, 0, 0, 0}},
    // A strip of a of 8 x 256 (16 KB) in L1; panels of b of 256 x 256 (512 KB) in L2.
    {&kAvx512Tile, {Order::b_panels, false, 256, 256, 0}},
    // A strip of a of 8 x 512 (32 KB) in a 48 KB L1; panels of b of 512 x 128 (512 KB) in L2:
    // half as many reloads of the partial sums in out.
    {&kAvx512Tile, {Order::b_panels, false, 512, 128, 0}},
    // Blocks of a of 144 x 256 (288 KB) in L2; micro-panels of b of 256 x 16 (32 KB) in L1;
    // panels of b of 256 x 2048 (4 MB) in L3.
    {&kAvx512Tile, {Order::a_blocks, true, 256, 2048, 144}},
    // Blocks of a of 96 x 512 (384 KB) in L2, micro-panels of b of 512 x 16 (64 KB) streaming
    // from L2 beside them: half as many reloads of the partial sums in out.
    {&kAvx512Tile, {Order::a_blocks, true, 512, 2048, 96}},
    // The wide tile, in place, and on strips of a of 6 x 512 (24 KB) in L1 with panels of b of
    // 512 x 128 (512 KB) in L2, or 6 x 256 (12 KB) against 256 x 256 (512 KB); blocks of a of
    // 96 x 512 (384 KB) in L2, micro-panels of b of 512 x 32 (128 KB) streaming from L2.
    {&kAvx512WideTile, {Order::in_place, false, 0, 0, 0}},
    {&kAvx512WideTile, {Order::b_panels, false, 512, 128, 0}},
    {&kAvx512WideTile, {Order::b_panels, false, 256, 256, 0}},
    {&kAvx512WideTile, {Order::a_blocks, true, 512, 2048, 96}},
};

// Zen 4 has a 1 MB L2 and a 32 KB L1. Packed pre-broadcast, a takes eight times its size and
// costs about 64 / N of the arithmetic to pack; broadcast in the tile instead, it costs one FP
// slot in twelve.
const Candidate kAvx512SplitCandidates[] = {
    {&kAvx512SplitTile, {Order::in_place, false, 0, 0, 0}},
    // A strip of a of 4 x 256 (8 KB) in L1; panels of b of 256 x 384 (768 KB) in L2.
    {&kAvx512SplitTile, {Order::b_panels, false, 256, 384, 0}},
    // Blocks of a of 96 x 256 (192 KB) in L2; micro-panels of b of 256 x 48 (96 KB) streaming
    // from L2 beside them; panels of b of 256 x 1536 (3 MB) in L3.
    {&kAvx512SplitTile, {Order::a_blocks, true, 256, 1536, 96}},
    // Blocks of a of 48 x 512 (192 KB) in L2, micro-panels of b of 512 x 48 (192 KB) streaming
    // from L2 beside them: half as many reloads of the partial sums in out.
    {&kAvx512SplitTile, {Order::a_blocks, true, 512, 1536, 48}},
    // Pre-broadcast a, in blocks of 96 x 64 vectors (384 KB) in L2 beside panels of b of
    // 64 x 1008 (504 KB); a strip of a of 64 x 4 vectors (16 KB) in L1.
    {&kAvx512SplitBcastTile, {Order::b_panels, true, 64, 1008, 96}},
    // Pre-broadcast blocks of a of 128 x 64 vectors (512 KB) in L2; micro-panels of b of
    // 64 x 48 (24 KB) in L1; panels of b of 64 x 1536 (768 KB) in L2 and L3.
    {&kAvx512SplitBcastTile, {Order::a_blocks, true, 64, 1536, 128}},
};

// The defaults, path by path: packed, in place, few rows, batched. The packed paths take the wide
// tile on strips of 6 x 512: on Zen 5, 3-6 % faster than the 8 x 16 tile on panels of 256 x 256
// (the fixed choice measured on an Intel core before planning existed) from 512^3 to 1024^3 and
// on the layer of 256 x 784 x 512, where the planner's small trial cannot tell them apart by
// more than its margin. Its strip of a, 24 KB, stays within the smallest L1 of these cores.
extern const KernelSet kAvx512Kernels = {
    &kPolicyL2Large,
    kAvx512Candidates,
    std::size(kAvx512Candidates),
    {&kAvx512Candidates[6], &kAvx512Candidates[0], &kAvx512Candidates[0], &kAvx512Candidates[6]},
};

// The defaults, path by path: packed, in place, few rows, batched.
extern const KernelSet kAvx512SplitKernels = {
    &kPolicyL2Large,
    kAvx512SplitCandidates,
    std::size(kAvx512SplitCandidates),
    {&kAvx512SplitCandidates[4], &kAvx512SplitCandidates[1], &kAvx512SplitCandidates[0],
     &kAvx512SplitCandidates[4]},
};

#elif defined(__aarch64__)

// ---- neon --------------------------------------------------------------------------------------

// aarch64 cores have a 64-128 KB L1 and an L2 of 1 MB or more.
const Candidate kNeonCandidates[] = {
    {&kNeonTile, {Order::in_place, false, 0, 0, 0}},
    // A strip of a of 8 x 256 (16 KB) in L1; panels of b of 256 x 252 (504 KB) in L2.
    {&kNeonTile, {Order::b_panels, false, 256, 252, 0}},
    // Blocks of a of 128 x 256 (256 KB) in L2; micro-panels of b of 256 x 6 (12 KB) in L1;
    // panels of b of 256 x 2046 (4 MB) in L3.
    {&kNeonTile, {Order::a_blocks, true, 256, 2046, 128}},
};

// The defaults, path by path: packed, in place, few rows, batched.
extern const KernelSet kNeonKernels = {
    &kPolicyL2Large,
    kNeonCandidates,
    std::size(kNeonCandidates),
    {&kNeonCandidates[1], &kNeonCandidates[1], &kNeonCandidates[0], &kNeonCandidates[1]},
};

#endif

namespace {

// "<kernel>/<order>" and the blocks that order uses: "avx2.6x8/a-blocks/k512/m48/n2048".
std::string candidate_name(const Candidate& c) {
  const Blocking& bl = c.blocking;
  std::string name = c.kernel->name;
  auto add = [&](const char* key, Index v) { name += "/" + (key + std::to_string(v)); };
  switch (bl.order) {
    case Order::in_place:
      return name + "/in-place";
    case Order::b_panels:
      name += "/b-panels";
      add("k", bl.kc);
      add("n", bl.nc);
      if (bl.pack_a) add("m", bl.mc);
      return name;
    case Order::a_blocks:
      name += "/a-blocks";
      add("k", bl.kc);
      add("m", bl.mc);
      add("n", bl.nc);
      return name;
  }
  return name;
}

}  // namespace

const std::vector<Registered>& registry() {
  static const std::vector<Registered> entries = [] {
    std::vector<Registered> all;
    for (const TargetRow& row : target_table()) {
      const KernelSet& set = *row.kernels;
      for (size_t i = 0; i < set.count; ++i) {
        all.push_back({&set.candidates[i], candidate_name(set.candidates[i])});
      }
    }
    return all;
  }();
  return entries;
}

const Registered* find_candidate(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Registered& r : registry()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

const std::string& name_of(const Candidate* c) {
  static const std::string none = "none";
  for (const Registered& r : registry()) {
    if (r.candidate == c) return r.name;
  }
  return none;
}

}  // namespace qel::compute::matmul
