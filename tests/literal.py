"""A literal reference of every operator and kernel, in plain Python, for differential testing.

Each function follows the algorithm step by step in the order that fixes its rounding, with IEEE
semantics where Python would raise (division by zero, log of zero, square root of a negative).
The operator references take tensors that meet their operator's preconditions, as lists (data,
shape; strides are the row-major ones) and return the output's new data. The kernel references
take any arguments and return the result, or INVALID for a call the module must refuse.
"""

import math
from math import prod

from exact import assert_same
from layout import row_major_strides

INT32_MAX = 2**31 - 1
INVALID = "invalid"


def div(x: float, y: float) -> float:
    """x / y as IEEE division: a zero divisor gives a signed infinity, or NaN for 0/0."""
    if y != 0.0:
        return x / y
    if x == 0.0 or math.isnan(x) or math.isnan(y):
        return math.nan
    return math.copysign(math.inf, x) * math.copysign(1.0, y)


def exp(x: float) -> float:
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def log(x: float) -> float:
    if x == 0.0:
        return -math.inf
    return math.log(x) if x > 0.0 or math.isnan(x) or math.isinf(x) else math.nan


def sqrt(x: float) -> float:
    return math.sqrt(x) if x >= 0.0 or math.isnan(x) else math.nan


def unravel(i: int, shape: list[int]) -> list[int]:
    idx = [0] * len(shape)
    for d in range(len(shape) - 1, -1, -1):
        idx[d] = i % shape[d]
        i //= shape[d]
    return idx


def normalise(axis: int, rank: int) -> int:
    return axis + rank if axis < 0 else axis


def truncates_into_int32(v: float) -> bool:
    return -2147483649.0 < v < 2147483648.0


# ---------------------------------------------------------------------------
# Operators: (tensors as (data, shape)) -> the output's data after one execution
# ---------------------------------------------------------------------------


def matmul(a, a_shape, b, b_shape, out):
    out = list(out)
    M, K, N = a_shape[-2], a_shape[-1], b_shape[-1]
    batch = prod(a_shape[:-2])
    for t in range(batch):
        a0, b0, o0 = t * M * K, (t * K * N if len(b_shape) > 2 else 0), t * M * N
        for i in range(M):
            for j in range(N):
                acc = 0.0
                for k in range(K):
                    acc = acc + a[a0 + i * K + k] * b[b0 + k * N + j]
                out[o0 + i * N + j] = acc
    return out


def binary(a, a_shape, b, b_shape, out, out_shape, op):
    out = list(out)
    if op not in ("+", "-", "*", "/"):
        return out
    r = len(out_shape)

    def offset(shape, index):
        strides = row_major_strides(shape)
        lead = r - len(shape)
        return sum(0 if shape[j] == 1 else index[lead + j] * strides[j] for j in range(len(shape)))

    for i in range(prod(out_shape)):
        index = unravel(i, out_shape)
        x, y = a[offset(a_shape, index)], b[offset(b_shape, index)]
        if op == "+":
            out[i] = x + y
        elif op == "-":
            out[i] = x - y
        elif op == "*":
            out[i] = x * y
        else:
            out[i] = div(x, 1e-10 if y == 0.0 else y)
    return out


def relu(x, out):
    out = list(out)
    for i, v in enumerate(x):
        out[i] = v if v > 0.0 else 0.0
    return out


def cat(inputs, out, out_shape, axis):
    """inputs: a list of (data, shape)."""
    out = list(out)
    ax = normalise(axis, len(out_shape))
    outer, inner = prod(out_shape[:ax]), prod(out_shape[ax + 1 :])
    offset = 0
    for data, shape in inputs:
        run = shape[ax] * inner
        for i in range(outer):
            start = (i * out_shape[ax] + offset) * inner
            out[start : start + run] = data[i * run : i * run + run]
        offset += shape[ax]
    return out


def transpose(x, shape, out, out_shape, d0, d1, in_place=False):
    """in_place: out is the input tensor itself, so each value is read where the earlier writes
    of the same execution left it."""
    out = list(x if in_place else out)
    src = out if in_place else x
    d0, d1 = normalise(d0, len(shape)), normalise(d1, len(shape))
    strides = row_major_strides(out_shape)
    for i in range(prod(shape)):
        idx = unravel(i, shape)
        idx[d0], idx[d1] = idx[d1], idx[d0]
        out[sum(idx[j] * strides[j] for j in range(len(out_shape)))] = src[i]
    return out


def select(x, shape, out, axis, index):
    out = list(out)
    ax = normalise(axis, len(shape))
    outer, inner = prod(shape[:ax]), prod(shape[ax + 1 :])
    for i in range(outer):
        src = (i * shape[ax] + index) * inner
        out[i * inner : i * inner + inner] = x[src : src + inner]
    return out


def expand(x, shape, out, out_shape):
    out = list(out)
    strides = row_major_strides(shape)
    lead = len(out_shape) - len(shape)
    for i in range(prod(out_shape)):
        idx = unravel(i, out_shape)
        out[i] = x[
            sum(0 if shape[j] == 1 else idx[lead + j] * strides[j] for j in range(len(shape)))
        ]
    return out


def log_softmax_into(x, shape, axis, out):
    out = list(out)
    ax = normalise(axis, len(shape))
    outer, inner, n = prod(shape[:ax]), prod(shape[ax + 1 :]), shape[ax]
    for i in range(outer):
        for j in range(inner):
            lane = [i * n * inner + j + k * inner for k in range(n)]
            max_val = -1e18
            for p in lane:
                if max_val < x[p]:
                    max_val = x[p]
            sum_exp = 0.0
            for p in lane:
                sum_exp = sum_exp + exp(x[p] - max_val)
            log_sum_exp = max_val + log(sum_exp)
            values = [x[p] - log_sum_exp for p in lane]  # the lane is read before it is written
            for p, v in zip(lane, values, strict=True):
                out[p] = v
    return out


