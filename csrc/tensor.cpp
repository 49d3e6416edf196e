#include "tensor.h"

#include <random>
#include <utility>

#include "checks.h"

QelTensor::QelTensor(std::vector<double> d, std::vector<int32_t> s, std::string dev)
    : data(std::move(d)), shape(std::move(s)), device(std::move(dev)) {
  Checks("QelTensor").element_count("shape", shape);
  compute_strides();
}

void QelTensor::compute_strides() {
  strides = row_major_strides(shape);
}

int32_t QelTensor::size() const {
  return wrapping_product(shape);
}

void QelTensor::assign_shape(std::vector<int32_t> s) {
  Checks("QelTensor.shape").element_count("shape", s);
  shape = std::move(s);
}

std::shared_ptr<QelTensor> QelTensor::zeros(std::vector<int32_t> shape, std::string device) {
  Checks("QelTensor.zeros").element_count("shape", shape);
  std::vector<double> d = zero_filled(wrapping_product(shape));
  return std::make_shared<QelTensor>(std::move(d), std::move(shape), std::move(device));
}

std::shared_ptr<QelTensor> QelTensor::randn(std::vector<int32_t> shape, double scale,
                                            std::string device) {
  Checks("QelTensor.randn").element_count("shape", shape);
  std::vector<double> d = zero_filled(wrapping_product(shape));
  std::shared_ptr<QelTensor> result;
  {
    // One fresh seed per call from the platform's source; the source is closed at scope exit.
    std::random_device rd("default");
    std::mt19937 gen(rd());
    // Unit deviates scaled here are what normal_distribution(0.0, scale) returns (z * stddev +
    // mean), bit for bit, for every scale; constructing it with a scale of 0, a negative scale
    // or NaN, all allowed, would abort the interpreter under libstdc++'s assertion mode, which
    // some distributions' build flags turn on.
    std::normal_distribution<double> unit(0.0, 1.0);
    for (double& v : d) v = unit(gen) * scale + 0.0;
    result = std::make_shared<QelTensor>(std::move(d), std::move(shape), std::move(device));
  }
  return result;
}

int32_t wrapping_product(const std::vector<int32_t>& shape) {
  int32_t s = 1;
  for (int32_t d : shape) s = wrapping_mul(s, d);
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
    s = wrapping_mul(s, shape[i]);
  }
  return strides;
}
