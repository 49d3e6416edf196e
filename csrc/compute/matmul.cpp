#include "matmul.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

constexpr Index kLineDoubles = 64 / sizeof(double);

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

// Rows [i0, i0 + mc) x columns [p0, p0 + kc) of a (row stride K) as micro-panels of mr rows:
// for each k, the mr values of that column, each repeated `lanes` times; rows past mc are 0.
// MR and LANES, when not 0, are mr and lanes known to the compiler, which then copies a column
// of a whole micro-panel without a loop.
template <int MR, int LANES>
void pack_a_as(const double* a, Index K, Index i0, Index mc, Index p0, Index kc, int mr_,
               int lanes_, double* dst) {
  const int mr = MR ? MR : mr_, lanes = LANES ? LANES : lanes_;
  for (Index is = 0; is < mc; is += mr) {
    const Index rows = std::min<Index>(mr, mc - is);
    const double* src = a + (i0 + is) * K + p0;
    if (rows == mr) {
      for (Index k = 0; k < kc; ++k) {
        for (int r = 0; r < mr; ++r) dst = std::fill_n(dst, lanes, src[r * K + k]);
      }
      continue;
    }
    for (Index k = 0; k < kc; ++k) {
      for (int r = 0; r < mr; ++r) dst = std::fill_n(dst, lanes, r < rows ? src[r * K + k] : 0.0);
    }
  }
}

void pack_a(const double* a, Index K, Index i0, Index mc, Index p0, Index kc, int mr, int lanes,
            double* dst) {
  auto as = [&](auto pack) { pack(a, K, i0, mc, p0, kc, mr, lanes, dst); };
  if (mr == 6 && lanes == 1) return as(pack_a_as<6, 1>);
  if (mr == 6 && lanes == 2) return as(pack_a_as<6, 2>);
  if (mr == 8 && lanes == 1) return as(pack_a_as<8, 1>);
  if (mr == 4 && lanes == 1) return as(pack_a_as<4, 1>);
  if (mr == 4 && lanes == 8) return as(pack_a_as<4, 8>);
  as(pack_a_as<0, 0>);
}

// Micro-panels of b filled at once: their rows are read as one contiguous run of each row of b,
// which the prefetchers follow, instead of as a column of lines a row of b apart, which for a
// power-of-two N all fall in the same few cache sets.
constexpr Index kPanelsPerPass = 8;

// Rows [p0, p0 + kc) x columns [j0, j0 + nc) of b (row stride N) as micro-panels of nr columns:
// for each k, the nr values of that row; columns past nc are 0. NR, when not 0, is nr known to
// the compiler, which then copies a row of a micro-panel in a few vector moves.
template <int NR>
void pack_b_as(const double* b, Index N, Index p0, Index kc, Index j0, Index nc, int nr_,
               double* dst) {
  const int nr = NR ? NR : nr_;
  for (Index js0 = 0; js0 < nc; js0 += kPanelsPerPass * nr) {
    const Index cols_here = std::min<Index>(kPanelsPerPass * nr, nc - js0);
    const double* src = b + p0 * N + j0 + js0;
    double* panels = dst + js0 * kc;
    for (Index k = 0; k < kc; ++k) {
      const double* row = src + k * N;
      for (Index js = 0; js < cols_here; js += nr) {
        double* d = panels + js * kc + k * nr;
        const Index cols = std::min<Index>(nr, cols_here - js);
        if (cols == nr) {
          std::memcpy(d, row + js, nr * sizeof(double));
        } else {
          // One pass of selects rather than a copy and a fill, which become calls of memmove
          // and `rep stos`: each costs tens of cycles to start, per row of a narrow product.
          for (int c = 0; c < nr; ++c) d[c] = c < cols ? row[js + c] : 0.0;
        }
      }
    }
  }
}

void pack_b(const double* b, Index N, Index p0, Index kc, Index j0, Index nc, int nr, double* dst) {
  auto as = [&](auto pack) { pack(b, N, p0, kc, j0, nc, nr, dst); };
  switch (nr) {
    case 4:
      return as(pack_b_as<4>);
    case 6:
      return as(pack_b_as<6>);
    case 8:
      return as(pack_b_as<8>);
    case 16:
      return as(pack_b_as<16>);
    case 32:
      return as(pack_b_as<32>);
    case 48:
      return as(pack_b_as<48>);
    default:
      return as(pack_b_as<0>);
  }
}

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

// ---- b panels -------------------------------------------------------------------------------

struct PanelBlocks {
  Index kc, nc, mc;
};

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

