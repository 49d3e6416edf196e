// The CPU-specific part of the matrix product and the choices made around it, in three parts:
// - MicroKernel: a register tile compiled for one target: its size, how it wants a, its
//   functions;
// - Blocking: how the portable loop nest (matmul.cpp) walks the caches around that kernel: the
//   order of its loops and the size of each block, each block sized for one cache;
// - PathPolicy: which path a product of a given shape takes, a preset per size of L2.
// A Candidate is a kernel with one blocking. Every candidate gives the same bits; the planner
// (matmul_plan.cpp) times those that this CPU runs and keeps the fastest for each path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dispatch.h"

namespace qel::compute::matmul {

using Index = int64_t;

// c (mr x nr, row stride ldc) = (first ? +0.0 : c) + the kc products a(r, k) * b(k, :), added
// in increasing k, with a and b packed: a as kc groups of mr values, each repeated a_lanes times,
// b as kc rows of nr values.
using PackedTile = void (*)(Index kc, const double* a, const double* b, double* c, Index ldc,
                            bool first);

// The same for `rows` <= mr rows of a read in place (row stride lda, k contiguous), and b read
// with k stride ldb: in place, or a packed micro-panel (ldb = nr).
using StridedTile = void (*)(int rows, Index kc, const double* a, Index lda, const double* b,
                             Index ldb, double* c, Index ldc, bool first);

// The same for a strip of `rows` <= mr rows against `cols` columns (whole vectors), both read
// in place: fewer rows take wider tiles, so that as many sums are in flight as in a full tile
// (each one is a chain of dependent additions) and each row of b is read in longer runs; the
// columns past the last wide tile take a tile of only the vectors they fill.
using StripTile = void (*)(int rows, Index cols, Index kc, const double* a, Index lda,
                           const double* b, Index ldb, double* c, Index ldc, bool first);

struct MicroKernel {
  const char* name;  // "<target>.<mr>x<nr>", with ".bcast" when a is packed pre-broadcast
  Target target;
  int mr, nr;  // the register tile: mr rows of a against nr columns of b
  // How `packed` wants a: 1 for mr plain values per k, more for every value repeated across a
  // vector, which the tile then loads instead of broadcasting (for cores whose broadcasts take
  // an arithmetic slot: SSE2 has no broadcast load, Zen 4 runs 512-bit ones on its FP pipes).
  int a_lanes;
  PackedTile packed;
  StridedTile strided;
  StripTile strip;
};

// The orders in which the loop nest walks the blocks of a product.
enum class Order : uint8_t {
  // Nothing is copied: tiles read a and b where they are, k block by k block (the block sizes
  // are the path policy's). For few rows, where b is read once at memory speed, and for a b
  // small enough to stay in L2.
  in_place,
  // For each k block, b is packed in panels of kc x nc that stay in L2; a strip of mr x kc of a
  // (read in place, or packed in blocks of mc rows) stays in L1 while the micro-panels of the
  // panel stream past it. Tiles walk along rows of out.
  b_panels,
  // BLIS's order: b is packed in panels of kc x nc (L3) and a in blocks of mc x kc that stay in
  // L2; each micro-panel of b (kc x nr) stays in L1 while the block's micro-panels of a stream
  // past it. Tiles walk down columns of out.
  a_blocks,
};

// The largest blocks of one candidate. A product splits each dimension into equal blocks no
// larger than these (k blocks of about kc, whole tiles for nc and mc).
struct Blocking {
  Order order;
  bool pack_a;  // b_panels: a packed as the kernel wants it (a_blocks always packs it)
  Index kc, nc, mc;
};

struct Candidate {
  const MicroKernel* kernel;
  Blocking blocking;
};

// Which path a product takes, from its shape and the caches of the CPU (not of the candidate):
// shared by every candidate that the planner sets against each other.
struct PathPolicy {
  // A b of at most inplace_b values stays in L2 and is not streamed from memory; in place,
  // several strips of rows re-read a k block of a larger b from L2, so a block holds about
  // inplace_block values.
  Index inplace_b, inplace_block;
  // A single strip of rows streams b in k blocks of kStreamKc rows per row of a, up to
  // stream_kc_most: the more rows, the more arithmetic per value of b, and the more a reload of
  // the partial sums at each k block costs against it.
  Index stream_kc_most;
  // A single strip of at most same_set_rows rows against a b whose rows lie a multiple of 4 KB
  // apart (kSameSetColumns columns) streams kSameSetKc rows of b at a time: more of them would
  // fall in the same L1 sets at once.
  Index same_set_rows;
};

// Presets by the size of L2 (and of the shared caches behind it). On Zen 5 (1 MB of L2, 48 KB
// of L1), blocks of 64 rows of b halved what reloading the partial sums cost a strip of 4 to 16
// rows against 1024 x 1024 (batch 16: 300 us instead of 330), and only a single row gained from
// streaming 4 rows of b at a time.
inline constexpr PathPolicy kPolicyL2Small = {16384, 16384, 16, 4};  // 128 KB of 256-512 KB
inline constexpr PathPolicy kPolicyL2Large = {65536, 65536, 64, 1};  // 512 KB of 1-2 MB

// Below this many rows, b is never packed: it is streamed in place (16 rows at a time for a
// single strip of rows), since there are too few rows to repay a copy of it. From 24 rows on,
// packing a b of 1024 x 1024 is 10-15 % faster on Zen 3 than streaming it.
inline constexpr Index kPackMinRows = 24;
inline constexpr Index kStreamKc = 16;

// The columns and k block of a single strip against rows of b a multiple of 4 KB apart.
inline constexpr Index kSameSetColumns = 4096 / sizeof(double);
inline constexpr Index kSameSetKc = 4;

// The largest k block in place, for several strips of rows and a b that stays in L2.
inline constexpr Index kInPlaceKc = 256;

// Fewer columns than this never pack a: a packed value of a serves only N / nr tiles, so the
// copy would cost more than an eighth of the arithmetic.
inline constexpr Index kNarrowN = 64;

// The paths, each with its own choice of candidate:
// - few rows (fewer than kPackMinRows): b is streamed in place;
// - batched: a batch of products, each with a b of its own;
// - in place: a b that stays in L2, or fewer than kNarrowN columns: a is never packed, b only
//   where the candidate packs it in panels;
// - packed: the rest, large products, where every candidate packs b and some pack a.
enum class Path : uint8_t { packed, in_place, few_rows, batched };
inline constexpr int kPaths = 4;

// Everything one target brings: its candidates, the policy of the CPUs it is picked for, and
// the candidate that each path takes until the planner has measured (indexed by Path). The
// target's row (dispatch.cpp) points at it.
struct KernelSet {
  const PathPolicy* policy;
  const Candidate* candidates;
  size_t count;
  const Candidate* defaults[kPaths];
};

// The micro-kernels, each compiled in its target's file (matmul_<target>.cpp); a file for
// another architecture compiles to nothing.
extern const MicroKernel kBaselineTile;
#if defined(__x86_64__)
extern const MicroKernel kAvx2Tile;
extern const MicroKernel kAvx512Tile;
extern const MicroKernel kAvx512WideTile;
extern const MicroKernel kAvx512SplitTile;
extern const MicroKernel kAvx512SplitBcastTile;
#elif defined(__aarch64__)
extern const MicroKernel kNeonTile;
#endif

}  // namespace qel::compute::matmul
