"""The seven flat-list kernels: fast_add, fast_relu, fast_sum, fast_matmul, fast_log_softmax,
fast_layernorm and fast_embedding.

Every numeric result is compared bit for bit with a plain-Python reference below that follows
the kernels' arithmetic step by step (one accumulator, ascending order, no fused multiply-add;
math.exp/math.log/math.sqrt are the same C library functions the kernels call).
"""

import math
import random
import re
from decimal import Decimal
from fractions import Fraction
from math import prod

import numpy as np
import pytest

from harness import HUGE, NON_FINITE, PAST_INT32, POSITIONAL_ONLY, SPECIALS
from qel_core import (
    fast_add,
    fast_embedding,
    fast_layernorm,
    fast_log_softmax,
    fast_matmul,
    fast_relu,
    fast_sum,
)
from reference import (
    INF,
    INT32_MAX,
    MAX,
    NAN,
    TINY,
    assert_same,
    ref_add,
    ref_embedding,
    ref_fast_layernorm,
    ref_fast_log_softmax,
    ref_fast_matmul,
    ref_relu,
    ref_sum,
)

KERNELS = {name: entry for name, entry in POSITIONAL_ONLY.items() if name.startswith("fast_")}


def value(rng, p_special=0.1, spread=4):
    """A random double: mostly of mixed magnitude, sometimes one of SPECIALS."""
    if rng.random() < p_special:
        return rng.choice(SPECIALS)
    return rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-spread, spread)


def values(rng, n, p_special=0.1, spread=4):
    return [value(rng, p_special, spread) for _ in range(n)]


# ---------------------------------------------------------------------------------------------
# fast_add, fast_relu, fast_sum
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [
        ([], [1.0], []),
        ([1.0, 2.0], [10.0, 20.0, 30.0], [11.0, 22.0]),
        ([1, 2], [3, 4], [4.0, 6.0]),
        ([-0.0, 0.0, -0.0], [-0.0, -0.0, 0.0], [-0.0, 0.0, 0.0]),
        ([INF, INF, NAN], [-INF, INF, 1.0], [NAN, INF, NAN]),
        ([MAX, 1e16], [MAX, 1.0], [INF, 1e16]),
    ],
)
def test_fast_add_values(a, b, expected):
    assert_same(fast_add(a, b), expected)


@pytest.mark.parametrize(
    ("a", "b", "message"),
    [
        ([1.0, 2.0, 3.0], [1.0, 2.0], "fast_add: b holds 2 values but a holds 3 values"),
        ([1.0], [], "fast_add: b holds 0 values but a holds 1 value"),
    ],
)
def test_fast_add_rejects_short_b(a, b, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fast_add(a, b)


@pytest.mark.parametrize(
    ("a", "expected"),
    [
        (
            [-1.0, 0.0, -0.0, 2.5, NAN, INF, -INF],
            [0.0, 0.0, 0.0, 2.5, 0.0, INF, 0.0],
        ),
        ([], []),
        ([TINY, -TINY, MAX, -MAX, 3], [TINY, 0.0, MAX, 0.0, 3.0]),
        ([-NAN, -0.0], [0.0, 0.0]),
    ],
)
def test_fast_relu_values(a, expected):
    assert_same(fast_relu(a), expected)


@pytest.mark.parametrize(
    ("a", "expected"),
    [
        ([], 0.0),
        # The accumulator starts at +0.0, so -0.0 inputs sum to +0.0.
        ([-0.0], 0.0),
        ([-0.0, -0.0, -0.0], 0.0),
        # Strictly sequential: 1e16 + 1.0 rounds back to 1e16 before -1e16 is added.
        ([1e16, 1.0, -1e16], 0.0),
        ([1.0, 1e16, -1e16], 0.0),
        ([1e16, -1e16, 1.0], 1.0),
        ([0.1] * 10, 0.9999999999999999),
        ([1, 2, 3], 6.0),
        ([MAX, MAX, -MAX], INF),
        ([INF, -INF], NAN),
        ([NAN, 1.0], NAN),
    ],
)
def test_fast_sum_values(a, expected):
    result = fast_sum(a)
    assert type(result) is float
    assert_same([result], [expected])


# Lengths around every plausible vector width and unroll factor, and a few long odd ones, so
# that main loops and their tails are both exercised.
LONG_LENGTHS = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 65, 127, 129, 1001, 4097, 10007]


