"""What the tests share besides the references: tensors made to order, graphs run once, the
check of the error contract around a failing operator, one pool of special values, the tables
of a valid call of every builder and of every positional-only entry, and the installed stub.

The benchmark imports this module too, so it needs the module under test and NumPy but not
pytest.
"""

import re
from importlib.metadata import files
from math import prod
from pathlib import Path

import numpy as np

import qel_core
from qel_core import QelGraph, QelTensor
from reference import INF, MAX, MIN_NORMAL, NAN, TINY, assert_same

SENTINEL = -1234.5  # pre-filled into outputs to show which positions an operator writes

# ---------------------------------------------------------------- the pool of special values
#
# One pool, in groups by what each one catches; a test draws from the groups that its operator
# can get wrong, and SPECIALS is all of them.

NON_FINITE = [NAN, INF, -INF]  # NaN must neither vanish nor become a maximum; inf - inf is NaN
ZEROS = [0.0, -0.0]  # each operation keeps or loses the sign exactly as IEEE says
SUBNORMAL = [TINY, -TINY, 3 * TINY, 5 * TINY, 3 * MIN_NORMAL / 7]  # stay subnormal, round there
SMALLEST_NORMAL = [MIN_NORMAL, -MIN_NORMAL]  # a quotient by 2^k becomes subnormal and rounds
HUGE = [MAX, -MAX, 1e300, -1e300]  # sums and products overflow
ABSORBING = [1e16, -1e16, 1.0, -1.0]  # 1e16 + 1.0 rounds back to 1e16: a sum's order shows
BELOW_SHIFT = [-2e18]  # below the -1e18 that log-softmax starts its shift at
PAST_INT32 = [2147483648.0, -2147483649.0]  # the first values that truncate outside 32 bits
SPECIALS = [
    *NON_FINITE,
    *ZEROS,
    *SUBNORMAL,
    *SMALLEST_NORMAL,
    *HUGE,
    *ABSORBING,
    *BELOW_SHIFT,
    *PAST_INT32,
]
NEAR_ZERO = [*SUBNORMAL, *SMALLEST_NORMAL]
# Ordinary values, exact and inexact, of many magnitudes, for pools that are more than extremes.
ORDINARY = [0.5, 2.0, -2.5, 3.0, 7.5, 0.1, 1.0 / 3.0, -2.25, 1e-10, 1e-300, -1e5, 123456.789]

# ---------------------------------------------------------------- tensors


def tensor(values, shape=None, strides_from=None) -> QelTensor:
    """A tensor holding `values` as doubles, of `shape` (a NumPy array's own shape by default).
    With strides_from, it is built on that shape and then given `shape`, so that its stored
    strides are those of strides_from."""
    if isinstance(values, np.ndarray):
        data, own_shape = values.ravel(), list(values.shape)
    else:
        data, own_shape = [float(v) for v in values], None
    shape = own_shape if shape is None else shape
    t = QelTensor(data, shape if strides_from is None else strides_from)
    if strides_from is not None:
        t.shape = shape
    return t


def filled(shape, extra: int = 0, value: float = SENTINEL) -> QelTensor:
    """A tensor of `shape` whose data, `extra` values longer than its size, holds `value`."""
    return QelTensor([value] * (max(prod(shape), 0) + extra), shape)


def numbered(n: int) -> list[float]:
    """n distinct values, to see where each one lands."""
    return [100.0 + i for i in range(n)]


# ---------------------------------------------------------------- running graphs


def graph_of(*builders) -> QelGraph:
    """A graph of the operators that `builders` append, in order; not run."""
    g = QelGraph()
    for build in builders:
        build(g)
    return g


def run_graph(*builders) -> QelGraph:
    """graph_of(*builders), run once."""
    g = graph_of(*builders)
    g.run()
    return g


def run_op(name: str, *args) -> QelGraph:
    """A graph of the one operator that builder `name` appends with `args`, run once."""
    return run_graph(lambda g: getattr(g, name)(*args))


