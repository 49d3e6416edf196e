// The CPU-specific part of the matrix product and the choices made around it, in three parts:
// - MicroKernel: a register tile compiled for one target: its size, how it wants a, its
//   functions;
// - Blocking: how the portable loop nest (matmul.cpp) walks the caches around that kernel: the
//   order of its loops and the size of each block, each block sized for one cache;
// - PathPolicy: the caches of the CPUs that a kernel set is for, which path a product of a given
//   shape takes there and what the planner times: a preset per size of L2.
// A Candidate is a kernel with one blocking, made by one of the named constructors below. Each
// target's file (matmul_<target>.cpp) lists its candidates and defaults as a KernelSet, which
// the checks at the end of this file verify at compile time against its preset. Every
// candidate gives the same bits; the planner (matmul_plan.cpp) times those that this CPU runs
// and keeps the fastest for each path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dispatch.h"

namespace qel::compute::matmul {

using Index = int64_t;

// The doubles of a cache line, on every CPU that the kernels are for.
inline constexpr Index kLineDoubles = 64 / sizeof(double);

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

// Rows [i0, i0 + mc) x columns [p0, p0 + kc) of a (row stride K) as the micro-panels that the
// kernel's `packed` reads: for each k, the mr values of that column, each repeated a_lanes
// times; rows past mc are 0.
using PackA = void (*)(const double* a, Index K, Index i0, Index mc, Index p0, Index kc,
                       double* dst);

// Rows [p0, p0 + kc) x columns [j0, j0 + nc) of b (row stride N) as micro-panels of `width`
// columns (nr, or for the last columns of an in-place product the whole vectors they fill, a
// multiple of 8 below nr): for each k, the width values of that row; columns past nc are 0.
using PackB = void (*)(const double* b, Index N, Index p0, Index kc, Index j0, Index nc,
                       Index width, double* dst);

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
  // The packing of a and b that `packed` and the panels of b read, instantiated for this tile
  // (matmul_pack.h).
  PackA pack_a;
  PackB pack_b;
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
  // b_panels: the strips of a are longer than L1 holds and stream from L2 beside the panel.
  bool a_streams;
  Index kc, nc, mc;
};

struct Candidate {
  const MicroKernel* kernel;
  Blocking blocking;
};

// ---- Named constructors, one per order ---------------------------------------------------------

// Nothing packed; the k blocks are the path policy's.
constexpr Candidate in_place(const MicroKernel& kernel) {
  return {&kernel, {Order::in_place, false, false, 0, 0, 0}};
}

// Panels of b of kc x nc (L2); strips of a read in place (mr x kc, L1).
constexpr Candidate b_panels(const MicroKernel& kernel, Index kc, Index nc) {
  return {&kernel, {Order::b_panels, false, false, kc, nc, 0}};
}

// Panels of b of kc x nc (L2) long in k and narrow, beside which strips of a read in place
// (mr x kc, too long for L1) stream from L2: with k in fewer blocks, fewer partial sums are
// reloaded from out, each a miss at the start of a tile, while the strip that streams is used
// by every tile of the panel.
constexpr Candidate b_panels_streaming_a(const MicroKernel& kernel, Index kc, Index nc) {
  return {&kernel, {Order::b_panels, false, true, kc, nc, 0}};
}

// Panels of b of kc x nc (L2), and a packed as the kernel wants it in blocks of mc rows (L2),
// whose strips (mr x kc) stay in L1.
constexpr Candidate b_panels_packing_a(const MicroKernel& kernel, Index kc, Index nc, Index mc) {
  return {&kernel, {Order::b_panels, true, false, kc, nc, mc}};
}

// Blocks of packed a of mc x kc (L2); panels of b of kc x nc (L3), whose micro-panels (kc x nr)
// stay in L1 or stream from L2.
constexpr Candidate a_blocks(const MicroKernel& kernel, Index kc, Index mc, Index nc) {
  return {&kernel, {Order::a_blocks, true, false, kc, nc, mc}};
}

// ---- Paths and their policy ----------------------------------------------------------------

// batch products of M x K by K x N, every operand dense row-major: a, b and out hold batch
// matrices each, one after the other (b only one when batch is 1). A b that every entry of a
// batch shares is folded into the rows first, so batch > 1 always has a b per entry.
struct Shape {
  Index batch, M, K, N;
};

// The paths, each with its own choice of candidate:
// - few rows (fewer than pack_min_rows): b is streamed in place;
// - batched: a batch of products, each with a b of its own;
// - in place: a b that stays in L2, or fewer than narrow_n columns: a is never packed, b only
//   where the candidate packs it in panels;
// - packed: the rest, large products, where every candidate packs b and some pack a.
enum class Path : uint8_t { packed, in_place, few_rows, batched };
inline constexpr int kPaths = 4;

