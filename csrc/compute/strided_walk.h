// Walking a strided index space: every multi-index of an output shape in row-major order, with
// one offset per operand tracked incrementally instead of unravelling each index.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index_space.h"
#include "simd.h"

namespace qel::compute {

// Visits every multi-index of `extents` (all >= 1) in row-major order for N operands at once.
// Dimensions of extent 1 are dropped and neighbours that every operand steps through
// contiguously are merged, which changes neither the visiting order nor any offset. The
// callback receives whole rows of the last remaining dimension: (base offsets, per-operand steps
// along the row, row length). for_each_row is always_inline so that a vector loop dispatched for
// a wider target compiles the walk and its rows for that target.
template <size_t N>
class StridedWalk {
 public:
  explicit StridedWalk(const IndexSpace<N>& space) {
    const std::vector<int64_t>& extents = space.extents;
    const std::array<std::vector<int64_t>, N>& steps = space.steps;
    for (size_t d = 0; d < extents.size(); ++d) {
      if (extents[d] == 1) continue;
      if (!extents_.empty() && mergeable(steps, d, extents[d])) {
        extents_.back() *= extents[d];
        for (size_t k = 0; k < N; ++k) steps_[k].back() = steps[k][d];
        continue;
      }
      extents_.push_back(extents[d]);
      for (size_t k = 0; k < N; ++k) steps_[k].push_back(steps[k][d]);
    }
  }

  // The dimensions left after dropping and merging, outermost first, and operand k's steps
  // along them.
  const std::vector<int64_t>& extents() const { return extents_; }
  const std::vector<int64_t>& steps(size_t k) const { return steps_[k]; }

  template <class Row>
  QEL_INLINE void for_each_row(Row&& row) const {
    std::array<int64_t, N> base{}, step{};
    if (extents_.empty()) {
      row(base, step, int64_t{1});
      return;
    }
    const size_t last = extents_.size() - 1;
    for (size_t k = 0; k < N; ++k) step[k] = steps_[k][last];
    std::vector<int64_t> idx(last, 0);
    while (true) {
      row(base, step, extents_[last]);
      size_t d = last;
      while (d-- > 0) {
        for (size_t k = 0; k < N; ++k) base[k] += steps_[k][d];
        if (++idx[d] < extents_[d]) break;
        for (size_t k = 0; k < N; ++k) base[k] -= steps_[k][d] * extents_[d];
        idx[d] = 0;
      }
      if (d == static_cast<size_t>(-1)) return;
    }
  }

 private:
  // Dimension d continues the previous kept dimension when, for every operand, one step along
  // that dimension equals a full pass along d.
  bool mergeable(const std::array<std::vector<int64_t>, N>& steps, size_t d, int64_t extent) const {
    for (size_t k = 0; k < N; ++k) {
      if (steps_[k].back() != steps[k][d] * extent) return false;
    }
    return true;
  }

  std::vector<int64_t> extents_;
  std::array<std::vector<int64_t>, N> steps_;
};

}  // namespace qel::compute
