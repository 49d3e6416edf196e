"""LogSoftmaxOp, MeanOp and LayerNormOp run through QelGraph, checked bit for bit."""

import random
import re
from math import prod

import pytest

import targets
from harness import (
    BELOW_SHIFT,
    HUGE,
    NEAR_ZERO,
    NON_FINITE,
    SENTINEL,
    ZEROS,
    filled,
    run_and_expect_error,
    run_graph,
    run_op,
    tensor,
)
from qel_core import QelTensor, fast_layernorm
from reference import (
    INF,
    NAN,
    assert_same,
    ref_layernorm,
    ref_layernorm_row,
    ref_log_softmax,
    ref_log_softmax_lane,
    ref_mean,
)


def layernorm_of(data, shape, gamma, beta, eps, out):
    """ref_layernorm over the rows of a tensor of `shape`."""
    n = shape[-1]
    return ref_layernorm(data, gamma, beta, prod(shape) // n if n else 0, n, eps, out)


# ---------------------------------------------------------------------------
# LogSoftmaxOp


@pytest.mark.parametrize("axis", [1, -1])
def test_log_softmax_of_one_two_three(axis):
    x = tensor([1, 2, 3], [1, 3])
    out = QelTensor.zeros([1, 3])
    run_op("add_log_softmax", x, out, axis)
    assert_same(out.data, [-2.4076059644443806, -1.4076059644443806, -0.4076059644443806])


@pytest.mark.parametrize(
    ("lane", "expected"),
    [
        pytest.param([0, 0, 0], [-1.0986122886681098] * 3, id="zeros give -log 3"),
        # log_sum_exp = 1000 + log 2 is rounded before the subtraction.
        pytest.param([1000, 1000], [-0.6931471805598903] * 2, id="large equal values"),
        # The shift stays at -1e18, every exp underflows to 0, log gives -inf,
        # so x - (-inf) is +inf; shifting by the lane's own maximum would give 0, -1e18.
        pytest.param([-2e18, -3e18], [INF, INF], id="all below the -1e18 shift"),
        pytest.param([-INF, -INF, -INF], [NAN] * 3, id="all -inf"),
        pytest.param([1.0, NAN, 2.0], [NAN] * 3, id="NaN spreads over its lane"),
        pytest.param([NAN, 1.0], [NAN] * 2, id="leading NaN"),
        pytest.param([INF, 1.0], [NAN] * 2, id="+inf"),
        pytest.param([-INF, 0.0], [-INF, 0.0], id="-inf beside a finite value"),
        pytest.param([-0.0], [-0.0], id="-0.0 alone keeps its sign"),
    ],
)
def test_log_softmax_lane_values(lane, expected):
    x = tensor(lane, [len(lane)])
    out = filled([len(lane)])
    run_op("add_log_softmax", x, out, 0)
    assert_same(out.data, expected)


def test_log_softmax_axis_zero_runs_down_the_columns():
    x = tensor([1, 2, 3, 4, 6, 8], [2, 3])
    out = QelTensor.zeros([2, 3])
    run_op("add_log_softmax", x, out, 0)
    columns = [ref_log_softmax_lane([a, b]) for a, b in [(1.0, 4.0), (2.0, 6.0), (3.0, 8.0)]]
    assert_same(out.data, [c[0] for c in columns] + [c[1] for c in columns])


def test_log_softmax_bad_lane_leaves_other_lanes_alone():
    x = tensor([-INF, -INF, 1, 2, NAN, 0], [3, 2])
    out = QelTensor.zeros([3, 2])
    run_op("add_log_softmax", x, out, -1)
    assert_same(out.data, [NAN, NAN, *ref_log_softmax_lane([1.0, 2.0]), NAN, NAN])


@pytest.mark.parametrize("axis", [0, 1, 2, -1, -2, -3])
def test_log_softmax_in_place_matches_separate_output(axis):
    values = [0.5 * i - 3.0 for i in range(24)]
    separate_in = tensor(values, [2, 3, 4])
    separate_out = QelTensor.zeros([2, 3, 4])
    shared = tensor(values, [2, 3, 4])
    run_graph(
        lambda g: g.add_log_softmax(separate_in, separate_out, axis),
        lambda g: g.add_log_softmax(shared, shared, axis),
    )
    assert_same(shared.data, separate_out.data)
    assert_same(separate_out.data, ref_log_softmax(values, [2, 3, 4], axis, [0.0] * 24))


def test_log_softmax_writes_only_the_lanes_and_ignores_out_shape():
    x = tensor([1, 2, 3, 4], [2, 2])
    out = QelTensor([SENTINEL] * 7, [7, 1, 1])
    run_op("add_log_softmax", x, out, 1)
    assert_same(
        out.data,
        [*ref_log_softmax_lane([1.0, 2.0]), *ref_log_softmax_lane([3.0, 4.0])] + [SENTINEL] * 3,
    )


@pytest.mark.parametrize(("shape", "axis"), [([2, 0, 3], 1), ([0, 3], 1), ([3, 0], 0), ([0], -1)])
def test_log_softmax_with_no_lanes_or_empty_lanes_writes_nothing(shape, axis):
    x = QelTensor([], shape)
    out = filled([4])
    run_op("add_log_softmax", x, out, axis)
    assert_same(out.data, [SENTINEL] * 4)


# ---------------------------------------------------------------------------
# MeanOp


@pytest.mark.parametrize(
    ("values", "axis", "expected"),
    [
        # Each term is divided before it is added: (0.1 + 0.2 + 0.3) / 3 would be
        # 0.20000000000000004.
        pytest.param([0.1, 0.2, 0.3, 3, 6, 9], 1, [0.2, 6.0], id="axis 1"),
        pytest.param([0.1, 0.2, 0.3, 3, 6, 9], -1, [0.2, 6.0], id="axis -1"),
        # Summing first would overflow to inf; halving each term does not.
        pytest.param([1e308, 1, -0.0, 1e308, 3, -0.0], 0, [1e308, 2.0, 0.0], id="axis 0"),
        pytest.param([1e308, 1, -0.0, 1e308, 3, -0.0], -2, [1e308, 2.0, 0.0], id="axis -2"),
    ],
)
def test_mean_divides_each_term(values, axis, expected):
    x = tensor(values, [2, 3])
    out = QelTensor.zeros([len(expected)])
    run_op("add_mean", x, out, axis)
    assert_same(out.data, expected)
    assert_same(out.data, ref_mean([float(v) for v in values], [2, 3], axis, len(expected)))


def test_mean_of_negative_zeros_is_positive_zero():
    x = tensor([-0.0, -0.0], [2])
    out = filled([1])
    run_op("add_mean", x, out, 0)
    assert_same(out.data, [0.0])


def test_mean_run_twice_overwrites_and_zeroes_surplus():
    x = tensor([1, 2, 3, 4, 5, 6], [2, 3])
    out = filled([5])
    graph = run_op("add_mean", x, out, 1)
    first = out.data
    assert_same(first, [1 / 3 + 2 / 3 + 3 / 3, 4 / 3 + 5 / 3 + 6 / 3, 0.0, 0.0, 0.0])
    graph.run()
    assert_same(out.data, first)


@pytest.mark.parametrize(
    ("shape", "axis", "out_len"),
    [
        ([2, 0], 1, 4),
        ([2, 0], 1, 1),
        ([0, 3], 1, 3),
        ([0, 3], 0, 2),
        ([2, 0, 3], -2, 6),
        ([0], 0, 2),
    ],
)
def test_mean_over_nothing_leaves_out_all_zeros(shape, axis, out_len):
    x = QelTensor([], shape)
    out = filled([out_len])
    run_op("add_mean", x, out, axis)
    assert_same(out.data, [0.0] * out_len)


# ---------------------------------------------------------------------------
# LayerNormOp


def test_layernorm_one_to_four():
    x = tensor([1, 2, 3, 4], [1, 4])
    out = QelTensor.zeros([1, 4])
    ones, zeros = tensor([1] * 4, [4]), QelTensor.zeros([4])
    run_op("add_layernorm", x, ones, zeros, out, 0.0)
    expected = [-1.3416407864998738, -0.4472135954999579, 0.4472135954999579, 1.3416407864998738]
    assert_same(out.data, expected)
    assert_same(out.data, layernorm_of(x.data, [1, 4], ones.data, zeros.data, 0.0, [0.0] * 4))


@pytest.mark.parametrize(
    ("eps", "expected"),
    [(0.0, [NAN] * 4), (1e-5, [0.5, -1.0, 0.25, 3.0])],
)
def test_layernorm_constant_row(eps, expected):
    x = tensor([2, 2, 2, 2], [4])
    gamma, beta = tensor([1, 2, 3, 4], [4]), tensor([0.5, -1.0, 0.25, 3.0], [4])
    out = QelTensor.zeros([4])
    run_op("add_layernorm", x, gamma, beta, out, eps)
    assert_same(out.data, expected)


def test_layernorm_normalises_every_row_of_a_rank_3_tensor():
    values = [((7 * i) % 11) * 0.3 - 1.0 for i in range(24)]
    x = tensor(values, [2, 3, 4])
    gamma, beta = tensor([1.5, -0.5, 2.0, 0.25], [2, 2]), tensor([0.1, 0.2, -0.3, 4.0], [1, 4])
    out = QelTensor([SENTINEL] * 26, [26])
    run_op("add_layernorm", x, gamma, beta, out, 1e-5)
    expected = []
    for r in range(6):
        expected += ref_layernorm_row(values[4 * r : 4 * r + 4], gamma.data, beta.data, 1e-5)
    assert_same(out.data, [*expected, SENTINEL, SENTINEL])


def test_layernorm_in_place_and_longer_gamma_beta():
    values = [3.0, -1.0, 0.5, 8.0, 8.0, 2.0]
    gamma, beta = tensor([2, 0.5, 1, 9], [4]), tensor([1, 1, -1, 9], [4])
    separate_out = QelTensor.zeros([2, 3])
    shared = tensor(values, [2, 3])
    source = tensor(values, [2, 3])
    run_graph(
        lambda g: g.add_layernorm(source, gamma, beta, separate_out, 0.25),
        lambda g: g.add_layernorm(shared, gamma, beta, shared, 0.25),
    )
    expected = ref_layernorm_row(values[:3], gamma.data, beta.data, 0.25)
    expected += ref_layernorm_row(values[3:], gamma.data, beta.data, 0.25)
    assert_same(separate_out.data, expected)
    assert_same(shared.data, expected)


@pytest.mark.parametrize("shape", [[3, 0], [0], [0, 4], [2, 0, 4]])
def test_layernorm_with_no_rows_or_features_writes_nothing(shape):
    x = QelTensor([], shape)
    params = QelTensor.zeros([shape[-1]])
    out = filled([3])
    run_op("add_layernorm", x, params, params, out, 1e-5)
    assert_same(out.data, [SENTINEL] * 3)


# ---------------------------------------------------------------------------
# Error contract: checked when run() reaches the operator, before it writes.


def x23():
    return tensor(range(6), [2, 3])


def ln(x, gamma=3, beta=3):
    return lambda g, out: g.add_layernorm(
        x, QelTensor.zeros([gamma]), QelTensor.zeros([beta]), out, 1e-5
    )


def along(name, x, axis):
    return lambda g, out: getattr(g, name)(x, out, axis)


def axis_cases(name, needed):
    """The ways to misuse an operator along one axis of in, whose out needs needed(shape, axis)
    values: (build, out length, error, words of the message)."""
    n = needed([2, 3], 1)
    return {
        f"{name} axis past the end": (along(name, x23(), 2), n, IndexError, [name, "2"]),
        f"{name} axis before the start": (along(name, x23(), -3), n, IndexError, [name, "-3"]),
        f"{name} rank 0, axis 0": (along(name, tensor([1], []), 0), 1, IndexError, [name, "0"]),
        f"{name} rank 0, axis -1": (along(name, tensor([1], []), -1), 1, IndexError, [name, "-1"]),
        f"{name} negative last extent": (
            along(name, tensor(range(6), [2, -3]), 0),
            6,
            ValueError,
            [name, "-3"],
        ),
        f"{name} negative leading extent": (
            along(name, tensor(range(6), [-2, 3]), 1),
            6,
            ValueError,
            [name, "-2"],
        ),
        f"{name} short in": (
            along(name, tensor(range(5), [2, 3]), 1),
            n,
            ValueError,
            [name, "in", "5", "6"],
        ),
        f"{name} short out": (
            along(name, x23(), 1),
            n - 1,
            ValueError,
            [name, "out", str(n - 1), str(n)],
        ),
    }


ERROR_CASES = {
    **axis_cases("add_log_softmax", lambda shape, axis: prod(shape)),
    **axis_cases("add_mean", lambda shape, axis: prod(shape) // shape[axis]),
    "layernorm rank 0": (ln(tensor([1], [])), 1, ValueError, ["add_layernorm", "x"]),
    "layernorm negative leading extent": (
        ln(tensor(range(6), [-2, 3])),
        6,
        ValueError,
        ["add_layernorm", "x", "-2"],
    ),
    "layernorm negative last extent": (
        ln(tensor(range(6), [2, -3])),
        6,
        ValueError,
        ["add_layernorm", "x", "-3"],
    ),
    "layernorm short x": (
        ln(tensor(range(5), [2, 3])),
        6,
        ValueError,
        ["add_layernorm", "x", "5", "6"],
    ),
    "layernorm short out": (ln(x23()), 5, ValueError, ["add_layernorm", "out", "5", "6"]),
    "layernorm short gamma": (
        ln(x23(), gamma=2),
        6,
        ValueError,
        ["add_layernorm", "gamma", "2", "3"],
    ),
    "layernorm short beta": (ln(x23(), beta=2), 6, ValueError, ["add_layernorm", "beta", "2", "3"]),
}


@pytest.mark.parametrize(
    ("add_op", "out_len", "error", "words"), ERROR_CASES.values(), ids=ERROR_CASES
)
def test_invalid_input_stops_the_run_before_writing(add_op, out_len, error, words):
    out = filled([out_len])
    message = run_and_expect_error(lambda g: add_op(g, out), [out], error, f"^{words[0]}: ")
    for word in words[1:]:
        assert re.search(rf"(?<![\w-]){re.escape(word)}(?!\w)", message), (word, message)


# ---------------------------------------------------------------------------
# Every vector target. Mean, layer normalisation and the passes of log-softmax around its exps
# run in vector loops chosen for the CPU, some with one row per vector lane; these cases cross
# every vector width and row group (counts that are no multiple of the lane count), the column
# blocks and row panels, on every target this machine runs.

COUNTS = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 40]


# Values whose quotients by a power of two round: subnormals, and normals that become
# subnormal. Dividing by 2^k and multiplying by 2^-k must give the same bits for all of them.
TINY_VALUES = NEAR_ZERO


def lane_values(rng, n):
    """Mixed magnitudes, a few specials and tiny values; signed zeros beside each other."""
    pool = [*NON_FINITE, *ZEROS, *HUGE, *BELOW_SHIFT, *TINY_VALUES]
    return [rng.choice(pool) if rng.random() < 0.1 else rng.uniform(-20, 20) for _ in range(n)]


def finite_values(rng, n):
    return [rng.choice(TINY_VALUES) if rng.random() < 0.2 else rng.uniform(-5, 5) for _ in range(n)]


@pytest.mark.parametrize("n", COUNTS)
def test_mean_along_the_last_axis_on_every_target(each_target, n):
    rng = random.Random(n)
    for rows in range(1, 21):
        data = finite_values(rng, rows * n)
        if rows % 4 == 0:
            data[rng.randrange(rows * n)] = rng.choice([NAN, INF, -INF])
        out = filled([rows + 1])
        run_op("add_mean", QelTensor(data, [rows, n]), out, -1)
        expected = ref_mean(data, [rows, n], -1, rows + 1)
        assert_same(out.data, expected, f"{each_target} [{rows}, {n}] axis -1 of {data}")


@pytest.mark.parametrize("inner", [*range(1, 41), 63, 64, 65])
def test_mean_along_a_leading_axis_on_every_target(each_target, inner):
    rng = random.Random(inner)
    for n in (1, 2, 15, 16, 17, 33, 64):
        for shape, axis in (([n, inner], 0), ([2, n, inner], 1)):
            data = finite_values(rng, prod(shape))
            out = filled([prod(shape) // n + 1])
            run_op("add_mean", QelTensor(data, shape), out, axis)
            expected = ref_mean(data, shape, axis, len(out.data))
            assert_same(out.data, expected, f"{each_target} {shape} axis {axis}")


@pytest.mark.parametrize("n", [2, 4, 8, 16, 1024, 1000])
def test_mean_by_a_power_of_two_rounds_as_the_division(each_target, n):
    # The terms are tiny values, so every quotient by a power of two rounds in the subnormal
    # range; 1000 is no power of two and divides.
    data = [TINY_VALUES[i % len(TINY_VALUES)] * (1 + i % 5) for i in range(3 * n)]
    for shape, axis in (([3, n], 1), ([n, 3], 0)):
        out = filled([3])
        run_op("add_mean", QelTensor(data, shape), out, axis)
        assert_same(out.data, ref_mean(data, shape, axis, 3), f"{each_target} {shape} axis {axis}")


@pytest.mark.parametrize("n_features", [1, 2, 3, 7, 8, 9, 16, 17, 40])
def test_layernorm_rows_on_every_target(each_target, stores, n_features):
    # Rows of every length against lines of 8 values: a streamed result sends each row's whole
    # lines with streaming stores and the values on either side as usual; in place it never
    # streams.
    rng = random.Random(n_features)
    gamma = lane_values(rng, n_features)
    beta = lane_values(rng, n_features)
    for rows in range(1, 21):
        data = lane_values(rng, rows * n_features)
        shape = [rows, n_features]
        x, g_t, b_t = (
            QelTensor(data, shape),
            tensor(gamma, [n_features]),
            tensor(beta, [n_features]),
        )
        out = filled([rows * n_features + 1])
        case = f"{each_target} {stores} {shape}"
        streamed = targets.streamed_results()
        run_op("add_layernorm", x, g_t, b_t, out, 1e-5)
        expected = layernorm_of(data, shape, gamma, beta, 1e-5, out.data)
        assert_same(out.data, expected, case)
        assert targets.streamed_results() - streamed == (stores == "streamed"), case
        kernel_out = fast_layernorm(data, gamma, beta, rows, n_features, 1e-5)
        assert_same(kernel_out, expected[:-1], f"{case} fast_layernorm")
        streamed = targets.streamed_results()
        run_op("add_layernorm", x, g_t, b_t, x, 1e-5)
        assert_same(x.data, expected[:-1], f"{case} in place")
        assert targets.streamed_results() == streamed, case


def zero_topped_lane(rng, n):
    """A lane whose maximum is zero, with both signs of zero at random places: a maximum taken
    lane by lane may keep the other sign, which must not change any result."""
    lane = [-rng.uniform(0.0, 30.0) for _ in range(n)]
    for _ in range(1 + n // 4):
        lane[rng.randrange(n)] = rng.choice([0.0, -0.0])
    return lane


@pytest.mark.parametrize("n", [*range(1, 18), 33, 65])
def test_log_softmax_contiguous_lanes_on_every_target(each_target, n):
    rng = random.Random(n)
    for lanes_count in (1, 2, 3, 5):
        for make in (lane_values, zero_topped_lane):
            data = [v for _ in range(lanes_count) for v in make(rng, n)]
            shape = [lanes_count, n]
            out = filled([len(data) + 1])
            run_op("add_log_softmax", QelTensor(data, shape), out, -1)
            expected = ref_log_softmax(data, shape, -1, out.data)
            assert_same(out.data, expected, f"{each_target} {shape} of {data}")
            x = QelTensor(data, shape)
            run_op("add_log_softmax", x, x, 1)
            assert_same(x.data, expected[:-1], f"{each_target} {shape} in place")


@pytest.mark.parametrize(
    ("n", "inners"),
    [
        (1, [2, 3, 7, 8, 9, 17, 33]),
        (3, [2, 5, 8, 16, 255, 256, 257]),
        (130, [2, 9, 247, 248, 249, 252, 253]),
    ],
)
def test_log_softmax_side_by_side_lanes_on_every_target(each_target, n, inners):
    rng = random.Random(n)
    for inner in inners:
        for shape, axis in (([n, inner], 0), ([2, n, inner], -2)):
            data = lane_values(rng, prod(shape))
            out = filled([len(data)])
            run_op("add_log_softmax", QelTensor(data, shape), out, axis)
            expected = ref_log_softmax(data, shape, axis, out.data)
            assert_same(out.data, expected, f"{each_target} {shape} axis {axis}")
