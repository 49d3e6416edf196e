#include "matmul.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "matmul_kernels.h"

// The product is blocked for the caches and computed tile by tile by a register-blocked
// micro-kernel (matmul_kernels.h), the only CPU-specific code; everything here is plain C++.
//
// Every output element is one accumulator that starts at +0.0 and adds its products in
// increasing k, each product rounded before it is added. Blocking over k keeps that order: the
// first k block starts the accumulators at +0.0 and every later block reloads the partial sums
// from out and continues them. Lanes of a vector hold different output columns.
//
// Two paths:
// - packed, for products large enough to repay it: a panel of b is copied into micro-panels of nr
//   columns, so that the micro-kernel reads it contiguously (and, for kernels that want it, a
//   block of a into micro-panels of mr rows). A strip of a stays in L1 while the micro-panels of
//   b stream past it from L2; consecutive tiles walk along the same rows of out.
// - in place, for few rows (one sample at a time, small batches) and for a b small enough to stay
//   in L2: the micro-kernel reads a and b where they are, so a large b is streamed once at memory
//   speed instead of being copied first.

namespace qel_matmul {

namespace {

// Every kernel set in this binary; the first is the one every CPU of the architecture runs.
const MatmulKernels* const kKernelSets[] = {
    &kBaselineKernels,
#if defined(__x86_64__)
    &kAvx2Kernels,
    &kAvx512Kernels,
    &kAvx512SplitKernels,
#elif defined(__aarch64__)
    &kNeonKernels,
#endif
};

}  // namespace

const MatmulKernels& active_kernels() {
  const Target t = active_target();
  for (const MatmulKernels* ks : kKernelSets) {
    if (ks->target == t) return *ks;
  }
  return kBaselineKernels;
}

namespace {

Index round_up(Index v, Index to) {
  return (v + to - 1) / to * to;
}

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

// Rows [i0, i0 + mc) x columns [p0, p0 + kc) of a (row stride K) as micro-panels of mr rows:
// for each k, the mr values of that column, each repeated `lanes` times; rows past mc are 0.
void pack_a(const double* a, Index K, Index i0, Index mc, Index p0, Index kc, int mr, int lanes,
            double* dst) {
  for (Index is = 0; is < mc; is += mr) {
    const Index rows = std::min<Index>(mr, mc - is);
    const double* src = a + (i0 + is) * K + p0;
    for (Index k = 0; k < kc; ++k) {
      for (Index r = 0; r < mr; ++r) {
        const double v = r < rows ? src[r * K + k] : 0.0;
        dst = std::fill_n(dst, lanes, v);
      }
    }
  }
}

// Rows [p0, p0 + kc) x columns [j0, j0 + nc) of b (row stride N) as micro-panels of nr columns:
// for each k, the nr values of that row; columns past nc are 0.
void pack_b(const double* b, Index N, Index p0, Index kc, Index j0, Index nc, int nr, double* dst) {
  for (Index js = 0; js < nc; js += nr) {
    const Index cols = std::min<Index>(nr, nc - js);
    const double* src = b + p0 * N + j0 + js;
    if (cols == nr) {
      for (Index k = 0; k < kc; ++k, dst += nr) std::memcpy(dst, src + k * N, nr * sizeof(double));
      continue;
    }
    for (Index k = 0; k < kc; ++k, dst += nr) {
      std::copy_n(src + k * N, cols, dst);
      std::fill(dst + cols, dst + nr, 0.0);
    }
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

// out (M x N) = a (M x K) @ b (K x N), all dense row-major, for one batch entry.
struct Product {
  const double* a;
  const double* b;
  double* out;
  Index M, K, N;
};

// The scratch of one call: packed panels (only those the path uses) and one edge tile, in one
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

bool packs_a(const MatmulKernels& ks) {
  return ks.a_lanes > 0;
}

// Rows of a handled per packed block: all of them when a is read in place.
Index row_block(const MatmulKernels& ks, Index M) {
  return packs_a(ks) ? std::min(ks.mc, M) : M;
}

// The packed panels of b: packed one at a time as the product reaches them, or, for a b that
// every entry of a batch shares, all of them once, before the first entry. Then the panel of k
// block p0 and columns j0 starts at p0 * row + j0 * kc, where row is N rounded up to whole
// micro-panels.
struct PanelsOfB {
  bool packed_once;
  Index row;
};

// A shared b is packed once for the whole batch unless that copy would be very large; a larger
// product repays packing per entry anyway.
constexpr Index kMaxPackedOnce = Index{1} << 22;

PanelsOfB panels_of_b(const MatmulKernels& ks, Index batch, Index K, Index N, bool b_batched) {
  const Index row = round_up(N, ks.nr);
  return {batch > 1 && !b_batched && K * row <= kMaxPackedOnce, row};
}

// Packs every panel of b, at the positions PanelsOfB describes.
void pack_all_of_b(const MatmulKernels& ks, const double* b, Index K, Index N, Index row,
                   double* dst) {
  for (Index p0 = 0; p0 < K; p0 += ks.kc) {
    const Index kc = std::min(ks.kc, K - p0);
    for (Index j0 = 0; j0 < N; j0 += ks.nc) {
      pack_b(b, N, p0, kc, j0, std::min(ks.nc, N - j0), ks.nr, dst + p0 * row + j0 * kc);
    }
  }
}

Workspace packed_workspace(const MatmulKernels& ks, Index M, Index K, Index N,
                           const PanelsOfB& panels) {
  const Index kc = std::min(ks.kc, K);
  const Index a_size = packs_a(ks) ? round_up(row_block(ks, M), ks.mr) * kc * ks.a_lanes : 0;
  const Index b_size =
      panels.packed_once ? K * panels.row : round_up(std::min(ks.nc, N), ks.nr) * kc;
  return Workspace(a_size, b_size, static_cast<Index>(ks.mr) * ks.nr);
}

// The tiles of one k block (p0, kc) of rows [i0, i0 + rows) against the packed panel of b that
// holds columns [j0, j0 + nc).
void multiply_panel(const MatmulKernels& ks, const Product& p, const Workspace& ws,
                    const double* b_panel, Index p0, Index kc, Index i0, Index rows_here, Index j0,
                    Index nc) {
  const bool first = p0 == 0;
  for (Index is = 0; is < rows_here; is += ks.mr) {
    const int rows = static_cast<int>(std::min<Index>(ks.mr, rows_here - is));
    const double* a_rows = p.a + (i0 + is) * p.K + p0;
    const double* ap = ws.a_pack + (is / ks.mr) * kc * ks.mr * ks.a_lanes;
    for (Index js = 0; js < nc; js += ks.nr) {
      const double* bp = b_panel + (js / ks.nr) * kc * ks.nr;
      const Index cols = std::min<Index>(ks.nr, nc - js);
      auto compute = [&](double* c, Index ldc) {
        if (packs_a(ks)) {
          ks.packed(kc, ap, bp, c, ldc, first);
        } else {
          ks.strided(rows, kc, a_rows, p.K, bp, ks.nr, c, ldc, first);
        }
      };
      double* c = p.out + (i0 + is) * p.N + j0 + js;
      if (cols == ks.nr && (rows == ks.mr || !packs_a(ks))) {
        compute(c, p.N);
      } else {
        through_scratch_tile(c, p.N, rows, cols, ks.nr, first, ws.tile, compute);
      }
    }
  }
}

// The packed path. For each k block, b comes in packed panels (kc x nc, sized for L2); a is
// read in place by row strips (mr x kc, which stay in L1 across a panel), or, for kernels that
// want it, packed block by block too.
void multiply_packed(const MatmulKernels& ks, const Product& p, const PanelsOfB& panels,
                     const Workspace& ws) {
  const Index mc = row_block(ks, p.M);
  for (Index p0 = 0; p0 < p.K; p0 += ks.kc) {
    const Index kc = std::min(ks.kc, p.K - p0);
    for (Index i0 = 0; i0 < p.M; i0 += mc) {
      const Index rows_here = std::min(mc, p.M - i0);
      if (packs_a(ks)) pack_a(p.a, p.K, i0, rows_here, p0, kc, ks.mr, ks.a_lanes, ws.a_pack);
      for (Index j0 = 0; j0 < p.N; j0 += ks.nc) {
        const Index nc = std::min(ks.nc, p.N - j0);
        const double* b_panel = ws.b_pack;
        if (panels.packed_once) {
          b_panel += p0 * panels.row + j0 * kc;
        } else {
          pack_b(p.b, p.N, p0, kc, j0, nc, ks.nr, ws.b_pack);
        }
        multiply_panel(ks, p, ws, b_panel, p0, kc, i0, rows_here, j0, nc);
      }
    }
  }
}

// The k block of the in-place path: a single strip of rows reads each block of b once, streaming
// its rows from memory; several strips re-read every block from L2, which holds all of a small b
// and a block of inplace_block values of a larger one.
Index in_place_kc(const MatmulKernels& ks, Index M, Index K, Index N) {
  Index kc = ks.kc;
  if (M <= ks.mr) {
    kc = ks.stream_kc;
  } else if (K * N > ks.inplace_b) {
    kc = std::clamp(ks.inplace_block / N, ks.stream_kc, ks.kc);
  }
  return std::min(kc, K);
}

// Scratch only for the columns past the last whole tile, if there are any.
Workspace in_place_workspace(const MatmulKernels& ks, Index kc, Index N) {
  if (N % ks.nr == 0) return Workspace(0, 0, 0);
  return Workspace(0, kc * ks.nr, static_cast<Index>(ks.mr) * ks.nr);
}

// The in-place path: a and b are read where they are, k block by k block, except the last
// N % nr columns of b, which are packed (zero-padded to a full tile) once per k block.
void multiply_in_place(const MatmulKernels& ks, Index kb, const Product& p, const Workspace& ws) {
  const Index full = p.N - p.N % ks.nr;
  for (Index p0 = 0; p0 < p.K; p0 += kb) {
    const Index kc = std::min(kb, p.K - p0);
    const bool first = p0 == 0;
    if (full < p.N) pack_b(p.b, p.N, p0, kc, full, p.N - full, ks.nr, ws.b_pack);
    for (Index i0 = 0; i0 < p.M; i0 += ks.mr) {
      const int rows = static_cast<int>(std::min<Index>(ks.mr, p.M - i0));
      const double* a_rows = p.a + i0 * p.K + p0;
      double* c = p.out + i0 * p.N;
      for (Index j0 = 0; j0 < full; j0 += ks.nr) {
        ks.strided(rows, kc, a_rows, p.K, p.b + p0 * p.N + j0, p.N, c + j0, p.N, first);
      }
      if (full < p.N) {
        through_scratch_tile(c + full, p.N, rows, p.N - full, ks.nr, first, ws.tile,
                             [&](double* t, Index ldt) {
                               ks.strided(rows, kc, a_rows, p.K, ws.b_pack, ks.nr, t, ldt, first);
                             });
      }
    }
  }
}

// Packing b costs a pass over it. That repays itself once there are enough rows to reuse each
// packed panel, and either b is too large to stay in L2 (read in place, its rows would come from
// memory again for every strip of rows) or a batch streams its operands through the caches, where
// the contiguous panels stay put better than rows of b far apart.
bool packs_b(const MatmulKernels& ks, Index batch, Index M, Index K, Index N) {
  return M >= ks.pack_min_m && (K * N > ks.inplace_b || batch > 1);
}

}  // namespace
}  // namespace qel_matmul

void matmul_blocks(const double* a, const double* b, double* out, int64_t batch, int64_t M,
                   int64_t K, int64_t N, bool b_batched) {
  using namespace qel_matmul;
  if (K == 0) {
    // No products: every element of the result block is its accumulator's +0.0.
    std::fill_n(out, batch * M * N, 0.0);
    return;
  }
  const MatmulKernels& ks = active_kernels();
  const bool packed = packs_b(ks, batch, M, K, N);
  const PanelsOfB panels = panels_of_b(ks, batch, K, N, b_batched);
  const Index kb = packed ? 0 : in_place_kc(ks, M, K, N);
  const Workspace ws =
      packed ? packed_workspace(ks, M, K, N, panels) : in_place_workspace(ks, kb, N);
  if (packed && panels.packed_once) pack_all_of_b(ks, b, K, N, panels.row, ws.b_pack);
  for (Index t = 0; t < batch; ++t) {
    const Product p{a + t * M * K, b_batched ? b + t * K * N : b, out + t * M * N, M, K, N};
    if (packed) {
      multiply_packed(ks, p, panels, ws);
    } else {
      multiply_in_place(ks, kb, p, ws);
    }
  }
}

// For tests, through ctypes like the dispatch hook: the target whose kernels a product started
// now would use, which shows that forcing a target reaches the matrix product.
extern "C" __attribute__((visibility("default"))) const char* qel_matmul_active_kernels() {
  return target_name(qel_matmul::active_kernels().target);
}

// For tests, through ctypes like the dispatch hook: the tile and block sizes of the kernel set of
// `target`, so that they can pick shapes that cross every boundary of it. Writes mr, nr, a_lanes,
// kc, nc, mc, inplace_b, pack_min_m, stream_kc and inplace_block to values[0..9] and returns 1, or
// returns 0 for a target that this binary does not hold (or no name at all).
extern "C" __attribute__((visibility("default"))) int qel_matmul_blocking(const char* target,
                                                                          int64_t* values) {
  using namespace qel_matmul;
  if (target == nullptr) return 0;
  for (const MatmulKernels* ks : kKernelSets) {
    if (std::strcmp(target_name(ks->target), target) == 0) {
      const int64_t sizes[] = {ks->mr,        ks->nr,           ks->a_lanes,   ks->kc,
                               ks->nc,        ks->mc,           ks->inplace_b, ks->pack_min_m,
                               ks->stream_kc, ks->inplace_block};
      std::copy(std::begin(sizes), std::end(sizes), values);
      return 1;
    }
  }
  return 0;
}
