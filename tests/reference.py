"""What the tests, the benchmark and the fuzzer compare the module with, written from the
algorithms the module promises and sharing no code with it: the IEEE helpers, the row-major
layout, a plain-Python reference for every operator and kernel (each sum in one accumulator, in
the order the module promises; math.exp, math.log and math.sqrt are the same C library functions
the module calls, with IEEE results where Python would raise), and NumPy references for large
operands that round every element in the same order.

The operator references take data as lists and shapes as the operator reads them, and return
the output's new data (or, for ref_binary, write it into a list that may alias an operand). The
kernel references take any arguments and return the result, or INVALID for a call that the
module must refuse. Nothing here imports the module under test or pytest.
"""

import itertools
import math
import struct
from math import prod

import numpy as np

# ---------------------------------------------------------------- constants

NAN = math.nan
INF = math.inf
TINY = 5e-324  # the smallest subnormal
MIN_NORMAL = 2.2250738585072014e-308
MAX = 1.7976931348623157e308
INT32_MAX = 2**31 - 1
OPS = ["+", "-", "*", "/"]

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


def differs(actual, expected) -> str | None:
    """None when the two float sequences (or arrays of any shape) hold the same doubles, NaN
    matching NaN of any payload; else where they first differ."""
    got = np.asarray(actual, dtype=np.float64).ravel()
    want = np.asarray(expected, dtype=np.float64).ravel()
    if got.shape != want.shape:
        return f"{got.size} values, expected {want.size}"
    match = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
    if match.all():
        return None
    i = int(np.argmin(match))
    return f"element {i} is {got[i]!r}, expected {want[i]!r}"


def assert_same_array(actual, expected, case) -> None:
    """assert_same for NumPy arrays of any shape."""
    difference = differs(actual, expected)
    assert difference is None, f"{case}: {difference}"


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


def ref_binary_arrays(op: str, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """ref_binary for NumPy operands that broadcast as NumPy does: element by element in IEEE,
    a zero divisor of either sign replaced by 1e-10."""
    with np.errstate(all="ignore"):
        if op == "/":
            return x / np.where(y == 0.0, 1e-10, y)
        return {"+": np.add, "-": np.subtract, "*": np.multiply}[op](x, y)


def ref_relu_arrays(x: np.ndarray) -> np.ndarray:
    return np.where(x > 0.0, x, 0.0)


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


def ref_log_softmax_arrays(x: np.ndarray, axis: int) -> np.ndarray:
    """Every lane of x along `axis` through ref_log_softmax_lane."""
    lanes = np.moveaxis(x, axis, -1)
    out = np.empty_like(lanes)
    for idx in np.ndindex(lanes.shape[:-1]):
        out[idx] = ref_log_softmax_lane(lanes[idx].tolist())
    return np.moveaxis(out, -1, axis)


def ref_mean_arrays(x: np.ndarray, axis: int) -> np.ndarray:
    """ref_mean over whole lanes at once: each term divided before it is added, in order."""
    lanes = np.moveaxis(x, axis, 0)
    acc = np.zeros(lanes.shape[1:])
    with np.errstate(all="ignore"):
        for term in lanes:
            acc = acc + term / lanes.shape[0]
    return acc


def ref_layernorm_arrays(x: np.ndarray, gamma, beta, eps: float) -> np.ndarray:
    """ref_layernorm_row for every row of x (its last axis) at once, in the same order."""
    n = x.shape[-1]
    with np.errstate(all="ignore"):
        total = np.zeros(x.shape[:-1])
        for f in range(n):
            total = total + x[..., f]
        mean = total / n
        var_sum = np.zeros(x.shape[:-1])
        for f in range(n):
            diff = x[..., f] - mean
            var_sum = var_sum + diff * diff
        std = np.sqrt(var_sum / n + eps)
        return (x - mean[..., None]) / std[..., None] * gamma + beta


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


def ref_expand(in_shape, in_strides, in_data, out_shape, out_data, in_place=False) -> list[float]:
    """in_place: out is the input tensor itself (out_data is its data), so each value is read
    where the earlier writes of the same execution left it."""
    r_in, r_out = len(in_shape), len(out_shape)
    res = list(out_data)
    src = res if in_place else in_data
    for i in range(prod(out_shape)):
        idx = unravel(i, out_shape)
        in_idx = 0
        for j in range(r_in):
            if in_shape[j] != 1:
                in_idx += idx[j + r_out - r_in] * in_strides[j]
        res[i] = src[in_idx]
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