// Whether the path may take the candidate: few rows only read b in place, a b that stays in L2
// never packs a, the packed paths always pack b.
constexpr bool takes(Path path, const Candidate& c) {
  const Blocking& bl = c.blocking;
  switch (path) {
    case Path::few_rows:
      return bl.order == Order::in_place;
    case Path::in_place:
      return bl.order == Order::in_place || (bl.order == Order::b_panels && !bl.pack_a);
    case Path::packed:
    case Path::batched:
      break;
  }
  return bl.order != Order::in_place;
}

// The caches that a preset's blocks are sized for, in bytes: no block of its candidates exceeds
// the cache that it is meant to stay in.
struct Caches {
  Index l1, l2, l3;
};

// The problems that the planner times a path on (one to three).
inline constexpr int kMostTrials = 3;
struct Trials {
  Shape shapes[kMostTrials];
  int count;
};

// A preset for one size of the caches: which path a product of a given shape takes there and
// how the in-place order blocks it, shared by every candidate that the planner sets against
// each other (the CPU's, not the candidate's), and the planner's trials.
struct PathPolicy {
  Caches caches;
  // Below pack_min_rows rows, b is never packed: it is streamed in place (stream_kc rows at a
  // time for a single strip of rows), since there are too few rows to repay a copy of it. Fewer
  // columns than narrow_n never pack a: a packed value of a serves only N / nr tiles.
  Index pack_min_rows, narrow_n;
  // A b of at most inplace_b values stays in L2 and is not streamed from memory; in place,
  // several strips of rows re-read a k block of a larger b from L2, so a block holds about
  // inplace_block values, in k blocks of at most inplace_kc.
  Index inplace_b, inplace_block, inplace_kc;
  // A single strip of rows streams b in k blocks of stream_kc rows per row of a, up to
  // stream_kc_most: the more rows, the more arithmetic per value of b, and the more a reload of
  // the partial sums at each k block costs against it.
  Index stream_kc, stream_kc_most;
  // A single strip of at most same_set_rows rows against a b whose rows lie a multiple of
  // same_set_columns values (4 KB) apart streams same_set_kc rows of b at a time: more of them
  // would fall in the same L1 sets at once.
  Index same_set_columns, same_set_rows, same_set_kc;
  // What the planner times each path on (indexed by Path): small enough for several runs of
  // every candidate within its budget, large enough to show what sets the candidates apart on
  // large products (k in one block of 512 or two of 256, partial sums reloaded from L2, a in
  // L3) and on the usual power-of-two widths, whose rows fall in the same cache sets. A path
  // whose products range from a few microseconds to milliseconds has a small trial and a large
  // one; the few-rows path has one per number of rows that a forward pass feeds it (one
  // sample, a few, a batch of 16), since how those rows fill a tile decides which is fastest.
  // The trials of a path share their operands, each using the first values of each.
  std::array<Trials, kPaths> trials;
};

inline constexpr Index KiB = 1024, MiB = 1024 * KiB;

// Presets by the size of L2 (and of the shared caches behind it). From 24 rows on, packing a b
// of 1024 x 1024 is 10-15 % faster on Zen 3 than streaming it; packing a for fewer than 64
// columns would cost more than an eighth of the arithmetic. On Zen 5 (1 MB of L2, 48 KB of L1),
// blocks of 64 rows of b halved what reloading the partial sums cost a strip of 4 to 16 rows
// against 1024 x 1024 (batch 16: 300 us instead of 330), and only a single row gained from
// streaming 4 rows of b at a time. The trials were chosen on Zen 3 and serve both presets.
//
// CPUs with an L2 of 256-512 KB: blocks fit the 512 KB of Zen 2-3 (where the preset was
// measured); the candidates that also fit the 256 KB of Intel's clients say so. A b stays in L2
// up to 128 KB.
// clang-format off
inline constexpr PathPolicy kPolicyL2Small = {
    {32 * KiB, 512 * KiB, 8 * MiB},  // caches: L1, L2, L3
    24, 64,                          // pack_min_rows, narrow_n
    16384, 16384, 256,               // inplace_b, inplace_block, inplace_kc
    16, 16,                          // stream_kc, stream_kc_most
    4096 / sizeof(double), 4, 4,     // same_set_columns, same_set_rows, same_set_kc
    {{
        {{{1, 144, 512, 192}}, 1},                   // packed: b of 768 KB, past L2
        {{{1, 64, 64, 64}, {1, 192, 128, 128}}, 2},  // in place: b of 32 and 128 KB, in L2
        // few rows: 1, 4 and 16 rows against a b of 4 MB, streamed
        {{{1, 1, 512, 1024}, {1, 4, 512, 1024}, {1, 16, 512, 1024}}, 3},
        {{{4, 96, 128, 128}}, 1},                    // batched: a b of 128 KB per entry
    }},
};