@pytest.mark.parametrize("n", LONG_LENGTHS)
def test_vector_kernels_match_reference(each_target, n):
    rng = random.Random(1000 + n)
    a = values(rng, n)
    b = values(rng, n + rng.randint(0, 5))
    # The last few positions hold the values a tail loop most easily gets wrong.
    tail = [-0.0, NAN, -1.0, 0.0, -0.0, TINY, -INF]
    for i, v in enumerate(tail[: min(n, len(tail))]):
        a[n - 1 - i] = v
        b[n - 1 - i] = -0.0 if i % 2 else v
    assert_same(fast_add(a, b), ref_add(a, b), f"{each_target} n={n}")
    assert_same(fast_relu(a), ref_relu(a), f"{each_target} n={n}")
    # A sum over values of very different magnitude depends on the order of every addition.
    s = values(rng, n, p_special=0.02, spread=16)
    s = [v for v in s if math.isfinite(v)]
    assert_same([fast_sum(s)], [ref_sum(s)], f"n={n}")
    assert_same([fast_sum(a)], [ref_sum(a)], f"n={n}")


def test_fast_sum_special_in_tail():
    for n in (9, 17, 1001):
        for special in (NAN, INF, -INF):
            a = [1.0] * n
            a[-1] = special
            assert_same([fast_sum(a)], [special])


# ---------------------------------------------------------------------------------------------
# fast_matmul
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("a", "a_shape", "b", "b_shape", "expected"),
    [
        ([1, 2, 3, 4], [2, 2], [5, 6, 7, 8], [2, 2], [19.0, 22.0, 43.0, 50.0]),
        ([1, 2, 3, 4, 5, 6], [2, 3], [7, 8, 9, 10, 11, 12], [3, 2], [58.0, 64.0, 139.0, 154.0]),
        # A two-dimensional b is shared by every batch entry.
        ([1, 2, 3, 4], [2, 1, 2], [1, 1], [2, 1], [3.0, 7.0]),
        # A batched b gives each batch entry its own matrix.
        ([1, 2, 3, 4], [2, 1, 2], [1, 1, 2, 2], [2, 2, 1], [3.0, 14.0]),
        # b_shape[-2] is never compared with K: only the first K x N values of b are read.
        ([1, 2], [1, 2], [1, 2, 3, 4, 5, 6], [3, 2], [7.0, 10.0]),
        # A one-entry b_shape gives N; a K of 1 makes this an outer product.
        ([2, 3], [2, 1], [5, 7], [2], [10.0, 14.0, 15.0, 21.0]),
        # Values past the product of a_shape are ignored.
        ([1, 2, 99], [1, 2], [3, 4], [2, 1], [11.0]),
        # Every product is a zero of either sign; the sum from +0.0 is +0.0.
        ([-0.0, 0.0], [1, 2], [1.0, -1.0], [2, 1], [0.0]),
        ([-0.0], [1, 1], [-0.0], [1, 1], [0.0]),
        ([INF, 1.0], [1, 2], [0.0, 1.0], [2, 1], [NAN]),
        ([MAX, -MAX], [1, 2], [2.0, 2.0], [2, 1], [NAN]),
        # N = 0, a leading 0 and M = 0 give nothing to compute.
        ([1, 2, 3, 4], [2, 2], [], [2, 0], []),
        ([], [0, 2, 3], [1] * 6, [3, 2], []),
        ([], [0, 3], [1] * 6, [3, 2], []),
        # K = 0: every result element is an empty sum, +0.0.
        ([], [2, 0], [], [0, 3], [0.0] * 6),
        ([], [2, 0], [], [3], [0.0] * 6),
        ([], [2, 3, 0], [], [2, 0, 4], [0.0] * 24),
    ],
)
def test_fast_matmul_values(a, a_shape, b, b_shape, expected):
    assert_same(fast_matmul(a, a_shape, b, b_shape), expected)


def _matmul_case(rng, m, k, n, lead, batched_b, p_special):
    a_shape = [*lead, m, k]
    batch = prod(lead)
    b_shape = [*lead, k, n] if batched_b else [k, n]
    a = values(rng, prod(a_shape), p_special)
    b = values(rng, (batch if batched_b else 1) * k * n, p_special)
    return a, a_shape, b, b_shape


