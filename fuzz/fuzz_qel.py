#!/usr/bin/env python3
"""Coverage-guided campaign over all 18 entry points: the 11 graph builders, executed through
run(), and the 7 kernels (`make fuzz`; libFuzzer's options follow the corpus directories).

The first byte of an input picks the entry, the second how its arguments are made:
- valid: arguments within every limit the entry states; the result must equal the reference
  (tests/reference.py) bit for bit, and the inputs must be left as they were;
- broken: valid arguments with one limit broken (or one argument of the wrong type); the call
  must raise IndexError, ValueError or TypeError and write nothing;
- wild: arbitrary tensors, stale strides and huge-but-empty shapes; the call must return or raise
  one of those three errors, and write nothing when it raises.
A kernel is judged by the reference's own verdict in every mode: its result, or a refusal.
Any other outcome raises AssertionError, which the fuzzer reports as a crash with its input.
"""

import math
import os
import sys
from math import prod

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import qel_core as q
import reference
from reference import row_major_strides, same

EXPECTED = (IndexError, ValueError, TypeError)
SPECIALS = [math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 1e300, -1e300, 5e-324, 1e-10]
INTS = [-(2**31), -7, -3, -2, -1, 0, 1, 2, 3, 4, 5, 2**31 - 1]
M = 2**31 - 1
HUGE_BUT_EMPTY = [[0, M], [M, 0], [0, M, M], [M, 0, M], [2, M, 0, 1]]
MAX_RESULT = 100_000  # kernel calls that would return more values are not made


class Data:
    """The fuzzer's bytes as the choices that make one case."""

    def __init__(self, raw: bytes):
        self.fdp = atheris.FuzzedDataProvider(raw)

    def int(self, lo: int, hi: int) -> int:
        return self.fdp.ConsumeIntInRange(lo, hi)

    def chance(self, one_in: int) -> bool:
        return self.int(1, one_in) == 1

    def pick(self, options):
        return options[self.int(0, len(options) - 1)]

    def value(self) -> float:
        kind = self.int(0, 7)
        if kind < 2:
            return self.pick(SPECIALS)
        if kind < 6:
            return self.fdp.ConsumeFloatInRange(-4.0, 4.0)
        return self.fdp.ConsumeFloat()

    def values(self, n: int) -> list[float]:
        return [self.value() for _ in range(n)]

    def shape(self, min_rank: int, max_rank: int, lo: int = 0, hi: int = 4) -> list[int]:
        return [self.int(lo, hi) for _ in range(self.int(min_rank, max_rank))]

    def axis(self, rank: int) -> int:
        """An axis within range, in either sign."""
        ax = self.int(0, rank - 1)
        return ax - rank if self.chance(2) else ax

    def bad_axis(self, rank: int) -> int:
        return self.pick([rank, rank + 1, -rank - 1, -(2**31), 2**31 - 1])

    def extra(self) -> int:
        """Data may be longer than its shape needs."""
        return self.int(0, 2) if self.chance(3) else 0


def tensor(data: list[float], shape: list[int]) -> q.QelTensor:
    return q.QelTensor(data, shape)


def dense(d: Data, shape: list[int]) -> q.QelTensor:
    return tensor(d.values(prod(shape) + d.extra()), shape)


def cut(t: q.QelTensor, need: int, d: Data) -> None:
    """Leaves the tensor fewer values than the `need` (at least 1) that its operator reads or
    writes."""
    t.data = t.data[: d.int(0, need - 1)]


def snapshot(tensors):
    return [t.data for t in tensors]


def unchanged(before, tensors) -> bool:
    return all(
        len(b) == len(t.data) and all(same(x, y) for x, y in zip(b, t.data, strict=True))
        for b, t in zip(before, tensors, strict=True)
    )


class Case:
    """One builder call: the tensors it involves, how it appends its operator, and (valid cases
    only) each tensor's data after the run and the accuracy counters' increments."""

    def __init__(self, tensors, build, expected=None, counted=(0, 0)):
        self.tensors, self.build, self.expected, self.counted = tensors, build, expected, counted


