#include "tensor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

QelTensor::QelTensor(std::vector<double> d, std::vector<int32_t> s, std::string dev)
    : data(std::move(d)), shape(std::move(s)), device(std::move(dev)) {
  check_element_count(shape, "QelTensor");
  compute_strides();
}

void QelTensor::compute_strides() {
  strides = row_major_strides(shape);
}

int32_t QelTensor::size() const {
  return element_count(shape);
}

void QelTensor::assign_shape(std::vector<int32_t> s) {
  check_element_count(s, "QelTensor.shape");
  shape = std::move(s);
}

std::shared_ptr<QelTensor> QelTensor::zeros(std::vector<int32_t> shape, std::string device) {
  check_element_count(shape, "QelTensor.zeros");
  std::vector<double> d = zero_filled(element_count(shape));
  return std::make_shared<QelTensor>(std::move(d), std::move(shape), std::move(device));
}

std::shared_ptr<QelTensor> QelTensor::randn(std::vector<int32_t> shape, double scale,
                                            std::string device) {
  check_element_count(shape, "QelTensor.randn");
  std::vector<double> d = zero_filled(element_count(shape));
  std::shared_ptr<QelTensor> result;
  {
    // One fresh seed per call from the platform's source; the source is closed at scope exit.
    std::random_device rd("default");
    std::mt19937 gen(rd());
    std::normal_distribution<double> dist(0.0, scale);
    for (double& v : d) v = dist(gen);
    result = std::make_shared<QelTensor>(std::move(d), std::move(shape), std::move(device));
  }
  return result;
}

int32_t element_count(const std::vector<int32_t>& shape) {
  int32_t s = 1;
  for (int32_t d : shape) s = wrap_mul(s, d);
  return s;
}

std::vector<double> zero_filled(int64_t count) {
  // A negative count converts to a size beyond max_size(), which std::vector refuses with
  // std::length_error ("cannot create std::vector larger than max_size()") before allocating.
  return std::vector<double>(static_cast<size_t>(count), 0.0);
}

std::vector<int32_t> row_major_strides(const std::vector<int32_t>& shape) {
  std::vector<int32_t> strides(shape.size());
  int32_t s = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s = wrap_mul(s, shape[i]);
  }
  return strides;
}

int64_t extent_product(const std::vector<int32_t>& shape, size_t begin, size_t end) {
  int64_t p = 1;
  bool clamped = false;
  for (size_t i = begin; i < end; ++i) {
    const int64_t e = shape[i];
    if (e == 0) return 0;
    if (clamped) continue;
    if (p > kHugeCount / e) {
      clamped = true;
      p = kHugeCount;
    } else {
      p *= e;
    }
  }
  return p;
}

void check_element_count(const std::vector<int32_t>& shape, const std::string& who) {
  // Magnitudes are clamped just above the 32-bit range, which is all the verdict needs.
  constexpr int64_t kCap = int64_t{1} << 32;
  int64_t magnitude = 1;
  bool negative = false;
  for (int32_t d : shape) {
    if (d == 0) return;
    negative ^= d < 0;
    const int64_t e = d < 0 ? -static_cast<int64_t>(d) : d;
    magnitude = magnitude > kCap / e ? kCap : std::min(magnitude * e, kCap);
  }
  const int64_t count = negative ? -magnitude : magnitude;
  if (count > INT32_MAX || count < INT32_MIN) {
    throw std::invalid_argument(who + ": shape " + format_dims(shape) + " has an element count " +
                                (negative ? "below -2147483648" : "above 2147483647") +
                                "; the element count must fit in 32 bits");
  }
}

std::string describe_count(int64_t count) {
  return count >= kHugeCount ? "at least " + std::to_string(kHugeCount) : std::to_string(count);
}

std::string format_value(double v) {
  // The fewest significant digits that still read back as v, as Python's repr prints it.
  char buf[32];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v || std::isnan(v)) break;
  }
  return buf;
}

std::string format_dims(const std::vector<int32_t>& dims) {
  std::ostringstream os;
  os << '[';
  for (size_t i = 0; i < dims.size(); ++i) os << (i ? ", " : "") << dims[i];
  os << ']';
  return os.str();
}
