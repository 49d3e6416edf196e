#include "reductions.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "simd.h"
#include "streaming.h"

namespace qel::compute {

using simd::broadcast;
using simd::for_each_vector;
using simd::kLanes;
using simd::load;
using simd::store;

namespace {

// ---- Log-softmax ----------------------------------------------------------------------------

// Where every lane's shift starts, rather than at its first value: a lane of values all below it
// is shifted by this, and since a NaN is never greater than the shift, NaN never becomes it.
constexpr double kShiftStart = -1e18;

// The lanes of the vector take the values in turn and the largest of their maxima is the lane's:
// the same value as one pass in order, except that a zero maximum may keep the other sign of
// zero, which changes no result (x - (+0.0) and x - (-0.0) have equal exps, and the shift is
// added to a log of at least 1.0, or of 1.0 exactly, where both signs give +0.0).
template <class V>
QEL_INLINE double lane_max(const double* x, int64_t n) {
  constexpr int W = kLanes<V>;
  V top;
  broadcast(top, kShiftStart);
  int64_t k = 0;
  for (; k + W <= n; k += W) {
    V v;
    load(v, x + k);
    top = top < v ? v : top;
  }
  double result = kShiftStart;
  for (int l = 0; l < W; ++l) {
    if (result < top[l]) result = top[l];
  }
  for (; k < n; ++k) {
    if (result < x[k]) result = x[k];
  }
  return result;
}

// out[k] = x[k] - shift for k < n while `next` (n values) is scanned for its lane maximum, which
// it returns: the last pass over one lane and the first over the next share one loop, so that
// their memory traffic overlaps, and the loop asks the cache for the lane after next and for
// the next lane's output (ahead and ahead_out, when they exist), which it reaches next time.
// out may be x (the lane is read before it is written) and never overlaps next.
template <class V>
QEL_INLINE double subtract_and_scan(const double* x, double shift, double* out, const double* next,
                                    const double* ahead, double* ahead_out, int64_t n) {
  constexpr int W = kLanes<V>;
  constexpr int64_t kLine = 64 / sizeof(double);
  V s, top;
  broadcast(s, shift);
  broadcast(top, kShiftStart);
  int64_t k = 0;
  for (; k + W <= n; k += W) {
    if (k % kLine == 0) {
      if (ahead != nullptr) __builtin_prefetch(ahead + k);
      __builtin_prefetch(ahead_out + k, 1);
    }
    V v, u;
    load(v, x + k);
    load(u, next + k);
    top = top < u ? u : top;
    store(out + k, v - s);
  }
  double result = kShiftStart;
  for (int l = 0; l < W; ++l) {
    if (result < top[l]) result = top[l];
  }
  for (; k < n; ++k) {
    if (result < next[k]) result = next[k];
    out[k] = x[k] - shift;
  }
  return result;
}

// out[k] = x[k] - shift; out may be x.
template <class V>
QEL_INLINE void subtract(const double* x, double shift, double* out, int64_t n) {
  V s;
  broadcast(s, shift);
  for_each_vector<V>(
      0, n,
      [&](int64_t k) QEL_ALWAYS_INLINE {
        V v;
        load(v, x + k);
        store(out + k, v - s);
      },
      [&](int64_t k) QEL_ALWAYS_INLINE { out[k] = x[k] - shift; });
}

// inner == 1: every lane is contiguous. log_sum_exp is formed before it is subtracted, and each
// lane is read completely before it is written, so out may be in. The exp loop stays a plain
// loop: anything added to it slows the calls more than it saves. The vector passes between the
// lanes' exp loops run at most 256 bits wide (simd::AtMost256), on both log-softmax paths.
struct LogSoftmaxLanes {
  template <class V>
  static QEL_INLINE void run(const double* in, double* out, int64_t lanes, int64_t n) {
    contiguous<simd::AtMost256<V>>(in, out, lanes, n);
  }

