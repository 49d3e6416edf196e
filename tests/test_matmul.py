"""MatMulOp through QelGraph.add_matmul: values, batching, summation order, errors."""

import random
from math import prod

import numpy as np
import pytest

from harness import (
    ABSORBING,
    HUGE,
    NON_FINITE,
    SENTINEL,
    SUBNORMAL,
    ZEROS,
    exactly,
    filled,
    numbered,
    run_and_expect_error,
    run_op,
)
from qel_core import QelGraph, QelTensor
from reference import INF, NAN, assert_same, bits, ref_matmul


def check(a_shape, a_data, b_shape, b_data, extra=3, case=None):
    """Runs the product into a sentinel-filled out with `extra` trailing values and compares."""
    a = QelTensor(a_data, a_shape)
    b = QelTensor(b_data, b_shape)
    expected = ref_matmul(a_shape, a_data, b_shape, b_data)
    out = QelTensor([SENTINEL] * (len(expected) + extra), [len(expected) + extra])
    run_op("add_matmul", a, b, out)
    assert_same(out.data, expected + [SENTINEL] * extra, case)


# ---------------------------------------------------------------- basic values and batching


def test_two_by_three_times_three_by_two():
    a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    b = QelTensor([7.0, 8.0, 9.0, 10.0, 11.0, 12.0], [3, 2])
    out = QelTensor.zeros([2, 2])
    run_op("add_matmul", a, b, out)
    assert_same(out.data, [58.0, 64.0, 139.0, 154.0])
    # The operands are only read.
    assert_same(a.data, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    assert_same(b.data, [7.0, 8.0, 9.0, 10.0, 11.0, 12.0])


@pytest.mark.parametrize(
    "b_shape", [[3, 5], [4, 3, 5]], ids=["one b shared by every entry", "a b per entry"]
)
def test_each_batch_entry_is_its_own_product(b_shape):
    rng = random.Random(len(b_shape))
    a_data = [float(rng.randint(-9, 9)) for _ in range(4 * 2 * 3)]
    b_data = [float(rng.randint(-9, 9)) for _ in range(prod(b_shape))]
    out = filled([4, 2, 5], extra=2)
    run_op("add_matmul", QelTensor(a_data, [4, 2, 3]), QelTensor(b_data, b_shape), out)
    b_step = 15 if len(b_shape) == 3 else 0
    expected = []
    for t in range(4):
        b_entry = b_data[t * b_step : t * b_step + 15]
        expected += ref_matmul([2, 3], a_data[t * 6 : (t + 1) * 6], [3, 5], b_entry)
    assert_same(out.data, [*expected, SENTINEL, SENTINEL])


def test_batched_b_is_indexed_per_entry_of_a_not_broadcast():
    # b of shape [1, 2, 2] is batched (rank 3), so entry 1 of a uses the values after the first
    # matrix of b, which here lie beyond b's shape but inside its data.
    a = QelTensor([1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0], [2, 2, 2])
    b = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], [1, 2, 2])
    out = filled([2, 2, 2])
    run_op("add_matmul", a, b, out)
    assert_same(out.data, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0])


def test_four_dimensional_a_batches_over_both_leading_extents():
    rng = random.Random(13)
    a_shape = [2, 3, 2, 4]
    a_data = [rng.uniform(-5, 5) for _ in range(prod(a_shape))]
    b_data = [rng.uniform(-5, 5) for _ in range(4 * 3)]
    check(a_shape, a_data, [4, 3], b_data)
    b_batched = [rng.uniform(-5, 5) for _ in range(6 * 4 * 3)]
    check(a_shape, a_data, [2, 3, 4, 3], b_batched)


def test_b_extents_other_than_the_last_are_not_read():
    # K is 2 and N is 3, so the first six values of b are a 2 x 3 matrix.
    a = QelTensor([1.0, 10.0], [1, 2])
    b_data = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0]
    out = filled([1, 3], extra=1)
    run_op("add_matmul", a, QelTensor(b_data, [4, 3]), out)
    assert_same(out.data, [41.0, 52.0, 63.0, SENTINEL])
    # Only K x N values are needed, whatever b's shape claims.
    out = filled([1, 3])
    run_op("add_matmul", a, QelTensor(b_data[:6], [4, 3]), out)
    assert_same(out.data, [41.0, 52.0, 63.0])