def run_and_expect_error(build, watched, exc, match, graph=None) -> str:
    """Runs marker operators around the one that `build` appends (to `graph`, or to a fresh
    one): the run must raise `exc` there, naming it as operator 2 of 3, after the marker before
    it and without the marker after it, and leave every tensor in `watched` unchanged. `match`
    is searched for in the rest of the message, which is returned."""
    src = QelTensor([6.0], [])
    before = QelTensor([0.0], [1])
    after = QelTensor([0.0], [1])
    g = QelGraph() if graph is None else graph
    g.add_expand(src, before)
    build(g)  # building validates nothing
    g.add_expand(src, after)
    snapshot = [t.data for t in watched]
    try:
        g.run()
    except exc as error:
        message = str(error)
    else:
        raise AssertionError(f"run() did not raise {exc.__name__}")
    prefix = "run(): operator 2 of 3, "
    assert message.startswith(prefix), message
    assert re.search(match, message[len(prefix) :]), (match, message)
    assert_same(before.data, [6.0])
    assert_same(after.data, [0.0])
    for t, old in zip(watched, snapshot, strict=True):
        assert_same(t.data, old)
    return message[len(prefix) :]


def exactly(message: str) -> str:
    """The pattern that matches `message` and nothing longer or shorter."""
    return f"^{re.escape(message)}$"


# ---------------------------------------------------------------- tables


def _square(*values) -> QelTensor:
    return tensor(values, [2, 2])


def _vector(*values) -> QelTensor:
    return tensor(values, [len(values)])


# A valid call of every builder: name -> (fresh arguments, positions of its tensor arguments).
BUILDER_CALLS = {
    "add_matmul": (
        lambda: [_square(1, 2, 3, 4), _square(5, 6, 7, 8), _square(9, 9, 9, 9)],
        [0, 1, 2],
    ),
    "add_binary": (
        lambda: [_square(1, 2, 3, 4), _square(5, 6, 7, 8), _square(9, 9, 9, 9), "+"],
        [0, 1, 2],
    ),
    "add_relu": (lambda: [_square(-1, 2, -3, 4), _square(9, 9, 9, 9)], [0, 1]),
    "add_cat": (
        lambda: [[_square(1, 2, 3, 4), _square(5, 6, 7, 8)], QelTensor([9.0] * 8, [4, 2]), 0],
        [1],
    ),
    "add_transpose": (lambda: [_square(1, 2, 3, 4), _square(9, 9, 9, 9), 0, 1], [0, 1]),
    "add_select": (lambda: [_square(1, 2, 3, 4), _vector(9, 9), 0, 1], [0, 1]),
    "add_expand": (lambda: [_vector(1, 2), _square(9, 9, 9, 9)], [0, 1]),
    "add_log_softmax": (lambda: [_square(1, 2, 3, 4), _square(9, 9, 9, 9), 1], [0, 1]),
    "add_accuracy": (lambda: [_square(0, 1, 1, 0), _vector(1, 0)], [0, 1]),
    "add_mean": (lambda: [_square(1, 2, 3, 4), _vector(9, 9), 0], [0, 1]),
    "add_layernorm": (
        lambda: [_square(1, 2, 3, 4), _vector(1, 1), _vector(0, 0), _square(9, 9, 9, 9), 1e-5],
        [0, 1, 2, 3],
    ),
}


def _with_none_at(name, position):
    def make():
        args = BUILDER_CALLS[name][0]()
        args[position] = None
        return name, args

    return make


def _cat_inputs_with(position, element):
    def make():
        args = BUILDER_CALLS["add_cat"][0]()
        args[0].insert(position, element)
        return "add_cat", args

    return make


def _cat_inputs_none():
    args = BUILDER_CALLS["add_cat"][0]()
    args[0] = None
    return "add_cat", args


# Every way of passing something other than a tensor where a builder expects one: None for each
# tensor parameter, None or a float inside the sequence given to add_cat, and None for that
# sequence. Each entry makes a fresh (builder name, arguments) pair.
NOT_A_TENSOR = {
    **{
        f"{name} argument {position}": _with_none_at(name, position)
        for name, (_, positions) in BUILDER_CALLS.items()
        for position in positions
    },
    **{f"add_cat None at input {p}": _cat_inputs_with(p, None) for p in (0, 1, 2)},
    "add_cat float at input 1": _cat_inputs_with(1, 3.0),
    "add_cat None for the inputs": _cat_inputs_none,
}


def _tensor(n=2) -> QelTensor:
    return QelTensor([1.0] * n, [n])


