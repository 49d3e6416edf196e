"""LogSoftmaxOp, MeanOp and LayerNormOp run through QelGraph, checked bit for bit."""

import itertools
import math
import random
import re

import pytest

from exact import assert_same
from qel_core import QelGraph, QelTensor

SENTINEL = 7.25  # pre-filled into outputs to show which positions an operator writes
NAN = math.nan
INF = math.inf


def tensor(values, shape):
    return QelTensor([float(v) for v in values], shape)


def filled(n, value=SENTINEL):
    return QelTensor([value] * n, [n])


def run(*builders):
    graph = QelGraph()
    for build in builders:
        build(graph)
    graph.run()
    return graph


# ---------------------------------------------------------------------------
# Independent references. Lanes and rows are found by enumerating multi-indices
# and turning each into a row-major offset, not by the operators' outer/inner
# arithmetic. exp/log/sqrt are the C library's; the wrappers only give log(0)
# and sqrt(<0) and x/0 their C results instead of Python exceptions.


def c_log(x):
    return -INF if x == 0.0 else math.log(x)


def c_sqrt(x):
    return NAN if x < 0.0 else math.sqrt(x)


def c_div(x, y):
    if y != 0.0:
        return x / y
    if math.isnan(x) or x == 0.0:
        return NAN
    return math.copysign(INF, x) * math.copysign(1.0, y)


def offset(index, shape):
    pos = 0
    for i, extent in zip(index, shape, strict=True):
        pos = pos * extent + i
    return pos


def lanes(shape, axis):
    """Row-major list of lanes; each lane lists the offsets along `axis`, ascending."""
    ax = axis + len(shape) if axis < 0 else axis
    rest = [range(n) for d, n in enumerate(shape) if d != ax]
    result = []
    for idx in itertools.product(*rest):
        lane = []
        for k in range(shape[ax]):
            full = list(idx)
            full.insert(ax, k)
            lane.append(offset(full, shape))
        result.append(lane)
    return result


def log_softmax_lane(lane):
    shift = -1e18
    for v in lane:
        if shift < v:
            shift = v
    total = 0.0
    for v in lane:
        total = total + math.exp(v - shift)
    log_sum_exp = shift + c_log(total)
    return [v - log_sum_exp for v in lane]


def ref_log_softmax(data, shape, axis, out):
    out = list(out)
    for lane in lanes(shape, axis):
        for pos, v in zip(lane, log_softmax_lane([data[p] for p in lane]), strict=True):
            out[pos] = v
    return out


def ref_mean(data, shape, axis, out_len):
    out = [0.0] * out_len
    ax = axis + len(shape) if axis < 0 else axis
    denom = shape[ax] or 1
    for p, lane in enumerate(lanes(shape, axis)):
        if not lane:
            continue
        acc = 0.0
        for q in lane:
            acc = acc + data[q] / denom
        out[p] = acc
    return out


def layernorm_row(row, gamma, beta, eps):
    n = len(row)
    total = 0.0
    for v in row:
        total = total + v
    mean = total / n
    var_sum = 0.0
    for v in row:
        diff = v - mean
        var_sum = var_sum + diff * diff
    std = c_sqrt(var_sum / n + eps)
    return [c_div(v - mean, std) * gamma[f] + beta[f] for f, v in enumerate(row)]


def ref_layernorm(data, shape, gamma, beta, eps, out):
    out = list(out)
    n = shape[-1]
    if n == 0:
        return out
    for idx in itertools.product(*[range(e) for e in shape[:-1]]):
        start = offset([*idx, 0], shape)
        row = data[start : start + n]
        out[start : start + n] = layernorm_row(row, gamma, beta, eps)
    return out


# ---------------------------------------------------------------------------
# LogSoftmaxOp


@pytest.mark.parametrize("axis", [1, -1])
def test_log_softmax_of_one_two_three(axis):
    x = tensor([1, 2, 3], [1, 3])
    out = QelTensor.zeros([1, 3])
    run(lambda g: g.add_log_softmax(x, out, axis))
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
    out = filled(len(lane))
    run(lambda g: g.add_log_softmax(x, out, 0))
    assert_same(out.data, expected)


