#include "copies.h"

#include <algorithm>
#include <cstring>

#include "simd.h"
#include "streaming.h"
#include "strided_walk.h"

namespace qel::compute {

using simd::broadcast;
using simd::for_each_vector;
using simd::kLanes;
using simd::load;
using simd::store;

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
// dst (a tile of 2 or 4 lanes fills part of one) one after the other.
template <class V, int Tiles>
QEL_INLINE void transpose_group(const double* src, int64_t in_row, double* dst, int64_t out_row) {
  constexpr int W = kLanes<V>;
  V t[Tiles][W];
  for (int j = 0; j < Tiles; ++j) {
    for (int k = 0; k < W; ++k) load(t[j][k], src + (j * W + k) * in_row);
    simd::transpose(t[j]);
  }
  for (int k = 0; k < W; ++k) {
    for (int j = 0; j < Tiles; ++j) store(dst + k * out_row + j * W, t[j][k]);
  }
}

// The plane of `rows` x `cols` values whose rows lie `in_row` apart in src goes to dst
// transposed, its rows `out_row` apart: dst[c * out_row + r] = src[r * in_row + c]. Blocks of
// kBlock x kBlock keep the reads and the strided writes in cache; inside a block, tiles of
// kLanes x kLanes are transposed in registers, and the block's ragged edge value by value. The
// blocks along r start at cache-line boundaries of dst's first row, so that a line of dst is
// written by one block only (not read back for the next one) whenever dst's rows are whole lines.
template <class V>
QEL_INLINE void transpose_plane(const double* src, int64_t in_row, double* dst, int64_t out_row,
                                int64_t rows, int64_t cols) {
  constexpr int W = kLanes<V>;
  constexpr int64_t kBlock = 64, kLine = 64, kGroup = std::max<int64_t>(W, kLine / 8);
  const int64_t skew =
      static_cast<int64_t>((kLine - reinterpret_cast<uintptr_t>(dst) % kLine) % kLine) / 8;
  for (int64_t r0 = 0, r1; r0 < rows; r0 = r1) {
    r1 = std::min(rows, r0 == 0 && skew > 0 ? skew : r0 + kBlock);
    for (int64_t c0 = 0; c0 < cols; c0 += kBlock) {
      const int64_t c1 = std::min(cols, c0 + kBlock);
      const int64_t r_tiled = r0 + (r1 - r0) / W * W, c_tiled = c0 + (c1 - c0) / W * W;
      for (int64_t g = r0; g < r_tiled; g += kGroup) {
        const int64_t g_end = std::min(g + kGroup, r_tiled);
        for (int64_t c = c0; c < c_tiled; c += W) {
          if (g_end - g == kGroup) {
            transpose_group<V, kGroup / W>(src + g * in_row + c, in_row, dst + c * out_row + g,
                                           out_row);
            continue;
          }
          for (int64_t r = g; r < g_end; r += W) {
            transpose_group<V, 1>(src + r * in_row + c, in_row, dst + c * out_row + r, out_row);
          }
        }
      }
      for (int64_t r = r0; r < r1; ++r) {
        for (int64_t c = r < r_tiled ? c_tiled : c0; c < c1; ++c) {
          dst[c * out_row + r] = src[r * in_row + c];
        }
      }
    }
  }
}

// The other dimensions are walked as usual and each (q, last) plane is transposed.
struct TransposePlanes {
  template <class V>
  static QEL_INLINE void run(const StridedWalk<2>* planes, const double* src, int64_t in_row,
                             double* dst, int64_t out_row, int64_t rows, int64_t cols) {
    planes->for_each_row([&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step,
                             int64_t len) QEL_ALWAYS_INLINE {
      for (int64_t m = 0; m < len; ++m) {
        transpose_plane<V>(src + base[0] + m * step[0], in_row, dst + base[1] + m * step[1],
                           out_row, rows, cols);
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

void transpose_planes(const double* src, double* dst, const IndexSpace<2>& space, int64_t q) {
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
  simd::dispatch<TransposePlanes>(&walk, src, in_steps[q], dst, out_steps[last], extents[q],
                                  extents[last]);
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