def accuracy(logits, shape, targets):
    """(correct, total) added by one execution."""
    classes = shape[-1]
    batch = prod(shape) // classes
    correct = 0
    for i in range(batch):
        row = logits[i * classes : (i + 1) * classes]
        pred, max_val = 0, row[0]
        for c in range(1, classes):
            if row[c] > max_val:
                max_val, pred = row[c], c
        correct += pred == math.trunc(targets[i])
    return correct, batch


def mean(x, shape, axis, out):
    out = [0.0] * len(out)
    ax = normalise(axis, len(shape))
    outer, inner, n = prod(shape[:ax]), prod(shape[ax + 1 :]), shape[ax]
    denom = float(n if n != 0 else 1)
    for i in range(outer):
        for k in range(n):
            for j in range(inner):
                out[i * inner + j] = out[i * inner + j] + x[(i * n + k) * inner + j] / denom
    return out


def layernorm_rows(x, gamma, beta, out, n_rows, n_features, eps):
    out = list(out)
    for r in range(n_rows):
        row = x[r * n_features : (r + 1) * n_features]
        total = 0.0
        for v in row:
            total = total + v
        mu = total / n_features
        var_sum = 0.0
        for v in row:
            diff = v - mu
            var_sum = var_sum + diff * diff
        std = sqrt(var_sum / n_features + eps)
        for f, v in enumerate(row):
            out[r * n_features + f] = div(v - mu, std) * gamma[f] + beta[f]
    return out


def layernorm(x, shape, gamma, beta, out, eps):
    n_features = shape[-1]
    if n_features == 0:
        return list(out)
    return layernorm_rows(x, gamma, beta, out, prod(shape) // n_features, n_features, eps)


# ---------------------------------------------------------------------------
# Kernels: any arguments -> the result, or INVALID
# ---------------------------------------------------------------------------


def too_many(shape: list[int]) -> bool:
    return prod(shape) > INT32_MAX


def fast_add(a, b):
    if len(b) < len(a):
        return INVALID
    return [a[i] + b[i] for i in range(len(a))]


def fast_relu(a):
    return relu(a, [0.0] * len(a))


def fast_sum(a):
    acc = 0.0
    for v in a:
        acc = acc + v
    return acc


def fast_matmul(a, a_shape, b, b_shape):
    if len(a_shape) < 2 or not b_shape or min(a_shape + b_shape) < 0:
        return INVALID
    out_shape = [*a_shape[:-1], b_shape[-1]]
    if too_many(a_shape) or too_many(b_shape) or too_many(out_shape):
        return INVALID
    K, N = a_shape[-1], b_shape[-1]
    b_matrices = prod(a_shape[:-2]) if len(b_shape) > 2 else 1
    if len(a) < prod(a_shape) or len(b) < b_matrices * K * N:
        return INVALID
    return matmul(a, a_shape, b, b_shape, [0.0] * prod(out_shape))


def fast_log_softmax(x, shape, axis):
    rank = len(shape)
    if rank == 0 or not -rank <= axis < rank or min(shape) < 0 or too_many(shape):
        return INVALID
    if len(x) < prod(shape):
        return INVALID
    return log_softmax_into(x, shape, axis, [0.0] * prod(shape))


def fast_layernorm(x, gamma, beta, n_rows, n_features, eps):
    out = [0.0] * len(x)
    if n_rows <= 0 or n_features <= 0:
        return out
    if len(x) < n_rows * n_features or len(gamma) < n_features or len(beta) < n_features:
        return INVALID
    return layernorm_rows(x, gamma, beta, out, n_rows, n_features, eps)


def embedding_row(v: float, vocab_size: int) -> int:
    """The row an index selects, or -1 for none."""
    if not truncates_into_int32(v):
        return -1
    idx = math.trunc(v)
    return idx if 0 <= idx < vocab_size else -1


def fast_embedding(indices, weight, vocab_size, embed_dim):
    count = len(indices) * embed_dim
    if count > INT32_MAX or count < 0:
        return INVALID
    rows = [embedding_row(v, vocab_size) for v in indices]
    if embed_dim > 0 and any(r >= 0 and (r + 1) * embed_dim > len(weight) for r in rows):
        return INVALID
    out = [0.0] * count
    for i, r in enumerate(rows):
        if r >= 0 and embed_dim > 0:
            out[i * embed_dim : (i + 1) * embed_dim] = weight[r * embed_dim : (r + 1) * embed_dim]
    return out


KERNELS = {
    "fast_add": fast_add,
    "fast_relu": fast_relu,
    "fast_sum": fast_sum,
    "fast_matmul": fast_matmul,
    "fast_log_softmax": fast_log_softmax,
    "fast_layernorm": fast_layernorm,
    "fast_embedding": fast_embedding,
}


def assert_kernel_agrees(name: str, function, args, refusals) -> None:
    """function(*args), the module's kernel `name`, must return the reference's result bit for
    bit, or raise one of `refusals` exactly when the reference refuses the call."""
    expected = KERNELS[name](*args)
    try:
        result = function(*args)
    except refusals:
        assert expected is INVALID, f"{name}{args!r} refused a valid call"
        return
    assert expected is not INVALID, f"{name}{args!r} accepted an invalid call"
    if isinstance(expected, float):
        assert type(result) is float, f"{name} returned {type(result).__name__}"
        result, expected = [result], [expected]
    assert_same(result, expected)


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
