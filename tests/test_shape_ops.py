"""CatOp, TransposeOp, SelectOp and ExpandOp through their QelGraph builders."""

import random
from math import prod

import numpy as np
import pytest

import targets
from harness import (
    ORDINARY,
    SENTINEL,
    SPECIALS,
    filled,
    numbered,
    run_and_expect_error,
    run_op,
    tensor,
)
from qel_core import QelGraph, QelTensor
from reference import (
    NAN,
    assert_same,
    assert_same_array,
    normalise,
    ref_cat,
    ref_expand,
    ref_select,
    ref_transpose,
    row_major_strides,
)

# Copies must move every value unchanged, whatever it is.
VALUES = [*SPECIALS, *ORDINARY]


def random_values(rng, n):
    return [rng.choice(VALUES) if rng.random() < 0.3 else rng.uniform(-9, 9) for _ in range(n)]


# ================================================================ CatOp


@pytest.mark.parametrize("axis", [1, -1])
def test_cat_rows_along_last_axis(axis):
    x = QelTensor([1.0, 2.0, 3.0, 4.0], [2, 2])
    y = QelTensor([5.0, 6.0, 7.0, 8.0, 9.0, 10.0], [2, 3])
    out = QelTensor.zeros([2, 5])
    run_op("add_cat", [x, y], out, axis)
    assert_same(out.data, [1.0, 2.0, 5.0, 6.0, 7.0, 3.0, 4.0, 8.0, 9.0, 10.0])


@pytest.mark.parametrize("axis", [0, -2])
def test_cat_along_first_axis_appends_data(axis):
    x = QelTensor([1.0, 2.0, 3.0, 4.0], [2, 2])
    y = QelTensor([5.0, 6.0, 7.0, 8.0, 9.0, 10.0], [3, 2])
    out = QelTensor.zeros([5, 2])
    run_op("add_cat", [x, y], out, axis)
    assert_same(out.data, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0])


def test_cat_negative_axis_counts_from_the_rank_of_out():
    # out of rank 3: axis -1 is axis 2 of out and of every input.
    x = QelTensor([float(i) for i in range(4)], [2, 1, 2])
    y = QelTensor([float(10 + i) for i in range(2)], [2, 1, 1])
    out = QelTensor([SENTINEL] * 6, [2, 1, 3])
    run_op("add_cat", [x, y], out, -1)
    assert_same(out.data, [0.0, 1.0, 10.0, 2.0, 3.0, 11.0])


def test_cat_empty_input_list_leaves_out_unchanged():
    out = QelTensor(numbered(6), [2, 3])
    run_op("add_cat", [], out, 1)
    assert_same(out.data, numbered(6))


def test_cat_zero_length_input_contributes_nothing():
    x = QelTensor([1.0, 2.0], [2, 1])
    empty = QelTensor([], [2, 0])
    y = QelTensor([3.0, 4.0], [2, 1])
    out = QelTensor([SENTINEL] * 4, [2, 2])
    run_op("add_cat", [x, empty, y], out, 1)
    assert_same(out.data, [1.0, 3.0, 2.0, 4.0])


def test_cat_trailing_positions_keep_their_values():
    x = QelTensor([1.0, 2.0], [2, 1])
    y = QelTensor([3.0, 4.0], [2, 1])
    out = QelTensor(numbered(8), [2, 4])
    run_op("add_cat", [x, y], out, 1)
    assert_same(out.data, [1.0, 3.0, 102.0, 103.0, 2.0, 4.0, 106.0, 107.0])


def test_cat_blocks_come_from_the_shape_of_out():
    # The outer and inner extents are those of out; an input's other extents are not read,
    # and its data holds its share of every outer block, one block after another.
    x = QelTensor([1.0, 2.0, 3.0, 4.0], [7, 2])
    y = QelTensor([5.0, 6.0], [9, 1])
    out = QelTensor([SENTINEL] * 6, [2, 3])
    run_op("add_cat", [x, y], out, 1)
    assert_same(out.data, [1.0, 2.0, 5.0, 3.0, 4.0, 6.0])


def test_cat_same_input_twice_and_reruns_see_new_data():
    x = QelTensor([1.0, 2.0], [2])
    out = QelTensor([SENTINEL] * 5, [5])
    g = QelGraph()
    g.add_cat([x, x], out, -1)
    g.run()
    assert_same(out.data, [1.0, 2.0, 1.0, 2.0, SENTINEL])
    x.data = [-0.0, NAN]
    g.run()
    assert_same(out.data, [-0.0, NAN, -0.0, NAN, SENTINEL])


def test_cat_with_no_outer_block_writes_nothing():
    x = QelTensor([], [0, 2])
    out = QelTensor([SENTINEL] * 3, [0, 2])
    run_op("add_cat", [x], out, 1)
    assert_same(out.data, [SENTINEL] * 3)