def test_fast_matmul_random_small():
    rng = random.Random(20240601)
    for k in range(41):
        for _ in range(4):
            m, n = rng.randint(1, 6), rng.randint(1, 7)
            lead = rng.choice([[], [], [1], [2], [3], [2, 2]])
            batched = bool(lead) and rng.random() < 0.5
            case = _matmul_case(rng, m, k, n, lead, batched, p_special=rng.choice([0.0, 0.05]))
            assert_same(fast_matmul(*case), ref_fast_matmul(*case), case[1::2])


@pytest.mark.parametrize(
    ("m", "k", "n", "lead", "batched"),
    [
        (67, 129, 71, [], False),
        (128, 65, 33, [], False),
        (1, 130, 97, [], False),
        (97, 1, 131, [], False),
        (33, 70, 45, [3], True),
        (29, 41, 37, [2], False),
    ],
)
def test_fast_matmul_random_large_on_every_target(each_target, m, k, n, lead, batched):
    # Each target's kernel set blocks these shapes its own way: short last k blocks, panels and
    # tiles cut short, one b per batch entry.
    rng = random.Random(m * 1000003 + k * 1009 + n)
    case = _matmul_case(rng, m, k, n, lead, batched, p_special=0.0)
    assert_same(fast_matmul(*case), ref_fast_matmul(*case), each_target)


def test_fast_matmul_large_with_specials():
    # A handful of NaN, infinities and signed zeros inside a blocked product must only affect
    # the rows and columns they belong to.
    rng = random.Random(7)
    case = _matmul_case(rng, 37, 83, 53, [], False, p_special=0.003)
    assert_same(fast_matmul(*case), ref_fast_matmul(*case))


def test_fast_matmul_random_batches_and_specials():
    rng = random.Random(99)
    shapes = [
        (3, 5, 4, [], False),
        (1, 1, 1, [], False),
        (4, 17, 9, [3], False),
        (4, 17, 9, [3], True),
        (2, 33, 5, [2, 3], True),
        (2, 33, 5, [2, 3], False),
        (31, 40, 29, [], False),
        (7, 1, 70, [2], True),
    ]
    for m, k, n, lead, batched in shapes:
        for p_special in (0.0, 0.05):
            case = _matmul_case(rng, m, k, n, lead, batched, p_special)
            assert_same(fast_matmul(*case), ref_fast_matmul(*case), case[1::2])


@pytest.mark.parametrize(
    ("a", "a_shape", "b", "b_shape", "pattern"),
    [
        ([1.0], [1], [1.0], [1, 1], r"fast_matmul: a_shape \[1\].*at least 2"),
        ([], [], [1.0], [1, 1], r"fast_matmul: a_shape"),
        ([1.0], [1, 1], [1.0], [], r"fast_matmul: b_shape \[\]"),
        ([1.0], [1, -1], [1.0], [1, 1], r"fast_matmul: a_shape \[1, -1\].*negative"),
        ([1.0], [-1, 1, 1], [1.0], [1, 1], r"fast_matmul: a_shape \[-1, 1, 1\].*negative"),
        ([1.0], [1, 1], [1.0], [-1, 1], r"fast_matmul: b_shape \[-1, 1\].*negative"),
        ([1.0], [1, 1], [1.0], [1, -2], r"fast_matmul: b_shape \[1, -2\].*negative"),
        ([1.0] * 3, [2, 2], [1.0] * 4, [2, 2], r"fast_matmul: a holds 3 values.*4"),
        ([1.0] * 11, [3, 2, 2], [1.0] * 4, [2, 2], r"fast_matmul: a holds 11 values.*12"),
        ([1.0] * 4, [2, 2], [1.0] * 3, [2, 2], r"fast_matmul: b holds 3 values.*4"),
        ([1.0] * 4, [2, 2], [1.0] * 2, [3], r"fast_matmul: b holds 2 values.*6"),
        # A batched b needs batch x K x N values even when its own leading extent says less.
        ([1.0] * 8, [2, 2, 2], [1.0] * 4, [1, 2, 2], r"fast_matmul: b holds 4 values.*8"),
        ([1.0] * 8, [2, 2, 2], [1.0] * 7, [2, 2, 2], r"fast_matmul: b holds 7 values.*8"),
    ],
)
def test_fast_matmul_rejects_bad_arguments(a, a_shape, b, b_shape, pattern):
    with pytest.raises(ValueError, match=pattern):
        fast_matmul(a, a_shape, b, b_shape)