def test_log_softmax_axis_zero_runs_down_the_columns():
    x = tensor([1, 2, 3, 4, 6, 8], [2, 3])
    out = QelTensor.zeros([2, 3])
    run(lambda g: g.add_log_softmax(x, out, 0))
    columns = [log_softmax_lane([a, b]) for a, b in [(1.0, 4.0), (2.0, 6.0), (3.0, 8.0)]]
    assert_same(out.data, [c[0] for c in columns] + [c[1] for c in columns])


def test_log_softmax_bad_lane_leaves_other_lanes_alone():
    x = tensor([-INF, -INF, 1, 2, NAN, 0], [3, 2])
    out = QelTensor.zeros([3, 2])
    run(lambda g: g.add_log_softmax(x, out, -1))
    assert_same(out.data, [NAN, NAN, *log_softmax_lane([1.0, 2.0]), NAN, NAN])


@pytest.mark.parametrize("axis", [0, 1, 2, -1, -2, -3])
def test_log_softmax_in_place_matches_separate_output(axis):
    values = [0.5 * i - 3.0 for i in range(24)]
    separate_in = tensor(values, [2, 3, 4])
    separate_out = QelTensor.zeros([2, 3, 4])
    shared = tensor(values, [2, 3, 4])
    run(
        lambda g: g.add_log_softmax(separate_in, separate_out, axis),
        lambda g: g.add_log_softmax(shared, shared, axis),
    )
    assert_same(shared.data, separate_out.data)
    assert_same(separate_out.data, ref_log_softmax(values, [2, 3, 4], axis, [0.0] * 24))


def test_log_softmax_writes_only_the_lanes_and_ignores_out_shape():
    x = tensor([1, 2, 3, 4], [2, 2])
    out = QelTensor([SENTINEL] * 7, [7, 1, 1])
    run(lambda g: g.add_log_softmax(x, out, 1))
    assert_same(
        out.data, [*log_softmax_lane([1.0, 2.0]), *log_softmax_lane([3.0, 4.0])] + [SENTINEL] * 3
    )


@pytest.mark.parametrize(("shape", "axis"), [([2, 0, 3], 1), ([0, 3], 1), ([3, 0], 0), ([0], -1)])
def test_log_softmax_with_no_lanes_or_empty_lanes_writes_nothing(shape, axis):
    x = QelTensor([], shape)
    out = filled(4)
    run(lambda g: g.add_log_softmax(x, out, axis))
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
    run(lambda g: g.add_mean(x, out, axis))
    assert_same(out.data, expected)
    assert_same(out.data, ref_mean([float(v) for v in values], [2, 3], axis, len(expected)))


def test_mean_of_negative_zeros_is_positive_zero():
    x = tensor([-0.0, -0.0], [2])
    out = filled(1)
    run(lambda g: g.add_mean(x, out, 0))
    assert_same(out.data, [0.0])


def test_mean_run_twice_overwrites_and_zeroes_surplus():
    x = tensor([1, 2, 3, 4, 5, 6], [2, 3])
    out = filled(5)
    graph = run(lambda g: g.add_mean(x, out, 1))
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
    out = filled(out_len)
    run(lambda g: g.add_mean(x, out, axis))
    assert_same(out.data, [0.0] * out_len)


# ---------------------------------------------------------------------------
# LayerNormOp


def test_layernorm_one_to_four():
    x = tensor([1, 2, 3, 4], [1, 4])
    out = QelTensor.zeros([1, 4])
    ones, zeros = tensor([1] * 4, [4]), QelTensor.zeros([4])
    run(lambda g: g.add_layernorm(x, ones, zeros, out, 0.0))
    expected = [-1.3416407864998738, -0.4472135954999579, 0.4472135954999579, 1.3416407864998738]
    assert_same(out.data, expected)
    assert_same(out.data, ref_layernorm(x.data, [1, 4], ones.data, zeros.data, 0.0, [0.0] * 4))


