#include "copies.h"

#include <algorithm>
#include <cstring>

#include "process_state.h"
#include "simd.h"
#include "streaming.h"
#include "strided_walk.h"

namespace qel::compute {

using simd::broadcast;
using simd::for_each_vector;
using simd::kLanes;
using simd::load;
using simd::store;
using simd::Store;
using simd::Stream;

namespace {

// dst[i] = src[i] for i < n, between buffers that do not overlap. A long run goes to the C
// library's memcpy, which picks its own widest vectors (and, on x86, string moves that write
// whole lines without reading them first); a short one stays in registers, where a call costs
// more than the copy.
template <class V>
QEL_INLINE void copy_run(double* dst, const double* src, int64_t n) {
  constexpr int64_t kLong = 32;
  if (n >= kLong) {
    std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(double));
    return;
  }
  for_each_vector<V>(
      0, n,
      [&](int64_t i) QEL_ALWAYS_INLINE {
        V a;
        load(a, src + i);
        store(dst + i, a);
      },
      [&](int64_t i) QEL_ALWAYS_INLINE { dst[i] = src[i]; });
}

// copy_run and simd::fill for a result that is streamed: the run's whole cache lines go out
// with streaming stores, the values on either side as usual.
template <class V>
QEL_INLINE void stream_copy_run(double* dst, const double* src, int64_t n) {
  constexpr int W = kLanes<V>;
  const simd::Lines lines = simd::whole_lines(dst, n);
  copy_run<V>(dst, src, lines.begin);
  for (int64_t i = lines.begin; i < lines.end; i += W) {
    V a;
    load(a, src + i);
    simd::stream(dst + i, a);
  }
  copy_run<V>(dst + lines.end, src + lines.end, n - lines.end);
}

template <class V>
QEL_INLINE void stream_fill_run(double* dst, double v, int64_t n) {
  constexpr int W = kLanes<V>;
  const simd::Lines lines = simd::whole_lines(dst, n);
  simd::fill<V>(dst, v, lines.begin);
  V a;
  broadcast(a, v);
  for (int64_t i = lines.begin; i < lines.end; i += W) simd::stream(dst + i, a);
  simd::fill<V>(dst + lines.end, v, n - lines.end);
}

struct CopyRuns {
  template <class V>
  static QEL_INLINE void run(double* dst, int64_t dst_step, const double* src, int64_t src_step,
                             int64_t len, int64_t count) {
    for (int64_t i = 0; i < count; ++i) copy_run<V>(dst + i * dst_step, src + i * src_step, len);
  }
};

// `Tiles` tiles of kLanes x kLanes values, one below the other in src, transposed side by side
// into dst: every tile is loaded before any is stored, so that the stores fill whole lines of
// dst (a tile of 2 or 4 lanes fills part of one) one after the other. Put stores each vector.
template <class V, int Tiles, class Put>
QEL_INLINE void transpose_group(const double* src, int64_t in_row, double* dst, int64_t out_row,
                                Put put) {
  constexpr int W = kLanes<V>;
  V t[Tiles][W];
  for (int j = 0; j < Tiles; ++j) {
    for (int k = 0; k < W; ++k) load(t[j][k], src + (j * W + k) * in_row);
    simd::transpose(t[j]);
  }
  for (int k = 0; k < W; ++k) {
    for (int j = 0; j < Tiles; ++j) put(dst + k * out_row + j * W, t[j][k]);
  }
}

// A transposed plane is copied in blocks of kBlock x kBlock values, each made of squares of
// kSquare x kSquare values (a square makes one cache line of each of the kSquare rows of dst
// that it reaches; it is one register tile at 8 lanes, several side by side at fewer).
constexpr int64_t kBlock = 64, kSquare = 64 / sizeof(double);

// The order of a block's squares. By rows, the squares of one row of squares write the same
// column of lines of kBlock rows of dst, which is the cheapest order while those lines fall in
// different cache sets. When dst's rows lie a multiple of a cache way apart (4 KiB, 512
// doubles), those lines share one set, which holds only 8 to 12 of them, and a few sets when the
// pitch is near such a multiple (256 doubles, 1280): the stores then wait on each other's
// misses, and the copy ran 4 to 6 times slower (1024^2 on Zen 5). Along diagonals, square i of a
// diagonal lies in row of squares i and column of squares (i + d) % n, so that consecutive squares
// differ in both and neither their loads nor their stores share a set, whatever the pitches; it
// costs 10 to 20 % where rows would have spread (more rows of src and dst in flight at once).
enum class SquareOrder { rows, diagonals };

// kWayBytes: the bytes that one way of the L1 data cache spans, 4 KiB on every x86 core
// (32 KiB of 8 ways, 48 KiB of 12); a core whose ways span more (16 KiB on many aarch64 cores)
// spreads rows at least as well. kRowsPerSetMost: the rows of a block, of dst, that may share
// one set for the rows order to stay ahead: on Zen 5 (12 ways) 8 to a set still ran 10 %
// faster by rows, 16 to a set no faster; cores with 8 ways get the margin.
constexpr int64_t kWayBytes = 4096, kRowsPerSetMost = 4;

// The order for dst rows `out_row` doubles apart: diagonals when more than kRowsPerSetMost of a
// block's kBlock rows start in the same line of a way.
SquareOrder square_order(int64_t out_row) {
  constexpr int64_t kLineBytes = 64, kSets = kWayBytes / kLineBytes;
  bool seen[kSets] = {};
  int64_t sets = 0;
  const int64_t pitch = out_row * static_cast<int64_t>(sizeof(double)) % kWayBytes;
  for (int64_t r = 0; r < kBlock; ++r) {
    const int64_t set = r * pitch % kWayBytes / kLineBytes;
    if (!seen[set]) ++sets;
    seen[set] = true;
  }
  return sets * kRowsPerSetMost < kBlock ? SquareOrder::diagonals : SquareOrder::rows;
}

// The square at row r, column c of the plane.
template <class V, class Put>
QEL_INLINE void transpose_square(const double* src, int64_t in_row, double* dst, int64_t out_row,
                                 int64_t r, int64_t c, Put put) {
  constexpr int W = kLanes<V>;
  for (int64_t cc = c; cc < c + kSquare; cc += W) {
    transpose_group<V, kSquare / W>(src + r * in_row + cc, in_row, dst + cc * out_row + r, out_row,
                                    put);
  }
}

// Asks the L2 cache for the kSquare lines of src that a square starting at p would read. Along
// diagonals, a block reads a line of each of its kBlock rows of src per diagonal, more streams
// than the cores' prefetchers follow: each square asks for the lines that the same square of
// the next block along the rows will read. Streamed from memory, 2048^2 and [4096,1024] went from
// 1.5-2.5 times a memcpy of their bytes to 1.05-1.25 on Zen 5.
QEL_INLINE void prefetch_square(const double* p, int64_t in_row) {
  constexpr int kToL2 = 2;  // __builtin_prefetch's locality: kept in L2 and outer caches
  for (int64_t k = 0; k < kSquare; ++k) __builtin_prefetch(p + k * in_row, 0, kToL2);
}

// The n_r x n_c squares of a block whose first value is at row r0, column c0 of a plane of
// `cols` columns, in `order`.
template <class V, class Put>
QEL_INLINE void transpose_squares(const double* src, int64_t in_row, double* dst, int64_t out_row,
                                  int64_t r0, int64_t c0, int64_t n_r, int64_t n_c, int64_t cols,
                                  SquareOrder order, Put put) {
  if (order == SquareOrder::rows) {
    for (int64_t i = 0; i < n_r; ++i) {
      for (int64_t j = 0; j < n_c; ++j) {
        transpose_square<V>(src, in_row, dst, out_row, r0 + i * kSquare, c0 + j * kSquare, put);
      }
    }
    return;
  }
  for (int64_t d = 0; d < n_c; ++d) {
    for (int64_t i = 0, j = d; i < n_r; ++i, j = j + 1 == n_c ? 0 : j + 1) {
      const int64_t r = r0 + i * kSquare, c = c0 + j * kSquare;
      if (c + kBlock < cols) prefetch_square(src + r * in_row + c + kBlock, in_row);
      transpose_square<V>(src, in_row, dst, out_row, r, c, put);
    }
  }
}

// The block of rows [r0, r1) and columns [c0, c1): its whole squares in `order`; then, with
// ordinary stores, groups of kSquare rows by kLanes columns beside them, register tiles of
// kLanes x kLanes below them, and the ragged edge value by value.
template <class V, class Put>
QEL_INLINE void transpose_block(const double* src, int64_t in_row, double* dst, int64_t out_row,
                                int64_t r0, int64_t r1, int64_t c0, int64_t c1, int64_t cols,
                                SquareOrder order, Put put) {
  constexpr int W = kLanes<V>;
  const int64_t n_r = (r1 - r0) / kSquare, n_c = (c1 - c0) / kSquare;
  const int64_t r_squares = r0 + n_r * kSquare, c_squares = c0 + n_c * kSquare;
  const int64_t r_tiled = r0 + (r1 - r0) / W * W, c_tiled = c0 + (c1 - c0) / W * W;
  transpose_squares<V>(src, in_row, dst, out_row, r0, c0, n_r, n_c, cols, order, put);
  for (int64_t r = r0; r < r_squares; r += kSquare) {
    for (int64_t c = c_squares; c < c_tiled; c += W) {
      transpose_group<V, kSquare / W>(src + r * in_row + c, in_row, dst + c * out_row + r, out_row,
                                      Store{});
    }
  }
  for (int64_t r = r_squares; r < r_tiled; r += W) {
    for (int64_t c = c0; c < c_tiled; c += W) {
      transpose_group<V, 1>(src + r * in_row + c, in_row, dst + c * out_row + r, out_row, Store{});
    }
  }
  for (int64_t r = r0; r < r1; ++r) {
    for (int64_t c = r < r_tiled ? c_tiled : c0; c < c1; ++c) {
      dst[c * out_row + r] = src[r * in_row + c];
    }
  }
}

// The plane of `rows` x `cols` values whose rows lie `in_row` apart in src goes to dst
// transposed, its rows `out_row` apart: dst[c * out_row + r] = src[r * in_row + c]. The blocks
// along r start at cache-line boundaries of dst's first row, so that a line of dst is written
// by one block only (not read back for the next one) whenever dst's rows are whole lines; the
// squares then store whole lines, which `put` may stream.
template <class V, class Put>
QEL_INLINE void transpose_plane(const double* src, int64_t in_row, double* dst, int64_t out_row,
                                int64_t rows, int64_t cols, SquareOrder order, Put put) {
  constexpr int64_t kLine = 64;
  const int64_t skew =
      static_cast<int64_t>((kLine - reinterpret_cast<uintptr_t>(dst) % kLine) % kLine) / 8;
  for (int64_t r0 = 0, r1; r0 < rows; r0 = r1) {
    r1 = std::min(rows, r0 == 0 && skew > 0 ? skew : r0 + kBlock);
    for (int64_t c0 = 0; c0 < cols; c0 += kBlock) {
      transpose_block<V>(src, in_row, dst, out_row, r0, r1, c0, std::min(cols, c0 + kBlock), cols,
                         order, put);
    }
  }
}

// The other dimensions are walked as usual and each (q, last) plane is transposed. Streamed or
// not, the squares take the order that dst's pitch calls for: streaming stores pass the L1 by,
// but by rows they still went to memory 4 KiB apart one after the other, and 1024^2 ran at 2.4
// times a memcpy streamed by rows against 1.6 along diagonals.
template <bool Streamed>
struct TransposePlanes {
  template <class V>
  static QEL_INLINE void run(const StridedWalk<2>* planes, const double* src, int64_t in_row,
                             double* dst, int64_t out_row, int64_t rows, int64_t cols) {
    if constexpr (Streamed) count_streamed_result();
    const SquareOrder order = square_order(out_row);
    if (order == SquareOrder::diagonals) ++process_state().diagonal_transposes;
    planes->for_each_row([&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step,
                             int64_t len) QEL_ALWAYS_INLINE {
      for (int64_t m = 0; m < len; ++m) {
        const double* plane_src = src + base[0] + m * step[0];
        double* plane_dst = dst + base[1] + m * step[1];
        if constexpr (Streamed) {
          transpose_plane<V>(plane_src, in_row, plane_dst, out_row, rows, cols, order, Stream{});
        } else {
          transpose_plane<V>(plane_src, in_row, plane_dst, out_row, rows, cols, order, Store{});
        }
      }
    });
  }
};

// Each row of dst is a copy of a row of src, one value of src repeated, or (through stale
// strides) values of src `step` apart.
template <class V, bool Streamed>
QEL_INLINE void broadcast_row(double* dst, const double* src, int64_t step, int64_t len) {
  if (step == 1) {
    if constexpr (Streamed) {
      stream_copy_run<V>(dst, src, len);
    } else {
      copy_run<V>(dst, src, len);
    }
  } else if (step == 0) {
    if constexpr (Streamed) {
      stream_fill_run<V>(dst, src[0], len);
    } else {
      simd::fill<V>(dst, src[0], len);
    }
  } else {
    for (int64_t m = 0; m < len; ++m) dst[m] = src[m * step];
  }
}

template <bool Streamed>
struct BroadcastRows {
  template <class V>
  static QEL_INLINE void run(const StridedWalk<2>* walk, const double* src, double* dst) {
    if constexpr (Streamed) count_streamed_result();
    walk->for_each_row([&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step,
                           int64_t len) QEL_ALWAYS_INLINE {
      broadcast_row<V, Streamed>(dst + base[1], src + base[0], step[0], len);
    });
  }
};

}  // namespace