@pytest.mark.parametrize(
    ("a", "a_shape", "b", "b_shape", "pattern"),
    [
        ([1.0] * 8, [65536, 65536], [1.0] * 4, [2, 2], r"fast_matmul: a_shape.*2147483647"),
        ([1.0] * 8, [2, 2], [1.0] * 4, [65536, 65536, 2], r"fast_matmul: b_shape.*2147483647"),
        ([1.0] * 8, [2, 2], [1.0] * 4, [65536, 65536], r"fast_matmul: b_shape.*2147483647"),
        # Each input fits in 32 bits but the result of [65536, 1] x [1, 65536] does not.
        ([1.0] * 65536, [65536, 1], [1.0] * 65536, [1, 65536], r"fast_matmul.*2147483647"),
    ],
)
def test_fast_matmul_rejects_element_counts_beyond_32_bits(a, a_shape, b, b_shape, pattern):
    with pytest.raises(ValueError, match=pattern):
        fast_matmul(a, a_shape, b, b_shape)


# ---------------------------------------------------------------------------------------------
# fast_log_softmax
# ---------------------------------------------------------------------------------------------

ROWS_1234 = [-1.313261687518223, -0.31326168751822303, -1.3132616875182226, -0.3132616875182226]


@pytest.mark.parametrize(
    ("x", "shape", "axis", "expected"),
    [
        ([1, 2, 3], [3], 0, [-2.4076059644443806, -1.4076059644443806, -0.4076059644443806]),
        ([1, 2, 3], [1, 3], -1, [-2.4076059644443806, -1.4076059644443806, -0.4076059644443806]),
        (
            [1, 2, 3, 4],
            [2, 2],
            0,
            [-2.1269280110429727, -2.1269280110429722, -0.1269280110429727, -0.12692801104297224],
        ),
        (
            [1, 2, 3, 4],
            [2, 2],
            -2,
            [-2.1269280110429727, -2.1269280110429722, -0.1269280110429727, -0.12692801104297224],
        ),
        ([1, 2, 3, 4], [2, 2], 1, ROWS_1234),
        ([1, 2, 3, 4], [2, 2], -1, ROWS_1234),
        ([0.0, 0.0, 0.0], [3], 0, [-1.0986122886681098] * 3),
        # log_sum_exp is formed first and then subtracted: 1000 - (1000 + log 2).
        ([1000.0, 1000.0], [2], 0, [-0.6931471805598903] * 2),
        # The shift starts at -1e18, not at the lane's maximum: every exponential underflows.
        ([-1e20, -1e20], [2], 0, [INF, INF]),
        ([-2e18, -3e18], [2], 0, [INF, INF]),
        ([-1e20, 0.0], [2], 0, [-1e20, 0.0]),
        ([-INF, -INF], [2], 0, [NAN, NAN]),
        ([INF, 1.0], [2], 0, [NAN, NAN]),
        # A NaN spoils its own lane only.
        ([1, 2, NAN, 4], [2, 2], 1, [-1.313261687518223, -0.31326168751822303, NAN, NAN]),
        ([NAN, 2.0], [2], 0, [NAN, NAN]),
        # Values past the product of the shape are ignored.
        ([1, 2, 3, 99], [3], 0, [-2.4076059644443806, -1.4076059644443806, -0.4076059644443806]),
        ([], [2, 0], 1, []),
        ([], [2, 0], 0, []),
        ([], [0, 3], 1, []),
        ([5.0], [1], 0, [0.0]),
    ],
)
def test_fast_log_softmax_values(x, shape, axis, expected):
    assert_same(fast_log_softmax(x, shape, axis), expected)