  template <class V>
  static QEL_INLINE void contiguous(const double* in, double* out, int64_t lanes, int64_t n) {
    double max_val = lane_max<V>(in, n);
    for (int64_t i = 0; i < lanes; ++i) {
      const double* x = in + i * n;
      double sum_exp = 0.0;
      for (int64_t k = 0; k < n; ++k) sum_exp = sum_exp + std::exp(x[k] - max_val);
      const double log_sum_exp = max_val + std::log(sum_exp);
      if (i + 1 < lanes) {
        const double* ahead = i + 2 < lanes ? x + 2 * n : nullptr;
        max_val =
            subtract_and_scan<V>(x, log_sum_exp, out + i * n, x + n, ahead, out + (i + 1) * n, n);
      } else {
        subtract<V>(x, log_sum_exp, out + i * n, n);
      }
    }
  }
};

// inner > 1: the inner lanes of one outer block side by side, each pass streaming through the
// block row by row; the last pass over one block and the first over the next share one loop,
// as for contiguous lanes. Lanes are independent and each keeps its own order over k.
struct LogSoftmaxBlocks {
  // shift[j] = max(shift[j], row[j]) over a row of `inner` values.
  template <class V>
  static QEL_INLINE void scan_row(const double* row, double* shift, int64_t inner) {
    for_each_vector<V>(
        0, inner,
        [&](int64_t j) QEL_ALWAYS_INLINE {
          V v, top;
          load(v, row + j);
          load(top, shift + j);
          store(shift + j, top < v ? v : top);
        },
        [&](int64_t j) QEL_ALWAYS_INLINE {
          if (shift[j] < row[j]) shift[j] = row[j];
        });
  }

  // row_out[j] = row[j] - shift[j]; row_out may be row.
  template <class V>
  static QEL_INLINE void subtract_row(const double* row, const double* shift, double* row_out,
                                      int64_t inner) {
    for_each_vector<V>(
        0, inner,
        [&](int64_t j) QEL_ALWAYS_INLINE {
          V v, s;
          load(v, row + j);
          load(s, shift + j);
          store(row_out + j, v - s);
        },
        [&](int64_t j) QEL_ALWAYS_INLINE { row_out[j] = row[j] - shift[j]; });
  }

  template <class V>
  static QEL_INLINE void run(const double* in, double* out, int64_t outer, int64_t n, int64_t inner,
                             double* shift, double* next_shift, double* sum_exp) {
    side_by_side<simd::AtMost256<V>>(in, out, outer, n, inner, shift, next_shift, sum_exp);
  }

