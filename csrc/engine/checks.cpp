/*
 * Measures shapes, strides and value counts, and turns a broken rule into one exception whose text
 * carries the numbers. A check that passes changes nothing. One that fails builds its text from
 * the small helpers here and ends in fail or fail_range, where say puts the operation's name in
 * front. Element counts go through saturating_mul, so huge shapes still compare correctly with
 * real lengths. No check establishes another's precondition, so callers keep the order: for
 * example, negative extents have to be ruled out before holds_its_shape counts elements.
 */
#include "checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tensor.h"

namespace qel::engine {

// Dividing the limit by b tests for overflow before multiplying: with a = 2^40 and b = 2^30, a
// exceeds 2^62 / 2^30 = 2^32, so the result is 2^62 and the product is never formed. The zero test
// comes first because b is the divisor.
int64_t saturating_mul(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturatedCount / b ? kSaturatedCount : std::min(a * b, kSaturatedCount);
}

// An empty range gives 1, the element count of a rank-0 shape. A zero extent after saturation
// still brings the product back to 0.
int64_t saturating_product(const std::vector<int32_t>& shape, size_t begin, size_t end) {
  int64_t p = 1;
  for (size_t i = begin; i < end; ++i) p = saturating_mul(p, shape[i]);
  return p;
}

// The separator goes before every element but the first, so an empty vector prints as "[]".
std::string format_dims(const std::vector<int32_t>& dims) {
  std::ostringstream os;
  os << '[';
  for (size_t i = 0; i < dims.size(); ++i) os << (i ? ", " : "") << dims[i];
  os << ']';
  return os.str();
}

std::string format_value(double v) {
  // The fewest significant digits that still read back as v, as Python's repr prints it.
  char buf[32];
  // Precision grows until the text parses back to v: 0.1 stops at one digit, 0.25 at two.
  // Seventeen significant digits identify any double, so the last pass always suffices. NaN equals
  // nothing, itself included, and needs its own test to stop at once.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v || std::isnan(v)) break;
  }
  return buf;
}

namespace {

std::string count_text(int64_t n) {
  return n >= kSaturatedCount ? "at least " + std::to_string(kSaturatedCount) : std::to_string(n);
}

}  // namespace

std::string count_of(int64_t n, const char* noun) {
  // The temporary plural string lives until the end of the full expression, so its c_str() stays
  // valid throughout the inner call.
  return count_of(n, noun, (std::string(noun) + "s").c_str());
}

std::string count_of(int64_t n, const char* noun, const char* plural) {
  // Only exactly 1 takes the singular; zero reads "0 values".
  return count_text(n) + " " + (n == 1 ? noun : plural);
}

OffsetRange reachable_offsets(const std::vector<int64_t>& extents,
                              const std::vector<int64_t>& steps) {
  OffsetRange r;
  for (size_t d = 0; d < extents.size(); ++d) {
    // Each dimension contributes between 0 and (extent - 1) * step, so its far end widens one side
    // only. Extents {2, 3} with steps {3, -1} give far ends 3 and -2, hence the range -2 to 3. A
    // zero extent would give -step here, a position nothing reaches, which is why extents must be
    // at least 1.
    const int64_t far = (extents[d] - 1) * steps[d];
    (far < 0 ? r.lo : r.hi) += far;
  }
  return r;
}

// ---- Checks --------------------------------------------------------------------------------

namespace {

// The first dimension of `shape` with a negative extent, or -1.
int64_t first_negative(const std::vector<int32_t>& shape) {
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 0) return static_cast<int64_t>(d);
  }
  return -1;
}

std::string negative_extent(const std::string& shape_name, const std::vector<int32_t>& shape,
                            int64_t d) {
  return shape_name + " " + format_dims(shape) + " has a negative extent at dimension " +
         std::to_string(d);
}

std::string too_low_rank(const std::string& shape_name, const std::vector<int32_t>& shape,
                         int64_t least) {
  return shape_name + " " + format_dims(shape) + " has rank " + std::to_string(shape.size()) +
         " but needs at least " + std::to_string(least);
}

}  // namespace

std::string Checks::say(const std::string& what) const {
  return std::string(operation_) + ": " + what;
}

void Checks::fail(const std::string& what) const {
  throw std::invalid_argument(say(what));
}

void Checks::fail_range(const std::string& what) const {
  throw std::out_of_range(say(what));
}

