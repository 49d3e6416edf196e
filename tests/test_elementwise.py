"""ReLUOp and BinaryOp through QelGraph.add_relu / add_binary: values, broadcasting, errors."""

import random
import re
from math import prod

import numpy as np
import pytest

import targets
from harness import (
    ORDINARY,
    SENTINEL,
    SPECIALS,
    exactly,
    filled,
    numbered,
    run_and_expect_error,
    run_op,
    tensor,
)
from qel_core import QelGraph, QelTensor
from reference import (
    INF,
    NAN,
    OPS,
    TINY,
    assert_same,
    assert_same_array,
    bits,
    ref_binary,
    ref_relu,
)

# Values that stress the arithmetic (non-finite values, both zeros, subnormals, extremes) and
# ordinary ones beside them.
POOL = [*SPECIALS, *ORDINARY]


def pos_bits(x):
    """+0.0 and positive values have the sign bit clear."""
    return bits(x) >> 63 == 0


# ---------------------------------------------------------------- ReLU


def test_relu_edge_values():
    values = [-1.5, 0.0, 2.0, NAN, -0.0, INF, -INF, TINY, -TINY, 1e308, -1e-300, 0.25]
    t_in = QelTensor(values, [len(values)])
    out = filled([len(values)])
    run_op("add_relu", t_in, out)
    expected = [0.0, 0.0, 2.0, 0.0, 0.0, INF, 0.0, TINY, 0.0, 1e308, 0.0, 0.25]
    assert_same(out.data, expected)
    # Every rectified value is +0.0, never -0.0 or a NaN.
    assert all(pos_bits(v) for v in out.data)
    # The input is only read.
    assert_same(t_in.data, values)


def test_relu_in_place():
    values = [-0.0, NAN, -3.0, 4.0, INF]
    t = QelTensor(values, [5])
    run_op("add_relu", t, t)
    assert_same(t.data, [0.0, 0.0, 0.0, 4.0, INF])


@pytest.mark.parametrize(
    ("in_shape", "in_data", "out_len"),
    [
        # in.shape describes fewer elements than in.data holds: every value is processed.
        ([2], [-1.0, 2.0, -3.0, 4.0, -0.0], 5),
        # in.shape describes more elements than in.data holds: only the data counts, so an
        # out.data as long as in.data is enough.
        ([2, 3], [-1.0, 5.0], 2),
        ([], [-7.0, 7.0, NAN], 3),
        ([4], [], 0),
    ],
)
def test_relu_length_comes_from_in_data(in_shape, in_data, out_len):
    out = QelTensor([SENTINEL] * out_len, [out_len])
    run_op("add_relu", QelTensor(in_data, in_shape), out)
    assert_same(out.data, [v if v > 0.0 else 0.0 for v in in_data])


def test_relu_longer_out_keeps_extra_positions():
    out = QelTensor([SENTINEL] * 6, [6])
    run_op("add_relu", QelTensor([-1.0, 3.0], [2]), out)
    assert_same(out.data, [0.0, 3.0, SENTINEL, SENTINEL, SENTINEL, SENTINEL])


def test_relu_empty_in_writes_nothing():
    out = QelTensor([SENTINEL, -0.0], [2])
    run_op("add_relu", QelTensor([], [0]), out)
    assert_same(out.data, [SENTINEL, -0.0])


def test_relu_rerun_reads_current_input():
    t_in = QelTensor([-1.0, 2.0], [2])
    out = QelTensor.zeros([2])
    g = QelGraph()
    g.add_relu(t_in, out)
    g.run()
    t_in.data = [5.0, -5.0]
    g.run()
    assert_same(out.data, [5.0, 0.0])


def test_relu_out_shorter_than_in_raises_and_writes_nothing():
    t_in = QelTensor([1.0, -1.0, 2.0, 3.0], [4])
    out = QelTensor([SENTINEL] * 3, [3])
    message = "add_relu: out.data holds 3 values but in.data holds 4 values"
    run_and_expect_error(lambda g: g.add_relu(t_in, out), [t_in, out], ValueError, exactly(message))


# ---------------------------------------------------------------- BinaryOp: chosen cases


A23 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


