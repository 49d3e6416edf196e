// Packing of the operands as a micro-kernel reads them, written once and instantiated by each
// per-target file for its tiles (the MicroKernel's pack_a and pack_b), so that the compiler
// knows the tile's rows, columns and lanes and copies a whole column or row of a micro-panel
// without a loop. Include it only from those files (through matmul_tile.h): everything here
// has internal linkage.
#pragma once

#include <algorithm>
#include <cstring>

#include "matmul_kernels.h"

namespace qel::compute::matmul {
namespace {

// Rows [i0, i0 + mc) x columns [p0, p0 + kc) of a (row stride K) as micro-panels of MR rows:
// for each k, the MR values of that column, each repeated LANES times; rows past mc are 0.
template <int MR, int LANES>
void pack_a_panels(const double* a, Index K, Index i0, Index mc, Index p0, Index kc, double* dst) {
  for (Index is = 0; is < mc; is += MR) {
    const Index rows = std::min<Index>(MR, mc - is);
    const double* src = a + (i0 + is) * K + p0;
    if (rows == MR) {
      for (Index k = 0; k < kc; ++k) {
        for (int r = 0; r < MR; ++r) dst = std::fill_n(dst, LANES, src[r * K + k]);
      }
      continue;
    }
    for (Index k = 0; k < kc; ++k) {
      for (int r = 0; r < MR; ++r) dst = std::fill_n(dst, LANES, r < rows ? src[r * K + k] : 0.0);
    }
  }
}

// Micro-panels of b filled at once: their rows are read as one contiguous run of each row of b,
// which the prefetchers follow, instead of as a column of lines a row of b apart, which for a
// power-of-two N all fall in the same few cache sets.
inline constexpr Index kPanelsPerPass = 8;

// The rows of b ahead of the one being copied whose runs are asked for. Each run is short (a
// panel's width) and the next lies a row of b further on, often in another page, where the
// prefetchers start again: b arrives from beyond L2 at the latency of each run instead.
inline constexpr Index kPackAheadRows = 4;

// Asks for the cache lines of row[0, count).
inline void prefetch_run(const double* row, Index count) {
  for (Index c = 0; c < count; c += kLineDoubles) __builtin_prefetch(row + c, 0, 3);
}

// Rows [p0, p0 + kc) x columns [j0, j0 + nc) of b (row stride N) as micro-panels of NR columns:
// for each k, the NR values of that row; columns past nc are 0.
template <int NR>
void pack_b_width(const double* b, Index N, Index p0, Index kc, Index j0, Index nc, double* dst) {
  for (Index js0 = 0; js0 < nc; js0 += kPanelsPerPass * NR) {
    const Index cols_here = std::min<Index>(kPanelsPerPass * NR, nc - js0);
    const double* src = b + p0 * N + j0 + js0;
    double* panels = dst + js0 * kc;
    for (Index k = 0; k < kc; ++k) {
      const double* row = src + k * N;
      if (k + kPackAheadRows < kc) prefetch_run(row + kPackAheadRows * N, cols_here);
      for (Index js = 0; js < cols_here; js += NR) {
        double* d = panels + js * kc + k * NR;
        const Index cols = std::min<Index>(NR, cols_here - js);
        if (cols == NR) {
          std::memcpy(d, row + js, NR * sizeof(double));
        } else {
          // One pass of selects rather than a copy and a fill, which become calls of memmove
          // and `rep stos`: each costs tens of cycles to start, per row of a narrow product.
          for (int c = 0; c < NR; ++c) d[c] = c < cols ? row[js + c] : 0.0;
        }
      }
    }
  }
}

// The same as micro-panels of `width` columns: NR for the packed orders, or for the last
// columns of an in-place product the whole vectors that they fill (a multiple of 8 below NR).
template <int NR, int W = 8>
void pack_b_panels(const double* b, Index N, Index p0, Index kc, Index j0, Index nc, Index width,
                   double* dst) {
  if constexpr (W < NR) {
    if (width == W) return pack_b_width<W>(b, N, p0, kc, j0, nc, dst);
    return pack_b_panels<NR, W + 8>(b, N, p0, kc, j0, nc, width, dst);
  }
  pack_b_width<NR>(b, N, p0, kc, j0, nc, dst);
}

}  // namespace
}  // namespace qel::compute::matmul
