// The shape operators, which move values without arithmetic: CatOp, TransposeOp, SelectOp and
// ExpandOp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "checks.h"
#include "ops.h"
#include "simd.h"
#include "strided_walk.h"

using simd::broadcast;
using simd::kLanes;
using simd::load;
using simd::store;

// ---- Copies shared by the four ---------------------------------------------------------------

namespace {

// dst[i] = src[i] for i < n, between buffers that do not overlap. A long run goes to the C
// library's memcpy, which picks its own widest vectors (and, on x86, string moves that write
// whole lines without reading them first); a short one stays in registers, where a call costs
// more than the copy.
template <class V>
QEL_INLINE void copy_run(double* dst, const double* src, int64_t n) {
  constexpr int W = kLanes<V>;
  constexpr int64_t kLong = 32;
  if (n >= kLong) {
    std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(double));
    return;
  }
  int64_t i = 0;
  for (; i + W <= n; i += W) {
    V a;
    load(a, src + i);
    store(dst + i, a);
  }
  for (; i < n; ++i) dst[i] = src[i];
}

// copy_run and simd::fill for a result that is streamed (simd::stream_the_result): the run's whole
// cache lines go out with streaming stores, the values on either side as usual.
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

// `count` runs of `len` values, run i from src + i * src_step to dst + i * dst_step.
struct CopyRuns {
  template <class V>
  static QEL_INLINE void run(double* dst, int64_t dst_step, const double* src, int64_t src_step,
                             int64_t len, int64_t count) {
    for (int64_t i = 0; i < count; ++i) copy_run<V>(dst + i * dst_step, src + i * src_step, len);
  }
};

// The same runs when source and destination are one tensor: memmove keeps every run defined.
void move_runs(double* dst, int64_t dst_step, const double* src, int64_t src_step, int64_t len,
               int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    std::memmove(dst + i * dst_step, src + i * src_step, static_cast<size_t>(len) * sizeof(double));
  }
}

void copy_runs(const QelTensor& from, QelTensor& to, int64_t dst_offset, int64_t dst_step,
               int64_t src_offset, int64_t src_step, int64_t len, int64_t count) {
  if (len <= 0 || count <= 0) return;
  double* dst = to.data.data() + dst_offset;
  const double* src = from.data.data() + src_offset;
  if (&from == &to) {
    move_runs(dst, dst_step, src, src_step, len, count);
  } else {
    simd::dispatch<CopyRuns>(dst, dst_step, src, src_step, len, count);
  }
}

}  // namespace

// ---- CatOp: inputs [outer, n_k, inner] -> out [outer, out.shape[axis], inner] ---------------

namespace {

struct Concatenation {
  int64_t ax, outer, inner, out_axis;
};

Concatenation check_cat(const std::vector<TensorHandle>& inputs, const QelTensor& O, int32_t axis) {
  const Checks check("add_cat");
  const int64_t ax = check.axis("axis", axis, "out", O);
  check.non_negative("out", O);
  const int64_t rank = static_cast<int64_t>(O.shape.size());
  const Concatenation c{ax, saturating_product(O.shape, 0, ax),
                        saturating_product(O.shape, ax + 1, rank), O.shape[ax]};
  int64_t axis_total = 0;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const QelTensor& I = *inputs[n];
    const std::string name = "inputs[" + std::to_string(n) + "]";
    if (static_cast<int64_t>(I.shape.size()) <= ax) {
      check.fail_range("axis " + std::to_string(axis) + " is out of range for " + name + ".shape " +
                       format_dims(I.shape));
    }
    check.non_negative(name, I);
    const int64_t axis_size = I.shape[ax];
    check.holds(name, I, saturating_mul(saturating_mul(c.outer, axis_size), c.inner), [&] {
      return "its extent " + std::to_string(axis_size) + " along axis " + std::to_string(ax) +
             " within out.shape " + format_dims(O.shape);
    });
    axis_total += axis_size;
  }
  if (axis_total > c.out_axis) {
    check.fail("the inputs' extents along axis " + std::to_string(ax) + " add up to " +
               std::to_string(axis_total) + " but out.shape " + format_dims(O.shape) + " has " +
               std::to_string(c.out_axis));
  }
  if (axis_total > 0) check.holds_its_shape("out", O);
  return c;
}

}  // namespace

CatOp::CatOp(std::vector<TensorHandle> in_, TensorHandle out_, int32_t ax)
    : inputs(std::move(in_)), out(std::move(out_)), axis(ax) {}

void CatOp::execute() {
  QelTensor& O = *out;
  const Concatenation c = check_cat(inputs, O, axis);
  if (c.outer < 1) return;
  int64_t offset = 0;
  for (const TensorHandle& t : inputs) {
    const int64_t run = saturating_mul(t->shape[c.ax], c.inner);
    copy_runs(*t, O, saturating_mul(offset, c.inner), saturating_mul(c.out_axis, c.inner), 0, run,
              run, c.outer);
    offset += t->shape[c.ax];
  }
}