@pytest.mark.parametrize(
    ("in_shapes", "in_lens", "out_shape", "out_len", "axis", "exc", "match"),
    [
        pytest.param([[2, 2]], [4], [2, 5], 10, 2, IndexError, r"add_cat.*\b2\b", id="axis-high"),
        pytest.param([[2, 2]], [4], [2, 5], 10, -3, IndexError, r"add_cat.*-3", id="axis-low"),
        pytest.param([[1]], [1], [], 1, 0, IndexError, r"add_cat.*\b0\b", id="out-rank-0"),
        pytest.param(
            [[2, 2], [2]],
            [4, 2],
            [2, 5],
            10,
            1,
            IndexError,
            r"add_cat.*inputs.*\b1\b",
            id="input-rank-too-low",
        ),
        pytest.param(
            [[2, 3], [2, 3]],
            [6, 6],
            [2, 5],
            10,
            1,
            ValueError,
            r"add_cat.*\b6\b.*\b5\b",
            id="extents-exceed-out",
        ),
        pytest.param(
            [[2, 2]],
            [3],
            [2, 5],
            10,
            1,
            ValueError,
            r"add_cat.*inputs.*\b3\b.*\b4\b",
            id="input-data-short",
        ),
        pytest.param(
            [[2, 2], [2, 3]],
            [4, 5],
            [2, 5],
            10,
            -1,
            ValueError,
            r"add_cat.*inputs.*\b5\b.*\b6\b",
            id="second-input-data-short",
        ),
        pytest.param(
            [[2, 2]],
            [4],
            [2, 5],
            9,
            1,
            ValueError,
            r"add_cat.*out.*\b9\b.*\b10\b",
            id="out-data-short",
        ),
        # An input too short because one of its other extents is not out's: the message names
        # that extent, not only the count.
        pytest.param(
            [[2, 3], [2, 3]],
            [6, 6],
            [3, 6],
            18,
            1,
            ValueError,
            r"^add_cat: inputs\[0\]\.shape \[2, 3\] has extent 2 at dimension 0 where "
            r"out\.shape \[3, 6\] has 3 \(only axis 1, along which the inputs are joined, may "
            r"differ\): inputs\[0\]\.data holds 6 values but .* needs 9$",
            id="other-extent-narrower",
        ),
        pytest.param(
            [[2, 2], [2]],
            [4, 2],
            [4, 2],
            8,
            0,
            ValueError,
            r"add_cat: inputs\[1\]\.shape \[2\] has rank 1 but out\.shape \[4, 2\] has rank 2: "
            r"inputs\[1\]\.data holds 2 values but .* needs 4$",
            id="input-rank-differs",
        ),
        pytest.param(
            [[2, -1]],
            [0],
            [2, 5],
            10,
            1,
            ValueError,
            r"add_cat.*inputs.*-1",
            id="negative-input-extent",
        ),
        pytest.param(
            [[-2, 2]], [0], [-2, 5], 0, 1, ValueError, r"add_cat.*-2", id="negative-out-extent"
        ),
    ],
)
def test_cat_invalid_calls_raise_and_write_nothing(
    in_shapes, in_lens, out_shape, out_len, axis, exc, match
):
    inputs = [QelTensor(numbered(n), s) for s, n in zip(in_shapes, in_lens, strict=True)]
    out = QelTensor([SENTINEL] * out_len, out_shape)
    run_and_expect_error(lambda g: g.add_cat(inputs, out, axis), [*inputs, out], exc, match)


# ================================================================ TransposeOp


@pytest.mark.parametrize(("d0", "d1"), [(0, 1), (1, 0), (-1, -2), (0, -1)])
def test_transpose_matrix(d0, d1):
    x = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    out = QelTensor.zeros([3, 2])
    run_op("add_transpose", x, out, d0, d1)
    assert_same(out.data, [1.0, 4.0, 2.0, 5.0, 3.0, 6.0])


def test_transpose_outer_dimensions_of_three():
    values = [float(i) for i in range(24)]
    x = QelTensor(values, [2, 3, 4])
    out = QelTensor.zeros([4, 3, 2])
    run_op("add_transpose", x, out, 0, 2)
    got = out.data
    for a in range(2):
        for b in range(3):
            for c in range(4):
                assert got[c * 6 + b * 2 + a] == values[a * 12 + b * 4 + c]


def test_transpose_same_dims_copies_through_out_strides():
    # out was made with shape [3, 2] and then given shape [2, 3]: its strides stay [2, 1],
    # so in[i][j] lands at 2*i + j and later values overwrite earlier ones.
    x = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    out = tensor([SENTINEL] * 6, [2, 3], strides_from=[3, 2])
    run_op("add_transpose", x, out, 1, 1)
    assert_same(out.data, [1.0, 2.0, 4.0, 5.0, 6.0, SENTINEL])