def _log_softmax_case(rng):
    rank = rng.randint(1, 4)
    shape = [rng.choice([0, 1, 1, 2, 3, 4, 5, 7]) for _ in range(rank)]
    if rng.random() < 0.9:
        shape = [max(d, 1) for d in shape]
    axis = rng.randint(-rank, rank - 1)
    # Lanes of large magnitude exercise the shift; a few specials exercise NaN handling.
    spread = rng.choice([1, 3, 20])
    x = values(rng, prod(shape), p_special=rng.choice([0.0, 0.05]), spread=spread)
    return x, shape, axis


def test_fast_log_softmax_random():
    rng = random.Random(31337)
    for _ in range(400):
        x, shape, axis = _log_softmax_case(rng)
        expected = ref_fast_log_softmax(x, shape, axis)
        assert_same(fast_log_softmax(x, shape, axis), expected, f"{shape} axis {axis} of {x}")


def test_fast_log_softmax_long_lanes():
    rng = random.Random(5)
    for shape, axis in [([1001], 0), ([3, 257], 1), ([257, 3], 0), ([5, 33, 9], 1)]:
        x = values(rng, prod(shape), p_special=0.0, spread=2)
        expected = ref_fast_log_softmax(x, shape, axis)
        assert_same(fast_log_softmax(x, shape, axis), expected, f"{shape} axis {axis} of {x}")


def test_fast_log_softmax_on_every_target(each_target):
    rng = random.Random(4242)
    for _ in range(150):
        x, shape, axis = _log_softmax_case(rng)
        expected = ref_fast_log_softmax(x, shape, axis)
        assert_same(fast_log_softmax(x, shape, axis), expected, f"{each_target} {shape} {axis}")


@pytest.mark.parametrize(
    ("x", "shape", "axis", "error", "pattern"),
    [
        ([1.0], [], 0, ValueError, r"fast_log_softmax: shape \[\]"),
        ([1.0], [1], 1, IndexError, r"fast_log_softmax: axis 1 .*\[1\]"),
        ([1.0], [1], -2, IndexError, r"fast_log_softmax: axis -2 .*\[1\]"),
        ([1.0] * 6, [2, 3], 2, IndexError, r"fast_log_softmax: axis 2 .*\[2, 3\]"),
        ([1.0] * 6, [2, 3], -3, IndexError, r"fast_log_softmax: axis -3 .*\[2, 3\]"),
        ([1.0], [2], 0, ValueError, r"fast_log_softmax: in holds 1 value but shape \[2\] needs 2$"),
        ([1.0] * 5, [2, 3], 1, ValueError, r"fast_log_softmax: in holds 5 values.*6"),
        ([1.0], [-1], 0, ValueError, r"fast_log_softmax: shape \[-1\].*negative"),
        ([1.0], [2, -1], 0, ValueError, r"fast_log_softmax: shape \[2, -1\].*negative"),
        ([1.0], [65536, 65536], 0, ValueError, r"fast_log_softmax: shape.*2147483647"),
    ],
)
def test_fast_log_softmax_rejects_bad_arguments(x, shape, axis, error, pattern):
    with pytest.raises(error, match=pattern):
        fast_log_softmax(x, shape, axis)


# ---------------------------------------------------------------------------------------------
# fast_layernorm
# ---------------------------------------------------------------------------------------------

NORM_1234 = [-1.3416407864998738, -0.4472135954999579, 0.4472135954999579, 1.3416407864998738]