# Every entry without parameter names, with a valid positional call and the names that the
# engine gives its parameters: (callable factory, arguments, engine names).
POSITIONAL_ONLY = {
    "QelTensor.size": (lambda: _tensor().size, (), ()),
    "QelTensor.tolist": (lambda: _tensor().tolist, (), ()),
    "QelGraph.add_matmul": (
        lambda: QelGraph().add_matmul,
        (QelTensor([1.0], [1, 1]), QelTensor([1.0], [1, 1]), QelTensor([0.0], [1, 1])),
        ("a", "b", "out"),
    ),
    "QelGraph.add_binary": (
        lambda: QelGraph().add_binary,
        (_tensor(), _tensor(), _tensor(), "+"),
        ("a", "b", "out", "op"),
    ),
    "QelGraph.add_relu": (lambda: QelGraph().add_relu, (_tensor(), _tensor()), ("in", "out")),
    "QelGraph.add_cat": (
        lambda: QelGraph().add_cat,
        ([_tensor()], _tensor(), 0),
        ("in", "out", "axis"),
    ),
    "QelGraph.add_transpose": (
        lambda: QelGraph().add_transpose,
        (_tensor(), _tensor(), 0, 0),
        ("in", "out", "dim0", "dim1"),
    ),
    "QelGraph.add_select": (
        lambda: QelGraph().add_select,
        (_tensor(), _tensor(), 0, 0),
        ("in", "out", "axis", "index"),
    ),
    "QelGraph.add_expand": (lambda: QelGraph().add_expand, (_tensor(), _tensor()), ("in", "out")),
    "QelGraph.add_log_softmax": (
        lambda: QelGraph().add_log_softmax,
        (_tensor(), _tensor(), 0),
        ("in", "out", "axis"),
    ),
    "QelGraph.add_accuracy": (
        lambda: QelGraph().add_accuracy,
        (_tensor(), _tensor()),
        ("logits", "targets"),
    ),
    "QelGraph.add_mean": (
        lambda: QelGraph().add_mean,
        (_tensor(), _tensor(), 0),
        ("in", "out", "axis"),
    ),
    "QelGraph.add_layernorm": (
        lambda: QelGraph().add_layernorm,
        (_tensor(), _tensor(), _tensor(), _tensor(), 1e-5),
        ("x", "gamma", "beta", "out", "eps"),
    ),
    "QelGraph.run": (lambda: QelGraph().run, (), ()),
    "QelGraph.get_accuracy": (lambda: QelGraph().get_accuracy, (), ()),
    "QelGraph.reset_metrics": (lambda: QelGraph().reset_metrics, (), ()),
    "QelGraph.clear": (lambda: QelGraph().clear, (), ()),
    "fast_matmul": (
        lambda: qel_core.fast_matmul,
        ([1.0, 2.0, 3.0, 4.0], [2, 2], [5.0, 6.0, 7.0, 8.0], [2, 2]),
        ("a", "a_shape", "b", "b_shape"),
    ),
    "fast_add": (lambda: qel_core.fast_add, ([1.0, 2.0], [3.0, 4.0]), ("a", "b")),
    "fast_relu": (lambda: qel_core.fast_relu, ([-1.0, 2.0],), ("a",)),
    "fast_sum": (lambda: qel_core.fast_sum, ([1.0, 2.0],), ("a",)),
    "fast_layernorm": (
        lambda: qel_core.fast_layernorm,
        ([1.0, 2.0, 3.0, 4.0], [1.0, 1.0], [0.0, 0.0], 2, 2, 1e-5),
        ("x", "gamma", "beta", "n_rows", "n_features", "eps"),
    ),
    "fast_embedding": (
        lambda: qel_core.fast_embedding,
        ([1.0, 0.0], [10.0, 11.0, 20.0, 21.0], 2, 2),
        ("indices", "weight", "vocab_size", "embed_dim"),
    ),
    "fast_log_softmax": (
        lambda: qel_core.fast_log_softmax,
        ([1.0, 2.0, 3.0], [3], 0),
        ("in", "shape", "axis"),
    ),
}


# ---------------------------------------------------------------- the type stub


def installed_stub() -> Path:
    """The stub as the wheel installed it, found through the distribution's file list."""
    stubs = [f for f in files("qel_core") or [] if f.match("qel_core-stubs/__init__.pyi")]
    assert len(stubs) == 1, f"the wheel installs {len(stubs)} qel_core-stubs/__init__.pyi"
    return Path(stubs[0].locate())