// ---- TransposeOp: in [..., d0, ..., d1, ...] -> out at the swapped index, through out.strides -

namespace {

// A permutation: out is a different tensor whose shape is in's with d0 and d1 swapped and whose
// strides are current, so every value lands on its own position and the order of the writes
// cannot change the result.
bool writes_a_permutation(const QelTensor& in, const QelTensor& out, int64_t d0, int64_t d1) {
  if (&in == &out || out.shape.size() != in.shape.size()) return false;
  std::vector<int32_t> swapped = in.shape;
  std::swap(swapped[d0], swapped[d1]);
  return out.shape == swapped && out.strides == row_major_strides(out.shape);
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
  constexpr int64_t kBlock = 64, kLine = 64;
  const int64_t skew =
      static_cast<int64_t>((kLine - reinterpret_cast<uintptr_t>(dst) % kLine) % kLine) / 8;
  for (int64_t r0 = 0, r1; r0 < rows; r0 = r1) {
    r1 = std::min(rows, r0 == 0 && skew > 0 ? skew : r0 + kBlock);
    for (int64_t c0 = 0; c0 < cols; c0 += kBlock) {
      const int64_t c1 = std::min(cols, c0 + kBlock);
      const int64_t r_tiled = r0 + (r1 - r0) / W * W, c_tiled = c0 + (c1 - c0) / W * W;
      for (int64_t r = r0; r < r_tiled; r += W) {
        for (int64_t c = c0; c < c_tiled; c += W) {
          V t[W];
          for (int k = 0; k < W; ++k) load(t[k], src + (r + k) * in_row + c);
          simd::transpose(t);
          for (int k = 0; k < W; ++k) store(dst + (c + k) * out_row + r, t[k]);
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

// A transpose that moves in's last dimension to position q: the other dimensions are walked as
// usual and each (q, last) plane is transposed. out's step along q is 1.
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

void transpose_tiled(const double* src, double* dst, const std::vector<int64_t>& extents,
                     const std::vector<int64_t>& in_steps, const std::vector<int64_t>& out_steps,
                     int64_t q) {
  const size_t last = extents.size() - 1;
  std::vector<int64_t> ext, is, os;
  for (size_t d = 0; d < last; ++d) {
    if (static_cast<int64_t>(d) == q) continue;
    ext.push_back(extents[d]);
    is.push_back(in_steps[d]);
    os.push_back(out_steps[d]);
  }
  const StridedWalk<2> planes(ext, {is, os});
  simd::dispatch<TransposePlanes>(&planes, src, in_steps[q], dst, out_steps[last], extents[q],
                                  extents[last]);
}

struct Transposition {
  int64_t d0, d1;
  std::vector<int64_t> out_steps;  // per dimension of in: out's step for that index
};

Transposition check_transpose(const QelTensor& I, const QelTensor& O, int32_t dim0, int32_t dim1) {
  const Checks check("add_transpose");
  const int64_t rank = static_cast<int64_t>(I.shape.size());
  Transposition t{check.axis("dim0", dim0, "in", I), check.axis("dim1", dim1, "in", I), {}};
  check.non_negative("in", I);
  if (static_cast<int64_t>(O.shape.size()) > rank) {
    check.fail("out.shape " + format_dims(O.shape) + " has rank " + std::to_string(O.shape.size()) +
               " but in.shape " + format_dims(I.shape) + " has rank " + std::to_string(rank));
  }
  check.strides_of_its_rank("out", O);
  check.holds_its_shape("in", I);
  if (I.size() == 0) return t;
  // Index k of in lands at position swap(k) of out; positions beyond out's rank add nothing.
  t.out_steps.assign(rank, 0);
  for (int64_t k = 0; k < rank; ++k) {
    const int64_t p = k == t.d0 ? t.d1 : (k == t.d1 ? t.d0 : k);
    if (p < static_cast<int64_t>(O.shape.size())) t.out_steps[k] = O.strides[p];
  }
  check.offsets_inside("out", O, reachable_offsets(widen(I.shape), t.out_steps));
  return t;
}

}  // namespace

TransposeOp::TransposeOp(TensorHandle in_, TensorHandle out_, int32_t d0, int32_t d1)
    : in(std::move(in_)), out(std::move(out_)), dim0(d0), dim1(d1) {}

void TransposeOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  const Transposition t = check_transpose(I, O, dim0, dim1);
  if (I.size() == 0) return;

  const std::vector<int64_t> extents = widen(I.shape);
  const std::vector<int64_t> in_steps = dense_steps(I.shape);
  const double* src = I.data.data();
  double* dst = O.data.data();
  const int64_t last = static_cast<int64_t>(extents.size()) - 1;
  if (t.d0 != t.d1 && (t.d0 == last || t.d1 == last) && writes_a_permutation(I, O, t.d0, t.d1)) {
    transpose_tiled(src, dst, extents, in_steps, t.out_steps, t.d0 == last ? t.d1 : t.d0);
    return;
  }
  const StridedWalk<2> walk(extents, {in_steps, t.out_steps});
  walk.for_each_row(
      [&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step, int64_t len) {
        // In increasing input order, one value at a time, so that in may alias out and a
        // position that several values reach keeps the last of them.
        for (int64_t m = 0; m < len; ++m) dst[base[1] + m * step[1]] = src[base[0] + m * step[0]];
      });
}

// ---- SelectOp: in [outer, n, inner] at index -> out [outer, inner] --------------------------

namespace {

struct Selection {
  int64_t outer, n, inner;
};

Selection check_select(const QelTensor& I, const QelTensor& O, int32_t axis, int32_t index) {
  const Checks check("add_select");
  const int64_t ax = check.axis("axis", axis, "in", I);
  check.non_negative("in", I);
  const int64_t n = I.shape[ax];
  if (index < 0 || index >= n) {
    check.fail_range(
        "index " + std::to_string(index) + " is out of range for axis " + std::to_string(ax) +
        " of in.shape " + format_dims(I.shape) +
        (n > 0 ? " (expected 0 to " + std::to_string(n - 1) + ")" : " (the axis is empty)"));
  }
  const int64_t rank = static_cast<int64_t>(I.shape.size());
  const Selection s{saturating_product(I.shape, 0, ax), n,
                    saturating_product(I.shape, ax + 1, rank)};
  check.holds_its_shape("in", I);
  check.holds("out", O, saturating_mul(s.outer, s.inner), [&] {
    return "in.shape " + format_dims(I.shape) + " without axis " + std::to_string(ax);
  });
  return s;
}

}  // namespace

SelectOp::SelectOp(TensorHandle in_, TensorHandle out_, int32_t ax, int32_t idx)
    : in(std::move(in_)), out(std::move(out_)), axis(ax), index(idx) {}

void SelectOp::execute() {
  const Selection s = check_select(*in, *out, axis, index);
  if (s.outer == 0 || s.inner == 0) return;
  copy_runs(*in, *out, 0, s.inner, index * s.inner, s.n * s.inner, s.inner, s.outer);
}

// ---- ExpandOp: in broadcast to out.shape -> out.shape ---------------------------------------

namespace {

// Each row of out is a copy of a row of in, one value of in repeated, or (through stale strides)
// values of in `step` apart.
template <class V, bool Streamed>
QEL_INLINE void expand_row(double* dst, const double* src, int64_t step, int64_t len) {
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
struct ExpandRows {
  template <class V>
  static QEL_INLINE void run(const StridedWalk<2>* walk, const double* src, double* dst) {
    if constexpr (Streamed) simd::count_streamed_result();
    walk->for_each_row([&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step,
                           int64_t len) QEL_ALWAYS_INLINE {
      expand_row<V, Streamed>(dst + base[1], src + base[0], step[0], len);
    });
  }
};

std::vector<int64_t> check_expand(const QelTensor& I, const QelTensor& O) {
  const Checks check("add_expand");
  check.non_negative("out", O);
  check.non_negative("in", I);
  check.broadcastable("in", I, O);
  check.strides_of_its_rank("in", I);
  check.holds_its_shape("out", O);
  if (O.size() == 0) return {};
  std::vector<int64_t> in_steps = broadcast_steps(I, O);
  check.offsets_inside("in", I, reachable_offsets(widen(O.shape), in_steps));
  return in_steps;
}

}  // namespace

ExpandOp::ExpandOp(TensorHandle in_, TensorHandle out_)
    : in(std::move(in_)), out(std::move(out_)) {}

void ExpandOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  const std::vector<int64_t> in_steps = check_expand(I, O);
  if (O.size() == 0) return;

  const StridedWalk<2> walk(widen(O.shape), {in_steps, dense_steps(O.shape)});
  const double* src = I.data.data();
  double* dst = O.data.data();
  if (&I != &O) {
    const int64_t bytes = (int64_t{O.size()} + I.size()) * static_cast<int64_t>(sizeof(double));
    if (simd::stream_the_result(bytes)) {
      simd::dispatch<ExpandRows<true>>(&walk, src, dst);
      simd::end_streaming();
    } else {
      simd::dispatch<ExpandRows<false>>(&walk, src, dst);
    }
    return;
  }
  // When in is out, the values move one at a time in increasing order, as a value written
  // earlier may be read later.
  walk.for_each_row(
      [&](const std::array<int64_t, 2>& base, const std::array<int64_t, 2>& step, int64_t len) {
        for (int64_t m = 0; m < len; ++m) dst[base[1] + m] = src[base[0] + m * step[0]];
      });
}