// For each k block, a block of rows of a (all of them when a is read in place) meets the panels
// of b in turn, each packed as the product reaches it; a strip of mr rows of a stays in L1
// while the micro-panels of the panel stream past it from L2.
void multiply_b_panels(const Candidate& cand, const PanelBlocks& pb, const Product& p,
                       const Workspace& ws) {
  const MicroKernel& uk = *cand.kernel;
  const bool pack = cand.blocking.pack_a;
  for (Index p0 = 0; p0 < p.K; p0 += pb.kc) {
    const Index kc = std::min(pb.kc, p.K - p0);
    const bool first = p0 == 0;
    for (Index i0 = 0; i0 < p.M; i0 += pb.mc) {
      const Index mc = std::min(pb.mc, p.M - i0);
      if (pack) pack_a(p.a, p.K, i0, mc, p0, kc, uk.mr, uk.a_lanes, ws.a_pack);
      for (Index j0 = 0; j0 < p.N; j0 += pb.nc) {
        const Index nc = std::min(pb.nc, p.N - j0);
        pack_b(p.b, p.N, p0, kc, j0, nc, uk.nr, ws.b_pack);
        for (Index is = 0; is < mc; is += uk.mr) {
          const int rows = static_cast<int>(std::min<Index>(uk.mr, mc - is));
          const double* a_rows = p.a + (i0 + is) * p.K + p0;
          const double* ap = pack ? ws.a_pack + is * kc * uk.a_lanes : nullptr;
          for (Index js = 0; js < nc; js += uk.nr) {
            const double* bp = ws.b_pack + js * kc;
            const Index cols = std::min<Index>(uk.nr, nc - js);
            tile_at(p.out + (i0 + is) * p.N + j0 + js, p.N, rows, cols,
                    cols == uk.nr && (rows == uk.mr || !pack), uk.nr, first, ws.tile,
                    [&](double* c, Index ldc) {
                      if (pack) {
                        uk.packed(kc, ap, bp, c, ldc, first);
                      } else {
                        uk.strided(rows, kc, a_rows, p.K, bp, uk.nr, c, ldc, first);
                      }
                    });
          }
        }
      }
    }
  }
}

// ---- a blocks -------------------------------------------------------------------------------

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

// For each panel of b (kc x nc, L3) and each block of a (mc x kc, L2), a micro-panel of b stays
// in L1 while the block's micro-panels of a stream past it: tiles walk down a column of out.
void multiply_a_blocks(const Candidate& cand, const PanelBlocks& pb, const Product& p,
                       const Workspace& ws) {
  const MicroKernel& uk = *cand.kernel;
  for (Index j0 = 0; j0 < p.N; j0 += pb.nc) {
    const Index nc = std::min(pb.nc, p.N - j0);
    for (Index p0 = 0; p0 < p.K; p0 += pb.kc) {
      const Index kc = std::min(pb.kc, p.K - p0);
      const bool first = p0 == 0;
      pack_b(p.b, p.N, p0, kc, j0, nc, uk.nr, ws.b_pack);
      for (Index i0 = 0; i0 < p.M; i0 += pb.mc) {
        const Index mc = std::min(pb.mc, p.M - i0);
        pack_a(p.a, p.K, i0, mc, p0, kc, uk.mr, uk.a_lanes, ws.a_pack);
        for (Index js = 0; js < nc; js += uk.nr) {
          const double* bp = ws.b_pack + js * kc;
          const Index cols = std::min<Index>(uk.nr, nc - js);
          for (Index is = 0; is < mc; is += uk.mr) {
            const double* ap = ws.a_pack + is * kc * uk.a_lanes;
            const Index rows = std::min<Index>(uk.mr, mc - is);
            tile_at(p.out + (i0 + is) * p.N + j0 + js, p.N, rows, cols,
                    rows == uk.mr && cols == uk.nr, uk.nr, first, ws.tile,
                    [&](double* c, Index ldc) { uk.packed(kc, ap, bp, c, ldc, first); });
          }
        }
      }
    }
  }
}

// ---- in place -------------------------------------------------------------------------------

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

// a and b are read where they are, k block by k block, except the last N % nr columns of b,
// which are packed once per k block, zero-padded to the whole vectors that they fill, and
// multiplied as those vectors.
void multiply_in_place(const MicroKernel& uk, Index kb, const Product& p, const Workspace& ws) {
  const Index full = p.N - p.N % uk.nr;
  const Index tail = tail_columns(uk, p.N - full);
  for (Index p0 = 0; p0 < p.K; p0 += kb) {
    const Index kc = std::min(kb, p.K - p0);
    const bool first = p0 == 0;
    if (full < p.N) pack_b(p.b, p.N, p0, kc, full, p.N - full, tail, ws.b_pack);
    for (Index i0 = 0; i0 < p.M; i0 += uk.mr) {
      const int rows = static_cast<int>(std::min<Index>(uk.mr, p.M - i0));
      const double* a_rows = p.a + i0 * p.K + p0;
      double* c = p.out + i0 * p.N;
      if (rows < uk.mr) {
        uk.strip(rows, full, kc, a_rows, p.K, p.b + p0 * p.N, p.N, c, p.N, first);
      } else {
        for (Index j0 = 0; j0 < full; j0 += uk.nr) {
          uk.strided(rows, kc, a_rows, p.K, p.b + p0 * p.N + j0, p.N, c + j0, p.N, first);
        }
      }
      if (full < p.N) {
        through_scratch_tile(
            c + full, p.N, rows, p.N - full, uk.nr, first, ws.tile, [&](double* t, Index ldt) {
              uk.strip(rows, tail, kc, a_rows, p.K, ws.b_pack, tail, t, ldt, first);
            });
      }
    }
  }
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
  switch (c.blocking.order) {
    case Order::in_place: {
      const Index kb = in_place_kc(*c.kernel, policy, s);
      const Workspace ws = in_place_workspace(*c.kernel, kb, s.N);
      each_entry(a, b, out, s, [&](const Product& p) { multiply_in_place(*c.kernel, kb, p, ws); });
      return;
    }
    case Order::b_panels: {
      const PanelBlocks pb = panel_blocks(c, policy, s);
      const Workspace ws = panel_workspace(c, pb);
      each_entry(a, b, out, s, [&](const Product& p) { multiply_b_panels(c, pb, p, ws); });
      return;
    }
    case Order::a_blocks: {
      const PanelBlocks pb = block_blocks(c, s);
      const Workspace ws = block_workspace(c, pb);
      each_entry(a, b, out, s, [&](const Product& p) { multiply_a_blocks(c, pb, p, ws); });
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