@pytest.mark.parametrize(
    ("x", "gamma", "beta", "n_rows", "n_features", "eps", "expected"),
    [
        ([1, 2, 3, 4], [1, 1], [0, 0], 2, 2, 0.0, [-1.0, 1.0, -1.0, 1.0]),
        ([1, 2, 3, 4], [2, 3], [0.5, -0.5], 2, 2, 0.0, [-1.5, 2.5, -1.5, 2.5]),
        ([1, 2, 3, 4, 5], [1, 1], [0, 0], 2, 2, 0.0, [-1.0, 1.0, -1.0, 1.0, 0.0]),
        ([1, 2, 3, 4], [1] * 4, [0] * 4, 1, 4, 0.0, NORM_1234),
        # gamma and beta past n_features are ignored; eps may be an int.
        ([1, 2, 3, 4], [1] * 6, [0] * 6, 1, 4, 0, NORM_1234),
        ([1, 2, 3, 4], [1, 1], [0, 0], 0, 2, 0.0, [0.0] * 4),
        ([1, 2, 3, 4], [1, 1], [0, 0], 2, 0, 0.0, [0.0] * 4),
        ([1, 2, 3, 4], [1, 1], [0, 0], -1, 2, 0.0, [0.0] * 4),
        ([1, 2, 3, 4], [1, 1], [0, 0], 2, -2, 0.0, [0.0] * 4),
        # With nothing to normalise nothing is checked: short gamma, beta and x are fine.
        ([1, 2], [], [], 0, 2, 0.0, [0.0, 0.0]),
        ([1.0], [], [], 5, 0, 0.0, [0.0]),
        ([], [], [], 0, 3, 0.0, []),
        # One feature: the centred value is 0, so eps > 0 gives beta and eps = 0 gives 0/0.
        ([3.0, -7.0, 1e300], [2.0], [0.25], 3, 1, 1e-5, [0.25, 0.25, 0.25]),
        ([3.0, -7.0], [2.0], [0.25], 2, 1, 0.0, [NAN, NAN]),
        ([2, 2, 2, 2], [1] * 4, [0] * 4, 1, 4, 0.0, [NAN] * 4),
        ([2, 2, 2, 2], [1] * 4, [5, 6, 7, 8], 1, 4, 1e-5, [5.0, 6.0, 7.0, 8.0]),
        # A negative variance + eps goes through sqrt as NaN.
        ([1, 2, 3, 4], [1, 1], [0, 0], 2, 2, -1.0, [NAN] * 4),
    ],
)
def test_fast_layernorm_values(x, gamma, beta, n_rows, n_features, eps, expected):
    assert_same(fast_layernorm(x, gamma, beta, n_rows, n_features, eps), expected)


def test_fast_layernorm_random(each_target):
    rng = random.Random(8675309)
    feature_counts = [1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 40, 257]
    for _ in range(300):
        n_rows = rng.randint(0, 6)
        n_features = rng.choice(feature_counts)
        extra = rng.choice([0, 0, 1, 3])
        p_special = rng.choice([0.0, 0.0, 0.02])
        x = values(rng, n_rows * n_features + extra, p_special, spread=rng.choice([1, 6]))
        gamma = values(rng, n_features + rng.choice([0, 2]), p_special)
        beta = values(rng, n_features + rng.choice([0, 1]), p_special)
        eps = rng.choice([0.0, 1e-5, 1e-12, 0.5, -1e-3, INF])
        assert_same(
            fast_layernorm(x, gamma, beta, n_rows, n_features, eps),
            ref_fast_layernorm(x, gamma, beta, n_rows, n_features, eps),
            f"{n_rows} x {n_features}, eps {eps}, of {x}, {gamma}, {beta}",
        )


@pytest.mark.parametrize(
    ("x", "gamma", "beta", "n_rows", "n_features", "pattern"),
    [
        ([1.0] * 3, [1.0] * 2, [0.0] * 2, 2, 2, r"fast_layernorm: x holds 3 values.*4"),
        ([1.0] * 4, [1.0] * 1, [0.0] * 2, 2, 2, r"fast_layernorm: gamma holds 1 value but.*2"),
        ([1.0] * 4, [1.0] * 2, [0.0] * 1, 2, 2, r"fast_layernorm: beta holds 1 value but.*2"),
        ([1.0] * 4, [1.0] * 2, [], 1, 2, r"fast_layernorm: beta holds 0 values.*2"),
        # The product of the counts is taken exactly: 65536 x 65536 does not wrap to 0.
        ([1.0] * 4, [1.0] * 4, [0.0] * 4, 65536, 65536, r"fast_layernorm: x holds 4 values"),
        ([1.0] * 4, [1.0] * 4, [0.0] * 4, INT32_MAX, 2, r"fast_layernorm: x holds 4 values"),
    ],
)
def test_fast_layernorm_rejects_short_inputs(x, gamma, beta, n_rows, n_features, pattern):
    with pytest.raises(ValueError, match=pattern):
        fast_layernorm(x, gamma, beta, n_rows, n_features, 0.0)


# ---------------------------------------------------------------------------------------------
# fast_embedding
# ---------------------------------------------------------------------------------------------

TABLE = [10, 11, 20, 21]