def test_transpose_writes_through_stale_out_strides():
    # out made with shape [6, 1] (strides [1, 1]) and reshaped to [3, 2]: in[r][c] lands at c + r.
    x = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    out = tensor([SENTINEL] * 6, [3, 2], strides_from=[6, 1])
    run_op("add_transpose", x, out, 0, 1)
    assert_same(out.data, [1.0, 4.0, 5.0, 6.0, SENTINEL, SENTINEL])


def test_transpose_reads_in_by_its_shape_not_its_strides():
    x = tensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3], strides_from=[3, 2])
    out = QelTensor.zeros([3, 2])
    run_op("add_transpose", x, out, 0, 1)
    assert_same(out.data, [1.0, 4.0, 2.0, 5.0, 3.0, 6.0])


def test_transpose_into_lower_rank_out_uses_its_leading_indices():
    # out of rank 1 with strides [1]: only the first swapped index places a value.
    x = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    out = QelTensor([SENTINEL] * 4, [4])
    run_op("add_transpose", x, out, 0, 1)
    assert_same(out.data, [4.0, 5.0, 6.0, SENTINEL])


def test_transpose_of_size_zero_writes_nothing():
    x = QelTensor([], [2, 0, 3])
    out = QelTensor([SENTINEL] * 2, [3, 0, 2])
    run_op("add_transpose", x, out, 0, 2)
    assert_same(out.data, [SENTINEL] * 2)


def stale_out():
    return tensor(numbered(6), [3, 2, 1], strides_from=[3, 2])


@pytest.mark.parametrize(
    ("in_shape", "in_len", "out", "d0", "d1", "exc", "match"),
    [
        pytest.param(
            [2, 3],
            6,
            lambda: QelTensor(numbered(6), [3, 2]),
            2,
            0,
            IndexError,
            r"add_transpose.*\b2\b",
            id="dim0-high",
        ),
        pytest.param(
            [2, 3],
            6,
            lambda: QelTensor(numbered(6), [3, 2]),
            0,
            -3,
            IndexError,
            r"add_transpose.*-3",
            id="dim1-low",
        ),
        pytest.param(
            [],
            1,
            lambda: QelTensor(numbered(1), []),
            0,
            0,
            IndexError,
            r"add_transpose.*\b0\b",
            id="rank-0",
        ),
        pytest.param(
            [2, 3],
            6,
            lambda: QelTensor(numbered(6), [3, 2, 1]),
            0,
            1,
            ValueError,
            r"add_transpose.*\b3\b.*\b2\b",
            id="out-rank-higher",
        ),
        pytest.param(
            [2, 3],
            6,
            lambda: QelTensor(numbered(5), [3, 2]),
            0,
            1,
            ValueError,
            r"add_transpose.*out.*\b5\b",
            id="out-data-short",
        ),
        pytest.param(
            [2, 3],
            6,
            lambda: tensor(numbered(6), [3, 2], strides_from=[2, 3]),
            0,
            1,
            ValueError,
            r"add_transpose.*out.*\b6\b",
            id="stale-strides-reach-out",
        ),
        pytest.param(
            [3, 2, 1],
            6,
            stale_out,
            0,
            1,
            ValueError,
            r"add_transpose.*out.*\b2\b.*\b3\b",
            id="strides-of-other-rank",
        ),
        pytest.param(
            [2, 3],
            5,
            lambda: QelTensor(numbered(6), [3, 2]),
            0,
            1,
            ValueError,
            r"add_transpose.*in.*\b5\b.*\b6\b",
            id="in-data-short",
        ),
        pytest.param(
            [2, -3],
            0,
            lambda: QelTensor(numbered(6), [3, 2]),
            0,
            1,
            ValueError,
            r"add_transpose.*in.*-3",
            id="negative-extent",
        ),
    ],
)
def test_transpose_invalid_calls_raise_and_write_nothing(in_shape, in_len, out, d0, d1, exc, match):
    x = QelTensor(numbered(in_len), in_shape)
    o = out()
    run_and_expect_error(lambda g: g.add_transpose(x, o, d0, d1), [x, o], exc, match)


# ================================================================ SelectOp


def test_select_middle_axis():
    values = [float(i) for i in range(24)]
    x = QelTensor(values, [2, 3, 4])
    out = QelTensor([SENTINEL] * 9, [2, 4])
    run_op("add_select", x, out, 1, 2)
    expected = [values[(i * 3 + 2) * 4 + j] for i in range(2) for j in range(4)]
    assert_same(out.data, [*expected, SENTINEL])


