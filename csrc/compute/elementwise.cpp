#include "elementwise.h"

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

// ---- The arithmetic, for one value or one vector of values ---------------------------------

struct Add {
  // The scalar form returns its result, while the vector form writes it through r; overload
  // resolution picks between them by the number of arguments.
  QEL_INLINE double operator()(double x, double y) const { return x + y; }
  template <class V>
  QEL_INLINE void operator()(V& r, const V& x, const V& y) const {
    r = x + y;
  }
};

struct Sub {
  QEL_INLINE double operator()(double x, double y) const { return x - y; }
  template <class V>
  QEL_INLINE void operator()(V& r, const V& x, const V& y) const {
    r = x - y;
  }
};

struct Mul {
  QEL_INLINE double operator()(double x, double y) const { return x * y; }
  template <class V>
  QEL_INLINE void operator()(V& r, const V& x, const V& y) const {
    r = x * y;
  }
};

// A zero divisor (+0.0 or -0.0) becomes 1e-10; NaN stays NaN.
struct Div {
  // The replacement is positive for either zero, so 1.0 / -0.0 gives +1e10 and not a negative
  // value. NaN compares unequal to zero and passes through.
  QEL_INLINE double operator()(double x, double y) const { return x / (y == 0.0 ? 1e-10 : y); }
  template <class V>
  QEL_INLINE void operator()(V& r, const V& x, const V& y) const {
    V tiny;
    broadcast(tiny, 1e-10);
    // The comparison yields a mask for each lane, so only the lanes with a zero divisor take tiny
    // and the others keep their own y.
    r = x / (y == V{} ? tiny : y);
  }
};

// Positions [i, end) of one row: out [len] = a [len, step sa] (f) b [len, step sb], each step 1
// (contiguous) or 0 (one value repeated). Put stores each vector.
template <class V, class F, class Put>
QEL_INLINE void binary_span(F f, const double* a, int64_t sa, const double* b, int64_t sb,
                            double* out, int64_t i, int64_t end, Put put) {
  // Handles the values that do not fill a vector. Multiplying the index by the step covers both
  // cases: step 1 reads a[k], step 0 reads a[0] every time.
  auto scalar = [&](int64_t k) QEL_ALWAYS_INLINE { out[k] = f(a[k * sa], b[k * sb]); };
  // Declared outside the loops so that an operand broadcast once keeps its value through every
  // iteration of the span.
  V x, y, r;
  if (sa == 1 && sb == 1) {
    for_each_vector<V>(
        i, end,
        [&](int64_t k) QEL_ALWAYS_INLINE {
          load(x, a + k);
          load(y, b + k);
          f(r, x, y);
          put(out + k, r);
        },
        scalar);
  } else if (sa == 1 && sb == 0) {
    broadcast(y, b[0]);
    for_each_vector<V>(
        i, end,
        [&](int64_t k) QEL_ALWAYS_INLINE {
          load(x, a + k);
          f(r, x, y);
          put(out + k, r);
        },
        scalar);
  } else if (sa == 0 && sb == 1) {
    broadcast(x, a[0]);
    for_each_vector<V>(
        i, end,
        [&](int64_t k) QEL_ALWAYS_INLINE {
          load(y, b + k);
          f(r, x, y);
          put(out + k, r);
        },
        scalar);
  } else {
    // With neither operand contiguous alongside a contiguous or repeated one, values are computed
    // singly and written with ordinary stores, whatever put is.
    for (; i < end; ++i) scalar(i);
  }
}

// One row of `len` values; with Streamed, the row's whole cache lines are streamed.
template <class V, bool Streamed, class F>
QEL_INLINE void binary_row(F f, const double* a, int64_t sa, const double* b, int64_t sb,
                           double* out, int64_t len) {
  int64_t done = 0;
  if constexpr (Streamed) {
    // If whole_lines gives 6 to 14 for a row of 20 values, values 0 to 5 are stored normally, 6 to
    // 13 are streamed, and the last call below stores 14 to 19.
    const simd::Lines lines = simd::whole_lines(out, len);
    binary_span<V>(f, a, sa, b, sb, out, 0, lines.begin, Store{});
    binary_span<V>(f, a, sa, b, sb, out, lines.begin, lines.end, Stream{});
    done = lines.end;
  }
  // Without streaming done is still 0, so this one call covers the whole row.
  binary_span<V>(f, a, sa, b, sb, out, done, len, Store{});
}

struct AddLoop {
  template <class V>
  static QEL_INLINE void run(const double* a, const double* b, double* out, int64_t n) {
    binary_row<V, false>(Add{}, a, 1, b, 1, out, n);
  }
};

template <class F, bool Streamed>
struct BinaryLoop {
  template <class V>
  static QEL_INLINE void run(const StridedWalk<3>* walk, const double* a, const double* b,
                             double* out) {
    // Counted once for the whole result, before the walk, and not once per row.
    if constexpr (Streamed) count_streamed_result();
    walk->for_each_row([&](const std::array<int64_t, 3>& base, const std::array<int64_t, 3>& step,
                           int64_t len) QEL_ALWAYS_INLINE {
      // The walk gives offsets for a, b and out in that order. The step of out is not passed on,
      // so its values must be contiguous along each row.
      binary_row<V, Streamed>(F{}, a + base[0], step[0], b + base[1], step[1], out + base[2], len);
    });
  }
};

