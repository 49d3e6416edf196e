// The register-blocked micro-kernel, written once with GCC vector extensions and instantiated by
// each per-target file inside a function compiled for that target. Include it only from those
// files: everything here has internal linkage so that no copy compiled for a wide target can be
// picked by the linker for code that runs on a narrower one.
#pragma once

#include "matmul_kernels.h"
#include "matmul_pack.h"
#include "simd.h"

// The target attribute of a per-target kernel. A build that checks every kernel on any CPU of
// its architecture (tests/test_matmul_kernels.py) defines QEL_KERNELS_FOR_BASELINE: the wide
// kernels are then compiled for the baseline, where GCC lowers their vectors to two-lane
// operations that give the same bits, and dispatch.cpp counts every target as runnable.
#if defined(QEL_KERNELS_FOR_BASELINE)
#define QEL_KERNEL_TARGET(isa)
#else
#define QEL_KERNEL_TARGET(isa) __attribute__((target(isa)))
#endif

// Loops over the rows and vectors of a tile are unrolled completely before the compiler decides
// where the accumulators live; without that, GCC keeps them in memory around the k loop.
#define QEL_UNROLL_TILE _Pragma("GCC unroll 64")

namespace qel::compute::matmul {
namespace {

using simd::kLanes;
using simd::Vec2;
using simd::Vec4;
using simd::Vec8;

// Where a tile finds a(r, k) and b(k, column): packed panels (strides fixed by the tile) or the
// row-major operands themselves. at() gives a(r, k) as a scalar, which the multiplication spreads
// across the vector; the compiler turns that into a broadcast load.
template <int MR>
struct PackedA {
  static constexpr bool kVectors = false;
  const double* p;
  QEL_INLINE double at(Index k, int r) const { return p[k * MR + r]; }
};

// a packed with every value already repeated across a vector: a load instead of a broadcast,
// for cores whose broadcasts compete with the arithmetic for the same pipes.
template <int MR>
struct BroadcastPackedA {
  static constexpr bool kVectors = true;
  const double* p;
  template <class V>
  QEL_INLINE void load(V& v, Index k, int r) const {
    simd::load(v, p + (k * MR + r) * kLanes<V>);
  }
};

struct RowMajorA {
  static constexpr bool kVectors = false;
  const double* p;
  Index lda;
  QEL_INLINE double at(Index k, int r) const { return p[r * lda + k]; }
};

struct RowsOfB {
  const double* p;
  Index ldb;
  template <class V>
  QEL_INLINE void load(V& v, Index k, int column) const {
    simd::load(v, p + k * ldb + column);
  }
};

// acc[v] += a(r, k) * bv[v] for the NV vectors of one row of the tile.
template <class V, int NV, class A>
QEL_INLINE void add_row_products(V (&acc)[NV], const A& a, Index k, int r, const V (&bv)[NV]) {
  if constexpr (A::kVectors) {
    V ar;
    a.load(ar, k, r);
    QEL_UNROLL_TILE
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + ar * bv[v];
  } else {
    const double ar = a.at(k, r);
    QEL_UNROLL_TILE
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + ar * bv[v];
  }
}

// The tile itself: ROWS x NV vectors of accumulators. Each accumulator is one output element per
// lane; it starts at +0.0 (or at the partial sum already in c) and adds one rounded product per
// k, in increasing k. Lanes hold different output columns, never parts of one sum.
template <class V, int ROWS, int NV, class A, class B>
QEL_INLINE void multiply_tile(Index kc, const A& a, const B& b, double* c, Index ldc, bool first) {
  constexpr int W = kLanes<V>;
  V acc[ROWS][NV];
  QEL_UNROLL_TILE
  for (int r = 0; r < ROWS; ++r) {
    QEL_UNROLL_TILE
    for (int v = 0; v < NV; ++v) {
      if (first) {
        acc[r][v] = V{};
      } else {
        simd::load(acc[r][v], c + r * ldc + v * W);
      }
    }
  }
  for (Index k = 0; k < kc; ++k) {
    V bv[NV];
    QEL_UNROLL_TILE
    for (int v = 0; v < NV; ++v) b.load(bv[v], k, v * W);
    QEL_UNROLL_TILE
    for (int r = 0; r < ROWS; ++r) add_row_products(acc[r], a, k, r, bv);
  }
  QEL_UNROLL_TILE
  for (int r = 0; r < ROWS; ++r) {
    QEL_UNROLL_TILE
    for (int v = 0; v < NV; ++v) simd::store(c + r * ldc + v * W, acc[r][v]);
  }
}

// Packed operands: a as groups of MR values (broadcast or not), b as rows of NV vectors.
template <class V, int MR, int NV, bool kBroadcastA>
QEL_INLINE void packed_tile(Index kc, const double* a, const double* b, double* c, Index ldc,
                            bool first) {
  const RowsOfB bp{b, NV * kLanes<V>};
  if constexpr (kBroadcastA) {
    multiply_tile<V, MR, NV>(kc, BroadcastPackedA<MR>{a}, bp, c, ldc, first);
  } else {
    multiply_tile<V, MR, NV>(kc, PackedA<MR>{a}, bp, c, ldc, first);
  }
}

// a read in place and b through its k stride, for 1 .. MR rows: the row count picks a tile of
// exactly that height.
template <class V, int NV, int ROWS>
QEL_INLINE void strided_rows(int rows, Index kc, const double* a, Index lda, const double* b,
                             Index ldb, double* c, Index ldc, bool first) {
  if constexpr (ROWS > 1) {
    if (rows < ROWS) {
      strided_rows<V, NV, ROWS - 1>(rows, kc, a, lda, b, ldb, c, ldc, first);
      return;
    }
  }
  multiply_tile<V, ROWS, NV>(kc, RowMajorA{a, lda}, RowsOfB{b, ldb}, c, ldc, first);
}

// The vectors per row of a tile of `rows` rows in a strip of fewer rows than a full tile (MR
// rows of NV vectors, REGS vector registers): as many accumulators as the full tile, within the
// registers (rows + 1 vectors per column of the tile: its accumulators and its b), and at most
// eight vectors wide. A single row reads each value of b once, straight from memory into the
// multiplication, so it keeps no b in registers.
constexpr int wide_vectors(int rows, int nv, int mr, int regs) {
  int w = mr * nv / rows;
  if (w > 8) w = 8;
  if (rows > 1 && w > (regs - 2) / (rows + 1)) w = (regs - 2) / (rows + 1);
  return w < nv ? nv : w;
}

// One tile of ROWS rows and 1 .. NVEC vectors, as many as `vectors` says.
template <class V, int ROWS, int NVEC>
QEL_INLINE void narrow_tile(Index vectors, Index kc, const double* a, Index lda, const double* b,
                            Index ldb, double* c, Index ldc, bool first) {
  if constexpr (NVEC > 1) {
    if (vectors < NVEC) {
      narrow_tile<V, ROWS, NVEC - 1>(vectors, kc, a, lda, b, ldb, c, ldc, first);
      return;
    }
  }
  multiply_tile<V, ROWS, NVEC>(kc, RowMajorA{a, lda}, RowsOfB{b, ldb}, c, ldc, first);
}

// A strip of 1 .. MR rows of a against `cols` columns of b (whole vectors), both read in place:
// wide tiles, then one narrower tile for the vectors left over.
template <class V, int NV, int MR, int REGS, int ROWS = MR>
QEL_INLINE void strip_rows(int rows, Index cols, Index kc, const double* a, Index lda,
                           const double* b, Index ldb, double* c, Index ldc, bool first) {
  if constexpr (ROWS > 1) {
    if (rows < ROWS) {
      strip_rows<V, NV, MR, REGS, ROWS - 1>(rows, cols, kc, a, lda, b, ldb, c, ldc, first);
      return;
    }
  }
  constexpr int W = wide_vectors(ROWS, NV, MR, REGS), L = kLanes<V>;
  Index j = 0;
  for (; j + W * L <= cols; j += W * L) {
    multiply_tile<V, ROWS, W>(kc, RowMajorA{a, lda}, RowsOfB{b + j, ldb}, c + j, ldc, first);
  }
  if (j < cols) {
    narrow_tile<V, ROWS, W - 1>((cols - j) / L, kc, a, lda, b + j, ldb, c + j, ldc, first);
  }
}

// A micro-kernel of MR x NR with a packed LANES times per value, and the packing of a and b
// instantiated for exactly that tile.
template <int MR, int NR, int LANES>
constexpr MicroKernel micro_kernel(const char* name, Target target, PackedTile packed,
                                   StridedTile strided, StripTile strip) {
  return {name,
          target,
          MR,
          NR,
          LANES,
          packed,
          strided,
          strip,
          pack_a_panels<MR, LANES>,
          pack_b_panels<NR>};
}

}  // namespace
}  // namespace qel::compute::matmul
