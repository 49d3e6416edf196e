// Loops that move values without arithmetic: runs of values, planes transposed in tiles,
// broadcasts, and value-by-value copies along a walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index_space.h"

namespace qel::compute {

// dst [count runs of len, run i at i * dst_step] = src [run i at i * src_step]. `same_buffer`:
// src and dst lie in one buffer and may overlap, and each run is moved as if through a copy.
void copy_runs(double* dst, int64_t dst_step, const double* src, int64_t src_step, int64_t len,
               int64_t count, bool same_buffer);

// One input of a concatenation: rows of `len` values, one after the other from src. `same_buffer`:
// src lies in the buffer of the result.
struct Part {
  const double* src;
  int64_t len;
  bool same_buffer;
};

// dst [rows, row_len] = the parts side by side, in order: row r of part p goes to row r of dst
// after the rows of the parts before it. Parts of length 0 take no room; each part is copied
// completely (copy_runs) before the next.
void concatenate(double* dst, int64_t row_len, const Part* parts, size_t count, int64_t rows);

// out [n, len]: row i = table [row rows[i]], for every i whose rows[i] >= 0; the other rows of
// out keep their values.
void gather_rows(const double* table, const int64_t* rows, int64_t n, int64_t len, double* out);

// dst[i] = +0.0 for i < n.
void fill_zeros(double* dst, int64_t n);

// dst[p_dst] = src[p_src] at every position of `space` (operands src, dst), one value at a time
// in the walk's order, so that src may be dst (a value written earlier is read later as it now
// stands) and a position that several values reach keeps the last of them.
void copy_in_order(const double* src, double* dst, const IndexSpace<2>& space);

// A transpose that moves src's last dimension to position q of a dense dst: `space` walks src
// in order (operands src, dst), and each plane (q, last) is transposed in cache blocks and
// register tiles; dst's step along q is 1. dst is a different buffer, and every position of dst
// is reached once, so the order of the writes changes nothing. `streamed`: the whole cache
// lines of dst go out with streaming stores, where its rows are whole lines apart.
void transpose_planes(const double* src, double* dst, const IndexSpace<2>& space, int64_t q,
                      bool streamed);

// dst [the positions of `space`, dense] = src broadcast through its steps (operands src, dst;
// along the last dimension src steps by 0, 1 or any stride, dst by 1). dst is a different
// buffer. `streamed`: the whole cache lines of dst's rows go out with streaming stores.
void broadcast_copy(const double* src, double* dst, const IndexSpace<2>& space, bool streamed);

}  // namespace qel::compute