@pytest.mark.parametrize(
    ("indices", "weight", "vocab_size", "embed_dim", "expected"),
    [
        ([1, 0], TABLE, 2, 2, [20.0, 21.0, 10.0, 11.0]),
        ([5, -1, 1], TABLE, 2, 2, [0.0, 0.0, 0.0, 0.0, 20.0, 21.0]),
        ([1.9, -0.5, -1.0], TABLE, 2, 2, [20.0, 21.0, 10.0, 11.0, 0.0, 0.0]),
        ([NAN, INF], [10, 11], 1, 2, [0.0, 0.0, 0.0, 0.0]),
        ([-INF, -0.0, 0.999], [10, 11], 1, 2, [0.0, 0.0, 10.0, 11.0, 10.0, 11.0]),
        # vocab_size bounds the accepted indices even when the table has more rows.
        ([2], [1, 2, 3], 2, 1, [0.0]),
        # A vocab_size larger than the table is fine while every accepted row lies inside it.
        ([1, 0], TABLE, 100, 2, [20.0, 21.0, 10.0, 11.0]),
        ([1, 100, 1e300], TABLE, 100, 2, [20.0, 21.0, 0.0, 0.0, 0.0, 0.0]),
        # Outside the 32-bit range gives a zero row, whatever vocab_size allows.
        ([2147483648.0, -2147483649.0, 4294967296.0], [7.0], INT32_MAX, 1, [0.0, 0.0, 0.0]),
        ([2147483647.0, 2147483647.9], [7.0], INT32_MAX, 1, [0.0, 0.0]),
        ([-2147483648.0, -2147483648.5], [7.0], INT32_MAX, 1, [0.0, 0.0]),
        ([0, 1], TABLE, 0, 2, [0.0] * 4),
        ([0, 1], TABLE, -3, 2, [0.0] * 4),
        ([1], [10, 11], 2, 0, []),
        ([], [10, 11], 2, -1, []),
        ([], [], 5, 3, []),
        # Rows are copied bit for bit.
        ([0, 0], [NAN, -0.0, INF], 1, 3, [NAN, -0.0, INF, NAN, -0.0, INF]),
    ],
)
def test_fast_embedding_values(indices, weight, vocab_size, embed_dim, expected):
    assert_same(fast_embedding(indices, weight, vocab_size, embed_dim), expected)


def test_fast_embedding_random():
    rng = random.Random(1234567)
    odd = [*NON_FINITE, -0.0, *PAST_INT32, *HUGE, 0.5, -0.999]
    for _ in range(300):
        vocab = rng.randint(0, 10)
        dim = rng.choice([0, 1, 2, 3, 4, 5, 7, 8, 9, 17, 33])
        weight = values(rng, vocab * dim + rng.choice([0, 0, 3]), p_special=0.1)
        indices = []
        for _ in range(rng.randint(0, 12)):
            r = rng.random()
            if r < 0.6:
                indices.append(float(rng.randint(-3, vocab + 2)))
            elif r < 0.8:
                indices.append(rng.uniform(-2.0, vocab + 2.0))
            else:
                indices.append(rng.choice(odd))
        assert_same(
            fast_embedding(indices, weight, vocab, dim),
            ref_embedding(indices, weight, vocab, dim),
            f"indices {indices}, vocab {vocab}, dim {dim}",
        )


@pytest.mark.parametrize(
    ("indices", "weight", "vocab_size", "embed_dim", "pattern"),
    [
        ([3], TABLE, 10, 2, r"fast_embedding: indices\[0\] selects row 3.*weight holds 4 values"),
        ([0, 1, 2.5], TABLE, 3, 2, r"fast_embedding: indices\[2\] selects row 2"),
        ([1], [1.0, 2.0, 3.0], 5, 2, r"fast_embedding: indices\[0\] selects row 1"),
        # Row times embed_dim is taken exactly: 1073741824 x 2 must not wrap.
        (
            [1073741824.0],
            TABLE,
            INT32_MAX,
            2,
            r"fast_embedding: indices\[0\] selects row 1073741824",
        ),
        # A negative result length is refused as the vector of that length is made, with the
        # standard library's own message.
        ([1], [10, 11], 2, -1, r"^cannot create std::vector larger than max_size\(\)$"),
    ],
)
def test_fast_embedding_rejects_bad_arguments(indices, weight, vocab_size, embed_dim, pattern):
    with pytest.raises(ValueError, match=pattern):
        fast_embedding(indices, weight, vocab_size, embed_dim)


