#include "tensor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <random>
#include <utility>

#include "checks.h"

namespace qel::engine {

// The block comes from malloc, kValueAlignment bytes larger than asked, and starts at the first
// aligned address past the one malloc gave, which is stored just before it. Every block of one
// size is then one malloc request of one size, which the C library hands out again as soon as
// the last one is freed: aligned allocation (memalign) splits its chunks and under Python's
// allocation pattern keeps taking fresh memory instead, and each first touch of a fresh page is
// a page fault, about 7 ms per 8 MB under KVM.
void* allocate_values(size_t bytes) {
  void* raw = std::malloc(bytes + kValueAlignment);
  if (raw == nullptr) throw std::bad_alloc();
  const uintptr_t block =
      (reinterpret_cast<uintptr_t>(raw) + kValueAlignment) & ~uintptr_t{kValueAlignment - 1};
  reinterpret_cast<void**>(block)[-1] = raw;
#if defined(MADV_HUGEPAGE)
  // Only the whole pages inside the block are advised, so that nothing outside it changes; the
  // kernel backs those of its 2 MB spans that lie wholly inside with huge pages when it first
  // touches them. Refusal (huge pages disabled) leaves ordinary pages, which are just slower.
  if (bytes >= kHugePagesFrom) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (block + page - 1) / page * page;
    const uintptr_t end = (block + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  return reinterpret_cast<void*>(block);
}

void release_values(void* block) noexcept {
  if (block != nullptr) std::free(static_cast<void**>(block)[-1]);
}

QelTensor::QelTensor(Values d, std::vector<int32_t> s, std::string dev)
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
  Values d = zero_filled(wrapping_product(shape));
  return std::make_shared<QelTensor>(std::move(d), std::move(shape), std::move(device));
}

std::shared_ptr<QelTensor> QelTensor::randn(std::vector<int32_t> shape, double scale,
                                            std::string device) {
  Checks("QelTensor.randn").element_count("shape", shape);
  Values d = zero_filled(wrapping_product(shape));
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

Values zero_filled(int64_t count) {
  // A negative count converts to a size beyond max_size(), which std::vector refuses with
  // std::length_error ("cannot create std::vector larger than max_size()") before allocating.
  return Values(static_cast<size_t>(count), 0.0);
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

}  // namespace qel::engine