@pytest.mark.parametrize("axis", [2, -1])
def test_select_last_axis_copies_one_value_per_row(axis):
    values = [float(i) for i in range(24)]
    x = QelTensor(values, [2, 3, 4])
    out = QelTensor.zeros([2, 3])
    run_op("add_select", x, out, axis, 1)
    assert_same(out.data, [1.0, 5.0, 9.0, 13.0, 17.0, 21.0])


def test_select_axis_is_normalised_afresh_on_each_run():
    # The stored axis stays -1: after in grows a dimension, -1 names the new last axis.
    x = QelTensor([1.0, 2.0, 3.0, 4.0], [2, 2])
    out = QelTensor([SENTINEL] * 4, [4])
    g = QelGraph()
    g.add_select(x, out, -1, 0)
    g.run()
    assert_same(out.data, [1.0, 3.0, SENTINEL, SENTINEL])
    x.shape = [2, 1, 2]
    g.run()
    assert_same(out.data, [1.0, 3.0, SENTINEL, SENTINEL])
    x.shape = [1, 2, 2]
    g.run()
    assert_same(out.data, [1.0, 3.0, SENTINEL, SENTINEL])
    x.shape = [2, 2, 1]
    g.run()
    # axis -1 is now the trailing extent 1, so all four values are copied.
    assert_same(out.data, [1.0, 2.0, 3.0, 4.0])


@pytest.mark.parametrize(
    ("in_shape", "in_len", "out_len", "axis", "index", "exc", "match"),
    [
        pytest.param([2, 3], 6, 3, 2, 0, IndexError, r"add_select.*\b2\b", id="axis-high"),
        pytest.param([2, 3], 6, 3, -3, 0, IndexError, r"add_select.*-3", id="axis-low"),
        pytest.param([], 1, 1, 0, 0, IndexError, r"add_select.*\b0\b", id="rank-0"),
        pytest.param([2, 3], 6, 3, 0, 2, IndexError, r"add_select.*\b2\b", id="index-high"),
        pytest.param([2, 3], 6, 3, 0, -1, IndexError, r"add_select.*-1", id="index-no-wrap"),
        pytest.param([2, 0], 0, 0, 1, 0, IndexError, r"add_select.*\b0\b", id="empty-axis"),
        pytest.param(
            [2, 3], 6, 2, 0, 1, ValueError, r"add_select.*out.*\b2\b.*\b3\b", id="out-data-short"
        ),
        pytest.param(
            [2, 3], 5, 3, 0, 1, ValueError, r"add_select.*in.*\b5\b.*\b6\b", id="in-data-short"
        ),
        pytest.param([2, -3], 0, 3, 0, 1, ValueError, r"add_select.*in.*-3", id="negative-extent"),
    ],
)
def test_select_invalid_calls_raise_and_write_nothing(
    in_shape, in_len, out_len, axis, index, exc, match
):
    x = QelTensor(numbered(in_len), in_shape)
    out = QelTensor([SENTINEL] * out_len, [out_len])
    run_and_expect_error(lambda g: g.add_select(x, out, axis, index), [x, out], exc, match)


# ================================================================ ExpandOp


@pytest.mark.parametrize(
    ("in_values", "in_shape", "out_shape", "expected"),
    [
        pytest.param([1.0, 2.0, 3.0], [3], [2, 3], [1.0, 2.0, 3.0, 1.0, 2.0, 3.0], id="new-rows"),
        pytest.param([1.0, 2.0], [2, 1], [2, 3], [1.0, 1.0, 1.0, 2.0, 2.0, 2.0], id="columns"),
        pytest.param([-0.0], [], [2, 2], [-0.0] * 4, id="scalar"),
        pytest.param([NAN, 7.0], [], [3], [NAN] * 3, id="scalar-reads-first-value"),
        pytest.param([5.0], [1, 1], [2, 1, 2], [5.0] * 4, id="ones"),
        pytest.param([1.0, 2.0], [1, 1, 2], [2, 2], [1.0, 2.0, 1.0, 2.0], id="extra-leading-1"),
        pytest.param([1.0, 2.0], [2], [2], [1.0, 2.0], id="same-shape"),
        pytest.param([4.0], [], [], [4.0], id="scalar-to-scalar"),
    ],
)
def test_expand_values(in_values, in_shape, out_shape, expected):
    x = QelTensor(in_values, in_shape)
    out = QelTensor([SENTINEL] * (len(expected) + 1), out_shape)
    run_op("add_expand", x, out)
    assert_same(out.data, [*expected, SENTINEL])


@pytest.mark.parametrize(
    ("in_shape", "out_shape"),
    [([3], [0, 3]), ([1], [2, 0]), ([0], [2, 0]), ([], [0])],
)
def test_expand_to_size_zero_leaves_out_unchanged(in_shape, out_shape):
    x = QelTensor([1.0] * max(prod(in_shape), 1), in_shape)
    out = QelTensor([SENTINEL], out_shape)
    run_op("add_expand", x, out)
    assert_same(out.data, [SENTINEL])