# ---------------------------------------------------------------------------
# Builders: valid cases, and the limits each one can break
# ---------------------------------------------------------------------------


def with_breakage(d: Data, valid: bool, breakages):
    """Applies one breakage whose precondition holds, or none when the case stays valid.
    Returns whether a limit was broken."""
    if valid:
        return False
    usable = [apply for applies, apply in breakages if applies]
    if not usable:
        return False
    d.pick(usable)()
    return True


def matmul_case(d: Data, valid: bool):
    a_shape = d.shape(2, 4, hi=3)
    K, batch, M_ = a_shape[-1], prod(a_shape[:-2]), a_shape[-2]
    N = d.int(0, 3)
    b_shape = [*d.shape(0, 3, hi=3), N] if d.chance(2) else [N]
    if len(b_shape) > 2:
        b_shape[0] = max(b_shape[0], 1)
    b_count = (batch if len(b_shape) > 2 else 1) * K * N
    a = dense(d, a_shape)
    b = tensor(d.values(b_count + d.extra()), b_shape)
    out = tensor(d.values(batch * M_ * N + d.extra()), [*a_shape[:-1], N])
    broke = with_breakage(
        d,
        valid,
        [
            (batch * M_ * K > 0, lambda: cut(a, batch * M_ * K, d)),
            (b_count > 0 and batch * M_ > 0, lambda: cut(b, b_count, d)),
            (batch * M_ * N > 0, lambda: cut(out, batch * M_ * N, d)),
            (True, lambda: setattr(a, "shape", a_shape[-1:])),
            (True, lambda: setattr(b, "shape", [])),
            (True, lambda: setattr(a, "shape", [*a_shape[:-2], -1, K])),
        ],
    )
    tensors = [a, b, out]
    expected = None
    if not broke:
        block = reference.ref_matmul(a_shape, a.data, b_shape, b.data)
        expected = [a.data, b.data, block + out.data[len(block) :]]
    return Case(tensors, lambda g: g.add_matmul(a, b, out), expected), broke


def broadcast_operand(d: Data, out_shape: list[int]) -> list[int]:
    tail = out_shape[len(out_shape) - d.int(0, len(out_shape)) :]
    return [1 if d.chance(3) else e for e in tail]


def binary_case(d: Data, valid: bool):
    out_shape = d.shape(0, 4, hi=3)
    op = d.pick(["+", "-", "*", "/", "/", "%", "add", ""])
    a_shape, b_shape = broadcast_operand(d, out_shape), broadcast_operand(d, out_shape)
    a, b, out = dense(d, a_shape), dense(d, b_shape), dense(d, out_shape)
    alias = d.int(0, 3)
    if alias == 1 and a_shape == out_shape:
        a = out
    elif alias == 2 and b_shape == out_shape:
        b = out
    n = prod(out_shape)
    known_op = op in ("+", "-", "*", "/")
    lead = len(out_shape) - len(a_shape)
    mismatched = [j for j in range(len(a_shape)) if out_shape[lead + j] > 1]
    broke = with_breakage(
        d,
        valid,
        [
            (n > 0 and known_op and a is not out, lambda: cut(a, prod(a_shape), d)),
            (n > 0 and known_op and b is not out, lambda: cut(b, prod(b_shape), d)),
            (n > 0 and known_op and out is not a and out is not b, lambda: cut(out, n, d)),
            (
                n > 0 and known_op and bool(mismatched) and a is not out,
                lambda: mismatch(a, a_shape, out_shape, d.pick(mismatched)),
            ),
            (n > 0 and known_op and b is not out, lambda: outrank(b, out_shape)),
        ],
    )
    tensors = unique([a, b, out])
    expected = None
    if not broke:
        result = list(out.data)
        reference.ref_binary(a_shape, a.data, b_shape, b.data, out_shape, result, op)
        expected = [result if t is out else t.data for t in tensors]
    return Case(tensors, lambda g: g.add_binary(a, b, out, op), expected), broke


