"""What the tests and the fuzzer compare the module with, written from the specified algorithms
and sharing no code with it: the IEEE helpers, the row-major layout, a plain-Python reference
for every operator and kernel (each sum in one accumulator, in the specified order; math.exp,
math.log and math.sqrt are the same C library functions the module calls, with IEEE results
where Python would raise), the run-and-expect-error check of the error contract, and the tables
of every tensor parameter (for None) and of every positional-only entry.

The operator references take data as lists and shapes as the operator reads them, and return
the output's new data (or, for ref_binary, write it into a list that may alias an operand). The
kernel references take any arguments and return the result, or INVALID for a call that the
module must refuse.
"""

import itertools
import math
import re
import struct
from math import prod

import numpy as np

import qel_core
from qel_core import QelGraph, QelTensor

# ---------------------------------------------------------------- constants

NAN = math.nan
INF = math.inf
TINY = 5e-324  # the smallest subnormal
MIN_NORMAL = 2.2250738585072014e-308
MAX = 1.7976931348623157e308
INT32_MAX = 2**31 - 1
SENTINEL = -1234.5  # pre-filled into outputs to show which positions an operator writes
OPS = ["+", "-", "*", "/"]

# Values that vectorised code tends to get wrong: NaN must not propagate through ReLU or become
# a maximum, signed zeros keep or lose their sign exactly as IEEE says, huge values overflow,
# subnormals stay subnormal.
SPECIALS = [NAN, INF, -INF, 0.0, -0.0, TINY, -TINY, MIN_NORMAL, MAX, -MAX, 1e16, -1e16, 1.0, -1.0]

# ---------------------------------------------------------------- IEEE doubles


def bits(x: float) -> int:
    """The IEEE-754 binary64 pattern of x; distinguishes -0.0 from +0.0."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same(x: float, y: float) -> bool:
    """True when x and y are the same double: equal bits, or both NaN (any payload)."""
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return bits(x) == bits(y)


def assert_same(actual, expected, case=None) -> None:
    """Asserts two float sequences agree element for element, bit for bit; `case` describes the
    input in the failure message (random loops pass it so that a failure can be reproduced)."""
    actual, expected = list(actual), list(expected)
    where = f"{case}: " if case is not None else ""
    assert len(actual) == len(expected), f"{where}length {len(actual)} != {len(expected)}"
    for i, (a, e) in enumerate(zip(actual, expected, strict=True)):
        assert same(a, e), f"{where}element {i}: {a!r} ({bits(a):#018x}) != {e!r} ({bits(e):#018x})"


def assert_same_array(actual: np.ndarray, expected: np.ndarray, case) -> None:
    """assert_same for NumPy arrays of any shape."""
    got, want = np.asarray(actual, dtype=np.float64).ravel(), np.asarray(expected).ravel()
    assert got.shape == want.shape, f"{case}: {got.size} values, expected {want.size}"
    match = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
    if not match.all():
        i = int(np.argmin(match))
        raise AssertionError(f"{case}: element {i} is {got[i]!r}, expected {want[i]!r}")


def c_log(x: float) -> float:
    """The C library's log: -inf at 0 (math.log raises), NaN below."""
    if x == 0.0:
        return -INF
    return NAN if x < 0.0 else math.log(x)


def c_sqrt(x: float) -> float:
    """The C library's sqrt: NaN below 0 (math.sqrt raises)."""
    return NAN if x < 0.0 else math.sqrt(x)


def c_div(x: float, y: float) -> float:
    """IEEE division, which Python refuses for a zero divisor."""
    if y != 0.0:
        return x / y
    if math.isnan(x) or x == 0.0:
        return NAN
    return math.copysign(INF, x) * math.copysign(1.0, y)


# ---------------------------------------------------------------- row-major layout


def row_major_strides(shape: list[int]) -> list[int]:
    """Distance in elements between neighbouring indices of each dimension; the last is 1."""
    return [prod(shape[k + 1 :]) for k in range(len(shape))]


def normalise(axis: int, rank: int) -> int:
    """A negative axis counts from the end, once."""
    return axis + rank if axis < 0 else axis


def unravel(i: int, shape: list[int]) -> list[int]:
    """The multi-index of position i in row-major order."""
    index = [0] * len(shape)
    for d in range(len(shape) - 1, -1, -1):
        index[d] = i % shape[d]
        i //= shape[d]
    return index


def offset(index, shape) -> int:
    """The row-major position of a multi-index."""
    pos = 0
    for i, extent in zip(index, shape, strict=True):
        pos = pos * extent + i
    return pos


