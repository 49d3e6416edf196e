// The shape operators, which move values without arithmetic: CatOp, TransposeOp, SelectOp and
// ExpandOp.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "compute/copies.h"
#include "compute/streaming.h"
#include "index_spaces.h"
#include "ops.h"

namespace qel::engine {

// ---- CatOp: inputs [outer, n_k, inner] -> out [outer, out.shape[axis], inner] ---------------

namespace {

// The view of out as [outer, out_axis, inner] around axis ax. For out.shape {2, 5, 3} and axis 1
// it holds outer 2, out_axis 5 and inner 3.
struct Concatenation {
  int64_t ax, outer, inner, out_axis;
};

Concatenation check_cat(const std::vector<TensorHandle>& inputs, const QelTensor& out,
                        int32_t axis) {
  const Checks check("add_cat");
  const int64_t ax = check.axis("axis", axis, "out", out);
  check.non_negative("out", out);
  const int64_t rank = static_cast<int64_t>(out.shape.size());
  const Concatenation c{ax, saturating_product(out.shape, 0, ax),
                        saturating_product(out.shape, ax + 1, rank), out.shape[ax]};
  int64_t axis_total = 0;
  for (size_t n = 0; n < inputs.size(); ++n) {
    const QelTensor& input = *inputs[n];
    const std::string name = "inputs[" + std::to_string(n) + "]";
    // This must come before input.shape[ax] is read below, since an input of lower rank has no
    // such entry.
    if (static_cast<int64_t>(input.shape.size()) <= ax) {
      check.fail_range("axis " + std::to_string(axis) + " is out of range for " + name + ".shape " +
                       format_dims(input.shape));
    }
    check.non_negative(name, input);
    const int64_t axis_size = input.shape[ax];
    // Counted with out's outer and inner and the input's own extent along the axis: for out.shape
    // {2, 5, 3}, an input with extent 2 on axis 1 needs 2 * 2 * 3 = 12 values.
    const int64_t needed = saturating_mul(saturating_mul(c.outer, axis_size), c.inner);
    check.holds_along(name, input, "out", out, ax, needed, [&] {
      return "its extent " + std::to_string(axis_size) + " along axis " + std::to_string(ax) +
             " within out.shape " + format_dims(out.shape);
    });
    axis_total += axis_size;
  }
  // Only an overshoot is refused. With an out extent of 5, inputs of 2 and 2 pass, while 2 and 4
  // add up to 6 and fail.
  if (axis_total > c.out_axis) {
    check.fail("the inputs' extents along axis " + std::to_string(ax) + " add up to " +
               std::to_string(axis_total) + " but out.shape " + format_dims(out.shape) + " has " +
               std::to_string(c.out_axis));
  }
  // When the inputs are all empty along the axis there is nothing to place, so the length of out's
  // data is not checked.
  if (axis_total > 0) check.holds_its_shape("out", out);
  return c;
}

}  // namespace

CatOp::CatOp(std::vector<TensorHandle> inputs_, TensorHandle out_, int32_t axis_)
    : inputs(std::move(inputs_)), out(std::move(out_)), axis(axis_) {}

void CatOp::execute() {
  const Concatenation c = check_cat(inputs, *out, axis);
  if (c.outer < 1) return;
  std::vector<compute::Part> parts;
  parts.reserve(inputs.size());
  // Each part is a source pointer, the values it supplies per outer step, and whether the input is
  // out itself. For out.shape {2, 5, 3}, axis 1 and extents 2 and 3, the parts supply 6 and 9
  // values of each 15-value row of out, over 2 rows.
  for (const TensorHandle& t : inputs) {
    parts.push_back(
        {t->data.data(), saturating_mul(t->shape[c.ax], c.inner), t.get() == out.get()});
  }
  compute::concatenate(out->data.data(), saturating_mul(c.out_axis, c.inner), parts.data(),
                       parts.size(), c.outer);
}

// ---- TransposeOp: in [..., d0, ..., d1, ...] -> out at the swapped index, through out.strides -

namespace {

// A permutation: out is a different tensor whose shape is in's with d0 and d1 swapped and whose
// strides are current, so every value lands on its own position and the order of the writes
// cannot change the result.
bool writes_a_permutation(const QelTensor& in, const QelTensor& out, int64_t d0, int64_t d1) {
  if (&in == &out || out.shape.size() != in.shape.size()) return false;
  std::vector<int32_t> swapped = in.shape;
  std::swap(swapped[d0], swapped[d1]);
  // Strides are compared as well as the shape because assign_shape() replaces shape and leaves
  // strides as they were, so the two can disagree.
  return out.shape == swapped && out.strides == row_major_strides(out.shape);
}

struct Transposition {
  int64_t d0, d1;
  std::vector<int64_t> out_steps;  // per dimension of in: out's step for that index
};

// Resolves both axes and works out where each index of in lands in out. The rank of out may be
// lower than that of in but not higher, and out's shape need not be the swapped one.
Transposition check_transpose(const QelTensor& in, const QelTensor& out, int32_t dim0,
                              int32_t dim1) {
  const Checks check("add_transpose");
  const int64_t rank = static_cast<int64_t>(in.shape.size());
  Transposition t{check.axis("dim0", dim0, "in", in), check.axis("dim1", dim1, "in", in), {}};
  check.non_negative("in", in);
  if (static_cast<int64_t>(out.shape.size()) > rank) {
    check.fail("out.shape " + format_dims(out.shape) + " has rank " +
               std::to_string(out.shape.size()) + " but in.shape " + format_dims(in.shape) +
               " has rank " + std::to_string(rank));
  }
  check.strides_of_its_rank("out", out);
  check.holds_its_shape("in", in);
  // out_steps stays empty here, so execute() has to test in's size before it builds an index space
  // from it.
  if (in.size() == 0) return t;
  // Index k of in lands at position swap(k) of out; positions beyond out's rank add nothing.
  t.out_steps.assign(rank, 0);
  // For in.shape {2, 3, 4} with d0 0 and d1 2, and out.strides {6, 2, 1}, out_steps becomes {1, 2,
  // 6}. Index (1, 2, 3) of in then lands at 1 + 4 + 18 = 23, the last of the 24 values.
  for (int64_t k = 0; k < rank; ++k) {
    const int64_t p = k == t.d0 ? t.d1 : (k == t.d1 ? t.d0 : k);
    if (p < static_cast<int64_t>(out.shape.size())) t.out_steps[k] = out.strides[p];
  }
  // The bound comes from the offsets these steps can reach, not from out's element count, because
  // the writes follow out.strides whatever out.shape says.
  check.offsets_inside("out", out, reachable_offsets(widen(in.shape), t.out_steps));
  return t;
}

}  // namespace

TransposeOp::TransposeOp(TensorHandle in_, TensorHandle out_, int32_t dim0_, int32_t dim1_)
    : in(std::move(in_)), out(std::move(out_)), dim0(dim0_), dim1(dim1_) {}

void TransposeOp::execute() {
  const Transposition t = check_transpose(*in, *out, dim0, dim1);
  if (in->size() == 0) return;
  // The first set of steps walks in as dense row-major data, ignoring in.strides; the second gives
  // the matching position in out.
  const IndexSpace<2> space{widen(in->shape), {dense_steps(in->shape), t.out_steps}};
  const int64_t last = static_cast<int64_t>(in->shape.size()) - 1;
  // The plane routine is used only if the swap involves in's last dimension and the result does
  // not depend on write order. Otherwise, as when out is in or has stale strides, two indices may
  // share a position or a write may hit a value still to be read, so the copy keeps index order.
  if (t.d0 != t.d1 && (t.d0 == last || t.d1 == last) &&
      writes_a_permutation(*in, *out, t.d0, t.d1)) {
    constexpr int64_t kBytes = sizeof(double);
    const bool streamed = compute::streams_transpose((out->size() + in->size()) * kBytes);
    compute::transpose_planes(in->data.data(), out->data.data(), space, t.d0 == last ? t.d1 : t.d0,
                              streamed);
  } else {
    compute::copy_in_order(in->data.data(), out->data.data(), space);
  }
}

// ---- SelectOp: in [outer, n, inner] at index -> out [outer, inner] --------------------------

namespace {

struct Selection {
  int64_t outer, n, inner;
};

Selection check_select(const QelTensor& in, const QelTensor& out, int32_t axis, int32_t index) {
  const Checks check("add_select");
  const int64_t ax = check.axis("axis", axis, "in", in);
  check.non_negative("in", in);
  const int64_t n = in.shape[ax];
  // A negative index does not count from the end: with n 4, only 0 to 3 pass and -1 is refused. An
  // empty axis accepts no index.
  if (index < 0 || index >= n) {
    check.fail_range(
        "index " + std::to_string(index) + " is out of range for axis " + std::to_string(ax) +
        " of in.shape " + format_dims(in.shape) +
        (n > 0 ? " (expected 0 to " + std::to_string(n - 1) + ")" : " (the axis is empty)"));
  }
  const int64_t rank = static_cast<int64_t>(in.shape.size());
  const Selection s{saturating_product(in.shape, 0, ax), n,
                    saturating_product(in.shape, ax + 1, rank)};
  check.holds_its_shape("in", in);
  check.holds("out", out, saturating_mul(s.outer, s.inner), [&] {
    return "in.shape " + format_dims(in.shape) + " without axis " + std::to_string(ax);
  });
  return s;
}

}  // namespace

SelectOp::SelectOp(TensorHandle in_, TensorHandle out_, int32_t axis_, int32_t index_)
    : in(std::move(in_)), out(std::move(out_)), axis(axis_), index(index_) {}

void SelectOp::execute() {
  const Selection s = check_select(*in, *out, axis, index);
  if (s.outer == 0 || s.inner == 0) return;
  // One run of inner values is taken per outer step. For in.shape {2, 4, 3}, axis 1 and index 2,
  // the runs start at 6 and 18 in in and go to 0 and 3 in out.
  compute::copy_runs(out->data.data(), s.inner, in->data.data() + index * s.inner, s.n * s.inner,
                     s.inner, s.outer, in.get() == out.get());
}

// ---- ExpandOp: in broadcast to out.shape -> out.shape ---------------------------------------

namespace {

// Returns in's step for each dimension of out, or an empty vector when out has no elements. Since
// in is read through these steps, its data is checked against the offsets they reach.
std::vector<int64_t> check_expand(const QelTensor& in, const QelTensor& out) {
  const Checks check("add_expand");
  check.non_negative("out", out);
  check.non_negative("in", in);
  check.broadcastable("in", in, out);
  check.strides_of_its_rank("in", in);
  check.holds_its_shape("out", out);
  if (out.size() == 0) return {};
  std::vector<int64_t> in_steps = broadcast_steps(in, out);
  check.offsets_inside("in", in, reachable_offsets(widen(out.shape), in_steps));
  return in_steps;
}

}  // namespace

ExpandOp::ExpandOp(TensorHandle in_, TensorHandle out_)
    : in(std::move(in_)), out(std::move(out_)) {}

void ExpandOp::execute() {
  std::vector<int64_t> in_steps = check_expand(*in, *out);
  // Needed before the index space is built, as in_steps is empty in this case and would not match
  // out's rank.
  if (out->size() == 0) return;
  // in_steps is moved from here and must not be used afterwards. Writes use dense steps from
  // out.shape, so out.strides plays no part.
  const IndexSpace<2> space{widen(out->shape), {std::move(in_steps), dense_steps(out->shape)}};
  if (in.get() == out.get()) {
    // The values move one at a time in increasing order, as a value written earlier may be
    // read later.
    compute::copy_in_order(in->data.data(), out->data.data(), space);
    return;
  }
  constexpr int64_t kBytes = sizeof(double);
  const bool streamed = compute::streams_result(out->size() * kBytes, in->size() * kBytes);
  compute::broadcast_copy(in->data.data(), out->data.data(), space, streamed);
}

}  // namespace qel::engine