namespace {

std::string holds_but_needs(const std::string& name, size_t have, int64_t needed,
                            const std::string& because) {
  return name + " holds " + count_of(static_cast<int64_t>(have), "value") + " but " + because +
         " needs " + count_text(needed);
}

// Where `t` differs from `out` in rank or in a dimension other than `axis`, or "" where it does
// not.
std::string other_dimension_differs(const Called& name, const Operand& t, const Called& out_name,
                                    const Operand& out, int64_t axis) {
  const std::string both = name.shape() + " " + format_dims(t.shape) + " has ";
  const std::string against = out_name.shape() + " " + format_dims(out.shape) + " has ";
  // Ranks are compared first because the loop below indexes both shapes with the same d.
  if (t.shape.size() != out.shape.size()) {
    return both + "rank " + std::to_string(t.shape.size()) + " but " + against + "rank " +
           std::to_string(out.shape.size());
  }
  // Reports the first mismatch only. With t [2, 3], out [4, 5] and axis 0, dimension 0 is skipped
  // and dimension 1 is named, 3 against 5. The axis must already be counted from the front, since
  // a negative one would match no d.
  for (size_t d = 0; d < t.shape.size(); ++d) {
    if (static_cast<int64_t>(d) != axis && t.shape[d] != out.shape[d]) {
      return both + "extent " + std::to_string(t.shape[d]) + " at dimension " + std::to_string(d) +
             " where " + against + std::to_string(out.shape[d]) + " (only axis " +
             std::to_string(axis) + ", along which the inputs are joined, may differ)";
    }
  }
  return "";
}

}  // namespace

void Checks::fail_holds(const std::string& name, size_t have, int64_t needed,
                        const std::string& because) const {
  fail(holds_but_needs(name, have, needed, because));
}

void Checks::fail_holds_along(const Called& name, const Operand& t, const Called& out_name,
                              const Operand& out, int64_t axis, int64_t needed,
                              const std::string& because) const {
  // The shape mismatch, when there is one, goes in front as the likely reason for the shortage;
  // with matching shapes the message states the shortage alone.
  const std::string cause = other_dimension_differs(name, t, out_name, out, axis);
  const std::string holds = holds_but_needs(name.data(), t.values, needed, because);
  fail(cause.empty() ? holds : cause + ": " + holds);
}

void Checks::non_negative(const char* shape_name, const std::vector<int32_t>& shape) const {
  const int64_t d = first_negative(shape);
  if (d >= 0) fail(negative_extent(shape_name, shape, d));
}

void Checks::element_count(const char* shape_name, const std::vector<int32_t>& shape) const {
  // The magnitude saturates far above the 32-bit range, which is all the verdict needs.
  int64_t magnitude = 1;
  bool negative = false;
  for (int32_t d : shape) {
    // One zero extent makes the exact count 0 whatever the others are, so [100000, 100000, 0]
    // passes even though the magnitude is already past 32 bits.
    if (d == 0) return;
    negative ^= d < 0;
    // The extent is widened before it is negated, because -INT32_MIN does not fit in 32 bits.
    magnitude = saturating_mul(magnitude, d < 0 ? -static_cast<int64_t>(d) : d);
  }
  // The two limits differ by one, as in two's complement: [65536, 32768] has 2147483648 elements
  // and fails, while [-65536, 32768] has -2147483648 and passes.
  const bool too_large = !negative && magnitude > INT32_MAX;
  const bool too_small = negative && magnitude > -static_cast<int64_t>(INT32_MIN);
  if (too_large || too_small) {
    fail(std::string(shape_name) + " " + format_dims(shape) + " has an element count " +
         (negative ? "below -2147483648" : "above 2147483647") +
         "; the element count must fit in 32 bits");
  }
}

void Checks::rank_at_least(const char* shape_name, const std::vector<int32_t>& shape,
                           int64_t least) const {
  if (static_cast<int64_t>(shape.size()) < least) fail(too_low_rank(shape_name, shape, least));
}

void Checks::holds_as_many(const char* name, size_t have, const char* other,
                           size_t other_has) const {
  // Only the lengths are compared; surplus values are accepted.
  if (have < other_has) {
    fail(std::string(name) + " holds " + count_of(static_cast<int64_t>(have), "value") + " but " +
         other + " holds " + count_of(static_cast<int64_t>(other_has), "value"));
  }
}

void Checks::non_negative(const Called& name, const Operand& t) const {
  const int64_t d = first_negative(t.shape);
  if (d >= 0) fail(negative_extent(name.shape(), t.shape, d));
}