@pytest.mark.parametrize(
    ("eps", "expected"),
    [(0.0, [NAN] * 4), (1e-5, [0.5, -1.0, 0.25, 3.0])],
)
def test_layernorm_constant_row(eps, expected):
    x = tensor([2, 2, 2, 2], [4])
    gamma, beta = tensor([1, 2, 3, 4], [4]), tensor([0.5, -1.0, 0.25, 3.0], [4])
    out = QelTensor.zeros([4])
    run(lambda g: g.add_layernorm(x, gamma, beta, out, eps))
    assert_same(out.data, expected)


def test_layernorm_normalises_every_row_of_a_rank_3_tensor():
    values = [((7 * i) % 11) * 0.3 - 1.0 for i in range(24)]
    x = tensor(values, [2, 3, 4])
    gamma, beta = tensor([1.5, -0.5, 2.0, 0.25], [2, 2]), tensor([0.1, 0.2, -0.3, 4.0], [1, 4])
    out = QelTensor([SENTINEL] * 26, [26])
    run(lambda g: g.add_layernorm(x, gamma, beta, out, 1e-5))
    expected = []
    for r in range(6):
        expected += layernorm_row(values[4 * r : 4 * r + 4], gamma.data, beta.data, 1e-5)
    assert_same(out.data, [*expected, SENTINEL, SENTINEL])


def test_layernorm_in_place_and_longer_gamma_beta():
    values = [3.0, -1.0, 0.5, 8.0, 8.0, 2.0]
    gamma, beta = tensor([2, 0.5, 1, 9], [4]), tensor([1, 1, -1, 9], [4])
    separate_out = QelTensor.zeros([2, 3])
    shared = tensor(values, [2, 3])
    source = tensor(values, [2, 3])
    run(
        lambda g: g.add_layernorm(source, gamma, beta, separate_out, 0.25),
        lambda g: g.add_layernorm(shared, gamma, beta, shared, 0.25),
    )
    expected = layernorm_row(values[:3], gamma.data, beta.data, 0.25)
    expected += layernorm_row(values[3:], gamma.data, beta.data, 0.25)
    assert_same(separate_out.data, expected)
    assert_same(shared.data, expected)


@pytest.mark.parametrize("shape", [[3, 0], [0], [0, 4], [2, 0, 4]])
def test_layernorm_with_no_rows_or_features_writes_nothing(shape):
    x = QelTensor([], shape)
    params = QelTensor.zeros([shape[-1]])
    out = filled(3)
    run(lambda g: g.add_layernorm(x, params, params, out, 1e-5))
    assert_same(out.data, [SENTINEL] * 3)


# ---------------------------------------------------------------------------
# Randomised comparison with the references

EXTREMES = [NAN, INF, -INF, 0.0, -0.0, 1e300, -1e300, -2e18, 5e-324]


def random_value(rng):
    r = rng.random()
    if r < 0.12:
        return rng.choice(EXTREMES)
    if r < 0.25:
        return float(rng.randint(-2, 2))  # exact values and ties
    return rng.uniform(-20.0, 20.0)


def random_case(rng):
    shape = [rng.choice([0, 1, 1, 2, 2, 3, 3]) for _ in range(rng.randint(1, 4))]
    size = math.prod(shape)
    spare = rng.choice([0, 0, 1, 3])  # data beyond the shape must be ignored
    data = [random_value(rng) for _ in range(size + spare)]
    return shape, size, data


def test_log_softmax_random_against_reference():
    rng = random.Random(20240611)
    for _ in range(150):
        shape, size, data = random_case(rng)
        for axis in range(-len(shape), len(shape)):
            x = QelTensor(data, shape)
            if rng.random() < 0.25:
                run(lambda g, x=x, axis=axis: g.add_log_softmax(x, x, axis))
                expected = ref_log_softmax(data, shape, axis, data)
                assert_same(x.data, expected)
                continue
            out = filled(size + rng.choice([0, 2]))
            expected = ref_log_softmax(data, shape, axis, out.data)
            run(lambda g, x=x, out=out, axis=axis: g.add_log_softmax(x, out, axis))
            assert_same(out.data, expected)
            assert_same(x.data, data)