def lanes(shape: list[int], axis: int) -> list[list[int]]:
    """Every lane along `axis`, in row-major order of the other indices; each lane lists its
    positions in ascending order along the axis. Found by enumerating multi-indices, not by the
    operators' outer/inner arithmetic."""
    ax = normalise(axis, len(shape))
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


def filled(shape: list[int], extra: int = 0, value: float = SENTINEL) -> QelTensor:
    """A tensor of `shape` whose data, `extra` values longer than its size, holds `value`."""
    return QelTensor([value] * (max(prod(shape), 0) + extra), shape)


def numbered(n: int) -> list[float]:
    """n distinct values, to see where each one lands."""
    return [100.0 + i for i in range(n)]


# ---------------------------------------------------------------- element-wise


def apply_op(op: str, x: float, y: float) -> float:
    if op == "+":
        return x + y
    if op == "-":
        return x - y
    if op == "*":
        return x * y
    # "/": a zero divisor of either sign becomes 1e-10; NaN divisors stay as they are.
    if y == 0.0:
        y = 1e-10
    return x / y


def ref_binary(a_shape, a_data, b_shape, b_data, out_shape, out_data, op) -> None:
    """Writes into the list out_data, element by element, exactly as the operator does, with a
    fresh multi-index per element. a_data and b_data may be the very list out_data (aliasing);
    reads then see earlier writes."""
    if op not in OPS:
        return
    r = len(out_shape)
    a_strides, b_strides = row_major_strides(a_shape), row_major_strides(b_shape)

    def at(shape, strides, index):
        ra = len(shape)
        # An extent of 1 contributes nothing, so leading extents of 1 beyond the output's rank
        # never look up an output index.
        return sum(0 if shape[j] == 1 else index[r - ra + j] * strides[j] for j in range(ra))

    for i in range(prod(out_shape)):
        index = unravel(i, out_shape)
        x = a_data[at(a_shape, a_strides, index)]
        y = b_data[at(b_shape, b_strides, index)]
        out_data[i] = apply_op(op, x, y)


def ref_relu(a):
    # Strictly greater than zero keeps the value; NaN, -0.0 and negatives become +0.0.
    return [x if x > 0.0 else 0.0 for x in a]


def ref_add(a, b):
    return [a[i] + b[i] for i in range(len(a))]


def ref_sum(a) -> float:
    acc = 0.0
    for x in a:
        acc = acc + x
    return acc


# ---------------------------------------------------------------- matrix product


def ref_matmul(a_shape, a, b_shape, b) -> list[float]:
    """The batch x M x N result block, each element summed from +0.0 over increasing k."""
    m, k = a_shape[-2], a_shape[-1]
    n = b_shape[-1]
    b_step = k * n if len(b_shape) > 2 else 0
    out = []
    for t in range(prod(a_shape[:-2])):
        a0, b0 = t * m * k, t * b_step
        cols = [b[b0 + j : b0 + k * n : n] for j in range(n)]
        for i in range(m):
            row = a[a0 + i * k : a0 + (i + 1) * k]
            for col in cols:
                acc = 0.0
                for x, y in zip(row, col, strict=True):
                    acc = acc + x * y
                out.append(acc)
    return out