@pytest.mark.parametrize(
    ("a_shape", "a_data", "b_shape", "b_data", "out_shape", "op", "expected"),
    [
        pytest.param(
            [2, 3], A23, [3], [10.0, 20.0, 30.0], [2, 3], "+",
            [11.0, 22.0, 33.0, 14.0, 25.0, 36.0], id="bias-row",
        ),
        pytest.param(
            [2, 3], A23, [2, 1], [2.0, -1.0], [2, 3], "*",
            [2.0, 4.0, 6.0, -4.0, -5.0, -6.0], id="scale-rows",
        ),
        pytest.param(
            [2, 3], A23, [1], [0.5], [2, 3], "-",
            [0.5, 1.5, 2.5, 3.5, 4.5, 5.5], id="b-shape-1",
        ),
        pytest.param(
            [2, 3], A23, [], [2.0], [2, 3], "/",
            [0.5, 1.0, 1.5, 2.0, 2.5, 3.0], id="b-scalar",
        ),
        pytest.param(
            [1, 3], [1.0, 2.0, 3.0], [1, 3], [0.5, 0.25, -1.0], [4, 3], "-",
            [0.5, 1.75, 4.0] * 4, id="both-1x3-into-4x3",
        ),
        pytest.param(
            [3], [1.0, 2.0, 3.0], [2, 1], [10.0, 20.0], [2, 3], "-",
            [-9.0, -8.0, -7.0, -19.0, -18.0, -17.0], id="outer-broadcast",
        ),
        pytest.param(
            [], [3.0], [1, 1], [4.0], [], "*", [12.0], id="rank0-out",
        ),
        pytest.param(
            [1, 1, 1], [-2.0], [1], [8.0], [], "/", [-0.25], id="rank0-out-from-ones",
        ),
        pytest.param(
            [2, 1, 2], [1.0, 2.0, 3.0, 4.0], [3, 1], [0.0, 10.0, 100.0], [2, 3, 2], "+",
            [1.0, 2.0, 11.0, 12.0, 101.0, 102.0, 3.0, 4.0, 13.0, 14.0, 103.0, 104.0],
            id="rank3-mixed",
        ),
    ],
)  # fmt: skip
def test_binary_broadcast_cases(a_shape, a_data, b_shape, b_data, out_shape, op, expected):
    out = filled(out_shape, extra=2)
    a = QelTensor(a_data, a_shape)
    b = QelTensor(b_data, b_shape)
    run_op("add_binary", a, b, out, op)
    assert_same(out.data, [*expected, SENTINEL, SENTINEL])
    assert out.shape == out_shape
    # The operands are only read.
    assert_same(a.data, a_data)
    assert_same(b.data, b_data)


@pytest.mark.parametrize(
    ("x", "y", "expected"),
    [
        (1.0, 0.0, 1e10),
        (1.0, -0.0, 1e10),  # -0.0 is replaced like +0.0: the sign of the zero is lost
        (-3.0, -0.0, -3.0 / 1e-10),
        (0.0, 0.0, 0.0),
        (-0.0, 0.0, -0.0),
        (TINY, -0.0, TINY / 1e-10),
        (1e300, 0.0, INF),
        (-INF, 0.0, -INF),
        (NAN, 0.0, NAN),
        (1.0, NAN, NAN),
        (1.0, INF, 0.0),
        (-1.0, INF, -0.0),
        (INF, INF, NAN),
        (6.0, 3.0, 2.0),
        (1.0, TINY, INF),  # a tiny but non-zero divisor is used as it is
    ],
)
def test_binary_divide(x, y, expected):
    out = filled([1])
    run_op("add_binary", QelTensor([x], [1]), QelTensor([y], [1]), out, "/")
    assert_same(out.data, [expected])


@pytest.mark.parametrize(
    ("op", "x", "y", "expected"),
    [
        ("+", -0.0, -0.0, -0.0),
        ("+", 0.0, -0.0, 0.0),
        ("+", INF, -INF, NAN),
        ("-", 0.0, 0.0, 0.0),
        ("-", -0.0, 0.0, -0.0),
        ("-", INF, INF, NAN),
        ("-", 1.0, 3.0, -2.0),
        ("*", -0.0, 5.0, -0.0),
        ("*", INF, 0.0, NAN),
        ("*", 1e300, 1e300, INF),
        ("*", TINY, 0.5, 0.0),
    ],
)
def test_binary_signed_zero_and_non_finite(op, x, y, expected):
    out = filled([1])
    run_op("add_binary", QelTensor([x], [1]), QelTensor([y], [1]), out, op)
    assert_same(out.data, [expected])