def test_mean_random_against_reference():
    rng = random.Random(7)
    for _ in range(150):
        shape, _, data = random_case(rng)
        for axis in range(-len(shape), len(shape)):
            reduced = math.prod(e for d, e in enumerate(shape) if d != axis % len(shape))
            out = filled(reduced + rng.choice([0, 2]))
            expected = ref_mean(data, shape, axis, len(out.data))
            x = QelTensor(data, shape)
            run(lambda g, x=x, out=out, axis=axis: g.add_mean(x, out, axis))
            assert_same(out.data, expected)


def test_layernorm_random_against_reference():
    rng = random.Random(99)
    for _ in range(300):
        shape, size, data = random_case(rng)
        n = shape[-1]
        gamma = [random_value(rng) for _ in range(n + rng.choice([0, 1]))]
        beta = [random_value(rng) for _ in range(n + rng.choice([0, 1]))]
        eps = rng.choice([0.0, -0.0, 1e-5, 0.5, 1.0])
        x = QelTensor(data, shape)
        g_t, b_t = QelTensor(gamma, [len(gamma)]), QelTensor(beta, [len(beta)])
        if rng.random() < 0.25:
            run(lambda g, x=x, g_t=g_t, b_t=b_t, eps=eps: g.add_layernorm(x, g_t, b_t, x, eps))
            assert_same(x.data, ref_layernorm(data, shape, gamma, beta, eps, data))
            continue
        out = filled(size + rng.choice([0, 2]))
        expected = ref_layernorm(data, shape, gamma, beta, eps, out.data)
        run(
            lambda g, x=x, g_t=g_t, b_t=b_t, out=out, eps=eps: g.add_layernorm(
                x, g_t, b_t, out, eps
            )
        )
        assert_same(out.data, expected)


# ---------------------------------------------------------------------------
# Error contract: checked when run() reaches the operator, before it writes.


def x23():
    return tensor(range(6), [2, 3])


def ln(x, gamma=3, beta=3):
    return lambda g, out: g.add_layernorm(
        x, QelTensor.zeros([gamma]), QelTensor.zeros([beta]), out, 1e-5
    )


ERROR_CASES = {
    "log_softmax axis past the end": (
        lambda g, out: g.add_log_softmax(x23(), out, 5),
        6,
        IndexError,
        ["LogSoftmaxOp", "5"],
    ),
    "log_softmax axis before the start": (
        lambda g, out: g.add_log_softmax(x23(), out, -3),
        6,
        IndexError,
        ["LogSoftmaxOp", "-3"],
    ),
    "log_softmax rank 0, axis 0": (
        lambda g, out: g.add_log_softmax(tensor([1], []), out, 0),
        1,
        IndexError,
        ["LogSoftmaxOp", "0"],
    ),
    "log_softmax rank 0, axis -1": (
        lambda g, out: g.add_log_softmax(tensor([1], []), out, -1),
        1,
        IndexError,
        ["LogSoftmaxOp", "-1"],
    ),
    "log_softmax negative extent": (
        lambda g, out: g.add_log_softmax(tensor(range(6), [2, -3]), out, 0),
        6,
        ValueError,
        ["LogSoftmaxOp", "-3"],
    ),
    "log_softmax short in": (
        lambda g, out: g.add_log_softmax(tensor(range(5), [2, 3]), out, 1),
        6,
        ValueError,
        ["LogSoftmaxOp", "in", "5", "6"],
    ),
    "log_softmax short out": (
        lambda g, out: g.add_log_softmax(x23(), out, 1),
        5,
        ValueError,
        ["LogSoftmaxOp", "out", "5", "6"],
    ),
    "mean axis past the end": (
        lambda g, out: g.add_mean(x23(), out, 2),
        3,
        IndexError,
        ["MeanOp", "2"],
    ),
    "mean axis before the start": (
        lambda g, out: g.add_mean(x23(), out, -3),
        3,
        IndexError,
        ["MeanOp", "-3"],
    ),
    "mean rank 0": (
        lambda g, out: g.add_mean(tensor([1], []), out, 0),
        1,
        IndexError,
        ["MeanOp", "0"],
    ),
    "mean negative extent": (
        lambda g, out: g.add_mean(tensor(range(6), [-2, 3]), out, 1),
        3,
        ValueError,
        ["MeanOp", "-2"],
    ),
    "mean short in": (
        lambda g, out: g.add_mean(tensor(range(5), [2, 3]), out, 1),
        2,
        ValueError,
        ["MeanOp", "in", "5", "6"],
    ),
    "mean short out": (
        lambda g, out: g.add_mean(x23(), out, 0),
        2,
        ValueError,
        ["MeanOp", "out", "2", "3"],
    ),
    "layernorm rank 0": (ln(tensor([1], [])), 1, ValueError, ["LayerNormOp", "x"]),
    "layernorm negative leading extent": (
        ln(tensor(range(6), [-2, 3])),
        6,
        ValueError,
        ["LayerNormOp", "x", "-2"],
    ),
    "layernorm negative last extent": (
        ln(tensor(range(6), [2, -3])),
        6,
        ValueError,
        ["LayerNormOp", "x", "-3"],
    ),
    "layernorm short x": (
        ln(tensor(range(5), [2, 3])),
        6,
        ValueError,
        ["LayerNormOp", "x", "5", "6"],
    ),
    "layernorm short out": (ln(x23()), 5, ValueError, ["LayerNormOp", "out", "5", "6"]),
    "layernorm short gamma": (
        ln(x23(), gamma=2),
        6,
        ValueError,
        ["LayerNormOp", "gamma", "2", "3"],
    ),
    "layernorm short beta": (ln(x23(), beta=2), 6, ValueError, ["LayerNormOp", "beta", "2", "3"]),
}