def test_one_dimensional_b_holding_k_rows():
    # b of rank 1 gives N = its only extent; its data holds K rows of N columns.
    a = QelTensor([1.0, 2.0, 3.0, 4.0], [2, 2])
    b = QelTensor([1.0, 2.0, 3.0, 5.0, 7.0, 11.0], [3])
    out = filled([2, 3])
    run_op("add_matmul", a, b, out)
    assert_same(out.data, ref_matmul([2, 2], a.data, [3], b.data))
    assert_same(out.data, [11.0, 16.0, 25.0, 23.0, 34.0, 53.0])


def test_same_tensor_as_both_operands():
    a = QelTensor([1.0, 2.0, 3.0, 4.0], [2, 2])
    out = filled([2, 2])
    run_op("add_matmul", a, a, out)
    assert_same(out.data, [7.0, 10.0, 15.0, 22.0])


def test_strides_play_no_part():
    # Shapes reassigned after construction keep stale strides; the product reads shapes only.
    a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [3, 2])
    a.shape = [2, 3]
    b = QelTensor([7.0, 8.0, 9.0, 10.0, 11.0, 12.0], [2, 3])
    b.shape = [3, 2]
    out = QelTensor.zeros([4])
    out.shape = [2, 2]
    run_op("add_matmul", a, b, out)
    assert_same(out.data, [58.0, 64.0, 139.0, 154.0])


# ---------------------------------------------------------------- empty extents


@pytest.mark.parametrize(
    ("a_shape", "b_shape"),
    [
        pytest.param([0, 2, 3], [3, 2], id="zero-batch"),
        pytest.param([0, 2, 3], [0, 3, 2], id="zero-batch-batched-b"),
        pytest.param([3, 0, 2, 3], [3, 2], id="zero-inner-batch-extent"),
        pytest.param([0, 3], [3, 2], id="m-zero"),
        pytest.param([2, 0, 3], [3, 4], id="m-zero-batched"),
        pytest.param([2, 3], [3, 0], id="n-zero"),
        pytest.param([2, 2, 3], [2, 3, 0], id="n-zero-batched-b"),
        pytest.param([0, 0], [0, 2], id="m-and-k-zero"),
    ],
)
def test_empty_result_block_writes_nothing(a_shape, b_shape):
    a = filled(a_shape, value=1.0)
    b = filled(b_shape, value=1.0)
    out = QelTensor([SENTINEL] * 4, [4])
    run_op("add_matmul", a, b, out)
    assert_same(out.data, [SENTINEL] * 4)


@pytest.mark.parametrize(
    ("a_shape", "b_shape", "n_out"),
    [
        pytest.param([2, 3, 0], [0, 4], 24, id="shared-b"),
        pytest.param([2, 3, 0], [2, 0, 4], 24, id="batched-b"),
        pytest.param([1, 0], [5], 5, id="rank-1-b"),
    ],
)
def test_zero_inner_extent_writes_positive_zero(a_shape, b_shape, n_out):
    # An empty sum is the accumulator's starting value, +0.0, even over a -0.0 out.
    out = QelTensor([-0.0] * n_out + [SENTINEL], [n_out + 1])
    run_op("add_matmul", QelTensor([], a_shape), QelTensor([], b_shape), out)
    assert [bits(x) for x in out.data[:n_out]] == [bits(0.0)] * n_out
    assert_same(out.data[n_out:], [SENTINEL])


# ---------------------------------------------------------------- summation order and IEEE values


