// Wide vectors for the operators' hot loops, chosen per call for the CPU that runs them.
//
// A hot loop is written once, as a struct whose `run<V>` member is an always_inline template
// over the vector type V; dispatch<Loop>(args...) switches once on active_target() and runs it
// inside a function compiled for that target (512-bit, 256-bit or the two-lane baseline, which
// is also what aarch64 runs). Everything such a loop calls must be always_inline (or a compiler
// builtin), so that no code compiled for a wider target is ever emitted out of line where a
// baseline path could reach it, and vectors cross helper boundaries only by reference (a vector
// passed or returned by value in a function without that target changes the calling convention).
//
// Every version performs, lane by lane, exactly the scalar IEEE operations of the algorithm it
// implements: lanes hold different output elements, never parts of one sum, so the bits are the
// same on every path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "dispatch.h"

#define QEL_ALWAYS_INLINE __attribute__((always_inline))
#define QEL_INLINE QEL_ALWAYS_INLINE inline

namespace simd {

// Spelled out per width (a vector_size that depends on a template parameter trips LTO in GCC 12).
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));

template <class V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
QEL_INLINE void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
QEL_INLINE void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Every lane x, -0.0 and NaN included (adding a zero vector would turn -0.0 into +0.0).
template <class V>
QEL_INLINE void broadcast(V& v, double x) {
  for (int i = 0; i < kLanes<V>; ++i) v[i] = x;
}

// ---- A tile of kLanes x kLanes values transposed in registers ------------------------------
//
// A butterfly of log2(kLanes) stages: at stage g, vectors i and i + g (i without bit g) swap
// their blocks of g lanes, so that after the last stage t[c][r] holds what t[r][c] held.

constexpr int64_t merge_lane(int lanes, int g, bool high, int k) {
  const int block = k / (2 * g) * (2 * g), off = k % (2 * g);
  return (off < g ? block + off : lanes + block + off - g) + (high ? g : 0);
}

// The lanes of a and b that form one half of a stage's output, in the order merge_lane gives.
template <class V, int G, bool High, size_t... K>
QEL_INLINE void merge(V& out, const V& a, const V& b, std::index_sequence<K...>) {
  out = __builtin_shufflevector(a, b, merge_lane(kLanes<V>, G, High, static_cast<int>(K))...);
}

template <class V, int G>
QEL_INLINE void transpose_stage(V (&t)[kLanes<V>]) {
  using Lanes = std::make_index_sequence<kLanes<V>>;
  for (int i = 0; i < kLanes<V>; ++i) {
    if (i & G) continue;
    const V a = t[i], b = t[i + G];
    merge<V, G, false>(t[i], a, b, Lanes{});
    merge<V, G, true>(t[i + G], a, b, Lanes{});
  }
  if constexpr (2 * G < kLanes<V>) transpose_stage<V, 2 * G>(t);
}

template <class V>
QEL_INLINE void transpose(V (&t)[kLanes<V>]) {
  transpose_stage<V, 1>(t);
}

// ---- Sums along rows, several rows at once ------------------------------------------------
//
// For kLanes rows of n values (row[r] points at row r), calls body(column) for c = 0, 1, ...,
// n - 1 in that order, where lane r of `column` holds row[r][c]: each lane then accumulates its
// own row in its own order. Full tiles are loaded row by row and transposed in registers.
template <class V, class Body>
QEL_INLINE void for_each_column(const double* const (&row)[kLanes<V>], int64_t n, Body&& body) {
  constexpr int W = kLanes<V>;
  int64_t c = 0;
  for (; c + W <= n; c += W) {
    V t[W];
    for (int r = 0; r < W; ++r) load(t[r], row[r] + c);
    transpose(t);
    for (int k = 0; k < W; ++k) body(t[k]);
  }
  for (; c < n; ++c) {
    V column;
    for (int r = 0; r < W; ++r) column[r] = row[r][c];
    body(column);
  }
}

// The kLanes rows of a group that starts at row `first` of a matrix whose rows lie `stride`
// apart; a group that runs past `rows` repeats its last row, whose lanes the caller drops.
template <class V>
QEL_INLINE void group_rows(const double* (&row)[kLanes<V>], const double* base, int64_t first,
                           int64_t rows, int64_t stride) {
  for (int r = 0; r < kLanes<V>; ++r)
    row[r] = base + std::min<int64_t>(first + r, rows - 1) * stride;
}

// ---- Run-time choice of the vector width ---------------------------------------------------

template <class Loop, class... Args>
void run_baseline(Args... args) {
  Loop::template run<Vec2>(args...);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
template <class Loop, class... Args>
__attribute__((target("avx2"))) void run_avx2(Args... args) {
  Loop::template run<Vec4>(args...);
}

template <class Loop, class... Args>
__attribute__((target("avx512f"))) void run_avx512(Args... args) {
  Loop::template run<Vec8>(args...);
}
#endif

// Runs Loop::run<V>(args...) with the vector type of the active target; one switch per call.
template <class Loop, class... Args>
void dispatch(Args... args) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  switch (active_target()) {
    case Target::avx512:
    case Target::avx512_split:
      return run_avx512<Loop>(args...);
    case Target::avx2:
      return run_avx2<Loop>(args...);
    default:
      break;
  }
#endif
  run_baseline<Loop>(args...);
}

}  // namespace simd
