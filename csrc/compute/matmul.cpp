#include "matmul.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "matmul_plan.h"
#include "process_state.h"

// The product is blocked for the caches and computed tile by tile by a register-blocked
// micro-kernel (matmul_kernels.h), the only CPU-specific code; everything here is plain C++.
//
// Every output element is one accumulator that starts at +0.0 and adds its products in
// increasing k, each product rounded before it is added. Blocking over k keeps that order: the
// first k block starts the accumulators at +0.0 and every later block reloads the partial sums
// from out and continues them. Lanes of a vector hold different output columns. So every order
// of the loops below, and every block size, gives the same bits.
//
// Three orders (Order in matmul_kernels.h): in place, where nothing is copied; b panels, where b
// is packed in panels that stay in L2 and a strip of a stays in L1; a blocks, where a is packed
// in blocks that stay in L2 and a micro-panel of b stays in L1. Which one runs is the planner's
// choice for the product's path (matmul_plan.cpp).

namespace qel::compute::matmul {

namespace {

Index round_up(Index v, Index to) {
  return (v + to - 1) / to * to;
}

// The size of the equal blocks, whole multiples of `unit` of at most about `most`, that cover n:
// 784 rows of k in blocks of at most 512 are two of 392, not 512 and 272.
Index block_size(Index n, Index most, Index unit) {
  const Index blocks = (n + most - 1) / most;
  return round_up((n + blocks - 1) / blocks, unit);
}

using checks::kKUnit;

// Scratch for the packed panels, aligned so that no vector load of a panel splits a cache line.
struct FreeScratch {
  void operator()(double* p) const { std::free(p); }
};
using Scratch = std::unique_ptr<double[], FreeScratch>;

Scratch allocate_scratch(Index doubles) {
  const size_t bytes = static_cast<size_t>(round_up(doubles, kLineDoubles)) * sizeof(double);
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return Scratch(static_cast<double*>(p));
}

// The scratch of one call: packed panels (only those the order uses) and one edge tile, in one
// block. The panels are left uninitialised, since packing writes every value before a kernel
// reads it; the edge tile starts at zero, since a kernel reloads rows of it that no copy wrote.
struct Workspace {
  Scratch block;
  double* a_pack = nullptr;
  double* b_pack = nullptr;
  double* tile = nullptr;

