// The dense float64 tensor record: row-major data, a 32-bit shape and the strides derived from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QelTensor {
  std::vector<double> data;
  std::vector<int32_t> shape;
  std::vector<int32_t> strides;
  std::string device;

  // Takes any data length; rejects only shapes whose element count leaves the 32-bit range.
  QelTensor(std::vector<double> d, std::vector<int32_t> s, std::string dev);

  // Rebuilds strides from shape; the last stride is 1.
  void compute_strides();

  // Product of the shape entries (1 for a scalar); never looks at data.
  int32_t size() const;

  // Replaces shape as a whole and leaves strides as they were.
  void assign_shape(std::vector<int32_t> s);

  static std::shared_ptr<QelTensor> zeros(std::vector<int32_t> shape, std::string device);
  static std::shared_ptr<QelTensor> randn(std::vector<int32_t> shape, double scale,
                                          std::string device);
};

using TensorHandle = std::shared_ptr<QelTensor>;

// 32-bit signed product with two's-complement wrap-around, so that stale or degenerate shapes
// never reach signed overflow; for any product that fits in 32 bits it is exact.
inline int32_t wrap_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The 32-bit product of the shape entries, 1 for an empty shape.
int32_t element_count(const std::vector<int32_t>& shape);

// `count` zeros; a negative count throws std::length_error.
std::vector<double> zero_filled(int64_t count);

// The row-major strides of a shape, computed exactly as compute_strides() does.
std::vector<int32_t> row_major_strides(const std::vector<int32_t>& shape);

// The product of shape[begin, end) in 64 bits for non-negative extents. Any zero extent gives 0;
// otherwise a product too large for any buffer is clamped to kHugeCount, so comparisons against
// buffer lengths stay correct without overflow.
constexpr int64_t kHugeCount = int64_t{1} << 62;
int64_t extent_product(const std::vector<int32_t>& shape, size_t begin, size_t end);
inline int64_t extent_product(const std::vector<int32_t>& shape) {
  return extent_product(shape, 0, shape.size());
}

// Product of two non-negative counts, clamped to kHugeCount instead of overflowing.
inline int64_t mul_counts(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kHugeCount / b ? kHugeCount : std::min(a * b, kHugeCount);
}

// Whether truncating v toward zero gives a 32-bit signed integer; false for NaN and infinities.
inline bool truncates_into_int32(double v) {
  return v > -2147483649.0 && v < 2147483648.0;
}

// Throws std::invalid_argument when the exact element count of `shape` lies outside the 32-bit
// signed range; `who` names the caller in the message.
void check_element_count(const std::vector<int32_t>& shape, const std::string& who);

// A count from extent_product or mul_counts as it appears in error messages: a clamped count
// reads "at least 4611686018427387904".
std::string describe_count(int64_t count);

// A double in error messages, in the fewest digits that identify it (1e+300, not 300 digits).
std::string format_value(double v);

// "[2, 3]": shapes and strides as they appear in error messages.
std::string format_dims(const std::vector<int32_t>& dims);
