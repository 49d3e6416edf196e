// What the operators hand to the loops that walk strided operands: an index space and each
// operand's steps through it. Only the description; the walk itself is strided_walk.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::compute {

// An index space walked by N operands at once: its extents (each >= 1) and, per operand, the
// distance in that operand's data between neighbouring indices of each dimension.
template <size_t N>
struct IndexSpace {
  std::vector<int64_t> extents;
  std::array<std::vector<int64_t>, N> steps;
};

}  // namespace qel::compute