// Rows shorter than this many values against one row repeated (a bias on the output layer of a
// classifier, [25000,10] + [10]) go as one run: the walk's cost per row was most of the time.
constexpr int64_t kNarrowRowMost = 64;

// A matrix of `rows` x n values, dense in `matrix` and in `out`, against one row of n values that
// repeats (the rows of a matrix and a bias, in either order): out[i] = matrix[i] (f) row[i % n]
// (or row[i % n] (f) matrix[i] when RowFirst), over the rows * n values as one run. The row is
// laid out repeated over a period of kLanes rows, a whole number of vectors, so that the
// period's vectors line up with the run's from its start.
template <class F, bool RowFirst>
struct NarrowRowsLoop {
  template <class V>
  static QEL_INLINE void run(const double* matrix, const double* row, double* out, int64_t rows,
                             int64_t n) {
    constexpr int W = kLanes<V>;
    double period[kNarrowRowMost * W];
    const int64_t p = n * W, total = rows * n;
    for (int64_t k = 0; k < p; ++k) period[k] = row[k % n];
    const F f{};
    int64_t i = 0;
    for (; i + p <= total; i += p) {
      for (int64_t k = 0; k < p; k += W) {
        V x, y, r;
        load(x, matrix + i + k);
        load(y, period + k);
        if constexpr (RowFirst) {
          f(r, y, x);
        } else {
          f(r, x, y);
        }
        store(out + i + k, r);
      }
    }
    for (int64_t k = 0; i < total; ++i, ++k) {
      out[i] = RowFirst ? f(period[k], matrix[i]) : f(matrix[i], period[k]);
    }
  }
};

// Whether the walk is a dense matrix of narrow rows (operands a, b, out) against one row that
// repeats, and which operand is the matrix.
struct NarrowRows {
  bool found, row_first;
  int64_t rows, n;
};
NarrowRows narrow_rows(const StridedWalk<3>& walk) {
  const std::vector<int64_t>& extents = walk.extents();
  if (extents.size() != 2 || extents[1] > kNarrowRowMost) return {false, false, 0, 0};
  const int64_t n = extents[1];
  auto dense = [&](size_t k) { return walk.steps(k)[0] == n && walk.steps(k)[1] == 1; };
  auto repeated = [&](size_t k) { return walk.steps(k)[0] == 0 && walk.steps(k)[1] == 1; };
  if (!dense(2)) return {false, false, 0, 0};
  if (dense(0) && repeated(1)) return {true, false, extents[0], n};
  if (repeated(0) && dense(1)) return {true, true, extents[0], n};
  return {false, false, 0, 0};
}

template <class F>
void binary_with(const StridedWalk<3>& walk, const double* a, const double* b, double* out,
                 bool streamed) {
  const NarrowRows narrow = narrow_rows(walk);
  if (narrow.found && !streamed) {
    ++process_state().narrow_row_runs;
    if (narrow.row_first) {
      simd::dispatch<NarrowRowsLoop<F, true>>(b, a, out, narrow.rows, narrow.n);
    } else {
      simd::dispatch<NarrowRowsLoop<F, false>>(a, b, out, narrow.rows, narrow.n);
    }
    return;
  }
  if (streamed) {
    simd::dispatch<BinaryLoop<F, true>>(&walk, a, b, out);
    simd::end_streaming();
  } else {
    simd::dispatch<BinaryLoop<F, false>>(&walk, a, b, out);
  }
}

// Strictly greater than zero keeps the value; NaN, -0.0 and negatives become +0.0.
struct ReluLoop {
  template <class V>
  static QEL_INLINE void run(const double* in, double* out, int64_t n) {
    // Each value is read before its own place is written, so in and out may be the same buffer;
    // buffers that overlap at an offset would read results already written.
    const V zero = {};
    for_each_vector<V>(
        0, n,
        [&](int64_t i) QEL_ALWAYS_INLINE {
          V x;
          load(x, in + i);
          // The comparison is false for NaN and for both zeros, so those lanes take the +0.0 from
          // zero, just as the scalar form does.
          store(out + i, x > zero ? x : zero);
        },
        [&](int64_t i) QEL_ALWAYS_INLINE { out[i] = in[i] > 0.0 ? in[i] : 0.0; });
  }
};

}  // namespace

void add(const double* a, const double* b, double* out, int64_t n) {
  simd::dispatch<AddLoop>(a, b, out, n);
}

void relu(const double* in, double* out, int64_t n) {
  simd::dispatch<ReluLoop>(in, out, n);
}

void binary(Arithmetic op, const IndexSpace<3>& space, const double* a, const double* b,
            double* out, bool streamed) {
  // Built once here and passed on by pointer; it stays alive until the dispatched loop has
  // returned.
  const StridedWalk<3> walk(space);
  switch (op) {
    case Arithmetic::add:
      return binary_with<Add>(walk, a, b, out, streamed);
    case Arithmetic::subtract:
      return binary_with<Sub>(walk, a, b, out, streamed);
    case Arithmetic::multiply:
      return binary_with<Mul>(walk, a, b, out, streamed);
    case Arithmetic::divide:
      return binary_with<Div>(walk, a, b, out, streamed);
  }
}

}  // namespace qel::compute
