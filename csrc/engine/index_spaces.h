// The index spaces that operators hand to the compute loops: for each operand, its step through
// its data along each dimension of the output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "compute/index_space.h"
#include "tensor.h"

namespace qel::engine {

using compute::IndexSpace;

inline std::vector<int64_t> widen(const std::vector<int32_t>& v) {
  return std::vector<int64_t>(v.begin(), v.end());
}

// Per output dimension, the distance in t.data between neighbouring output indices when t is
// broadcast to out (aligned at the last dimension): 0 where t has no aligned dimension or an
// extent of 1, its stored stride otherwise.
inline std::vector<int64_t> broadcast_steps(const QelTensor& t, const QelTensor& out) {
  const int64_t r = static_cast<int64_t>(out.shape.size());
  const int64_t rt = static_cast<int64_t>(t.shape.size());
  std::vector<int64_t> steps(r, 0);
  for (int64_t j = std::max<int64_t>(0, rt - r); j < rt; ++j) {
    if (t.shape[j] != 1) steps[r - rt + j] = t.strides[j];
  }
  return steps;
}

// The steps of a dense row-major tensor of `shape`.
inline std::vector<int64_t> dense_steps(const std::vector<int32_t>& shape) {
  return widen(row_major_strides(shape));
}

}  // namespace qel::engine