def ref_matmul_arrays(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """ref_matmul for large NumPy operands: a loop over k of whole rank-1 updates, which rounds
    every element in the same order."""
    acc = np.zeros((*a.shape[:-1], b.shape[-1]))
    with np.errstate(all="ignore"):
        for k in range(a.shape[-1]):
            acc = acc + a[..., :, k, None] * b[..., k, None, :]
    return acc


# ---------------------------------------------------------------- reductions and normalisation


def ref_log_softmax_lane(lane) -> list[float]:
    shift = -1e18
    for v in lane:
        if shift < v:
            shift = v
    total = 0.0
    for v in lane:
        total = total + math.exp(v - shift)
    log_sum_exp = shift + c_log(total)
    return [v - log_sum_exp for v in lane]


def ref_log_softmax(data, shape, axis, out) -> list[float]:
    """A copy of out with every lane of data along `axis` replaced by its log-softmax."""
    out = list(out)
    for lane in lanes(shape, axis):
        for pos, v in zip(lane, ref_log_softmax_lane([data[p] for p in lane]), strict=True):
            out[pos] = v
    return out


def ref_mean(data, shape, axis, out_len) -> list[float]:
    """out_len values: the means along `axis` (each term divided before it is added), then
    zeros."""
    out = [0.0] * out_len
    denom = shape[normalise(axis, len(shape))] or 1
    for p, lane in enumerate(lanes(shape, axis)):
        if not lane:
            continue
        acc = 0.0
        for q in lane:
            acc = acc + data[q] / denom
        out[p] = acc
    return out


def ref_layernorm_row(row, gamma, beta, eps) -> list[float]:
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


def ref_layernorm(x, gamma, beta, n_rows, n_features, eps, out) -> list[float]:
    """A copy of out with rows 0 .. n_rows - 1 of x (n_features values each) normalised."""
    out = list(out)
    for r in range(max(n_rows, 0) if n_features > 0 else 0):
        start = r * n_features
        out[start : start + n_features] = ref_layernorm_row(
            x[start : start + n_features], gamma, beta, eps
        )
    return out


def ref_accuracy(logits, shape, targets) -> tuple[int, int]:
    """(correct, total) for one execution, using the first maximum of each row."""
    classes = shape[-1]
    batch = prod(shape) // classes
    correct = 0
    for i in range(batch):
        row = logits[i * classes : (i + 1) * classes]
        pred = 0
        for c in range(1, classes):
            if row[c] > row[pred]:
                pred = c
        correct += pred == int(targets[i])
    return correct, batch


# ---------------------------------------------------------------- shape operators


def ref_cat(inputs, out_shape, out_data, axis) -> list[float]:
    """inputs: (shape, data) pairs laid one after another from position 0 of the axis."""
    ax = normalise(axis, len(out_shape))
    outer = prod(out_shape[:ax])
    inner = prod(out_shape[ax + 1 :])
    res = list(out_data)
    if not inputs or outer < 1:
        return res
    start = 0
    for shape, data in inputs:
        run_len = shape[ax] * inner
        for i in range(outer):
            dst = (i * out_shape[ax] + start) * inner
            res[dst : dst + run_len] = data[i * run_len : (i + 1) * run_len]
        start += shape[ax]
    return res


def ref_transpose(
    in_shape, in_data, out_strides, out_rank, out_data, dim0, dim1, in_place=False
) -> list[float]:
    """in_place: out is the input tensor itself (out_data is its data), so each value is read
    where the earlier writes of the same execution left it."""
    rank = len(in_shape)
    d0, d1 = normalise(dim0, rank), normalise(dim1, rank)
    res = list(out_data)
    src = res if in_place else in_data
    for i in range(prod(in_shape)):
        idx = unravel(i, in_shape)
        idx[d0], idx[d1] = idx[d1], idx[d0]
        res[sum(idx[j] * out_strides[j] for j in range(out_rank))] = src[i]
    return res


def ref_select(in_shape, in_data, out_data, axis, index) -> list[float]:
    ax = normalise(axis, len(in_shape))
    outer = prod(in_shape[:ax])
    inner = prod(in_shape[ax + 1 :])
    res = list(out_data)
    for i in range(outer):
        src = (i * in_shape[ax] + index) * inner
        res[i * inner : (i + 1) * inner] = in_data[src : src + inner]
    return res


def ref_expand(in_shape, in_strides, in_data, out_shape, out_data) -> list[float]:
    r_in, r_out = len(in_shape), len(out_shape)
    res = list(out_data)
    for i in range(prod(out_shape)):
        idx = unravel(i, out_shape)
        in_idx = 0
        for j in range(r_in):
            if in_shape[j] != 1:
                in_idx += idx[j + r_out - r_in] * in_strides[j]
        res[i] = in_data[in_idx]
    return res


def embedding_row(v: float, vocab_size: int) -> int:
    """The row an index selects: truncated toward zero, or -1 for none."""
    if not -2147483649.0 < v < 2147483648.0:
        return -1
    r = math.trunc(v)
    return r if 0 <= r < vocab_size else -1


def ref_embedding(indices, weight, vocab_size, embed_dim) -> list[float]:
    out = []
    for v in indices:
        r = embedding_row(v, vocab_size)
        if r >= 0:
            out.extend(weight[r * embed_dim : (r + 1) * embed_dim])
        else:
            out.extend([0.0] * embed_dim)
    return out


# ---------------------------------------------------------------- kernels: result or INVALID

INVALID = "invalid"


def _too_many(shape) -> bool:
    return prod(shape) > INT32_MAX


def ref_fast_add(a, b):
    return INVALID if len(b) < len(a) else ref_add(a, b)


def ref_fast_matmul(a, a_shape, b, b_shape):
    if len(a_shape) < 2 or not b_shape or min(a_shape + b_shape) < 0:
        return INVALID
    out_shape = [*a_shape[:-1], b_shape[-1]]
    if _too_many(a_shape) or _too_many(b_shape) or _too_many(out_shape):
        return INVALID
    k, n = a_shape[-1], b_shape[-1]
    b_matrices = prod(a_shape[:-2]) if len(b_shape) > 2 else 1
    if len(a) < prod(a_shape) or len(b) < b_matrices * k * n:
        return INVALID
    return ref_matmul(a_shape, a, b_shape, b)


def ref_fast_log_softmax(x, shape, axis):
    rank = len(shape)
    if rank == 0 or not -rank <= axis < rank or min(shape) < 0 or _too_many(shape):
        return INVALID
    if len(x) < prod(shape):
        return INVALID
    return ref_log_softmax(x, shape, axis, [0.0] * prod(shape))


def ref_fast_layernorm(x, gamma, beta, n_rows, n_features, eps):
    out = [0.0] * len(x)
    if n_rows <= 0 or n_features <= 0:
        return out
    if len(x) < n_rows * n_features or len(gamma) < n_features or len(beta) < n_features:
        return INVALID
    return ref_layernorm(x, gamma, beta, n_rows, n_features, eps, out)


def ref_fast_embedding(indices, weight, vocab_size, embed_dim):
    count = len(indices) * embed_dim
    if count > INT32_MAX or count < 0:
        return INVALID
    rows = [embedding_row(v, vocab_size) for v in indices]
    if embed_dim > 0 and any(r >= 0 and (r + 1) * embed_dim > len(weight) for r in rows):
        return INVALID
    return ref_embedding(indices, weight, vocab_size, embed_dim)


KERNEL_REFERENCES = {
    "fast_add": ref_fast_add,
    "fast_relu": ref_relu,
    "fast_sum": ref_sum,
    "fast_matmul": ref_fast_matmul,
    "fast_log_softmax": ref_fast_log_softmax,
    "fast_layernorm": ref_fast_layernorm,
    "fast_embedding": ref_fast_embedding,
}


def assert_kernel_agrees(name: str, function, args, refusals) -> None:
    """function(*args), the module's kernel `name`, must return the reference's result bit for
    bit, or raise one of `refusals` exactly when the reference refuses the call."""
    expected = KERNEL_REFERENCES[name](*args)
    try:
        result = function(*args)
    except refusals:
        assert expected is INVALID, f"{name}{args!r} refused a valid call"
        return
    assert expected is not INVALID, f"{name}{args!r} accepted an invalid call"
    if isinstance(expected, float):
        assert type(result) is float, f"{name} returned {type(result).__name__}"
        result, expected = [result], [expected]
    assert_same(result, expected, f"{name}{args!r}")


def result_count(name: str, args) -> int:
    """How many values a kernel call would return, to keep campaigns away from huge results."""
    if name == "fast_matmul":
        a_shape, b_shape = args[1], args[3]
        if len(a_shape) < 2 or not b_shape:
            return 0
        return max(prod([*a_shape[:-1], b_shape[-1]]), 0)
    if name == "fast_log_softmax":
        return max(prod(args[1]), 0)
    if name == "fast_embedding":
        return max(len(args[0]) * args[3], 0)
    return len(args[0])


# ---------------------------------------------------------------- running graphs


def run_graph(*builders) -> QelGraph:
    """A graph of the operators that `builders` append, run once."""
    g = QelGraph()
    for build in builders:
        build(g)
    g.run()
    return g


def run_and_expect_error(build, watched, exc, match):
    """Runs marker operators around the one that `build` appends: the run must raise `exc`
    there, naming it as operator 2 of 3, after the marker before it and without the marker after
    it, and leave every tensor in `watched` unchanged. `match` is searched for in the rest of
    the message."""
    src = QelTensor([6.0], [])
    before = QelTensor([0.0], [1])
    after = QelTensor([0.0], [1])
    g = QelGraph()
    g.add_expand(src, before)
    build(g)  # building validates nothing
    g.add_expand(src, after)
    snapshot = [t.data for t in watched]
    import pytest  # here, so that the benchmark can use the references without pytest

    with pytest.raises(exc) as info:
        g.run()
    prefix = "run(): operator 2 of 3, "
    message = str(info.value)
    assert message.startswith(prefix), message
    assert re.search(match, message[len(prefix) :]), (match, message)
    assert_same(before.data, [6.0])
    assert_same(after.data, [0.0])
    for t, old in zip(watched, snapshot, strict=True):
        assert_same(t.data, old)
    return message[len(prefix) :]


# ---------------------------------------------------------------- tables


def _square(*values) -> QelTensor:
    return QelTensor([float(v) for v in values], [2, 2])


def _vector(*values) -> QelTensor:
    return QelTensor([float(v) for v in values], [len(values)])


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
        ("in", "out", "d0", "d1"),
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
        ("x", "g", "b", "out", "eps"),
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