def mismatch(t: q.QelTensor, shape: list[int], out_shape: list[int], j: int) -> None:
    """Makes t's extent j neither 1 nor the aligned output extent, with data for the new shape."""
    lead = len(out_shape) - len(shape)
    fresh = q.QelTensor([], [*shape[:j], out_shape[lead + j] + 1, *shape[j + 1 :]])
    t.shape = fresh.shape
    t.data = [1.0] * fresh.size()


def outrank(t: q.QelTensor, out_shape: list[int]) -> None:
    """Gives t more dimensions than out, the extra leading one not 1."""
    t.shape = [2, *([1] * len(out_shape))]
    t.data = [1.0] * 2


def unique(tensors):
    seen, result = set(), []
    for t in tensors:
        if id(t) not in seen:
            seen.add(id(t))
            result.append(t)
    return result


def relu_case(d: Data, valid: bool):
    x = tensor(d.values(d.int(0, 8)), d.shape(0, 3))
    out = x if d.chance(4) else tensor(d.values(len(x.data) + d.extra()), d.shape(0, 2))
    broke = with_breakage(
        d, valid, [(len(x.data) > 0 and out is not x, lambda: cut(out, len(x.data), d))]
    )
    tensors = unique([x, out])
    expected = None
    if not broke:
        result = reference.ref_relu(x.data) + out.data[len(x.data) :]
        expected = [result if t is out else t.data for t in tensors]
    return Case(tensors, lambda g: g.add_relu(x, out), expected), broke


def cat_case(d: Data, valid: bool):
    out_shape = d.shape(1, 4, hi=3)
    rank = len(out_shape)
    axis = [d.axis(rank)]
    ax = reference.normalise(axis[0], rank)
    room = out_shape[ax]
    inputs = []
    for _ in range(d.int(0, 3)):
        length = d.int(0, room)
        room -= length
        inputs.append(dense(d, [*out_shape[:ax], length, *out_shape[ax + 1 :]]))
    out = dense(d, out_shape)
    outer, inner = prod(out_shape[:ax]), prod(out_shape[ax + 1 :])
    filled = [t for t in inputs if prod(t.shape) > 0]
    too_long = [*out_shape[:ax], out_shape[ax] + 1, *out_shape[ax + 1 :]]
    broke = with_breakage(
        d,
        valid,
        [
            (bool(inputs), lambda: axis.__setitem__(0, d.bad_axis(rank))),
            (bool(filled), lambda: cut(t := d.pick(filled), prod(t.shape), d)),
            (outer * inner > 0, lambda: inputs.append(tensor([1.0] * prod(too_long), too_long))),
            (bool(inputs), lambda: setattr(d.pick(inputs), "shape", out_shape[:ax])),
        ],
    )
    tensors = [*inputs, out]
    expected = None
    if not broke:
        pieces = [(t.shape, t.data) for t in inputs]
        expected = [t.data for t in inputs] + [
            reference.ref_cat(pieces, out_shape, out.data, axis[0])
        ]
    return Case(tensors, lambda g: g.add_cat(inputs, out, axis[0]), expected), broke


def transpose_case(d: Data, valid: bool):
    shape = d.shape(1, 4, hi=3)
    rank = len(shape)
    d0, d1 = d.axis(rank), d.axis(rank)
    n0, n1 = reference.normalise(d0, rank), reference.normalise(d1, rank)
    out_shape = list(shape)
    out_shape[n0], out_shape[n1] = shape[n1], shape[n0]
    x = dense(d, shape)
    in_place = out_shape == shape and d.chance(3)
    out = x if in_place else dense(d, out_shape)
    dims = [d0, d1]
    n = prod(shape)
    broke = with_breakage(
        d,
        valid,
        [
            (True, lambda: dims.__setitem__(d.int(0, 1), d.bad_axis(rank))),
            (n > 0 and not in_place, lambda: cut(x, n, d)),
            (n > 0 and not in_place, lambda: cut(out, n, d)),
        ],
    )
    tensors = unique([x, out])
    expected = None
    if not broke:
        strides = row_major_strides(out_shape)
        result = reference.ref_transpose(
            shape, x.data, strides, len(out_shape), out.data, d0, d1, in_place
        )
        expected = [result] if in_place else [x.data, result]
    return Case(tensors, lambda g: g.add_transpose(x, out, dims[0], dims[1]), expected), broke


