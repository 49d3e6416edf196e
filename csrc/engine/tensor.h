// The dense float64 tensor record: row-major data, a 32-bit shape and the strides derived from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qel::engine {

// Where a tensor's values live. Blocks start on a 64-byte boundary, a cache line and the widest
// vector, so that a row that starts on a line is loaded and stored in whole lines; a block of
// kHugePagesFrom bytes or more asks the kernel for transparent huge pages before anything is
// written into it (as NumPy does for its arrays), so that streaming through it misses the TLB
// once per huge page, not once per 4 KB. Memory use stays one allocation of the block's own size.
void* allocate_values(size_t bytes);
void release_values(void* block) noexcept;
constexpr size_t kValueAlignment = 64;
constexpr size_t kHugePagesFrom = size_t{4} << 20;

template <class T>
struct ValueAllocator {
  using value_type = T;
  ValueAllocator() noexcept = default;
  template <class U>
  ValueAllocator(const ValueAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_values(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { release_values(p); }
  // Values that are given none are left unset, so that resize() before a copy into the block
  // costs no pass of zeros over it; zero_filled() is how a tensor gets zeros.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T, class U>
bool operator==(const ValueAllocator<T>&, const ValueAllocator<U>&) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const ValueAllocator<T>&, const ValueAllocator<U>&) noexcept {
  return false;
}

// A tensor's values: a std::vector of doubles in that storage.
using Values = std::vector<double, ValueAllocator<double>>;

struct QelTensor {
  Values data;
  std::vector<int32_t> shape;
  std::vector<int32_t> strides;
  std::string device;

  // Takes any data length; rejects only shapes whose element count leaves the 32-bit range.
  QelTensor(Values d, std::vector<int32_t> s, std::string dev);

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

// The wrapping 32-bit product of the shape entries, 1 for an empty shape: size() of that shape.
int32_t wrapping_product(const std::vector<int32_t>& shape);

// `count` zeros; a negative count throws std::length_error.
Values zero_filled(int64_t count);

// The row-major strides of a shape, with the same wrapping products as compute_strides().
std::vector<int32_t> row_major_strides(const std::vector<int32_t>& shape);

}  // namespace qel::engine
