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
#include <type_traits>
#include <utility>

#include "dispatch.h"

#define QEL_ALWAYS_INLINE __attribute__((always_inline))
#define QEL_INLINE QEL_ALWAYS_INLINE inline

namespace qel::compute::simd {

// Spelled out per width (a vector_size that depends on a template parameter trips LTO in GCC 12).
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));

template <class V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

// V, or the 256-bit vector where V is wider: for vector passes that take turns with calls into
// the C library's scalar code (log-softmax's exp and log). On Intel cores, 512-bit instructions
// lower the clock of the whole core for some time after them, the library's calls included;
// those passes are bound by memory, not by their width, so the narrower vectors cost nothing.
template <class V>
using AtMost256 = std::conditional_t<(sizeof(V) > 32), Vec4, V>;

// One load or store of the whole width, at any address of a double. A memcpy of the same bytes
// says the same, but GCC expands one into a vector that it keeps in memory (an element of an
// array of vectors, such as a tile) as moves of 16 bytes at a time on the 256-bit target, and
// then reads the vector back in one piece, which waits for both halves to be stored.
template <class V>
QEL_INLINE void load(V& v, const double* p) {
  typedef double Unaligned __attribute__((vector_size(sizeof(V)), aligned(8), may_alias));
  v = *reinterpret_cast<const Unaligned*>(p);
}

template <class V>
QEL_INLINE void store(double* p, const V& v) {
  typedef double Unaligned __attribute__((vector_size(sizeof(V)), aligned(8), may_alias));
  *reinterpret_cast<Unaligned*>(p) = v;
}

// Every lane x, -0.0 and NaN included (adding a zero vector would turn -0.0 into +0.0).
template <class V>
QEL_INLINE void broadcast(V& v, double x) {
  for (int i = 0; i < kLanes<V>; ++i) v[i] = x;
}

// The shape of nearly every loop here: vector(i) for i = begin, begin + kLanes, ... while a whole
// vector fits before end, then scalar(i) for each position left. Both must be always_inline
// lambdas, so that a loop dispatched for a wider target compiles its bodies for that target.
template <class V, class Vector, class Scalar>
QEL_INLINE void for_each_vector(int64_t begin, int64_t end, Vector&& vector, Scalar&& scalar) {
  constexpr int W = kLanes<V>;
  int64_t i = begin;
  for (; i + W <= end; i += W) vector(i);
  for (; i < end; ++i) scalar(i);
}

// p[i] = x for i < n, in vectors of V (the compiler's own vectors would be the widest of the
// function's target).
template <class V>
QEL_INLINE void fill(double* p, double x, int64_t n) {
  V v;
  broadcast(v, x);
  for_each_vector<V>(
      0, n, [&](int64_t i) QEL_ALWAYS_INLINE { store(p + i, v); },
      [&](int64_t i) QEL_ALWAYS_INLINE { p[i] = x; });
}

// ---- Streaming stores (streaming.h says when) ----------------------------------------------

// Orders the streaming stores of an operation before whatever follows it.
QEL_INLINE void end_streaming() {
#if defined(__x86_64__)
  __builtin_ia32_sfence();
#endif
}

// Stores v at p, which is aligned to sizeof v, bypassing the caches. aarch64 stores as usual:
// its non-temporal store is a hint that cores may ignore, and no aarch64 core was measured.
template <class V>
QEL_INLINE void stream(double* p, const V& v) {
#if defined(__x86_64__)
  typedef double Line __attribute__((vector_size(sizeof(V)), may_alias));
#if defined(__clang__)
  __builtin_nontemporal_store(static_cast<Line>(v), reinterpret_cast<Line*>(p));
#else
  // GCC's streaming-store builtins carry the target of their width, which the always_inline
  // templates here lack until they are inlined into a target's function; the instruction itself
  // takes the register of the vector's width.
  if constexpr (sizeof(V) == 16) {
    __builtin_ia32_movntpd(p, v);
  } else if constexpr (sizeof(V) == 32) {
    __asm__("vmovntpd %1, %0" : "=m"(*reinterpret_cast<Line*>(p)) : "x"(v));
  } else {
    __asm__("vmovntpd %1, %0" : "=m"(*reinterpret_cast<Line*>(p)) : "v"(v));
  }
#endif
#else
  store(p, v);
#endif
}

// One vector stored as usual, or streamed (p then aligned to its size): for loops written once
// for both kinds of store.
struct Store {
  template <class V>
  QEL_INLINE void operator()(double* p, const V& v) const {
    store(p, v);
  }
};

struct Stream {
  template <class V>
  QEL_INLINE void operator()(double* p, const V& v) const {
    stream(p, v);
  }
};

// The whole cache lines of a row of `len` values from p: positions [begin, end) of the row, end -
// begin a multiple of 8 values. A streaming store that fills only part of a line costs a read of
// the rest from memory, so the values outside are stored as usual.
struct Lines {
  int64_t begin, end;
};
QEL_INLINE Lines whole_lines(const double* p, int64_t len) {
  constexpr int64_t kLine = 64 / sizeof(double);
  const int64_t skew = static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) % 64) / 8;
  const int64_t begin = std::min(len, (kLine - skew) % kLine);
  return {begin, begin + (len - begin) / kLine * kLine};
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
// For G groups of kLanes rows of n values (row[g * kLanes + r] points at row r of group g),
// calls body(g, column) for c = 0, 1, ..., n - 1 in that order, and for each c for g = 0, 1, ...,
// where lane r of `column` holds row[g * kLanes + r][c]: each lane then accumulates its own row
// in its own order, and the G groups' sums are independent chains of additions that the core
// overlaps. Full tiles are loaded row by row and transposed in registers.
template <class V, int G, class Body>
QEL_INLINE void for_each_column_of_groups(const double* const (&row)[G * kLanes<V>], int64_t n,
                                          Body&& body) {
  constexpr int W = kLanes<V>;
  int64_t c = 0;
  for (; c + W <= n; c += W) {
    V t[G][W];
    for (int g = 0; g < G; ++g) {
      for (int r = 0; r < W; ++r) load(t[g][r], row[g * W + r] + c);
      transpose(t[g]);
    }
    for (int k = 0; k < W; ++k) {
      for (int g = 0; g < G; ++g) body(g, t[g][k]);
    }
  }
  for (; c < n; ++c) {
    for (int g = 0; g < G; ++g) {
      V column;
      for (int r = 0; r < W; ++r) column[r] = row[g * W + r][c];
      body(g, column);
    }
  }
}

// The same for one group of kLanes rows: body(column).
template <class V, class Body>
QEL_INLINE void for_each_column(const double* const (&row)[kLanes<V>], int64_t n, Body&& body) {
  for_each_column_of_groups<V, 1>(row, n, [&](int, V& column) QEL_ALWAYS_INLINE { body(column); });
}

// The Count rows of a group that starts at row `first` of a matrix whose rows lie `stride`
// apart; a group that runs past `rows` repeats its last row, whose lanes the caller drops.
template <int Count>
QEL_INLINE void group_rows(const double* (&row)[Count], const double* base, int64_t first,
                           int64_t rows, int64_t stride) {
  for (int r = 0; r < Count; ++r) row[r] = base + std::min<int64_t>(first + r, rows - 1) * stride;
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

}  // namespace qel::compute::simd