// CPUs with an L2 of 1-2 MB and an L1 of at least 32 KB (AVX-512 cores, Zen 4-5, aarch64). A b
// stays in L2 up to 512 KB.
inline constexpr PathPolicy kPolicyL2Large = {
    {32 * KiB, 1 * MiB, 8 * MiB},    // caches: L1, L2, L3
    24, 64,                          // pack_min_rows, narrow_n
    65536, 65536, 256,               // inplace_b, inplace_block, inplace_kc
    16, 64,                          // stream_kc, stream_kc_most
    4096 / sizeof(double), 1, 4,     // same_set_columns, same_set_rows, same_set_kc
    kPolicyL2Small.trials,
};
// clang-format on

// The candidate that each path takes until the planner has measured.
struct PathDefaults {
  const Candidate* packed;
  const Candidate* in_place;
  const Candidate* few_rows;
  const Candidate* batched;

  constexpr const Candidate* of(Path path) const {
    switch (path) {
      case Path::packed:
        return packed;
      case Path::in_place:
        return in_place;
      case Path::few_rows:
        return few_rows;
      case Path::batched:
        break;
    }
    return batched;
  }
};

// Everything one target brings: its candidates, the preset of the CPUs it is picked for, and its
// defaults. The target's row (dispatch.cpp) points at it.
struct KernelSet {
  const PathPolicy* policy;
  const Candidate* const* candidates;
  size_t count;
  PathDefaults defaults;
};

// ---- Checks of a kernel set, at compile time -------------------------------------------------

namespace checks {

inline constexpr Index kDouble = sizeof(double);
// k blocks are whole multiples of this, so that packed micro-panels keep their 64-byte alignment.
inline constexpr Index kKUnit = 8;

// Whether every block of the candidate is a whole number of its units and fits the cache it is
// sized for: a strip of a (mr x kc, packed or not) in L1, or for strips that stream, in L2
// beside the panel of b; a panel of b (kc x nc) in L2 for b panels and in L3 for a blocks; a
// block of packed a (mc x kc) and a micro-panel of b (kc x nr) in L2 (the micro-panel stays in
// L1 where it fits and otherwise streams from L2 beside a's block).
constexpr bool sized_for(const Candidate& c, const Caches& caches) {
  const MicroKernel& k = *c.kernel;
  const Blocking& b = c.blocking;
  if (b.order == Order::in_place) {
    return b.kc == 0 && b.nc == 0 && b.mc == 0 && !b.pack_a && !b.a_streams;
  }
  const Index lanes = b.pack_a ? k.a_lanes : 1;
  const Index strip = k.mr * b.kc * lanes * kDouble, panel = b.kc * b.nc * kDouble;
  const bool whole = b.kc > 0 && b.kc % kKUnit == 0 && b.nc > 0 && b.nc % k.nr == 0 &&
                     (b.pack_a ? b.mc > 0 && b.mc % k.mr == 0 : b.mc == 0);
  const bool strip_fits = b.a_streams ? strip + panel <= caches.l2 : strip <= caches.l1;
  const bool a_fits = strip_fits && b.mc * b.kc * lanes * kDouble <= caches.l2;
  if (b.order == Order::b_panels) {
    return whole && a_fits && panel <= caches.l2 && !(b.a_streams && b.pack_a);
  }
  return whole && b.pack_a && !b.a_streams && b.mc * b.kc * lanes * kDouble <= caches.l2 &&
         b.kc * k.nr * kDouble <= caches.l2 && b.kc * b.nc * kDouble <= caches.l3;
}

// Whether the policy's in-place blocks fit its L2.
constexpr bool sized_for(const PathPolicy& p) {
  return p.inplace_b * kDouble <= p.caches.l2 && p.inplace_block * kDouble <= p.caches.l2 &&
         p.inplace_kc % kKUnit == 0;
}

constexpr bool lists(const KernelSet& set, const Candidate* c) {
  for (size_t i = 0; i < set.count; ++i) {
    if (set.candidates[i] == c) return true;
  }
  return false;
}

// Whether a kernel set is well formed: every candidate is of the set's target and sized for its
// preset's caches, and each path's default is one of them that the path takes. Called only in a
// static_assert, where a fault stops the build at the throw that names it.
constexpr bool well_formed(const KernelSet& set, Target target) {
  if (!sized_for(*set.policy)) throw "the preset's in-place blocks exceed its L2";
  for (size_t i = 0; i < set.count; ++i) {
    const Candidate& c = *set.candidates[i];
    if (c.kernel->target != target) throw "a candidate of another target";
    if (!sized_for(c, set.policy->caches)) throw "a block that its cache cannot hold";
  }
  for (int path = 0; path < kPaths; ++path) {
    const Candidate* d = set.defaults.of(static_cast<Path>(path));
    if (d == nullptr || !lists(set, d)) throw "a default that is not one of the candidates";
    if (!takes(static_cast<Path>(path), *d)) throw "a default that its path does not take";
  }
  return true;
}

}  // namespace checks

}  // namespace qel::compute::matmul