void copy_runs(double* dst, int64_t dst_step, const double* src, int64_t src_step, int64_t len,
               int64_t count, bool same_buffer) {
  if (len <= 0 || count <= 0) return;
  if (!same_buffer) {
    simd::dispatch<CopyRuns>(dst, dst_step, src, src_step, len, count);
    return;
  }
  // memmove keeps every run defined where source and destination overlap.
  for (int64_t i = 0; i < count; ++i) {
    std::memmove(dst + i * dst_step, src + i * src_step, static_cast<size_t>(len) * sizeof(double));
  }
}

void concatenate(double* dst, int64_t row_len, const Part* parts, size_t count, int64_t rows) {
  int64_t offset = 0;
  for (size_t p = 0; p < count; ++p) {
    const Part& part = parts[p];
    copy_runs(dst + offset, row_len, part.src, part.len, part.len, rows, part.same_buffer);
    offset += part.len;
  }
}

void gather_rows(const double* table, const int64_t* rows, int64_t n, int64_t len, double* out) {
  for (int64_t i = 0; i < n; ++i) {
    if (rows[i] >= 0) std::copy_n(table + rows[i] * len, len, out + i * len);
  }
}

void fill_zeros(double* dst, int64_t n) {
  std::fill_n(dst, n, 0.0);
}