  template <class V>
  static QEL_INLINE void side_by_side(const double* in, double* out, int64_t outer, int64_t n,
                                      int64_t inner, double* shift, double* next_shift,
                                      double* sum_exp) {
    const int64_t block = n * inner;
    simd::fill<V>(next_shift, kShiftStart, inner);
    for (int64_t k = 0; k < n; ++k) scan_row<V>(in + k * inner, next_shift, inner);
    for (int64_t i = 0; i < outer; ++i) {
      const double* x = in + i * block;
      double* y = out + i * block;
      std::swap(shift, next_shift);
      simd::fill<V>(sum_exp, 0.0, inner);
      for (int64_t k = 0; k < n; ++k) {
        const double* row = x + k * inner;
        for (int64_t j = 0; j < inner; ++j) sum_exp[j] = sum_exp[j] + std::exp(row[j] - shift[j]);
      }
      for (int64_t j = 0; j < inner; ++j) shift[j] = shift[j] + std::log(sum_exp[j]);
      const bool last = i + 1 == outer;
      if (!last) simd::fill<V>(next_shift, kShiftStart, inner);
      for (int64_t k = 0; k < n; ++k) {
        subtract_row<V>(x + k * inner, shift, y + k * inner, inner);
        if (!last) scan_row<V>(x + block + k * inner, next_shift, inner);
      }
    }
  }
};

// ---- Mean -----------------------------------------------------------------------------------

// x / n. When n is a power of two, x * (1 / n) instead: 1 / n is then exact (n < 2^31, so it is
// a normal double), and a product by it rounds the same real number as the quotient does, so
// every result has the same bits, subnormal, infinite, NaN and signed zeros included.
struct DivideBy {
  double n;
  template <class T>
  QEL_INLINE void operator()(T& x) const {
    x = x / n;
  }
};
struct MultiplyBy {
  double reciprocal;
  template <class T>
  QEL_INLINE void operator()(T& x) const {
    x = x * reciprocal;
  }
};

// inner == 1: out[i] = sum over k of in[i * n + k] / n for rows i, ..., i + G * kLanes - 1 (those
// below `rows`), one per lane of G vectors.
template <class V, int G, class Term>
QEL_INLINE void mean_of_row_groups(const double* in, double* out, int64_t i, int64_t rows,
                                   int64_t n, Term term) {
  constexpr int W = kLanes<V>;
  const double* row[G * W];
  simd::group_rows<G * W>(row, in, i, rows, n);
  V acc[G] = {};
  simd::for_each_column_of_groups<V, G>(row, n, [&](int g, V& column) QEL_ALWAYS_INLINE {
    term(column);
    acc[g] = acc[g] + column;
  });
  const int64_t here = std::min<int64_t>(G * W, rows - i);
  for (int64_t r = 0; r < here; ++r) out[i + r] = acc[r / W][r % W];
}

// inner == 1: eight rows at a time, in as many vectors as that takes, so that up to four sums
// are in flight where one addition would wait for the last; the rows left over go a vector at a
// time. Not more rows: rows that lie a power of two apart share a set of the L1 cache, and 16 of
// them (two vectors of 8 lanes) outnumber its ways on the cores measured.
template <class V, class Term>
QEL_INLINE void mean_of_rows(const double* in, double* out, int64_t rows, int64_t n, Term term) {
  constexpr int W = kLanes<V>, G = W < 8 ? 8 / W : 1;
  int64_t i = 0;
  for (; i + G * W <= rows; i += G * W) mean_of_row_groups<V, G>(in, out, i, rows, n, term);
  for (; i < rows; i += W) mean_of_row_groups<V, 1>(in, out, i, rows, n, term);
}

// inner > 1: out[j] += in[k * inner + j] / n for every k, in one outer block. The sums of
// kColumns outputs stay in registers over a panel of kPanel rows and are stored between panels;
// within each output the terms still come in ascending k.
template <class V, class Term>
QEL_INLINE void mean_of_columns(const double* in, double* out, int64_t n, int64_t inner,
                                Term term) {
  constexpr int W = kLanes<V>, kVectors = 4;
  constexpr int64_t kPanel = 16;
  for (int64_t k0 = 0; k0 < n; k0 += kPanel) {
    const int64_t k1 = std::min(n, k0 + kPanel);
    int64_t j = 0;
    for (; j + kVectors * W <= inner; j += kVectors * W) {
      V acc[kVectors];
      for (int u = 0; u < kVectors; ++u) load(acc[u], out + j + u * W);
      for (int64_t k = k0; k < k1; ++k) {
        for (int u = 0; u < kVectors; ++u) {
          V x;
          load(x, in + k * inner + j + u * W);
          term(x);
          acc[u] = acc[u] + x;
        }
      }
      for (int u = 0; u < kVectors; ++u) store(out + j + u * W, acc[u]);
    }
    for (; j + W <= inner; j += W) {
      V acc;
      load(acc, out + j);
      for (int64_t k = k0; k < k1; ++k) {
        V x;
        load(x, in + k * inner + j);
        term(x);
        acc = acc + x;
      }
      store(out + j, acc);
    }
    for (; j < inner; ++j) {
      double acc = out[j];
      for (int64_t k = k0; k < k1; ++k) {
        double x = in[k * inner + j];
        term(x);
        acc = acc + x;
      }
      out[j] = acc;
    }
  }
}

template <class Term>
struct MeanLoop {
  template <class V>
  static QEL_INLINE void run(const double* in, double* out, int64_t outer, int64_t n, int64_t inner,
                             Term term) {
    if (inner == 1) {
      mean_of_rows<V>(in, out, outer, n, term);
      return;
    }
    for (int64_t i = 0; i < outer; ++i) {
      mean_of_columns<V>(in + i * n * inner, out + i * inner, n, inner, term);
    }
  }
};

bool is_power_of_two(int64_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}

// ---- Layer normalisation --------------------------------------------------------------------

// kLayerNormGroups groups of kLanes rows at a time, one row per lane: the two sums run down the
// columns of the groups, each lane in ascending feature order, the groups' sums two chains of
// additions in flight; then each row is written from its own mean and std. While a row is
// written, the row kLayerNormGroups * kLanes further on is asked of the L2 cache a line at a time,
// so that the next groups' sums find it there: the output pass is bound by its divisions, and
// the cache fetches the next rows meanwhile instead of after it ([4096,1024] on Zen 5, beyond
// the L3: 2.1 -> 1.7 times a memcpy of its bytes; rows that the L3 holds gain nothing). A
// streamed result sends each row's whole lines to memory without reading them first, which
// leaves the caches to x: [2048,1024] and [4096,1024] went from 1.65-1.85 to 1.1-1.4 times a
// memcpy on Zen 5.
constexpr int kLayerNormGroups = 2;
constexpr int kPrefetchToL2 = 2;  // __builtin_prefetch's locality: kept in L2 and outer caches

template <bool Streamed>
struct LayerNormRows {
  // One row's output: its values x, the features' gamma and beta, where it goes, its mean and
  // std, and the row whose lines are prefetched on the way (or none).
  struct Normalised {
    const double *x, *gamma, *beta;
    double* out;
    double mean, std_dev;
    const double* ahead;
  };