@pytest.mark.parametrize("op", ["add", "", "+ ", " +", "++", "plus", "x", "+\x00", "\u00d7", "//"])
def test_binary_unknown_op_writes_nothing(op):
    before = [SENTINEL, -0.0, NAN, 7.0, SENTINEL, 1.0]
    out = QelTensor(before, [2, 3])
    after_out = QelTensor([SENTINEL], [1])
    g = QelGraph()
    g.add_binary(QelTensor(A23, [2, 3]), QelTensor([1.0, 2.0, 3.0], [3]), out, op)
    g.add_relu(QelTensor([4.0], [1]), after_out)
    g.run()  # no error
    assert_same(out.data, before)
    assert_same(after_out.data, [4.0])  # the graph carried on


@pytest.mark.parametrize(
    ("out_shape", "a_shape", "b_shape"),
    [
        ([0, 3], [0, 3], [3]),
        ([2, 0], [2, 1], []),
        ([3, 0, 2], [1], [0, 2]),
        ([0], [0], [0]),
    ],
)
def test_binary_zero_size_out_writes_nothing(out_shape, a_shape, b_shape):
    out = QelTensor([SENTINEL, -0.0, NAN], out_shape)
    run_op("add_binary", filled(a_shape, value=1.0), filled(b_shape, value=2.0), out, "+")
    assert_same(out.data, [SENTINEL, -0.0, NAN])


def test_binary_rank0_out_writes_only_first_position():
    out = QelTensor([SENTINEL, SENTINEL, SENTINEL], [])
    run_op("add_binary", QelTensor([1.5, 99.0], []), QelTensor([2.0, 99.0], [1]), out, "*")
    assert_same(out.data, [3.0, SENTINEL, SENTINEL])


def test_binary_longer_data_is_ignored_or_untouched():
    # Operands with values beyond their shape: the extras are never read.
    a = QelTensor([*A23, 1000.0, 2000.0], [2, 3])
    b = QelTensor([10.0, 20.0, 30.0, NAN, NAN], [3])
    out = QelTensor([SENTINEL] * 9, [2, 3])
    run_op("add_binary", a, b, out, "+")
    assert_same(out.data, [11.0, 22.0, 33.0, 14.0, 25.0, 36.0, SENTINEL, SENTINEL, SENTINEL])


def test_binary_in_place_out_is_a_and_rerun():
    a = QelTensor(list(A23), [2, 3])
    b = QelTensor([10.0, 20.0, 30.0], [3])
    g = QelGraph()
    g.add_binary(a, b, a, "+")
    g.run()
    assert_same(a.data, [11.0, 22.0, 33.0, 14.0, 25.0, 36.0])
    # Each run recomputes from the values as they are now.
    b.data = [-1.0, -2.0, -3.0]
    g.run()
    assert_same(a.data, [10.0, 20.0, 30.0, 13.0, 23.0, 33.0])


def test_binary_in_place_out_is_b():
    a = QelTensor([1.0, 2.0, 3.0], [3])
    b = QelTensor(list(A23), [2, 3])
    run_op("add_binary", a, b, b, "-")
    assert_same(b.data, [0.0, 0.0, 0.0, -3.0, -3.0, -3.0])


def test_binary_a_is_b():
    a = QelTensor([3.0, -0.5], [2, 1])
    out = filled([2, 3])
    run_op("add_binary", a, a, out, "*")
    assert_same(out.data, [9.0, 9.0, 9.0, 0.25, 0.25, 0.25])


def test_binary_all_three_alias():
    t = QelTensor([0.0, -0.0, 3.0, NAN], [2, 2])
    run_op("add_binary", t, t, t, "/")
    assert_same(t.data, [0.0, -0.0, 1.0, NAN])


# ---------------------------------------------------------------- BinaryOp: error contract