def select_case(d: Data, valid: bool):
    shape = d.shape(1, 4, hi=3)
    rank = len(shape)
    axis = d.axis(rank)
    ax = reference.normalise(axis, rank)
    shape[ax] = max(shape[ax], 1)
    index = d.int(0, shape[ax] - 1)
    outer, inner = prod(shape[:ax]), prod(shape[ax + 1 :])
    x = dense(d, shape)
    out = tensor(d.values(outer * inner + d.extra()), [outer * inner])
    args = [axis, index]
    broke = with_breakage(
        d,
        valid,
        [
            (True, lambda: args.__setitem__(0, d.bad_axis(rank))),
            (True, lambda: args.__setitem__(1, d.pick([-1, shape[ax], 2**31 - 1]))),
            (outer * inner > 0, lambda: cut(out, outer * inner, d)),
            (outer * inner > 0, lambda: cut(x, ((outer - 1) * shape[ax] + index + 1) * inner, d)),
        ],
    )
    tensors = [x, out]
    expected = None
    if not broke:
        expected = [x.data, reference.ref_select(shape, x.data, out.data, axis, index)]
    return Case(tensors, lambda g: g.add_select(x, out, args[0], args[1]), expected), broke


def expand_case(d: Data, valid: bool):
    out_shape = d.shape(0, 4, hi=3)
    in_shape = broadcast_operand(d, out_shape)
    x, out = dense(d, in_shape), dense(d, out_shape)
    n = prod(out_shape)
    lead = len(out_shape) - len(in_shape)
    mismatched = [j for j in range(len(in_shape)) if out_shape[lead + j] > 1]
    broke = with_breakage(
        d,
        valid,
        [
            (n > 0 and prod(in_shape) > 0, lambda: cut(x, prod(in_shape), d)),
            (n > 0, lambda: cut(out, n, d)),
            (
                n > 0 and bool(mismatched),
                lambda: mismatch(x, in_shape, out_shape, d.pick(mismatched)),
            ),
            (n > 0, lambda: outrank(x, out_shape)),
        ],
    )
    tensors = [x, out]
    expected = None
    if not broke:
        strides = row_major_strides(in_shape)
        expected = [x.data, reference.ref_expand(in_shape, strides, x.data, out_shape, out.data)]
    return Case(tensors, lambda g: g.add_expand(x, out), expected), broke


def log_softmax_case(d: Data, valid: bool):
    shape = d.shape(1, 4)
    rank = len(shape)
    axis = [d.axis(rank)]
    x = dense(d, shape)
    out = x if d.chance(4) else dense(d, d.shape(0, 2))
    if out is not x and len(out.data) < prod(shape):
        out.data = out.data + d.values(prod(shape) - len(out.data))
    n = prod(shape)
    broke = with_breakage(
        d,
        valid,
        [
            (True, lambda: axis.__setitem__(0, d.bad_axis(rank))),
            (n > 0 and out is not x, lambda: cut(x, n, d)),
            (n > 0 and out is not x, lambda: cut(out, n, d)),
        ],
    )
    tensors = unique([x, out])
    expected = None
    if not broke:
        result = reference.ref_log_softmax(x.data, shape, axis[0], out.data)
        expected = [result] if out is x else [x.data, result]
    return Case(tensors, lambda g: g.add_log_softmax(x, out, axis[0]), expected), broke