  template <class V>
  static QEL_INLINE void run(const double* x, const double* gamma, const double* beta, double* out,
                             int64_t n_rows, int64_t n_features, double eps) {
    constexpr int W = kLanes<V>, G = kLayerNormGroups;
    if constexpr (Streamed) count_streamed_result();
    const double count = static_cast<double>(n_features);
    for (int64_t r = 0; r < n_rows; r += G * W) {
      const double* row[G * W];
      simd::group_rows<G * W>(row, x, r, n_rows, n_features);
      V sum[G] = {};
      simd::for_each_column_of_groups<V, G>(
          row, n_features, [&](int g, V& column) QEL_ALWAYS_INLINE { sum[g] = sum[g] + column; });
      V mean[G], var_sum[G] = {};
      for (int g = 0; g < G; ++g) mean[g] = sum[g] / count;
      simd::for_each_column_of_groups<V, G>(row, n_features,
                                            [&](int g, V& column) QEL_ALWAYS_INLINE {
                                              const V diff = column - mean[g];
                                              var_sum[g] = var_sum[g] + diff * diff;
                                            });
      const int64_t here = std::min<int64_t>(G * W, n_rows - r);
      for (int64_t l = 0; l < here; ++l) {
        const V var = var_sum[l / W] / count;
        const int64_t ahead = r + G * W + l;
        const Normalised row_out{row[l],
                                 gamma,
                                 beta,
                                 out + (r + l) * n_features,
                                 mean[l / W][l % W],
                                 std::sqrt(var[l % W] + eps),
                                 ahead < n_rows ? x + ahead * n_features : nullptr};
        write_row<V>(row_out, n_features);
      }
    }
    if constexpr (Streamed) simd::end_streaming();
  }

  // The row's n values; streamed, its whole lines go out with streaming stores and the values on
  // either side as usual.
  template <class V>
  static QEL_INLINE void write_row(const Normalised& row, int64_t n) {
    if constexpr (Streamed) {
      const simd::Lines lines = simd::whole_lines(row.out, n);
      normalise<V>(row, 0, lines.begin, simd::Store{});
      normalise<V>(row, lines.begin, lines.end, simd::Stream{});
      normalise<V>(row, lines.end, n, simd::Store{});
    } else {
      normalise<V>(row, 0, n, simd::Store{});
    }
  }