ERROR_CASES = [
    pytest.param(
        lambda: (filled([2, 3]), filled([3]), tensor(numbered(5), [2, 3])),
        ["out", r"\b5\b", r"\b6\b"], id="out-data-short",
    ),
    pytest.param(
        lambda: (filled([]), filled([]), tensor(numbered(0), [])),
        ["out", r"\b0\b", r"\b1\b"], id="rank0-out-data-empty",
    ),
    pytest.param(
        lambda: (filled([2, 1, 3]), filled([3]), filled([1, 3])),
        [r"\ba\b", r"\b2\b"], id="a-higher-rank-leading-2",
    ),
    pytest.param(
        lambda: (filled([2, 3]), filled([4, 1, 2, 3]), filled([2, 3])),
        [r"\bb\b", r"\b4\b"], id="b-higher-rank-leading-4",
    ),
    pytest.param(
        lambda: (filled([4, 3]), filled([3]), filled([2, 3])),
        [r"\ba\b", r"\b4\b", r"\b2\b"], id="a-extent-mismatch",
    ),
    pytest.param(
        lambda: (filled([2, 3]), filled([2]), filled([2, 3])),
        [r"\bb\b", r"\b2\b", r"\b3\b"], id="b-extent-mismatch-last",
    ),
    pytest.param(
        lambda: (filled([2, 3]), filled([2, 0]), filled([2, 3])),
        [r"\bb\b", r"\b0\b", r"\b3\b"], id="b-extent-zero-vs-3",
    ),
    pytest.param(
        lambda: (filled([5, 1, 4]), filled([]), filled([5, 3, 2])),
        [r"\ba\b", r"\b4\b", r"\b2\b"], id="a-extent-mismatch-rank3",
    ),
    pytest.param(
        lambda: (tensor(numbered(6), [3, 2], strides_from=[2, 3]), filled([]), filled([3, 2])),
        [r"\ba\b", "strides"], id="a-stale-strides",
    ),
    pytest.param(
        lambda: (filled([3, 2]), tensor(numbered(6), [3, 2], strides_from=[2, 3]), filled([3, 2])),
        [r"\bb\b", "strides"], id="b-stale-strides",
    ),
    pytest.param(
        lambda: (tensor(numbered(5), [2, 3]), filled([3]), filled([2, 3])),
        [r"\ba\b", r"\b5\b", r"\b6\b"], id="a-data-short",
    ),
    pytest.param(
        lambda: (filled([2, 3]), tensor(numbered(2), [3]), filled([2, 3])),
        [r"\bb\b", r"\b2\b", r"\b3\b"], id="b-data-short",
    ),
    pytest.param(
        lambda: (filled([2, 3]), tensor(numbered(0), []), filled([2, 3])),
        [r"\bb\b", r"\b0\b", r"\b1\b"], id="b-scalar-data-empty",
    ),
    pytest.param(
        lambda: (filled([]), filled([]), tensor(numbered(4), [2, -1])),
        ["out", "-1"], id="out-negative-extent",
    ),
    pytest.param(
        lambda: (filled([]), filled([]), tensor(numbered(4), [-1, -1])),
        ["out", "-1"], id="out-negative-extents-positive-count",
    ),
    pytest.param(
        lambda: (tensor(numbered(6), [2, -1]), filled([3]), filled([2, 3])),
        [r"\ba\b", "-1"], id="a-negative-extent",
    ),
    pytest.param(
        lambda: (filled([2, 3]), tensor(numbered(3), [-1]), filled([2, 3])),
        [r"\bb\b", "-1"], id="b-negative-extent",
    ),
]  # fmt: skip


@pytest.mark.parametrize("op", ["+", "/"])
@pytest.mark.parametrize(("make", "needles"), ERROR_CASES)
def test_binary_rejects_invalid_tensors(make, needles, op):
    a, b, out = make()
    message = run_and_expect_error(
        lambda g: g.add_binary(a, b, out, op), [a, b, out], ValueError, "^add_binary: "
    )
    for needle in needles:
        assert re.search(needle, message), f"{needle!r} not in {message!r}"


def test_binary_error_is_raised_again_on_every_run():
    out = tensor([SENTINEL] * 5, [2, 3])
    g = QelGraph()
    g.add_binary(filled([2, 3]), filled([3]), out, "+")
    for _ in range(2):
        with pytest.raises(ValueError, match=r"^run\(\): operator 1 of 1, add_binary: out.data"):
            g.run()
    assert_same(out.data, [SENTINEL] * 5)


# ---------------------------------------------------------------- builders