def test_expand_reads_in_through_its_stored_strides():
    # in made with shape [2, 2] (strides [2, 1]) and reshaped to [2, 1]: row r reads data[2r].
    x = tensor([1.0, 2.0, 3.0, 4.0], [2, 1], strides_from=[2, 2])
    out = QelTensor.zeros([2, 3])
    run_op("add_expand", x, out)
    assert_same(out.data, [1.0, 1.0, 1.0, 3.0, 3.0, 3.0])


def expand_in(values, shape, strides_from=None):
    return lambda: tensor(values, shape, strides_from)


@pytest.mark.parametrize(
    ("make_in", "out_shape", "out_len", "match"),
    [
        pytest.param(
            expand_in(numbered(6), [2, 3]), [3], 3, r"add_expand.*\b2\b", id="extra-leading-extent"
        ),
        pytest.param(
            expand_in(numbered(3), [3]),
            [2, 4],
            8,
            r"add_expand.*\b3\b.*\b4\b",
            id="extent-mismatch",
        ),
        pytest.param(
            expand_in(numbered(2), [2]),
            [3, 1],
            3,
            r"add_expand.*\b2\b.*\b1\b",
            id="extent-against-1",
        ),
        pytest.param(
            expand_in([], [0]), [2, 3], 6, r"add_expand.*\b0\b.*\b3\b", id="zero-against-3"
        ),
        pytest.param(
            expand_in(numbered(2), [3]), [2, 3], 6, r"add_expand.*in.*\b2\b", id="in-data-short"
        ),
        pytest.param(expand_in([], []), [2], 2, r"add_expand.*in.*\b0\b", id="scalar-without-data"),
        pytest.param(
            expand_in(numbered(6), [3, 2], strides_from=[2, 3]),
            [3, 2],
            6,
            r"add_expand.*in.*\b6\b",
            id="stale-strides-reach-out",
        ),
        pytest.param(
            expand_in(numbered(3), [1, 3], strides_from=[3]),
            [2, 3],
            6,
            r"add_expand.*in.*\b1\b.*\b2\b",
            id="strides-of-other-rank",
        ),
        pytest.param(
            expand_in(numbered(3), [3]),
            [2, 3],
            5,
            r"add_expand.*out.*\b5\b.*\b6\b",
            id="out-data-short",
        ),
        pytest.param(
            expand_in([], [-3]), [2, 3], 6, r"add_expand.*in.*-3", id="negative-in-extent"
        ),
        pytest.param(
            expand_in(numbered(3), [3]),
            [-1, 3],
            6,
            r"add_expand.*out.*-1",
            id="negative-out-extent",
        ),
    ],
)
def test_expand_invalid_calls_raise_and_write_nothing(make_in, out_shape, out_len, match):
    x = make_in()
    out = QelTensor([SENTINEL] * out_len, out_shape)
    run_and_expect_error(lambda g: g.add_expand(x, out), [x, out], ValueError, match)


# ================================================================ chains


def test_operators_run_in_insertion_order_and_chain():
    # transpose reads y before the later cat has filled it; the next run sees the first cat.
    a = QelTensor([1.0, 2.0], [1, 2])
    b = QelTensor([3.0, 4.0], [1, 2])
    y = QelTensor.zeros([2, 2])
    yt = QelTensor.zeros([2, 2])
    row = QelTensor.zeros([2])
    wide = QelTensor.zeros([2, 2])
    g = QelGraph()
    g.add_transpose(y, yt, 0, 1)
    g.add_cat([a, b], y, 0)
    g.add_select(y, row, 1, 1)
    g.add_expand(row, wide)
    g.run()
    assert_same(yt.data, [0.0, 0.0, 0.0, 0.0])
    assert_same(y.data, [1.0, 2.0, 3.0, 4.0])
    assert_same(row.data, [2.0, 4.0])
    assert_same(wide.data, [2.0, 4.0, 2.0, 4.0])
    g.run()
    assert_same(yt.data, [1.0, 3.0, 2.0, 4.0])


# ================================================================ every vector target
#
# The copies of all four operators and the tiles of the transpose run in vector loops chosen for
# the CPU: these cases cross every vector width, the transpose's register tiles (8 x 8 at most)
# and its cache blocks (64 x 64, the first one shortened to the output's line boundary), on
# every target this machine runs.

EXTENTS = range(1, 41)