@pytest.mark.parametrize(
    ("add_op", "out_len", "error", "words"), ERROR_CASES.values(), ids=ERROR_CASES
)
def test_invalid_input_stops_the_run_before_writing(add_op, out_len, error, words):
    before_in, before_out = tensor([1], [1]), tensor([-1], [1])
    after_in, after_out = tensor([2], [1]), tensor([-1], [1])
    out = filled(out_len)
    graph = QelGraph()
    graph.add_relu(before_in, before_out)
    add_op(graph, out)
    graph.add_relu(after_in, after_out)
    with pytest.raises(error, match=words[0]) as info:
        graph.run()
    for word in words[1:]:
        assert re.search(rf"(?<![\w-]){re.escape(word)}(?!\w)", str(info.value)), (word, info.value)
    assert_same(out.data, [SENTINEL] * out_len)
    assert_same(before_out.data, [1.0])
    assert_same(after_out.data, [-1.0])


NONE_CASES = {
    "log_softmax in": lambda g, t: g.add_log_softmax(None, t, 0),
    "log_softmax out": lambda g, t: g.add_log_softmax(t, None, 0),
    "mean in": lambda g, t: g.add_mean(None, t, 0),
    "mean out": lambda g, t: g.add_mean(t, None, 0),
    "layernorm x": lambda g, t: g.add_layernorm(None, t, t, t, 0.0),
    "layernorm gamma": lambda g, t: g.add_layernorm(t, None, t, t, 0.0),
    "layernorm beta": lambda g, t: g.add_layernorm(t, t, None, t, 0.0),
    "layernorm out": lambda g, t: g.add_layernorm(t, t, t, None, 0.0),
}


@pytest.mark.parametrize("add_op", NONE_CASES.values(), ids=NONE_CASES)
def test_none_tensor_is_rejected_by_the_builder(add_op):
    t = tensor([1, 2], [2])
    source, dest = tensor([3], [1]), tensor([-1], [1])
    graph = QelGraph()
    with pytest.raises(TypeError):
        add_op(graph, t)
    graph.add_relu(source, dest)
    graph.run()  # nothing half-built was appended ahead of the ReLU
    assert_same(dest.data, [3.0])
    assert_same(t.data, [1.0, 2.0])