def test_builders_compute_nothing_until_run():
    a = QelTensor([1.0, -2.0], [2])
    out = QelTensor([SENTINEL] * 2, [2])
    g = QelGraph()
    g.add_binary(a, a, out, "+")
    g.add_relu(out, out)
    assert_same(out.data, [SENTINEL] * 2)
    g.run()
    assert_same(out.data, [2.0, 0.0])


# ---------------------------------------------------------------- every vector target
#
# The rows of both operators run in vector loops chosen for the CPU: these cases cross every
# vector width (lengths 1 .. 40 and a few long ones) on every target this machine runs, with
# operands that are contiguous, repeated along the row, or both, and with the values that
# vector code most easily gets wrong. With `stores` "streamed", a separate result is written
# with streaming stores, which cover the whole cache lines of each row: rows of 3 x n values
# start at every offset within a line and end before, on or after a line's end.

LENGTHS = [*range(1, 41), 63, 64, 65, 1001]


def pool_values(rng, n, zeros=False):
    """n values from POOL and of mixed magnitude; with zeros, a share of both zeros."""
    extra = [0.0, -0.0] if zeros else []
    return [
        rng.choice(POOL + extra) if rng.random() < 0.3 else rng.uniform(-9, 9) for _ in range(n)
    ]


# (a shape, b shape) for out [rows, n]: the two steps along a row are (1, 1), (1, 0), (0, 1)
# and (0, 0).
ROW_KINDS = {
    "same shape": lambda r, n: ([r, n], [r, n]),
    "b a row": lambda r, n: ([r, n], [n]),
    "b a column": lambda r, n: ([r, n], [r, 1]),
    "a a row": lambda r, n: ([n], [r, n]),
    "a a column": lambda r, n: ([r, 1], [r, n]),
    "both columns": lambda r, n: ([r, 1], [1, r, 1]),
}


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("kind", ROW_KINDS)
def test_binary_rows_of_every_length_on_every_target(each_target, stores, op, kind):
    rng = random.Random(f"{kind}{op}")
    for n in LENGTHS:
        rows = 3
        a_shape, b_shape = ROW_KINDS[kind](rows, n)
        a_data, b_data = pool_values(rng, prod(a_shape)), pool_values(rng, prod(b_shape), True)
        expected = [SENTINEL] * (rows * n + 2)
        ref_binary(a_shape, a_data, b_shape, b_data, [rows, n], expected, op)
        out = filled([rows, n], extra=2)
        streamed = targets.streamed_results()
        run_op("add_binary", QelTensor(a_data, a_shape), QelTensor(b_data, b_shape), out, op)
        case = f"{each_target} {stores} {kind} n={n}"
        assert_same(out.data, expected, case)
        assert targets.streamed_results() - streamed == (stores == "streamed"), case


@pytest.mark.parametrize("op", OPS)
def test_binary_in_place_rows_on_every_target(each_target, stores, op):
    # A result that is an input is never streamed: its lines are read anyway.
    rng = random.Random(op)
    streamed = targets.streamed_results()
    for n in LENGTHS:
        a_data, b_data = pool_values(rng, 2 * n), pool_values(rng, n, zeros=True)
        expected = list(a_data)
        ref_binary([2, n], expected, [n], b_data, [2, n], expected, op)
        a = QelTensor(a_data, [2, n])
        run_op("add_binary", a, QelTensor(b_data, [n]), a, op)
        assert_same(a.data, expected, f"{each_target} {stores} out is a, n={n}")
        b = QelTensor(list(a_data), [2, n])
        expected = list(a_data)
        ref_binary([n], b_data, [2, n], expected, [2, n], expected, op)
        run_op("add_binary", QelTensor(b_data, [n]), b, b, op)
        assert_same(b.data, expected, f"{each_target} {stores} out is b, n={n}")
    assert targets.streamed_results() == streamed