void copy_in_order(const double* src, double* dst, const IndexSpace<2>& space) {
  const StridedWalk<2> walk(space);
  walk.for_each_row(
      [&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step, int64_t len) {
        for (int64_t m = 0; m < len; ++m) dst[base[1] + m * step[1]] = src[base[0] + m * step[0]];
      });
}

void transpose_planes(const double* src, double* dst, const IndexSpace<2>& space, int64_t q,
                      bool streamed) {
  const std::vector<int64_t>& extents = space.extents;
  const std::vector<int64_t>& in_steps = space.steps[0];
  const std::vector<int64_t>& out_steps = space.steps[1];
  const size_t last = extents.size() - 1;
  IndexSpace<2> planes;
  for (size_t d = 0; d < last; ++d) {
    if (static_cast<int64_t>(d) == q) continue;
    planes.extents.push_back(extents[d]);
    planes.steps[0].push_back(in_steps[d]);
    planes.steps[1].push_back(out_steps[d]);
  }
  const StridedWalk<2> walk(planes);
  const int64_t in_row = in_steps[q], out_row = out_steps[last];
  // Streaming stores only ever write whole lines: those of every row of dst line up when its
  // rows are whole lines apart.
  if (streamed && out_row % (64 / static_cast<int64_t>(sizeof(double))) == 0) {
    simd::dispatch<TransposePlanes<true>>(&walk, src, in_row, dst, out_row, extents[q],
                                          extents[last]);
    simd::end_streaming();
  } else {
    simd::dispatch<TransposePlanes<false>>(&walk, src, in_row, dst, out_row, extents[q],
                                           extents[last]);
  }
}

void broadcast_copy(const double* src, double* dst, const IndexSpace<2>& space, bool streamed) {
  const StridedWalk<2> walk(space);
  if (streamed) {
    simd::dispatch<BroadcastRows<true>>(&walk, src, dst);
    simd::end_streaming();
  } else {
    simd::dispatch<BroadcastRows<false>>(&walk, src, dst);
  }
}

}  // namespace qel::compute
