// The CPU-specific part of the matrix product: register-blocked micro-kernels, one set per vector
// target, each with the tile and cache-block sizes it was tuned with. matmul.cpp holds the
// portable loop nest that packs the operands and calls them.
#pragma once

#include <cstdint>

#include "dispatch.h"

namespace qel_matmul {

using Index = int64_t;

// c (mr x nr, row stride ldc) = (first ? +0.0 : c) + the kc products a(r, k) * b(k, :), added
// in increasing k, with a and b packed: a as kc groups of mr values, each repeated a_lanes times
// (a_lanes > 1: a full vector per value), b as kc rows of nr values.
using PackedTile = void (*)(Index kc, const double* a, const double* b, double* c, Index ldc,
                            bool first);

// The same for `rows` <= mr rows of a read in place (row stride lda, k contiguous), and b read
// with k stride ldb: in place, or a packed micro-panel (ldb = nr).
using StridedTile = void (*)(int rows, Index kc, const double* a, Index lda, const double* b,
                             Index ldb, double* c, Index ldc, bool first);

struct MatmulKernels {
  Target target;
  int mr, nr;   // the register tile: mr rows of a against nr columns of b
  int a_lanes;  // 0: a is read in place; else a is packed, each value repeated a_lanes times
  // The packed path, for large products: b is packed in panels of kc x nc values, sized to stay
  // in L2, while a strip of a (mr x kc) stays in L1; a packed a comes in blocks of mc rows.
  Index kc, nc, mc;
  // The in-place path, for few rows and for a small b: a b of at most inplace_b values stays in
  // L2 and is read in place whatever the number of rows; a larger b is packed once there are
  // pack_min_m rows to reuse it. In place, one strip of rows streams b from memory stream_kc rows
  // at a time; several strips re-read each k block of b from L2, so a block holds about
  // inplace_block values.
  Index inplace_b, pack_min_m, stream_kc, inplace_block;
  PackedTile packed;    // null when a is read in place
  StridedTile strided;  // every kernel set has one
};

// Every kernel set compiled into this binary. Each exists on every build of its architecture;
// whether the CPU can run it is target_runs_here(kernels.target).
extern const MatmulKernels kBaselineKernels;
#if defined(__x86_64__)
extern const MatmulKernels kAvx2Kernels;
extern const MatmulKernels kAvx512Kernels;
extern const MatmulKernels kAvx512SplitKernels;
#elif defined(__aarch64__)
extern const MatmulKernels kNeonKernels;
#endif

// The kernel set for the target that the process uses now.
const MatmulKernels& active_kernels();

}  // namespace qel_matmul