# Rows of up to 64 values against one row repeated run as one pass over the whole matrix, with
# the row laid out over a period of one row per vector lane: these cross the period (7 to 33
# rows at every width), the limit of 64 values, and a leading dimension that merges with the rows.
NARROW_LENGTHS = [*range(2, 18), 31, 63, 64, 65]


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("row_first", [False, True])
def test_binary_narrow_rows_against_one_row_on_every_target(each_target, stores, op, row_first):
    rng = random.Random(f"narrow{op}{row_first}")
    for n in NARROW_LENGTHS:
        for lead in ([7], [8], [9], [17], [33], [2, 9]):
            matrix_shape = [*lead, n]
            out_shape = list(matrix_shape)
            matrix, row = pool_values(rng, prod(matrix_shape), True), pool_values(rng, n, True)
            operands = [(matrix_shape, matrix), ([n], row)]
            (a_shape, a_data), (b_shape, b_data) = operands[::-1] if row_first else operands
            expected = [SENTINEL] * (prod(out_shape) + 1)
            ref_binary(a_shape, a_data, b_shape, b_data, out_shape, expected, op)
            out = filled(out_shape, extra=1)
            streamed, narrow = targets.streamed_results(), targets.binaries_by_narrow_rows()
            run_op("add_binary", QelTensor(a_data, a_shape), QelTensor(b_data, b_shape), out, op)
            case = f"{each_target} {stores} {a_shape} {op} {b_shape}"
            assert_same(out.data, expected, case)
            assert targets.streamed_results() - streamed == (stores == "streamed"), case
            # A streamed result goes row by row, with the rows' whole lines streamed.
            went_narrow = n <= 64 and stores == "cached"
            assert targets.binaries_by_narrow_rows() - narrow == went_narrow, case
            # the matrix is the result: each value is read before it is written
            in_place = QelTensor(matrix, matrix_shape)
            tensors = [in_place, QelTensor(row, [n])]
            a, b = tensors[::-1] if row_first else tensors
            expected = list(matrix)
            ref_binary(a_shape, a.data, b_shape, b.data, out_shape, expected, op)
            run_op("add_binary", a, b, in_place, op)
            assert_same(in_place.data, expected, f"{case}, in place")


def merging_case(rng):
    """Shapes whose neighbouring dimensions the strided walk merges for some operands and not
    for others, with rows long enough for every vector width."""
    rank = rng.randint(1, 3)
    out_shape = [rng.choice([1, 2, 3, 5, 8, 9, 12]) for _ in range(rank)]

    def operand():
        tail = out_shape[rank - rng.randint(0, rank) :]
        lead = [1] * rng.choice([0, 0, 0, 1])
        return lead + [e if rng.random() < 0.7 else 1 for e in tail]

    return out_shape, operand(), operand()


def test_binary_dimension_merging_on_every_target(each_target, stores):
    rng = random.Random(31)
    for _ in range(150):
        out_shape, a_shape, b_shape = merging_case(rng)
        op = rng.choice(OPS)
        a_data, b_data = pool_values(rng, prod(a_shape)), pool_values(rng, prod(b_shape), True)
        expected = [SENTINEL] * prod(out_shape)
        ref_binary(a_shape, a_data, b_shape, b_data, out_shape, expected, op)
        out = filled(out_shape)
        run_op("add_binary", QelTensor(a_data, a_shape), QelTensor(b_data, b_shape), out, op)
        assert_same(
            out.data,
            expected,
            f"{each_target} {stores} out {out_shape} a {a_shape} b {b_shape} {op}",
        )


# Operands of a binary operator for `n` values, and the bytes the operator moves: its result
# and each distinct input once.
def separate_result(n):
    a, b = QelTensor(numbered_values(n), [n]), QelTensor(numbered_values(n, 0.5), [n])
    return (a, b, QelTensor.zeros([n])), 24 * n


def one_operand_twice(n):
    a = QelTensor(numbered_values(n), [n])
    return (a, a, QelTensor.zeros([n])), 16 * n


def bias_row(n):
    a, b = QelTensor(numbered_values(4 * n), [4, n]), QelTensor(numbered_values(n, 0.5), [n])
    return (a, b, QelTensor.zeros([4, n])), 8 * (4 * n + n + 4 * n)


def numbered_values(n, step=0.25):
    return [(i - n / 2) * step for i in range(n)]