@pytest.mark.parametrize("rows", EXTENTS)
def test_transpose_tiles_of_every_size_on_every_target(each_target, rows):
    rng = random.Random(rows)
    for cols in EXTENTS:
        values = random_values(rng, rows * cols)
        x = QelTensor(values, [rows, cols])
        out = QelTensor([SENTINEL] * (rows * cols + 1), [cols, rows])
        out.shape = [cols, rows]  # the strides stay current: the tiled path
        run_op("add_transpose", x, out, 0, 1)
        expected = [values[r * cols + c] for c in range(cols) for r in range(rows)]
        assert_same(out.data, [*expected, SENTINEL], f"{each_target} [{rows}, {cols}]")


@pytest.mark.parametrize(
    ("in_shape", "d0", "d1"),
    [
        ([3, 37, 41], 1, 2),
        ([37, 3, 41], 0, 2),
        ([2, 33, 3, 9], 1, 3),
        ([65, 70], -1, 0),
        ([5, 1, 40], 2, 0),
        ([129, 63], 0, 1),
        ([64, 130], 0, 1),
        ([2, 127, 65], 2, 1),
    ],
)
def test_transpose_planes_of_higher_rank_on_every_target(each_target, in_shape, d0, d1):
    rng = random.Random(str(in_shape))
    values = random_values(rng, prod(in_shape))
    out_shape = list(in_shape)
    a, b = normalise(d0, len(in_shape)), normalise(d1, len(in_shape))
    out_shape[a], out_shape[b] = out_shape[b], out_shape[a]
    out = QelTensor([SENTINEL] * prod(out_shape), out_shape)
    run_op("add_transpose", QelTensor(values, in_shape), out, d0, d1)
    expected = ref_transpose(
        in_shape, values, row_major_strides(out_shape), len(out_shape), out.data, d0, d1
    )
    assert_same(out.data, expected, f"{each_target} {in_shape} ({d0}, {d1})")


# Output rows that share cache sets: 128, 256 and 512 values apart (1, 2 and 4 KiB; one L1 way
# spans 4 KiB), and 1088 (8.5 KiB), whose rows fall in 8 of its sets. Their squares go along
# diagonals, blocks of every width (a full one, a short one, fewer columns than a square) and
# planes that start anywhere in a cache line included; 1000 and 136 apart they go by rows.
# (in shape, d0, d1, by diagonals)
COLLIDING_ROWS = [
    ([512, 70], 0, 1, True),
    ([256, 150], 0, 1, True),
    ([128, 200], 1, 0, True),
    ([1088, 19], 0, 1, True),
    ([17, 64, 20], 0, 2, True),  # planes of 17 rows, 1088 values apart, starting b * 17 in
    ([3, 512, 41], 1, 2, True),
    ([1000, 30], 0, 1, False),
    ([136, 90], 0, 1, False),
]


@pytest.mark.parametrize(("in_shape", "d0", "d1", "diagonals"), COLLIDING_ROWS)
def test_transpose_into_rows_that_share_cache_sets_on_every_target(
    each_target, stores, in_shape, d0, d1, diagonals
):
    rng = random.Random(str(in_shape))
    values = random_values(rng, prod(in_shape))
    out_shape = list(in_shape)
    out_shape[d0], out_shape[d1] = out_shape[d1], out_shape[d0]
    out = QelTensor([SENTINEL] * prod(out_shape), out_shape)
    by_diagonals = targets.transposes_by_diagonals()
    run_op("add_transpose", QelTensor(values, in_shape), out, d0, d1)
    case = f"{each_target} {stores} {in_shape} ({d0}, {d1})"
    expected = ref_transpose(
        in_shape, values, row_major_strides(out_shape), len(out_shape), out.data, d0, d1
    )
    assert_same(out.data, expected, case)
    assert targets.transposes_by_diagonals() - by_diagonals == diagonals, case


@pytest.mark.parametrize(
    ("in_shape", "streams"),
    [([64, 40], True), ([40, 64], True), ([61, 40], False), ([3, 16, 24], True)],
)
def test_transpose_streams_from_the_threshold_on(each_target, in_shape, streams):
    # The bytes a transpose moves: out written, in read once. Streaming stores write whole
    # cache lines only, so a transpose whose output rows are not whole lines apart (61 values)
    # never streams.
    rng = random.Random(str(in_shape))
    values = random_values(rng, prod(in_shape))
    d0, d1 = len(in_shape) - 2, len(in_shape) - 1
    out_shape = [*in_shape[:-2], in_shape[-1], in_shape[-2]]
    expected = ref_transpose(
        in_shape,
        values,
        row_major_strides(out_shape),
        len(out_shape),
        [SENTINEL] * prod(in_shape),
        d0,
        d1,
    )
    moved = 16 * prod(in_shape)
    for threshold, over in [(moved - 1, True), (moved, True), (moved + 1, False)]:
        out = filled(out_shape)
        streamed = targets.streamed_results()
        with targets.streaming_from(threshold):
            run_op("add_transpose", QelTensor(values, in_shape), out, d0, d1)
        case = f"{each_target} {in_shape}, threshold {threshold} of {moved}"
        assert targets.streamed_results() - streamed == (over and streams), case
        assert_same(out.data, expected, case)