@pytest.mark.parametrize(
    ("row", "col", "expected"),
    [
        # (1e16 + 1) rounds back to 1e16, so the sequential sum is 0 where the exact one is 1.
        pytest.param([1e16, 1.0, -1e16], [1.0, 1.0, 1.0], 0.0, id="absorbed-one"),
        pytest.param([1.0, 1e16, -1e16], [1.0, 1.0, 1.0], 0.0, id="absorbed-first"),
        pytest.param([1e16, -1e16, 1.0], [1.0, 1.0, 1.0], 1.0, id="cancel-then-add"),
        pytest.param([1.0, 1e16, 1.0, -1e16], [1.0, 1.0, 1.0, 1.0], 0.0, id="two-absorbed"),
        # Starting from +0.0, products that are all -0.0 sum to +0.0.
        pytest.param([-0.0], [1.0], 0.0, id="negative-zero-product"),
        pytest.param([-0.0] * 5, [3.0] * 5, 0.0, id="negative-zero-products"),
        pytest.param([-1.0, 0.0], [0.0, -1.0], 0.0, id="mixed-zero-products"),
        pytest.param([1e308, 1e308, -1e308], [10.0, 1.0, 10.0], NAN, id="overflow-to-nan"),
        pytest.param([1e308, -1e308], [10.0, 10.0], NAN, id="inf-minus-inf"),
        pytest.param([INF, 1.0], [0.0, 1.0], NAN, id="inf-times-zero"),
        pytest.param([-INF, 1.0], [2.0, 1.0], -INF, id="negative-inf"),
        pytest.param([NAN, 1.0], [0.0, 1.0], NAN, id="nan"),
        pytest.param([5e-324, 5e-324], [0.5, 0.5], 0.0, id="subnormal-products-round"),
        pytest.param([0.1, 0.2, 0.3], [1.0, 1.0, 1.0], 0.1 + 0.2 + 0.3, id="decimal-rounding"),
    ],
)
def test_each_element_sums_rounded_products_in_increasing_k(row, col, expected):
    k_ = len(row)
    out = filled([1, 1])
    run_op("add_matmul", QelTensor(row, [1, k_]), QelTensor(col, [k_, 1]), out)
    assert_same(out.data, [expected])
    assert_same(out.data, ref_matmul([1, k_], row, [k_, 1], col))


def test_products_are_rounded_before_they_are_added():
    # x*x rounds to 1 + 2^-29, losing 2^-60; a multiply-add fused onto the accumulator
    # -(1 + 2^-29) would keep it and end at 2^-60 instead of 0.
    x = 1.0 + 2.0**-30
    row = [-1.0, x]
    col = [1.0 + 2.0**-29, x]
    out = filled([1, 1])
    run_op("add_matmul", QelTensor(row, [1, 2]), QelTensor(col, [2, 1]), out)
    assert_same(out.data, [(0.0 + -1.0 * (1.0 + 2.0**-29)) + x * x])
    assert_same(out.data, [0.0])


def test_earlier_out_contents_do_not_enter_and_reruns_repeat():
    a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    b = QelTensor([7.0, 8.0, 9.0, 10.0, 11.0, 12.0], [3, 2])
    out = QelTensor([NAN, INF, -0.0, 1e300, SENTINEL], [5])
    g = QelGraph()
    g.add_matmul(a, b, out)
    g.run()
    assert_same(out.data, [58.0, 64.0, 139.0, 154.0, SENTINEL])
    g.run()
    assert_same(out.data, [58.0, 64.0, 139.0, 154.0, SENTINEL])
    # The operator holds the tensors themselves and sees data assigned between runs.
    a.data = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    g.run()
    assert_same(out.data, [7.0, 8.0, 9.0, 10.0, SENTINEL])


EXTREMES = [*NON_FINITE, *ZEROS, *ABSORBING, *SUBNORMAL, *HUGE, -1e-300]


def random_value(rng, mode):
    if mode == "order":
        return rng.choice([*ABSORBING, 3.0, 0.5, 1e16 + 2.0, -0.0])
    r = rng.random()
    if mode == "extreme" and r < 0.25:
        return rng.choice(EXTREMES)
    if r < 0.35:
        return rng.choice([*ABSORBING, *ZEROS])
    return rng.gauss(0.0, 1.0) * 10.0 ** rng.randint(-8, 8)


@pytest.mark.parametrize("mode", ["extreme", "order", "magnitudes"])
def test_random_small_products_match_reference(mode):
    rng = random.Random(f"matmul-small-{mode}")
    for _ in range(120):
        lead = [rng.randint(0, 3) for _ in range(rng.randint(0, 2))]
        m = rng.randint(0, 5)
        n = rng.randint(0, 5)
        k_ = rng.randint(0, 40)
        a_shape = [*lead, m, k_]
        batch = prod(lead)
        form = rng.choice(["rank1", "rank2", "batched"])
        if form == "rank1":
            b_shape, b_len = [n], k_ * n
        elif form == "rank2":
            b_shape, b_len = [rng.choice([k_, rng.randint(0, 9)]), n], k_ * n
        else:
            b_shape, b_len = [*(lead or [1]), k_, n], batch * k_ * n
        a_data = [random_value(rng, mode) for _ in range(batch * m * k_)]
        b_data = [random_value(rng, mode) for _ in range(b_len)]
        check(a_shape, a_data, b_shape, b_data, extra=rng.randint(0, 3))