  Workspace(Index a_size, Index b_size, Index tile_size) {
    a_size = round_up(a_size, kLineDoubles);
    b_size = round_up(b_size, kLineDoubles);
    if (a_size + b_size + tile_size == 0) return;
    block = allocate_scratch(a_size + b_size + tile_size);
    a_pack = block.get();
    b_pack = a_pack + a_size;
    tile = b_pack + b_size;
    std::fill_n(tile, tile_size, 0.0);
  }
};

// A tile that sticks out of out (fewer than nr columns, or fewer than mr rows for a kernel that
// always computes mr) is computed in a full-size scratch tile and only its valid part is copied
// back, so that no kernel touches memory outside out.
template <class Compute>
void through_scratch_tile(double* c, Index ldc, Index rows, Index cols, int nr, bool first,
                          double* tile, Compute compute) {
  if (!first) {
    for (Index r = 0; r < rows; ++r) std::copy_n(c + r * ldc, cols, tile + r * nr);
  }
  compute(tile, static_cast<Index>(nr));
  for (Index r = 0; r < rows; ++r) std::copy_n(tile + r * nr, cols, c + r * ldc);
}

template <class Compute>
void tile_at(double* c, Index ldc, Index rows, Index cols, bool whole, int nr, bool first,
             double* tile, Compute compute) {
  if (whole) {
    compute(c, ldc);
  } else {
    through_scratch_tile(c, ldc, rows, cols, nr, first, tile, compute);
  }
}

// out (M x N) = a (M x K) @ b (K x N), all dense row-major, for one batch entry.
struct Product {
  const double* a;
  const double* b;
  double* out;
  Index M, K, N;
};

// ---- The packed orders: b panels and a blocks ---------------------------------------------
//
// One level of loops per function, BLIS's way. Both orders pack b in panels and hand the tiles
// of a block of out to one macro-kernel; they differ in the order of the levels above it, in
// whether a is packed, and in the order of the macro-kernel's tiles.

// The largest block of each loop for one candidate on one product.
struct PanelBlocks {
  Index kc, nc, mc;
};

// What every level of a packed order reads: the kernel, the product, the scratch, the blocks
// and whether a is packed (otherwise its strips are read in place).
struct Nest {
  const MicroKernel& uk;
  const Product& p;
  const Workspace& ws;
  PanelBlocks blocks;
  bool pack_a;
};

// Where the levels above the macro-kernel have come to: the k block [p0, p0 + kc), the rows
// [i0, i0 + mc) and the columns [j0, j0 + nc), whose panel of b (and block of a, when packed)
// is in the scratch.
struct Block {
  Index p0, kc, i0, mc, j0, nc;
};

// The order of a macro-kernel's tiles: along the rows of out, each strip of a staying in L1
// while the micro-panels of b pass it (b panels), or down its columns, each micro-panel of b
// staying in L1 while the strips of a pass it (a blocks).
enum class Walk { along_rows, down_columns };

// The tile at rows is and columns js of the block, for its k block.
inline void tile(const Nest& n, const Block& blk, Index is, Index js) {
  const MicroKernel& uk = n.uk;
  const Product& p = n.p;
  const Index rows = std::min<Index>(uk.mr, blk.mc - is);
  const Index cols = std::min<Index>(uk.nr, blk.nc - js);
  const bool first = blk.p0 == 0;
  double* c = p.out + (blk.i0 + is) * p.N + blk.j0 + js;
  const double* bp = n.ws.b_pack + js * blk.kc;
  if (n.pack_a) {
    const double* ap = n.ws.a_pack + is * blk.kc * uk.a_lanes;
    tile_at(c, p.N, rows, cols, rows == uk.mr && cols == uk.nr, uk.nr, first, n.ws.tile,
            [&](double* t, Index ldt) { uk.packed(blk.kc, ap, bp, t, ldt, first); });
    return;
  }
  // A strided tile takes any number of rows up to mr, so only a partial panel needs scratch.
  const double* a_rows = p.a + (blk.i0 + is) * p.K + blk.p0;
  tile_at(c, p.N, rows, cols, cols == uk.nr, uk.nr, first, n.ws.tile, [&](double* t, Index ldt) {
    uk.strided(static_cast<int>(rows), blk.kc, a_rows, p.K, bp, uk.nr, t, ldt, first);
  });
}

// The macro-kernel: every tile of one block of out for one k block, in the order of `walk`.
void macro_kernel(const Nest& n, const Block& blk, Walk walk) {
  const Index mr = n.uk.mr, nr = n.uk.nr;
  if (walk == Walk::along_rows) {
    for (Index is = 0; is < blk.mc; is += mr) {
      for (Index js = 0; js < blk.nc; js += nr) tile(n, blk, is, js);
    }
    return;
  }
  for (Index js = 0; js < blk.nc; js += nr) {
    for (Index is = 0; is < blk.mc; is += mr) tile(n, blk, is, js);
  }
}

// ---- b panels: k blocks, then blocks of rows of a, then panels of b -------------------------

// A k block of b that fits in what the policy keeps in L2 is packed as one panel, whatever nc
// says: with a single panel, each strip of a is read once per k block, not once per panel (for a
// tall a, from memory every time).
PanelBlocks panel_blocks(const Candidate& c, const PathPolicy& policy, const Shape& s) {
  const MicroKernel& uk = *c.kernel;
  const Blocking& bl = c.blocking;
  const Index kc = block_size(s.K, bl.kc, kKUnit);
  const Index nc =
      kc * s.N <= policy.inplace_b ? round_up(s.N, uk.nr) : block_size(s.N, bl.nc, uk.nr);
  return {kc, nc, bl.pack_a ? block_size(s.M, bl.mc, uk.mr) : s.M};
}

Workspace panel_workspace(const Candidate& c, const PanelBlocks& pb) {
  const MicroKernel& uk = *c.kernel;
  const Index a_size = c.blocking.pack_a ? round_up(pb.mc, uk.mr) * pb.kc * uk.a_lanes : 0;
  return Workspace(a_size, round_up(pb.nc, uk.nr) * pb.kc, static_cast<Index>(uk.mr) * uk.nr);
}

// Each panel of b, packed as the product reaches it, meets the block of rows of a.
void b_panels_of_rows(const Nest& n, Block blk) {
  const Product& p = n.p;
  for (blk.j0 = 0; blk.j0 < p.N; blk.j0 += n.blocks.nc) {
    blk.nc = std::min(n.blocks.nc, p.N - blk.j0);
    n.uk.pack_b(p.b, p.N, blk.p0, blk.kc, blk.j0, blk.nc, n.uk.nr, n.ws.b_pack);
    macro_kernel(n, blk, Walk::along_rows);
  }
}

// Each block of rows of a (all of them when a is read in place), packed if the candidate packs
// it, meets the panels of b of the k block.
void b_panels_of_k_block(const Nest& n, Block blk) {
  const Product& p = n.p;
  for (blk.i0 = 0; blk.i0 < p.M; blk.i0 += n.blocks.mc) {
    blk.mc = std::min(n.blocks.mc, p.M - blk.i0);
    if (n.pack_a) n.uk.pack_a(p.a, p.K, blk.i0, blk.mc, blk.p0, blk.kc, n.ws.a_pack);
    b_panels_of_rows(n, blk);
  }
}

void multiply_b_panels(const Nest& n) {
  Block blk{};
  for (blk.p0 = 0; blk.p0 < n.p.K; blk.p0 += n.blocks.kc) {
    blk.kc = std::min(n.blocks.kc, n.p.K - blk.p0);
    b_panels_of_k_block(n, blk);
  }
}

// ---- a blocks: panels of b, then k blocks, then blocks of rows of a -------------------------

PanelBlocks block_blocks(const Candidate& c, const Shape& s) {
  const MicroKernel& uk = *c.kernel;
  const Blocking& bl = c.blocking;
  return {block_size(s.K, bl.kc, kKUnit), block_size(s.N, bl.nc, uk.nr),
          block_size(s.M, bl.mc, uk.mr)};
}

Workspace block_workspace(const Candidate& c, const PanelBlocks& pb) {
  const MicroKernel& uk = *c.kernel;
  return Workspace(round_up(pb.mc, uk.mr) * pb.kc * uk.a_lanes, round_up(pb.nc, uk.nr) * pb.kc,
                   static_cast<Index>(uk.mr) * uk.nr);
}

// Each block of rows of a (L2), packed in turn, meets the panel of b: a micro-panel of b stays
// in L1 while the block's strips pass it.
void a_blocks_of_k_block(const Nest& n, Block blk) {
  const Product& p = n.p;
  for (blk.i0 = 0; blk.i0 < p.M; blk.i0 += n.blocks.mc) {
    blk.mc = std::min(n.blocks.mc, p.M - blk.i0);
    n.uk.pack_a(p.a, p.K, blk.i0, blk.mc, blk.p0, blk.kc, n.ws.a_pack);
    macro_kernel(n, blk, Walk::down_columns);
  }
}

// Each k block of the panel of b (L3) is packed and meets every block of rows of a.
void a_blocks_of_panel(const Nest& n, Block blk) {
  const Product& p = n.p;
  for (blk.p0 = 0; blk.p0 < p.K; blk.p0 += n.blocks.kc) {
    blk.kc = std::min(n.blocks.kc, p.K - blk.p0);
    n.uk.pack_b(p.b, p.N, blk.p0, blk.kc, blk.j0, blk.nc, n.uk.nr, n.ws.b_pack);
    a_blocks_of_k_block(n, blk);
  }
}

void multiply_a_blocks(const Nest& n) {
  Block blk{};
  for (blk.j0 = 0; blk.j0 < n.p.N; blk.j0 += n.blocks.nc) {
    blk.nc = std::min(n.blocks.nc, n.p.N - blk.j0);
    a_blocks_of_panel(n, blk);
  }
}

// ---- in place: k blocks, then strips of rows ------------------------------------------------

// The k block of the in-place order: a single strip of rows reads each block of b once,
// streaming its rows from memory, in blocks that grow with its rows; several strips re-read
// every block from L2, which holds all of a small b and a block of inplace_block values of a
// larger one. Rows of b a multiple of 4 KB apart all fall in the same L1 sets, where more than a
// few of them at once evict each other's lines before they are read: a strip of up to
// same_set_rows rows then streams 4 rows of b at a time (on Zen 3, batch 1 against a 1024 x 1024
// b in 165 us instead of 230; on Zen 5, 76 us instead of 82).
Index in_place_kc(const MicroKernel& uk, const PathPolicy& policy, const Shape& s) {
  Index kc = policy.inplace_kc;
  if (s.M <= uk.mr) {
    kc = s.N % policy.same_set_columns == 0 && s.M <= policy.same_set_rows
             ? policy.same_set_kc
             : std::min(policy.stream_kc * s.M, policy.stream_kc_most);
  } else if (s.K * s.N > policy.inplace_b) {
    kc = std::clamp(policy.inplace_block / s.N, policy.stream_kc, policy.inplace_kc);
  }
  return std::min(kc, s.K);
}

// Scratch only for the columns past the last whole tile, if there are any.
Workspace in_place_workspace(const MicroKernel& uk, Index kc, Index N) {
  if (N % uk.nr == 0) return Workspace(0, 0, 0);
  return Workspace(0, kc * uk.nr, static_cast<Index>(uk.mr) * uk.nr);
}

// The columns of a tile that a product's last N % nr columns fill: whole vectors of any target
// (eight doubles hold a whole number of vectors of each), at most nr. A wide tile thus computes
// 16 columns, not 32, for the last 10 of a product.
Index tail_columns(const MicroKernel& uk, Index tail) {
  return std::min<Index>(uk.nr, round_up(tail, 8));
}

// What the levels of the in-place order read: a and b are read where they are, k block by k
// block, except the last N % nr columns of b (from column `full` on), which are packed once per
// k block, zero-padded to the `tail` columns of whole vectors that they fill, and multiplied as
// those vectors.
struct InPlace {
  const MicroKernel& uk;
  const Product& p;
  const Workspace& ws;
  Index kb, full, tail;
};

// One strip of rows for one k block: the strip kernel for fewer rows than a tile, whole tiles
// otherwise, then the packed columns past the last whole tile.
void in_place_strip(const InPlace& ip, Index p0, Index kc, Index i0) {
  const MicroKernel& uk = ip.uk;
  const Product& p = ip.p;
  const bool first = p0 == 0;
  const int rows = static_cast<int>(std::min<Index>(uk.mr, p.M - i0));
  const double* a_rows = p.a + i0 * p.K + p0;
  double* c = p.out + i0 * p.N;
  if (rows < uk.mr) {
    uk.strip(rows, ip.full, kc, a_rows, p.K, p.b + p0 * p.N, p.N, c, p.N, first);
  } else {
    for (Index j0 = 0; j0 < ip.full; j0 += uk.nr) {
      uk.strided(rows, kc, a_rows, p.K, p.b + p0 * p.N + j0, p.N, c + j0, p.N, first);
    }
  }
  if (ip.full == p.N) return;
  through_scratch_tile(
      c + ip.full, p.N, rows, p.N - ip.full, uk.nr, first, ip.ws.tile, [&](double* t, Index ldt) {
        uk.strip(rows, ip.tail, kc, a_rows, p.K, ip.ws.b_pack, ip.tail, t, ldt, first);
      });
}

// Every strip of rows for one k block, after the columns past the last whole tile are packed.
void in_place_k_block(const InPlace& ip, Index p0, Index kc) {
  const Product& p = ip.p;
  if (ip.full < p.N) ip.uk.pack_b(p.b, p.N, p0, kc, ip.full, p.N - ip.full, ip.tail, ip.ws.b_pack);
  for (Index i0 = 0; i0 < p.M; i0 += ip.uk.mr) in_place_strip(ip, p0, kc, i0);
}

void multiply_in_place(const InPlace& ip) {
  for (Index p0 = 0; p0 < ip.p.K; p0 += ip.kb)
    in_place_k_block(ip, p0, std::min(ip.kb, ip.p.K - p0));
}

// The batch entries of one product, one after the other.
template <class Entry>
void each_entry(const double* a, const double* b, double* out, const Shape& s, Entry entry) {
  for (Index t = 0; t < s.batch; ++t) {
    const Index tb = s.batch > 1 ? t : 0;
    entry(Product{a + t * s.M * s.K, b + tb * s.K * s.N, out + t * s.M * s.N, s.M, s.K, s.N});
  }
}

}  // namespace

Path path_of(const Shape& s, const PathPolicy& policy) {
  if (s.M < policy.pack_min_rows) return Path::few_rows;
  if (s.batch > 1) return Path::batched;
  if (s.K * s.N <= policy.inplace_b || s.N < policy.narrow_n) return Path::in_place;
  return Path::packed;
}

void multiply(const Candidate& c, const PathPolicy& policy, const double* a, const double* b,
              double* out, const Shape& s) {
  const MicroKernel& uk = *c.kernel;
  switch (c.blocking.order) {
    case Order::in_place: {
      const Index kb = in_place_kc(uk, policy, s);
      const Workspace ws = in_place_workspace(uk, kb, s.N);
      const Index full = s.N - s.N % uk.nr, tail = tail_columns(uk, s.N - full);
      each_entry(a, b, out, s,
                 [&](const Product& p) { multiply_in_place({uk, p, ws, kb, full, tail}); });
      return;
    }
    case Order::b_panels: {
      const PanelBlocks pb = panel_blocks(c, policy, s);
      const Workspace ws = panel_workspace(c, pb);
      each_entry(a, b, out, s,
                 [&](const Product& p) { multiply_b_panels({uk, p, ws, pb, c.blocking.pack_a}); });
      return;
    }
    case Order::a_blocks: {
      const PanelBlocks pb = block_blocks(c, s);
      const Workspace ws = block_workspace(c, pb);
      each_entry(a, b, out, s, [&](const Product& p) { multiply_a_blocks({uk, p, ws, pb, true}); });
      return;
    }
  }
}

}  // namespace qel::compute::matmul

namespace qel::compute {

void matrix_product(const double* a, const double* b, double* out, int64_t batch, int64_t M,
                    int64_t K, int64_t N, bool b_batched) {
  using namespace matmul;
  if (batch < 1 || M == 0 || N == 0) return;
  if (K == 0) {
    // No products: every element of the result block is its accumulator's +0.0.
    std::fill_n(out, batch * M * N, 0.0);
    return;
  }
  // The entries of a batch lie one after the other in a and in out, so with a shared b they are
  // the rows of one product: batch x M rows of K against the same K x N.
  const Shape s = b_batched && batch > 1 ? Shape{batch, M, K, N} : Shape{1, batch * M, K, N};
  Context& context = matmul_context();
  const PathPolicy& policy = context.policy();
  const double flops = 2.0 * static_cast<double>(s.batch * s.M) * static_cast<double>(K * N);
  multiply(context.candidate_for(path_of(s, policy), flops), policy, a, b, out, s);
}

}  // namespace qel::compute