@pytest.mark.parametrize("n", [*EXTENTS, 63, 64, 65, 1001])
def test_copies_of_every_length_on_every_target(each_target, stores, n):
    # With `stores` "streamed", expand writes the whole cache lines of each row of out with
    # streaming stores (rows of n values start at every offset within a line); cat and select
    # never stream.
    rng = random.Random(n)
    case = f"{each_target} {stores} n={n}"
    streamed = targets.streamed_results()
    row = random_values(rng, n)
    # expand: a row repeated, and one value repeated along a row
    out = QelTensor([SENTINEL] * (3 * n + 1), [3, n])
    run_op("add_expand", QelTensor(row, [n]), out)
    assert_same(out.data, [*(row * 3), SENTINEL], case)
    column = random_values(rng, 3)
    run_op("add_expand", QelTensor(column, [3, 1]), out)
    assert_same(out.data, [v for v in column for _ in range(n)] + [SENTINEL], case)
    assert targets.streamed_results() - streamed == 2 * (stores == "streamed"), case
    streamed = targets.streamed_results()
    # cat: runs of n and of 2n values
    x, y = random_values(rng, 2 * n), random_values(rng, 4 * n)
    out = QelTensor([SENTINEL] * (6 * n + 1), [2, 3 * n])
    run_op("add_cat", [QelTensor(x, [2, n]), QelTensor(y, [2, 2 * n])], out, 1)
    expected = ref_cat([([2, n], x), ([2, 2 * n], y)], [2, 3 * n], [SENTINEL] * (6 * n + 1), 1)
    assert_same(out.data, expected, case)
    # select: n values per outer index
    values = random_values(rng, 6 * n)
    out = QelTensor([SENTINEL] * (2 * n + 1), [2 * n + 1])
    run_op("add_select", QelTensor(values, [2, 3, n]), out, 1, 2)
    expected = ref_select([2, 3, n], values, [SENTINEL] * (2 * n + 1), 1, 2)
    assert_same(out.data, expected, case)
    assert targets.streamed_results() == streamed, case


@pytest.mark.parametrize(
    ("in_shape", "out_shape"), [([37], [3, 37]), ([64], [2, 64]), ([5, 1], [5, 9])]
)
def test_expand_streams_from_the_threshold_on(each_target, in_shape, out_shape):
    # The bytes expand moves: out written, in read once.
    rng = random.Random(str(in_shape))
    values = random_values(rng, prod(in_shape))
    moved = 8 * (prod(out_shape) + prod(in_shape))
    expected = ref_expand(
        in_shape, row_major_strides(in_shape), values, out_shape, [SENTINEL] * prod(out_shape)
    )
    for threshold, streams in [(moved - 1, True), (moved, True), (moved + 1, False)]:
        out = filled(out_shape)
        streamed = targets.streamed_results()
        with targets.streaming_from(threshold):
            run_op("add_expand", QelTensor(values, in_shape), out)
        case = f"{each_target} {in_shape} -> {out_shape}, threshold {threshold} of {moved}"
        assert targets.streamed_results() - streamed == streams, case
        assert_same(out.data, expected, case)


def test_copies_within_one_tensor_on_every_target(each_target, stores):
    # An input that is out itself: the runs overlap, and each is moved as a whole. Nothing is
    # streamed.
    streamed = targets.streamed_results()
    for n in (1, 7, 8, 9, 33):
        values = numbered(4 * n)
        t = QelTensor(values, [2, 2 * n])
        run_op("add_cat", [t], t, 1)
        assert_same(t.data, values, f"{each_target} cat into itself, n={n}")
        t = QelTensor(values, [4, n])
        run_op("add_select", t, t, 0, 3)
        assert_same(t.data, values[3 * n :] + values[n:], f"{each_target} select, n={n}")
    # expand of a tensor into itself through stale strides: values written early are read later
    t = QelTensor(numbered(8), [2, 3])
    t.shape = [3, 2]  # read at 3i + j, written at 2i + j
    run_op("add_expand", t, t)
    expected = numbered(8)
    for i in range(3):
        for j in range(2):
            expected[2 * i + j] = expected[3 * i + j]
    assert_same(t.data, expected, f"{each_target} {stores} expand into itself")
    assert targets.streamed_results() == streamed