def accuracy_case(d: Data, valid: bool):
    shape = [*d.shape(0, 2), d.int(1, 4)]
    classes = shape[-1]
    batch = prod(shape) // classes
    logits = dense(d, shape)
    target_values = [d.pick([0.0, 1.0, 2.0, 3.0, -1.0, 2.9, -0.5, 1e9]) for _ in range(batch)]
    targets = tensor(target_values + d.values(d.extra()), [batch])
    broke = with_breakage(
        d,
        valid,
        [
            (True, lambda: setattr(logits, "shape", [*shape[:-1], 0])),
            (batch > 0, lambda: cut(targets, batch, d)),
            (batch > 0, lambda: cut(logits, batch * classes, d)),
            (
                batch > 0,
                lambda: setattr(targets, "data", bad_target(targets.data, d.int(0, batch - 1), d)),
            ),
        ],
    )
    tensors = [logits, targets]
    counted = (0, 0)
    expected = None
    if not broke:
        expected = [logits.data, targets.data]
        counted = reference.ref_accuracy(logits.data, shape, targets.data)
    return Case(tensors, lambda g: g.add_accuracy(logits, targets), expected, counted), broke


def bad_target(values, i, d: Data):
    values = list(values)
    values[i] = d.pick([math.nan, math.inf, -math.inf, 2147483648.0, -2147483649.0])
    return values


def mean_case(d: Data, valid: bool):
    shape = d.shape(1, 4)
    rank = len(shape)
    axis = [d.axis(rank)]
    ax = reference.normalise(axis[0], rank)
    outer, inner = prod(shape[:ax]), prod(shape[ax + 1 :])
    x = dense(d, shape)
    out = tensor(d.values(outer * inner + d.extra()), [outer * inner])
    broke = with_breakage(
        d,
        valid,
        [
            (True, lambda: axis.__setitem__(0, d.bad_axis(rank))),
            (prod(shape) > 0, lambda: cut(x, prod(shape), d)),
            (outer * inner > 0 and shape[ax] > 0, lambda: cut(out, outer * inner, d)),
        ],
    )
    tensors = [x, out]
    expected = None
    if not broke:
        expected = [x.data, reference.ref_mean(x.data, shape, axis[0], len(out.data))]
    return Case(tensors, lambda g: g.add_mean(x, out, axis[0]), expected), broke


def layernorm_case(d: Data, valid: bool):
    shape = d.shape(1, 3)
    nf = shape[-1]
    rows = prod(shape) // nf if nf else 0
    x = dense(d, shape)
    gamma = tensor(d.values(nf + d.extra()), [nf])
    beta = tensor(d.values(nf + d.extra()), [nf])
    out = x if d.chance(4) else tensor(d.values(rows * nf + d.extra()), [rows * nf])
    eps = d.pick([0.0, 1e-5, 1.0, -1.0, math.nan, d.value()])
    work = rows * nf > 0
    broke = with_breakage(
        d,
        valid,
        [
            (True, lambda: setattr(x, "shape", [])),
            (work, lambda: cut(gamma, nf, d)),
            (work, lambda: cut(beta, nf, d)),
            (work and out is not x, lambda: cut(x, rows * nf, d)),
            (work and out is not x, lambda: cut(out, rows * nf, d)),
        ],
    )
    tensors = unique([x, gamma, beta, out])
    expected = None
    if not broke:
        result = reference.ref_layernorm(x.data, gamma.data, beta.data, rows, nf, eps, out.data)
        expected = [result if t is out else t.data for t in tensors]
    return Case(tensors, lambda g: g.add_layernorm(x, gamma, beta, out, eps), expected), broke


BUILDERS = [
    matmul_case,
    binary_case,
    relu_case,
    cat_case,
    transpose_case,
    select_case,
    expand_case,
    log_softmax_case,
    accuracy_case,
    mean_case,
    layernorm_case,
]


# ---------------------------------------------------------------------------
# Wild tensors, and calls with an argument of the wrong type
# ---------------------------------------------------------------------------


def wild_tensor(d: Data) -> q.QelTensor:
    shape = d.pick(HUGE_BUT_EMPTY) if d.chance(8) else d.shape(0, 4, lo=-2, hi=4)
    n = max(prod(shape), 0)
    t = tensor(d.values(n if d.chance(2) else d.int(0, n + 3)), shape)
    if d.chance(6):
        t.shape = d.shape(0, 4, lo=-1)  # the strides stay those of the old shape
    return t