@pytest.mark.parametrize("make", [separate_result, one_operand_twice, bias_row])
@pytest.mark.parametrize("n", [37, 64])
def test_results_are_streamed_from_the_threshold_on(each_target, make, n):
    (a, b, out), moved = make(n)
    expected = list(out.data)
    ref_binary(a.shape, a.data, b.shape, b.data, out.shape, expected, "-")
    for threshold, streams in [(moved - 1, True), (moved, True), (moved + 1, False)]:
        out.data = [SENTINEL] * len(expected)
        streamed = targets.streamed_results()
        with targets.streaming_from(threshold):
            run_op("add_binary", a, b, out, "-")
        case = f"{each_target} {make.__name__} n={n}, threshold {threshold} of {moved}"
        assert targets.streamed_results() - streamed == streams, case
        assert_same(out.data, expected, case)


def test_the_built_in_threshold_streams_a_large_result(each_target):
    # Just below and at the size from which the binary streams: a same-shape sum moves 24 bytes
    # per value. The operands hold every special value; NumPy adds element by element in IEEE.
    threshold = targets.built_in_stream_threshold()
    n = -(-threshold // 24)
    rng = np.random.default_rng(7)
    x, y = rng.uniform(-1e3, 1e3, n), rng.uniform(-1e3, 1e3, n)
    x[rng.integers(0, n, 1000)] = rng.choice(SPECIALS, 1000)
    y[rng.integers(0, n, 1000)] = rng.choice(SPECIALS, 1000)
    for size, streams in [(n - 1, False), (n, True)]:
        a, b = QelTensor(x[:size], [size]), QelTensor(y[:size], [size])
        out = QelTensor.zeros([size])
        streamed = targets.streamed_results()
        run_op("add_binary", a, b, out, "+")
        case = f"{each_target} {size} values, {24 * size} bytes of {threshold}"
        assert targets.streamed_results() - streamed == streams, case
        assert_same_array(np.array(out.data), x[:size] + y[:size], case)


def test_relu_of_every_length_on_every_target(each_target):
    rng = random.Random(5)
    for n in LENGTHS:
        values = pool_values(rng, n, zeros=True)
        out = filled([n], extra=1)
        run_op("add_relu", QelTensor(values, [n]), out)
        assert_same(out.data, [*ref_relu(values), SENTINEL], f"{each_target} n={n}")
        t = QelTensor(values, [n])
        run_op("add_relu", t, t)
        assert_same(t.data, ref_relu(values), f"{each_target} in place, n={n}")


def same_shape_sum(n):
    a = QelTensor(np.linspace(-3.0, 5.0, n), [n])
    b = QelTensor(np.linspace(7.0, -1.0, n), [n])
    return a, b, np.array(a.data) + np.array(b.data)


def sum_of_one_operand(n):
    a = QelTensor(np.linspace(-3.0, 5.0, n), [n])
    return a, a, np.array(a.data) + np.array(a.data)


def bias_added(n):
    # Rows of 512 values and a bias row: the input is the result's size and a row more.
    rows = n // 512
    a = QelTensor(np.linspace(-3.0, 5.0, rows * 512), [rows, 512])
    b = QelTensor(np.linspace(7.0, -1.0, 512), [512])
    return a, b, (np.array(a.data).reshape(rows, 512) + np.array(b.data)).ravel()


# (what the operation reads beside its result, its operands and expected sum for a result of
# about n values, the bytes that it moves for a result of n values)
STREAMING_KINDS = [
    ("two inputs", same_shape_sum, lambda n: 24 * n),
    ("one input", sum_of_one_operand, lambda n: 16 * n),
    ("one input", bias_added, lambda n: 16 * n + 8 * 512),
]


@pytest.mark.parametrize(("kind", "make", "moved"), STREAMING_KINDS)
def test_each_kind_of_sum_streams_from_its_own_built_in_threshold(kind, make, moved):
    # A sum streams its result from the size that suits what it reads: on the cores measured,
    # the more it reads beside its result, the smaller the result from which streaming pays.
    threshold = targets.built_in_stream_thresholds()[kind]
    step = 512 if make is bias_added else 1
    per_step = moved(step) - moved(0)
    n = -(-(threshold - moved(0)) // per_step) * step  # the fewest values, in whole rows, that do
    for size, streams in [(n - step, False), (n, True)]:
        a, b, expected = make(size)
        out = QelTensor.zeros(a.shape)
        streamed = targets.streamed_results()
        run_op("add_binary", a, b, out, "+")
        case = f"{make.__name__}: {size} values, {moved(size)} bytes of {threshold}"
        assert targets.streamed_results() - streamed == streams, case
        assert_same_array(np.array(out.data), expected, case)