  // out[f] = (x[f] - mean) / std * gamma[f] + beta[f], in that order, for f in [from, to); a
  // line of `ahead` is prefetched every line's worth of values. Put stores each vector.
  template <class V, class Put>
  static QEL_INLINE void normalise(const Normalised& row, int64_t from, int64_t to, Put put) {
    constexpr int64_t kLine = 64 / sizeof(double);
    V m, s;
    broadcast(m, row.mean);
    broadcast(s, row.std_dev);
    for_each_vector<V>(
        from, to,
        [&](int64_t f) QEL_ALWAYS_INLINE {
          if (row.ahead != nullptr && (f - from) % kLine == 0)
            __builtin_prefetch(row.ahead + f, 0, kPrefetchToL2);
          V v, g, b;
          load(v, row.x + f);
          load(g, row.gamma + f);
          load(b, row.beta + f);
          put(row.out + f, (v - m) / s * g + b);
        },
        [&](int64_t f) QEL_ALWAYS_INLINE {
          row.out[f] = (row.x[f] - row.mean) / row.std_dev * row.gamma[f] + row.beta[f];
        });
  }
};

}  // namespace

double sum(const double* a, int64_t n) {
  double acc = 0.0;
  for (int64_t i = 0; i < n; ++i) acc = acc + a[i];
  return acc;
}

void log_softmax(const double* in, double* out, int64_t outer, int64_t n, int64_t inner) {
  // An empty tensor has no lanes or only empty ones: nothing to write.
  if (outer == 0 || n == 0 || inner == 0) return;
  if (inner == 1) {
    simd::dispatch<LogSoftmaxLanes>(in, out, outer, n);
    return;
  }
  // Per inner lane: the shift of this block and of the next, and the sum of exps.
  std::vector<double> scratch(3 * static_cast<size_t>(inner));
  double* lanes = scratch.data();
  simd::dispatch<LogSoftmaxBlocks>(in, out, outer, n, inner, lanes, lanes + inner,
                                   lanes + 2 * inner);
}

void mean(const double* in, double* out, int64_t outer, int64_t n, int64_t inner) {
  if (outer == 0 || n == 0 || inner == 0) return;
  const double count = static_cast<double>(n);
  if (is_power_of_two(n)) {
    simd::dispatch<MeanLoop<MultiplyBy>>(in, out, outer, n, inner, MultiplyBy{1.0 / count});
  } else {
    simd::dispatch<MeanLoop<DivideBy>>(in, out, outer, n, inner, DivideBy{count});
  }
}

void layernorm_rows(const double* x, const double* gamma, const double* beta, double* out,
                    int64_t n_rows, int64_t n_features, double eps, bool streamed) {
  if (streamed) {
    simd::dispatch<LayerNormRows<true>>(x, gamma, beta, out, n_rows, n_features, eps);
  } else {
    simd::dispatch<LayerNormRows<false>>(x, gamma, beta, out, n_rows, n_features, eps);
  }
}

bool layernorm_streams(int64_t n_rows, int64_t n_features) {
  constexpr int64_t kBytes = sizeof(double);
  const int64_t values = n_rows * n_features;
  return streams_result(values * kBytes, (values + 2 * n_features) * kBytes);
}

int64_t count_first_maxima(const double* rows, int64_t n_rows, int64_t n, const double* labels) {
  int64_t hits = 0;
  for (int64_t i = 0; i < n_rows; ++i) {
    const double* row = rows + i * n;
    int64_t first = 0;
    for (int64_t c = 1; c < n; ++c) {
      if (row[c] > row[first]) first = c;
    }
    if (first == static_cast<int32_t>(labels[i])) ++hits;
  }
  return hits;
}

}  // namespace qel::compute