def wild_int(d: Data) -> int:
    return d.pick(INTS)


# Each wild builder call takes its tensors from a pool made beforehand, so that operands alias.
WILD_BUILDS = [
    lambda g, d, t: g.add_matmul(t(), t(), t()),
    lambda g, d, t: g.add_binary(t(), t(), t(), d.pick(["+", "-", "*", "/", "%"])),
    lambda g, d, t: g.add_relu(t(), t()),
    lambda g, d, t: g.add_cat([t() for _ in range(d.int(0, 3))], t(), wild_int(d)),
    lambda g, d, t: g.add_transpose(t(), t(), wild_int(d), wild_int(d)),
    lambda g, d, t: g.add_select(t(), t(), wild_int(d), wild_int(d)),
    lambda g, d, t: g.add_expand(t(), t()),
    lambda g, d, t: g.add_log_softmax(t(), t(), wild_int(d)),
    lambda g, d, t: g.add_accuracy(t(), t()),
    lambda g, d, t: g.add_mean(t(), t(), wild_int(d)),
    lambda g, d, t: g.add_layernorm(t(), t(), t(), t(), d.value()),
]


def wild_case(entry: int, d: Data) -> Case:
    pool = [wild_tensor(d) for _ in range(d.int(1, 4))]
    return Case(pool, lambda g: WILD_BUILDS[entry](g, d, lambda: d.pick(pool)))


def check_builder(entry: int, mode: int, d: Data) -> None:
    name = BUILDERS[entry].__name__
    if mode == 2:
        case, broke = wild_case(entry, d), None
    else:
        case, broke = BUILDERS[entry](d, mode == 0)
        if mode == 1 and not broke:
            return  # nothing in this case could be broken
    g = q.QelGraph()
    before = snapshot(case.tensors)
    try:
        case.build(g)
        g.run()
    except EXPECTED:
        assert broke is not False, f"{name}: a valid case raised"
        assert unchanged(before, case.tensors), f"{name}: wrote, then raised"
        assert g.get_accuracy() == 0.0, f"{name}: counted, then raised"
        return
    assert not broke, f"{name}: a broken case ran"
    if case.expected is None:
        return
    for t, want in zip(case.tensors, case.expected, strict=True):
        got = t.data
        assert len(got) == len(want), f"{name}: a data length changed"
        for i, (x, y) in enumerate(zip(got, want, strict=True)):
            assert same(x, y), f"{name}: value {i} is {x!r}, not {y!r}"
    correct, total = case.counted
    assert same(g.get_accuracy(), correct / total if total > 0 else 0.0), f"{name}: counters"


WRONG = {
    "tensor": [None, 1.5, "x", [1.0], object()],
    "floats": [None, 1.5, "x", [None], [object()], ["1.0"]],
    "ints": [None, 1.5, "x", [1.5], [2**31], ["1"]],
    "int": [None, 1.5, "x", [1], 2**31],
    "float": [None, "x", [1.0]],
}


class SwappingGraph:
    """A graph whose builders receive `bad` wherever `target` would have been passed."""

    def __init__(self, graph: q.QelGraph, target: q.QelTensor, bad):
        self.graph, self.target, self.bad = graph, target, bad

    def swap(self, arg):
        if isinstance(arg, list):
            return [self.swap(a) for a in arg]
        return self.bad if arg is self.target else arg

    def __getattr__(self, name):
        method = getattr(self.graph, name)
        return lambda *args: method(*(self.swap(a) for a in args))


def check_wrong_tensor(entry: int, d: Data) -> None:
    """A valid builder call with one tensor replaced by something that is not one."""
    case, _ = BUILDERS[entry](d, True)
    g = q.QelGraph()
    before = snapshot(case.tensors)
    try:
        case.build(SwappingGraph(g, d.pick(case.tensors), d.pick(WRONG["tensor"])))
    except TypeError:
        g.run()  # nothing was appended
        assert unchanged(before, case.tensors), "a refused builder call wrote"
        return
    raise AssertionError(f"{BUILDERS[entry].__name__} accepted a wrong tensor argument")