def test_expand_streams_from_the_built_in_threshold_of_a_copy():
    # A copy reads little beside its result, so it streams only from a size of its own; rows of
    # 1024 values, just below and at it, against the row repeated.
    threshold = targets.built_in_stream_thresholds()["copy"]
    n = 1024
    rows = -(-threshold // (8 * n)) - 1  # out and in together move 8 * n * (rows + 1) bytes
    row = [v * 0.5 - 3.0 for v in range(n)]
    for count, streams in [(rows - 1, False), (rows, True)]:
        out = QelTensor.zeros([count, n])
        streamed = targets.streamed_results()
        run_op("add_expand", QelTensor(row, [n]), out)
        case = f"{count} rows of {n}, {8 * n * (count + 1)} bytes of {threshold}"
        assert targets.streamed_results() - streamed == streams, case
        assert_same_array(np.array(out.data), np.tile(row, count), case)


def test_transpose_streams_from_its_own_built_in_threshold():
    # A transpose writes its result a line per row at a time, so it streams from a size of its
    # own; output rows of 1024 values (whole lines apart), just below and at it, against NumPy.
    threshold = targets.built_in_stream_thresholds()["transpose"]
    rows = 1024
    cols = -(-threshold // (16 * rows))  # in and out together move 16 * rows * cols bytes
    x = np.random.default_rng(5).uniform(-9.0, 9.0, (rows, cols))
    for width, streams in [(cols - 1, False), (cols, True)]:
        part = np.ascontiguousarray(x[:, :width])
        out = QelTensor.zeros([width, rows])
        streamed = targets.streamed_results()
        run_op("add_transpose", QelTensor(part.ravel(), [rows, width]), out, 0, 1)
        case = f"[{rows}, {width}], {16 * rows * width} bytes of {threshold}"
        assert targets.streamed_results() - streamed == streams, case
        assert_same_array(np.array(out.data), part.T.ravel(), case)


# ================================================================ stale strides on every target
#
# A shape assigned after construction keeps the strides of the shape the tensor was built with.
# Such strides may send several values to one position of out, or step through in by more than
# one value per index; each case below would take a vector path if the operator overlooked
# them, and that path would write the same values in another order or read the wrong ones.


@pytest.mark.parametrize("shift", [1, 2, 3, 5, 7])
def test_transpose_into_colliding_stale_strides_on_every_target(each_target, shift):
    # out has the swapped shape, but strides [shift, 1] from the shape it was built with: in[r][c]
    # lands at c * shift + r, which in[r + shift][c - 1] reaches too. The value written last,
    # in the order of in's elements, is the one that stays.
    rng = random.Random(shift)
    for rows, cols in [(shift + 1, 2), (9, 9), (17, 5), (8, 33), (40, 40)]:
        if rows <= shift:
            continue
        values = random_values(rng, rows * cols)
        reach = (cols - 1) * shift + rows
        out_data = [SENTINEL] * (reach + 1)
        out = QelTensor(out_data, [cols, shift])
        out.shape = [cols, rows]
        run_op("add_transpose", QelTensor(values, [rows, cols]), out, 0, 1)
        expected = ref_transpose([rows, cols], values, [shift, 1], 2, out_data, 0, 1)
        assert_same(out.data, expected, f"{each_target} [{rows}, {cols}] out strides [{shift}, 1]")


@pytest.mark.parametrize("step", [2, 3, 8, 9])
def test_expand_rows_that_step_through_in_on_every_target(each_target, stores, step):
    # in built as [n, step] and given shape [n, 1]: its strides stay [step, 1], so the row of n
    # values that each of out's rows repeats is in.data[0], in.data[step], in.data[2 * step] ...
    rng = random.Random(step)
    for n in [*range(1, 18), 33, 64, 65]:
        data = random_values(rng, n * step)
        x = tensor(data, [n, 1], strides_from=[n, step])
        for out_shape in ([n, 1], [3, n, 1]):
            out = filled(out_shape, extra=1)
            run_op("add_expand", x, out)
            expected = ref_expand([n, 1], [step, 1], data, out_shape, out.data)
            assert_same(out.data, expected, f"{each_target} {stores} n={n} out {out_shape}")


@pytest.mark.parametrize("ahead", [1, 2, 3])
def test_expand_into_itself_reads_what_it_wrote_on_every_target(each_target, ahead):
    # t built as [b + ahead, b] and given shape [b, b + ahead]: row i is read from b * i on and
    # written from (b + ahead) * i on, ahead of the reads, so later values of a row are copies
    # of values that the same run wrote earlier in it. Only one value at a time, in order,
    # gives that result.
    for b in [*range(1, 18), 33, 40, 65]:
        c = b + ahead
        values = numbered(c * b + 1)
        t = QelTensor(values, [c, b])
        t.shape = [b, c]
        run_op("add_expand", t, t)
        expected = ref_expand([b, c], [b, 1], values, [b, c], values, in_place=True)
        assert_same(t.data, expected, f"{each_target} [{c}, {b}] as [{b}, {c}]")
