// The argument checks of the tensor record, the operators and the kernels, and the words of
// their messages. A Checks is bound to the name of the operation, so that every message reads
// "<operation>: <what is wrong, with the numbers>": the builder's name for an operator
// ("add_binary: b.shape [2] cannot be broadcast to out.shape [2, 3] ..."; run() puts the
// operator's position in front), the kernel's own name for a kernel ("fast_add: ...").
//
// An axis, dimension or index outside its range throws std::out_of_range (IndexError in
// Python); every other violation throws std::invalid_argument (ValueError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::engine {

// ---- Counts ----------------------------------------------------------------------------------

// The record's 32-bit arithmetic wraps in two's complement (computed unsigned), so that stale or
// degenerate shapes never reach signed overflow; every product that fits in 32 bits is exact.
inline int32_t wrapping_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Counts of non-negative extents saturate here instead of overflowing: no buffer comes close, so
// a saturated count compares correctly with any length, and a zero extent still gives 0.
constexpr int64_t kSaturatedCount = int64_t{1} << 62;

// a * b for non-negative a and b, saturating at kSaturatedCount.
int64_t saturating_mul(int64_t a, int64_t b);

// The product of shape[begin, end) for non-negative extents, saturating at kSaturatedCount.
int64_t saturating_product(const std::vector<int32_t>& shape, size_t begin, size_t end);
inline int64_t saturating_product(const std::vector<int32_t>& shape) {
  return saturating_product(shape, 0, shape.size());
}

// Whether truncating v toward zero gives a 32-bit signed integer; false for NaN and infinities.
inline bool truncates_into_int32(double v) {
  return v > -2147483649.0 && v < 2147483648.0;
}

// ---- Words and numbers in messages ---------------------------------------------------------

// "[2, 3]": shapes and strides.
std::string format_dims(const std::vector<int32_t>& dims);

// A double in the fewest digits that identify it (1e+300, not 300 digits).
std::string format_value(double v);

// "1 value", "6 values"; a saturated count reads "at least 4611686018427387904 values".
std::string count_of(int64_t n, const char* noun);
std::string count_of(int64_t n, const char* noun, const char* plural);

// ---- The checks ----------------------------------------------------------------------------

// The range of offsets sum_d i_d * step_d over i_d in [0, extent_d - 1], every extent >= 1.
struct OffsetRange {
  int64_t lo = 0, hi = 0;
};
OffsetRange reachable_offsets(const std::vector<int64_t>& extents,
                              const std::vector<int64_t>& steps);

// What a check reads of an operand: its shape, how many values its data holds and, for a
// tensor, its strides. A tensor converts by itself (anything with the fields shape, data and
// strides, so that this header needs no tensor); a kernel's flat argument and its shape have no
// strides, and the stride checks are never asked of them.
struct Operand {
  template <class Tensor>
  Operand(const Tensor& t) : shape(t.shape), values(t.data.size()), strides(&t.strides) {}
  Operand(const std::vector<int32_t>& shape_, size_t values_) : shape(shape_), values(values_) {}

  const std::vector<int32_t>& shape;
  size_t values;
  const std::vector<int32_t>* strides = nullptr;
};

// How messages name the parts of a tensor: "a.data", "a.shape" and "a.strides" for a tensor that
// the user made, or the names of a kernel's arguments ("a" and "a_shape") for one that a kernel
// built from them. The names are put together only when a message needs them.
class Called {
 public:
  // Implicit, so that a tensor's name is all a check needs.
  Called(const char* tensor) : tensor_(tensor) {}
  Called(std::string tensor) : tensor_(std::move(tensor)) {}
  Called(const char* data_argument, const char* shape_argument)
      : tensor_(data_argument), shape_argument_(shape_argument) {}

  std::string data() const { return shape_argument_ ? tensor_ : tensor_ + ".data"; }
  std::string shape() const { return shape_argument_ ? shape_argument_ : tensor_ + ".shape"; }
  std::string strides() const { return tensor_ + ".strides"; }

 private:
  std::string tensor_;
  const char* shape_argument_ = nullptr;
};

// Each check names what it looks at the way the caller's user sees it. A check costs only its
// comparison when it passes: every message, and every `because` (a callable returning what asks
// for the values, "a.shape [2, 3]"), is made only when the check fails.
class Checks {
 public:
  explicit Checks(const char* operation) : operation_(operation) {}

  [[noreturn]] void fail(const std::string& what) const;
  [[noreturn]] void fail_range(const std::string& what) const;

  // No extent of `shape` is negative.
  void non_negative(const char* shape_name, const std::vector<int32_t>& shape) const;
  // The exact element count of `shape` lies in the 32-bit signed range.
  void element_count(const char* shape_name, const std::vector<int32_t>& shape) const;
  void rank_at_least(const char* shape_name, const std::vector<int32_t>& shape,
                     int64_t least) const;
  // `name` holds `have` values, at least the `needed` ones that `because()` asks for.
  template <class Because>
  void holds(const char* name, size_t have, int64_t needed, const Because& because) const {
    if (static_cast<int64_t>(have) < needed) fail_holds(name, have, needed, because());
  }
  // `name` holds at least as many values as `other` does.
  void holds_as_many(const char* name, size_t have, const char* other, size_t other_has) const;

  // The same checks on a tensor.
  void non_negative(const Called& name, const Operand& t) const;
  void rank_at_least(const Called& name, const Operand& t, int64_t least) const;
  // t.data holds at least the element count of t.shape.
  void holds_its_shape(const Called& name, const Operand& t) const;
  template <class Because>
  void holds(const Called& name, const Operand& t, int64_t needed, const Because& because) const {
    if (static_cast<int64_t>(t.values) < needed) {
      fail_holds(name.data(), t.values, needed, because());
    }
  }
  // The same, for t laid along dimension `axis` of `out`, as a concatenation lays its inputs:
  // when t.data is short because t.shape differs from out.shape in another dimension (or in
  // rank), the message names that dimension first.
  template <class Because>
  void holds_along(const Called& name, const Operand& t, const Called& out_name, const Operand& out,
                   int64_t axis, int64_t needed, const Because& because) const {
    if (static_cast<int64_t>(t.values) < needed) {
      fail_holds_along(name, t, out_name, out, axis, needed, because());
    }
  }
  // `axis` (named `what`) indexes a dimension of t.shape after a negative value is counted from
  // the end once; returns that dimension.
  int64_t axis(const char* what, int32_t axis, const Called& name, const Operand& t) const;
  void strides_of_its_rank(const Called& name, const Operand& t) const;
  // t.strides are the row-major strides of t.shape (as the constructor made them).
  void current_strides(const Called& name, const Operand& t) const;
  // Aligned at the last dimension, every extent of t is 1 or the extent of out; extents beyond
  // the rank of out are 1.
  void broadcastable(const Called& name, const Operand& t, const Operand& out) const;
  // Every offset in `r` lies inside t.data.
  void offsets_inside(const Called& name, const Operand& t, const OffsetRange& r) const;

 private:
  std::string say(const std::string& what) const;
  [[noreturn]] void fail_holds(const std::string& name, size_t have, int64_t needed,
                               const std::string& because) const;
  [[noreturn]] void fail_holds_along(const Called& name, const Operand& t, const Called& out_name,
                                     const Operand& out, int64_t axis, int64_t needed,
                                     const std::string& because) const;

  const char* operation_;
};

}  // namespace qel::engine
