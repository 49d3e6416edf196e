// The element-wise operators, BinaryOp and ReLUOp, and the flat loops that fast_add and
// fast_relu share with them.
#include <array>
#include <string>
#include <utility>

#include "checks.h"
#include "compute.h"
#include "ops.h"
#include "simd.h"
#include "strided_walk.h"

using simd::broadcast;
using simd::kLanes;
using simd::load;
using simd::store;

// ---- The arithmetic, for one value or one vector of values ---------------------------------

namespace {

struct Add {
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

// A zero divisor (+0.0 or -0.0) becomes 1e-10, so "/" never divides by zero; NaN stays NaN.
struct Div {
  QEL_INLINE double operator()(double x, double y) const { return x / (y == 0.0 ? 1e-10 : y); }
  template <class V>
  QEL_INLINE void operator()(V& r, const V& x, const V& y) const {
    V tiny;
    broadcast(tiny, 1e-10);
    r = x / (y == V{} ? tiny : y);
  }
};

// Positions [i, end) of one row. Each operand steps by 1 (contiguous) or 0 (one value repeated):
// the operands' strides are row-major, so along the walk's last dimension any other step is
// impossible. Every value is read before the value at its position is written, so out may be a
// or b. Put stores each vector (simd::store, or simd::stream into whole lines).
template <class V, class F, class Put>
QEL_INLINE void binary_span(F f, const double* a, int64_t sa, const double* b, int64_t sb,
                            double* out, int64_t i, int64_t end, Put put) {
  constexpr int W = kLanes<V>;
  V x, y, r;
  if (sa == 1 && sb == 1) {
    for (; i + W <= end; i += W) {
      load(x, a + i);
      load(y, b + i);
      f(r, x, y);
      put(out + i, r);
    }
  } else if (sa == 1 && sb == 0) {
    broadcast(y, b[0]);
    for (; i + W <= end; i += W) {
      load(x, a + i);
      f(r, x, y);
      put(out + i, r);
    }
  } else if (sa == 0 && sb == 1) {
    broadcast(x, a[0]);
    for (; i + W <= end; i += W) {
      load(y, b + i);
      f(r, x, y);
      put(out + i, r);
    }
  }
  for (; i < end; ++i) out[i] = f(a[i * sa], b[i * sb]);
}

struct Store {
  template <class V>
  QEL_INLINE void operator()(double* p, const V& v) const {
    store(p, v);
  }
};

struct Stream {
  template <class V>
  QEL_INLINE void operator()(double* p, const V& v) const {
    simd::stream(p, v);
  }
};

// One row of `len` values; with Streamed, the row's whole cache lines are streamed.
template <class V, bool Streamed, class F>
QEL_INLINE void binary_row(F f, const double* a, int64_t sa, const double* b, int64_t sb,
                           double* out, int64_t len) {
  int64_t done = 0;
  if constexpr (Streamed) {
    const simd::Lines lines = simd::whole_lines(out, len);
    binary_span<V>(f, a, sa, b, sb, out, 0, lines.begin, Store{});
    binary_span<V>(f, a, sa, b, sb, out, lines.begin, lines.end, Stream{});
    done = lines.end;
  }
  binary_span<V>(f, a, sa, b, sb, out, done, len, Store{});
}

struct AddLoop {
  template <class V>
  static QEL_INLINE void run(const double* a, const double* b, double* out, int64_t n) {
    binary_row<V, false>(Add{}, a, 1, b, 1, out, n);
  }
};

}  // namespace

void add_values(const double* a, const double* b, double* out, int64_t n) {
  simd::dispatch<AddLoop>(a, b, out, n);
}

// ---- BinaryOp: a, b broadcast to out.shape -> out.shape ------------------------------------

namespace {

void check_binary_operand(const Checks& check, const char* name, const QelTensor& t,
                          const QelTensor& out) {
  check.non_negative(name, t);
  check.broadcastable(name, t, out);
  check.current_strides(name, t);
  check.holds_its_shape(name, t);
}

template <class F, bool Streamed>
struct BinaryLoop {
  template <class V>
  static QEL_INLINE void run(const StridedWalk<3>* walk, const double* a, const double* b,
                             double* out) {
    if constexpr (Streamed) simd::count_streamed_result();
    walk->for_each_row([&](const std::array<int64_t, 3>& base, const std::array<int64_t, 3>& step,
                           int64_t len) QEL_ALWAYS_INLINE {
      binary_row<V, Streamed>(F{}, a + base[0], step[0], b + base[1], step[1], out + base[2], len);
    });
  }
};

// The bytes the operation moves: out written, a and b read once each.
int64_t bytes_moved(const QelTensor& a, const QelTensor& b, const QelTensor& out) {
  const int64_t values = int64_t{out.size()} + a.size() + (&b == &a ? 0 : b.size());
  return values * static_cast<int64_t>(sizeof(double));
}

template <class F>
void binary_apply(const QelTensor& a, const QelTensor& b, QelTensor& out) {
  const StridedWalk<3> walk(
      widen(out.shape), {broadcast_steps(a, out), broadcast_steps(b, out), dense_steps(out.shape)});
  // In place, out's lines are read anyway, so only a separate result is streamed.
  if (&out != &a && &out != &b && simd::stream_the_result(bytes_moved(a, b, out))) {
    simd::dispatch<BinaryLoop<F, true>>(&walk, a.data.data(), b.data.data(), out.data.data());
    simd::end_streaming();
    return;
  }
  simd::dispatch<BinaryLoop<F, false>>(&walk, a.data.data(), b.data.data(), out.data.data());
}

}  // namespace

BinaryOp::BinaryOp(TensorHandle a_, TensorHandle b_, TensorHandle out_, std::string op_)
    : a(std::move(a_)), b(std::move(b_)), out(std::move(out_)), op(std::move(op_)) {}

void BinaryOp::execute() {
  const QelTensor& A = *a;
  const QelTensor& B = *b;
  QelTensor& O = *out;
  const Checks check("add_binary");
  check.non_negative("out", O);
  check_binary_operand(check, "a", A, O);
  check_binary_operand(check, "b", B, O);
  check.holds_its_shape("out", O);
  if (O.size() == 0) return;

  // Only the four one-character strings select an operation; any other leaves out unchanged.
  if (op == "+") {
    binary_apply<Add>(A, B, O);
  } else if (op == "-") {
    binary_apply<Sub>(A, B, O);
  } else if (op == "*") {
    binary_apply<Mul>(A, B, O);
  } else if (op == "/") {
    binary_apply<Div>(A, B, O);
  }
}

// ---- ReLUOp: in.data [n] -> out.data [n] ---------------------------------------------------

namespace {

// Strictly greater than zero keeps the value; NaN, -0.0 and negatives become +0.0.
struct ReluLoop {
  template <class V>
  static QEL_INLINE void run(const double* in, double* out, int64_t n) {
    constexpr int W = kLanes<V>;
    const V zero = {};
    int64_t i = 0;
    for (; i + W <= n; i += W) {
      V x;
      load(x, in + i);
      store(out + i, x > zero ? x : zero);
    }
    for (; i < n; ++i) out[i] = in[i] > 0.0 ? in[i] : 0.0;
  }
};

}  // namespace

void relu_values(const double* in, double* out, int64_t n) {
  simd::dispatch<ReluLoop>(in, out, n);
}

ReLUOp::ReLUOp(TensorHandle in_, TensorHandle out_) : in(std::move(in_)), out(std::move(out_)) {}

void ReLUOp::execute() {
  const QelTensor& I = *in;
  QelTensor& O = *out;
  Checks("add_relu").holds_as_many("out.data", O.data.size(), "in.data", I.data.size());
  relu_values(I.data.data(), O.data.data(), static_cast<int64_t>(I.data.size()));
}