# ---------------------------------------------------------------------------
# Kernels: judged by the reference's verdict
# ---------------------------------------------------------------------------


def kernel_arguments(name: str, d: Data, valid: bool):
    floats = lambda: d.values(d.int(0, 12))  # noqa: E731
    if name == "fast_add":
        a = floats()
        return (a, a[:] if valid and d.chance(2) else floats())
    if name in ("fast_relu", "fast_sum"):
        return (floats(),)
    if name == "fast_matmul":
        if not valid:
            return (floats(), d.shape(0, 4, lo=-2), floats(), d.shape(0, 4, lo=-2))
        a_shape = d.shape(2, 4, hi=3)
        b_shape = [*d.shape(0, 3, hi=3), d.int(0, 3)]
        b_n = (prod(a_shape[:-2]) if len(b_shape) > 2 else 1) * a_shape[-1] * b_shape[-1]
        return (d.values(prod(a_shape) + d.extra()), a_shape, d.values(b_n + d.extra()), b_shape)
    if name == "fast_log_softmax":
        shape = d.shape(1, 4) if valid else d.shape(0, 4, lo=-2)
        axis = d.axis(len(shape)) if valid else wild_int(d)
        return (d.values(max(prod(shape), 0) + d.extra()), shape, axis)
    if name == "fast_layernorm":
        rows, nf = (d.int(0, 4), d.int(0, 4)) if valid else (wild_int(d), d.int(-2, 5))
        n = max(rows * nf, 0) if valid else d.int(0, 12)
        gn = nf if valid else d.int(0, 6)
        return (d.values(n + d.extra()), d.values(gn), d.values(gn), rows, nf, d.value())
    vocab, dim = d.int(0, 4), d.int(-1, 4) if not valid else d.int(0, 4)
    indices = [
        d.pick([*SPECIALS, 0.0, 1.0, 2.9, -0.5, 3.0, 7.0, 2**31]) for _ in range(d.int(0, 5))
    ]
    weight = d.values(vocab * max(dim, 0) + d.extra() if valid else d.int(0, 12))
    return (indices, weight, vocab if valid else wild_int(d), dim)


KERNELS = list(reference.KERNEL_REFERENCES)
KERNEL_PARAMETERS = {
    "fast_add": ["floats", "floats"],
    "fast_relu": ["floats"],
    "fast_sum": ["floats"],
    "fast_matmul": ["floats", "ints", "floats", "ints"],
    "fast_log_softmax": ["floats", "ints", "int"],
    "fast_layernorm": ["floats", "floats", "floats", "int", "int", "float"],
    "fast_embedding": ["floats", "floats", "int", "int"],
}


def check_kernel(name: str, mode: int, d: Data) -> None:
    args = kernel_arguments(name, d, mode == 0)
    if reference.result_count(name, args) > MAX_RESULT:
        return
    if mode == 1:  # one argument of the wrong type
        args = list(args)
        i = d.int(0, len(args) - 1)
        args[i] = d.pick(WRONG[KERNEL_PARAMETERS[name][i]])
        try:
            getattr(q, name)(*args)
        except TypeError:
            return
        raise AssertionError(f"{name} accepted a wrong argument: {args!r}")
    reference.assert_kernel_agrees(name, getattr(q, name), args, EXPECTED)


def test_one_input(raw: bytes) -> None:
    if len(raw) < 2:
        return
    entry, mode = raw[0] % 18, raw[1] % 3
    d = Data(raw[2:])
    if entry < len(BUILDERS):
        if mode == 1 and d.chance(4):
            check_wrong_tensor(entry, d)
        else:
            check_builder(entry, mode, d)
    else:
        check_kernel(KERNELS[entry - len(BUILDERS)], mode, d)


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