void Checks::rank_at_least(const Called& name, const Operand& t, int64_t least) const {
  if (static_cast<int64_t>(t.shape.size()) < least)
    fail(too_low_rank(name.shape(), t.shape, least));
}

void Checks::holds_its_shape(const Called& name, const Operand& t) const {
  // Extents must be non-negative, as saturating_product requires. A rank-0 shape needs one value,
  // and a shape with a zero extent needs none.
  holds(name, t, saturating_product(t.shape),
        [&] { return name.shape() + " " + format_dims(t.shape); });
}

int64_t Checks::axis(const char* what, int32_t axis, const Called& name, const Operand& t) const {
  const int64_t rank = static_cast<int64_t>(t.shape.size());
  // Widened to 64 bits before the rank is added. For rank 3, -1 becomes 2, while -4 becomes -1 and
  // is refused, since the rank is added only once. With rank 0 every axis fails. The message
  // prints the axis as the caller gave it.
  const int64_t ax = axis < 0 ? int64_t{axis} + rank : int64_t{axis};
  if (ax < 0 || ax >= rank) {
    fail_range(
        std::string(what) + " " + std::to_string(axis) + " is out of range for " + name.shape() +
        " " + format_dims(t.shape) +
        (rank > 0 ? " (expected " + std::to_string(-rank) + " to " + std::to_string(rank - 1) + ")"
                  : " (it has no dimensions)"));
  }
  return ax;
}

void Checks::strides_of_its_rank(const Called& name, const Operand& t) const {
  // Dereferences t.strides, so t must come from a tensor; an operand built from a flat argument
  // has a null pointer there.
  if (t.strides->size() != t.shape.size()) {
    fail(name.strides() + " " + format_dims(*t.strides) + " has " +
         count_of(static_cast<int64_t>(t.strides->size()), "stride") + " but " + name.shape() +
         " " + format_dims(t.shape) + " has rank " + std::to_string(t.shape.size()));
  }
}

void Checks::current_strides(const Called& name, const Operand& t) const {
  // Whole vectors are compared, so a wrong number of strides fails here as well as a wrong value.
  if (*t.strides != row_major_strides(t.shape)) {
    fail(name.strides() + " " + format_dims(*t.strides) + " are not the row-major strides of " +
         name.shape() + " " + format_dims(t.shape) +
         " (the shape was reassigned after construction)");
  }
}

void Checks::broadcastable(const Called& name, const Operand& t, const Operand& out) const {
  const int64_t r = static_cast<int64_t>(out.shape.size());
  const int64_t rt = static_cast<int64_t>(t.shape.size());
  for (int64_t j = 0; j < rt; ++j) {
    // The dimension of out that lines up with dimension j of t when the last dimensions coincide.
    // For t [3] and out [2, 3], j = 0 maps to d = 1; it is negative where t has more dimensions
    // than out.
    const int64_t d = r - rt + j;
    const int32_t e = t.shape[j];
    // This has to come before d is used: for t [1, 1, 3] and out [2, 3], the leading 1 has d = -1
    // and is accepted here without indexing out.shape.
    if (e == 1) continue;
    if (d < 0) {
      fail(name.shape() + " " + format_dims(t.shape) + " has rank " + std::to_string(rt) +
           ", more than out.shape " + format_dims(out.shape) + ", and its extra leading extent " +
           std::to_string(e) + " is not 1");
    }
    // Only t stretches: extent 3 against an out extent of 1 fails, and a zero extent matches only
    // zero.
    if (e != out.shape[d]) {
      fail(name.shape() + " " + format_dims(t.shape) + " cannot be broadcast to out.shape " +
           format_dims(out.shape) + ": extent " + std::to_string(e) + " at dimension " +
           std::to_string(j) + " is neither 1 nor " + std::to_string(out.shape[d]));
    }
  }
}

void Checks::offsets_inside(const Called& name, const Operand& t, const OffsetRange& r) const {
  // Both ends of r are inclusive, so hi must stay below the number of values. With empty data even
  // the range 0 to 0 fails.
  if (r.lo < 0 || r.hi >= static_cast<int64_t>(t.values)) {
    fail(name.strides() + " " + format_dims(*t.strides) + " reach positions " +
         std::to_string(r.lo) + " to " + std::to_string(r.hi) + " but " + name.data() + " holds " +
         count_of(static_cast<int64_t>(t.values), "value"));
  }
}

}  // namespace qel::engine