# ---------------------------------------------------------------------------------------------
# Calling conventions shared by all seven kernels
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", [n for n in KERNELS if n != "fast_sum"])
def test_results_are_fresh_lists(name):
    factory, args, _ = KERNELS[name]
    kernel = factory()
    copies = [list(a) if isinstance(a, list) else a for a in args]
    first = kernel(*args)
    assert type(first) is list
    assert all(type(v) is float for v in first)
    assert all(first is not a for a in args)
    expected = list(first)
    first.append(123.0)
    first[0] = 99.0
    second = kernel(*args)
    assert second is not first
    assert_same(second, expected)
    # The inputs are copied in, never written.
    assert args == tuple(copies)


@pytest.mark.parametrize(
    "call",
    [
        # Tuples, generators, dict views, ranges and NumPy arrays convert like lists; any element
        # that converts to float is accepted.
        lambda: fast_add((1.0, 2.0), (3, 4)),
        lambda: fast_add((x for x in [1.0, 2.0]), {3.0: 0, 4.0: 0}.keys()),
        lambda: fast_add(np.array([1.0, 2.0]), np.array([3, 4])),
        lambda: fast_add(range(1, 3), [3.0, 4.0]),
        lambda: fast_add([Fraction(1, 1), Decimal("2")], [np.float64(3.0), np.int64(4)]),
    ],
)
def test_fast_add_accepts_any_number_sequence(call):
    assert_same(call(), [4.0, 6.0])


@pytest.mark.parametrize(
    "call",
    [
        lambda: fast_matmul((1, 2, 3, 4), (2, 2), (5, 6, 7, 8), (2, 2)),
        lambda: fast_matmul(
            np.arange(1.0, 5.0), np.array([2, 2]), (x for x in [5, 6, 7, 8]), [2, 2]
        ),
        lambda: fast_matmul([1, 2, 3, 4], [np.int32(2), np.int64(2)], [5, 6, 7, 8], (2, 2)),
    ],
)
def test_fast_matmul_accepts_sequences(call):
    assert_same(call(), [19.0, 22.0, 43.0, 50.0])


@pytest.mark.parametrize(
    "call",
    [
        lambda: fast_sum("123"),
        lambda: fast_sum(b"123"),
        lambda: fast_sum(1.0),
        lambda: fast_sum([1.0, "2"]),
        lambda: fast_sum([1.0, None]),
        # An int too large for a double cannot be converted.
        lambda: fast_sum([10**400]),
        lambda: fast_add([1.0], "1"),
        lambda: fast_relu([[1.0]]),
        # Shape entries must be ints that fit 32 bits; floats (NumPy's too) are refused.
        lambda: fast_matmul([1.0], [1.0, 1], [1.0], [1, 1]),
        lambda: fast_matmul([1.0], [1, 1], [1.0], [1, 2**31]),
        lambda: fast_matmul([1.0], np.array([1.0, 1.0]), [1.0], [1, 1]),
        lambda: fast_log_softmax([1.0], [1], 0.0),
        lambda: fast_log_softmax([1.0], [1], 2**31),
        lambda: fast_log_softmax([1.0], [1.5], 0),
        lambda: fast_log_softmax([1.0], [1], None),
        lambda: fast_layernorm([1.0], [1.0], [0.0], 1.0, 1, 0.0),
        lambda: fast_layernorm([1.0], [1.0], [0.0], 1, 1, "0"),
        lambda: fast_layernorm([1.0], [1.0], [0.0], 1, 2**31, 0.0),
        lambda: fast_embedding([0], [1.0], 1, 1.0),
        lambda: fast_embedding([0], [1.0], -(2**31) - 1, 1),
        lambda: fast_embedding("0", [1.0], 1, 1),
    ],
)
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_embedding_indices_may_be_ints_or_floats():
    assert_same(fast_embedding([1, 0.0, 1.0], TABLE, 2, 2), [20.0, 21.0, 10.0, 11.0, 20.0, 21.0])