EDGE_SIZES = [1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65]


def large_values(rng, count):
    # Random magnitudes with a share of values whose sum depends on the order, plus a few
    # signed zeros and non-finite values that must stay in their own row or column.
    vals = (np.asarray(rng.standard_normal(count)) * 10.0 ** rng.integers(-6, 7, count)).tolist()
    for pos in rng.integers(0, count, count // 8).tolist():
        vals[pos] = float(rng.choice([*ABSORBING, -0.0]))
    for pos in rng.integers(0, count, max(1, count // 2000)).tolist():
        vals[pos] = float(rng.choice(NON_FINITE))
    return vals


@pytest.mark.parametrize(
    ("m", "n", "k_"),
    [
        (65, 70, 130),
        (33, 63, 65),
        (70, 1, 129),
        (1, 70, 64),
        (17, 8, 128),
        (7, 65, 33),
        (16, 17, 31),
        (9, 15, 16),
        (4, 33, 1),
        (63, 3, 7),
    ],
)
def test_large_products_match_reference_on_every_target(each_target, m, n, k_):
    rng = np.random.default_rng([m, n, k_])
    a_data = large_values(rng, m * k_)
    b_data = large_values(rng, k_ * n)
    check([m, k_], a_data, [k_, n], b_data, case=f"{each_target} {m}x{k_} @ {k_}x{n}")


@pytest.mark.parametrize("b_batched", [False, True])
def test_large_batched_products_match_reference_on_every_target(each_target, b_batched):
    rng = np.random.default_rng(7 + b_batched)
    for m, n, k_ in [(9, 31, 17), (15, 16, 33), (8, 65, 4)]:
        batch = 3
        a_data = large_values(rng, batch * m * k_)
        if b_batched:
            b_shape, b_data = [batch, k_, n], large_values(rng, batch * k_ * n)
        else:
            b_shape, b_data = [k_, n], large_values(rng, k_ * n)
        check([batch, m, k_], a_data, b_shape, b_data, case=f"{each_target} b {b_shape}")


@pytest.mark.parametrize("size", EDGE_SIZES)
def test_negative_zero_products_at_block_edges_sum_to_positive_zero(size):
    # Every product is -0.0; an accumulator seeded with the first product would end at -0.0.
    a = QelTensor([-0.0] * (size * size), [size, size])
    b = QelTensor([1.0] * (size * size), [size, size])
    out = filled([size, size])
    run_op("add_matmul", a, b, out)
    assert [bits(x) for x in out.data] == [bits(0.0)] * (size * size)


@pytest.mark.parametrize("size", EDGE_SIZES)
def test_order_sensitive_values_at_block_edges(size):
    # Columns of 1.0 under rows like [1e16, 1, -1e16, ...]: only the sequential order gives
    # the reference, and a NaN in one row must not leak into neighbouring rows.
    rng = random.Random(size)
    m, n, k_ = size, size + 2, size + 1
    a_data = [rng.choice([1e16, 1.0, -1e16, 2.0]) for _ in range(m * k_)]
    a_data[(m // 2) * k_] = NAN
    b_data = [rng.choice([1.0, 1.0, 0.5, -0.0]) for _ in range(k_ * n)]
    check([m, k_], a_data, [k_, n], b_data)


# ---------------------------------------------------------------- error contract


@pytest.mark.parametrize(
    ("a", "b", "out", "match"),
    [
        pytest.param(
            ([1.0] * 5, [2, 3]),
            ([1.0] * 6, [3, 2]),
            4,
            exactly(
                "add_matmul: a.data holds 5 values but a.shape [2, 3] @ b.shape [3, 2] (batch 1, "
                "M 2 x K 3) needs 6"
            ),
            id="a-data-short",
        ),
        pytest.param(
            ([1.0] * 11, [2, 2, 3]),
            ([1.0] * 6, [3, 2]),
            8,
            r"add_matmul: .*\ba\b.*\b11\b.*\b12\b",
            id="a-data-short-batched",
        ),
        pytest.param(
            ([1.0] * 6, [2, 3]),
            ([1.0] * 5, [3, 2]),
            4,
            r"add_matmul: .*\bb\b.*\b5\b.*\b6\b",
            id="b-data-short",
        ),
        pytest.param(
            ([1.0] * 6, [2, 3]),
            ([1.0] * 1, [3, 2]),
            4,
            exactly(
                "add_matmul: b.data holds 1 value but a.shape [2, 3] @ b.shape [3, 2] (batch 1, "
                "a shared K 3 x N 2 matrix) needs 6"
            ),
            id="b-data-one-value",
        ),
        pytest.param(
            ([1.0] * 6, [2, 3]),
            ([1.0] * 5, [2]),
            4,
            r"add_matmul: .*\bb\b.*\b5\b.*\b6\b",
            id="b-data-short-rank-1",
        ),
        pytest.param(
            ([1.0] * 12, [2, 2, 3]),
            ([1.0] * 11, [2, 3, 2]),
            8,
            r"add_matmul: .*\bb\b.*\b11\b.*\b12\b",
            id="b-data-short-batched",
        ),
        pytest.param(
            ([1.0] * 12, [2, 2, 3]),
            ([1.0] * 6, [1, 3, 2]),
            8,
            exactly(
                "add_matmul: b.data holds 6 values but a.shape [2, 2, 3] @ b.shape [1, 3, 2] "
                "(batch 2, one K 3 x N 2 matrix per batch entry) needs 12"
            ),
            id="batched-b-not-broadcast",
        ),
        pytest.param(
            ([1.0] * 6, [2, 3]),
            ([1.0] * 6, [3, 2]),
            3,
            exactly(
                "add_matmul: out.data holds 3 values but a.shape [2, 3] @ b.shape [3, 2] (batch 1, "
                "M 2 x N 2 results) needs 4"
            ),
            id="out-data-short",
        ),
        pytest.param(
            ([1.0] * 12, [2, 2, 3]),
            ([1.0] * 6, [3, 2]),
            7,
            r"add_matmul: .*\bout\b.*\b7\b.*\b8\b",
            id="out-data-short-batched",
        ),
        pytest.param(
            ([1.0] * 3, [3]), ([1.0] * 6, [3, 2]), 4, r"add_matmul: .*\ba\b.*\b1\b", id="a-rank-1"
        ),
        pytest.param(([1.0], []), ([1.0] * 6, [3, 2]), 4, r"add_matmul: .*\ba\b", id="a-rank-0"),
        pytest.param(([1.0] * 6, [2, 3]), ([1.0], []), 4, r"add_matmul: .*\bb\b", id="b-rank-0"),
        pytest.param(
            ([1.0] * 6, [2, -3]),
            ([1.0] * 6, [3, 2]),
            4,
            r"add_matmul: .*\ba\b.*-3",
            id="negative-k",
        ),
        pytest.param(
            ([1.0] * 6, [-2, 3]),
            ([1.0] * 6, [3, 2]),
            4,
            r"add_matmul: .*\ba\b.*-2",
            id="negative-m",
        ),
        pytest.param(
            ([1.0] * 6, [-1, 2, 3]),
            ([1.0] * 6, [3, 2]),
            4,
            r"add_matmul: .*\ba\b.*-1",
            id="negative-batch",
        ),
        pytest.param(
            ([1.0] * 6, [-1, -2, 3]),
            ([1.0] * 6, [3, 2]),
            4,
            r"add_matmul: .*\ba\b",
            id="two-negative-extents",
        ),
        pytest.param(
            ([1.0] * 6, [2, 3]),
            ([1.0] * 6, [3, -2]),
            4,
            r"add_matmul: .*\bb\b.*-2",
            id="negative-n",
        ),
        pytest.param(
            ([1.0] * 6, [2, 3]),
            ([1.0] * 6, [-3, 2]),
            4,
            r"add_matmul: .*\bb\b.*-3",
            id="negative-b-rows",
        ),
    ],
)
def test_invalid_operands_raise_value_error_and_write_nothing(a, b, out, match):
    ta = QelTensor(*a)
    tb = QelTensor(*b)
    tout = QelTensor(numbered(out), [out])
    run_and_expect_error(lambda g: g.add_matmul(ta, tb, tout), [ta, tb, tout], ValueError, match)


@pytest.mark.parametrize("operand", ["a", "b"])
def test_out_aliasing_an_operand_raises_value_error(operand):
    a = QelTensor([1.0, 2.0, 3.0, 4.0], [2, 2])
    b = QelTensor([5.0, 6.0, 7.0, 8.0], [2, 2])
    out = a if operand == "a" else b
    run_and_expect_error(
        lambda g: g.add_matmul(a, b, out), [a, b], ValueError, rf"add_matmul: .*\b{operand}\b"
    )
