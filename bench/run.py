"""Benchmark table: qel_core against NumPy, measured in the same run.

Graph operators are timed as QelGraph.run() on a graph and compared with the NumPy expression
that writes the same result into a preallocated array. Flat-list kernels take Python lists and
return lists, so NumPy is timed the same way: list in, array arithmetic, list out. Each figure is
the median of several repeats; NumPy runs on one thread. Before a row is timed, qel_core's
result is compared bit for bit with an exact reference computed here in NumPy; a row whose
result differs is reported and not timed.

The matrix-product rows also give their GFLOP/s as a fraction of the machine's limit, measured
in the same run by bench/peak.cpp: a tile of independent unfused multiplies and adds, its sums in
registers, at every vector width the CPU runs. Log-softmax, which must call the C library's exp
once per value, is also set against bench/exp_limit.cpp: those exp calls, and one log per lane,
alone; transposes and layer normalisation against bench/copy_limit.cpp, a memcpy of the same
bytes. After the table, each matrix-product row's planned candidate is set beside the fastest
of the candidates that its path takes, each forced in turn and timed in the same rounds.

Environment: QEL_BENCH_REPEATS (default 7) sets the repeats; QEL_BENCH_ONLY, a regular
expression, keeps the rows whose "kind: name" matches it. The results also go to
build/bench/results.json, which records whether rows were left out ("partial"), so that the
chart of a partial run never replaces the full one.
"""

import os

# Before NumPy loads: one BLAS thread, and none of the settings that slow OpenBLAS down here.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = "1"
for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(var, None)

import contextlib  # noqa: E402
import functools  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import operator  # noqa: E402
import platform  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from collections.abc import Callable, Iterator  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import qel_core as q  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import targets  # noqa: E402  (forces each vector target through the module's testing hook)
from harness import graph_of, tensor  # noqa: E402
from reference import (  # noqa: E402
    differs,
    ref_binary_arrays,
    ref_layernorm_arrays,
    ref_log_softmax_arrays,
    ref_matmul_arrays,
    ref_mean_arrays,
    ref_relu_arrays,
)

ROOT = Path(__file__).resolve().parent.parent
REPEATS = int(os.environ.get("QEL_BENCH_REPEATS", "7"))
ONLY = re.compile(os.environ.get("QEL_BENCH_ONLY", ""))
RESULTS = ROOT / "build" / "bench" / "results.json"


@dataclass
class Row:
    kind: str
    name: str
    ours: Callable[[], object]
    theirs: Callable[[], object] | None
    # Runs qel_core once and returns None when its result is exact, else what differs.
    check: Callable[[], str | None]
    # Floating-point operations per call, for the rows judged against the machine's limit.
    flops: float = 0.0
    # The vector width whose limit the row is judged against; 0 for the widest.
    width: int = 0
    # For rows set against a limit measured outside Python instead of NumPy (theirs is then
    # None): that limit's seconds per call, shown in the NumPy column.
    limit_seconds: Callable[[], float] | None = None


# ---------------------------------------------------------------- measuring


def median_time(fn, min_seconds: float = 0.05) -> float:
    """Median seconds per call over REPEATS batches, each long enough to time reliably."""
    fn()
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - start >= min_seconds / 5 or calls >= 1 << 20:
            break
        calls *= 2
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - start) / calls)
    return statistics.median(samples)


def time_row(row: Row) -> tuple[float, float]:
    """(qel_core, NumPy or limit) seconds per call. A limit measured in another process is
    measured three times, alternating with qel_core, and both medians are taken, so that the
    ratio does not follow the machine's load from one moment to the next."""
    if row.limit_seconds is None:
        return median_time(row.ours), median_time(row.theirs)
    ours, limits = [], []
    for _ in range(3):
        limits.append(row.limit_seconds())
        ours.append(median_time(row.ours))
    return statistics.median(ours), statistics.median(limits)


def project_compiler() -> str:
    """The C++ compiler CMake used for the module, else $CXX, else c++."""
    for cache in sorted((ROOT / "build").glob("*/CMakeCache.txt")):
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_CXX_COMPILER:"):
                return line.split("=", 1)[1]
    return os.environ.get("CXX") or shutil.which("c++") or "g++"


def measure_peaks(runs: int = 3) -> dict[int, float]:
    """GFLOP/s of the unfused multiply-add loop at every vector width (bits) this CPU runs: the
    best of a few runs, each the median of its own repeats, since a shared machine only ever
    makes the loop slower."""
    peaks: dict[int, float] = {}
    with tempfile.TemporaryDirectory() as tmp:
        exe = Path(tmp) / "peak"
        cmd = [project_compiler(), "-O2", "-ffp-contract=off", str(ROOT / "bench/peak.cpp")]
        subprocess.run([*cmd, "-o", str(exe)], check=True)
        for _ in range(runs):
            out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
            for line in out.splitlines():
                bits, gflops = line.split()
                peaks[int(bits)] = max(peaks.get(int(bits), 0.0), float(gflops))
    return peaks


@functools.cache
def exp_limit_program() -> Path:
    """bench/exp_limit.cpp built with the project's compiler, once per run."""
    exe = Path(tempfile.mkdtemp(prefix="qel-exp-limit-")) / "exp_limit"
    cmd = [project_compiler(), "-O2", "-ffp-contract=off", str(ROOT / "bench/exp_limit.cpp")]
    subprocess.run([*cmd, "-o", str(exe)], check=True)
    return exe


@functools.cache
def copy_limit_program() -> Path:
    """bench/copy_limit.cpp built with the project's compiler, once per run."""
    exe = Path(tempfile.mkdtemp(prefix="qel-copy-limit-")) / "copy_limit"
    cmd = [project_compiler(), "-O2", str(ROOT / "bench/copy_limit.cpp")]
    subprocess.run([*cmd, "-o", str(exe)], check=True)
    return exe


def copy_limit_seconds(nbytes: int) -> float:
    """Seconds per call of the C library's memcpy of `nbytes` between two blocks allocated as a
    tensor's values are: the floor under a transpose of those bytes, or anything else that reads
    them once and writes as many."""
    out = subprocess.run(
        [str(copy_limit_program()), str(nbytes), str(REPEATS)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return float(out)


def exp_limit_seconds(x: np.ndarray, axis: int) -> float:
    """Seconds per call of the C library's exp on every value of log-softmax(x, axis) minus its
    lane's maximum, and its log once per lane: the floor under any exact log-softmax."""
    lanes = np.moveaxis(x, axis, -1).reshape(-1, x.shape[axis])
    args = lanes - np.maximum(lanes.max(axis=1, keepdims=True), -1e18)
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "args.bin"
        header = np.array(args.shape, dtype=np.float64)
        data.write_bytes(header.tobytes() + np.ascontiguousarray(args).tobytes())
        out = subprocess.run(
            [str(exp_limit_program()), str(data), str(REPEATS)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    return float(out)


# ---------------------------------------------------------------- exactness


def checked(run: Callable[[], object], result: Callable[[], object], expected) -> Callable:
    """A check that runs qel_core once and compares what `result` then reads with `expected`."""

    def check() -> str | None:
        run()
        return differs(result(), expected)

    return check


# ---------------------------------------------------------------- rows


class Data:
    """Seeded random operands, as NumPy arrays and as tensors holding the same values."""

    def __init__(self, seed: int = 1234):
        self.rng = np.random.default_rng(seed)

    def array(self, *shape: int) -> np.ndarray:
        return self.rng.uniform(-1.0, 1.0, size=shape)

    def list(self, n: int) -> list[float]:
        return self.array(n).tolist()


def zeros(*shape: int) -> q.QelTensor:
    return q.QelTensor.zeros(list(shape))


def conversion_rows(d: Data) -> Iterator[Row]:
    n = 1 << 20
    values = d.list(n)
    arr = np.array(values)
    t = q.QelTensor(values, [n])
    yield Row(
        "conversions",
        "tensor from a list, 1M",
        lambda: q.QelTensor(values, [n]),
        lambda: np.array(values),
        lambda: differs(q.QelTensor(values, [n]).data, arr),
    )
    yield Row(
        "conversions",
        "tensor from an ndarray, 1M",
        lambda: q.QelTensor(arr, [n]),
        arr.copy,
        lambda: differs(q.QelTensor(arr, [n]).data, arr),
    )
    yield Row(
        "conversions",
        "tensor data to a list, 1M",
        lambda: t.data,
        arr.tolist,
        lambda: differs(t.data, arr),
    )


def kernel_rows(d: Data) -> Iterator[Row]:
    n = 1 << 20
    a, b = d.list(n), d.list(n)
    na, nb = np.array(a), np.array(b)
    yield Row(
        "kernels",
        "fast_add 1M (lists)",
        lambda: q.fast_add(a, b),
        lambda: (np.array(a) + np.array(b)).tolist(),
        lambda: differs(q.fast_add(a, b), na + nb),
    )
    yield Row(
        "kernels",
        "fast_relu 1M (lists)",
        lambda: q.fast_relu(a),
        lambda: np.maximum(np.array(a), 0.0).tolist(),
        lambda: differs(q.fast_relu(a), ref_relu_arrays(na)),
    )
    yield Row(
        "kernels",
        "fast_sum 1M (lists)",
        lambda: q.fast_sum(a),
        lambda: float(np.sum(np.array(a))),
        lambda: differs([q.fast_sum(a)], [functools.reduce(operator.add, a, 0.0)]),
    )

    m = k = nn = 128
    ma, mb = d.array(m, k), d.array(k, nn)
    la, lb = ma.ravel().tolist(), mb.ravel().tolist()
    yield Row(
        "kernels",
        "fast_matmul 128^3 (lists)",
        lambda: q.fast_matmul(la, [m, k], lb, [k, nn]),
        lambda: (np.array(la).reshape(m, k) @ np.array(lb).reshape(k, nn)).ravel().tolist(),
        lambda: differs(q.fast_matmul(la, [m, k], lb, [k, nn]), ref_matmul_arrays(ma, mb)),
        flops=2.0 * m * k * nn,
    )

    rows, feats = 256, 512
    x = d.array(rows, feats)
    gamma, beta = d.array(feats), d.array(feats)
    lx, lg, lb_ = x.ravel().tolist(), gamma.tolist(), beta.tolist()

    def np_layernorm():
        v = np.array(lx).reshape(rows, feats)
        mean = v.mean(axis=-1, keepdims=True)
        var = ((v - mean) ** 2).mean(axis=-1, keepdims=True)
        return ((v - mean) / np.sqrt(var + 1e-5) * np.array(lg) + np.array(lb_)).ravel().tolist()

    yield Row(
        "kernels",
        "fast_layernorm 256x512 (lists)",
        lambda: q.fast_layernorm(lx, lg, lb_, rows, feats, 1e-5),
        np_layernorm,
        lambda: differs(
            q.fast_layernorm(lx, lg, lb_, rows, feats, 1e-5),
            ref_layernorm_arrays(x, gamma, beta, 1e-5),
        ),
    )

    def np_log_softmax():
        v = np.array(lx).reshape(rows, feats)
        s = v - v.max(axis=-1, keepdims=True)
        return (s - np.log(np.exp(s).sum(axis=-1, keepdims=True))).ravel().tolist()

    yield Row(
        "kernels",
        "fast_log_softmax 256x512 (lists)",
        lambda: q.fast_log_softmax(lx, [rows, feats], -1),
        np_log_softmax,
        lambda: differs(q.fast_log_softmax(lx, [rows, feats], -1), ref_log_softmax_arrays(x, -1)),
    )

    vocab, dim = 10000, 64
    weight = d.array(vocab, dim)
    lw = weight.ravel().tolist()
    picks = d.rng.integers(0, vocab, size=4096)
    idx = [float(i) for i in picks]

    def np_embedding():
        return np.array(lw).reshape(vocab, dim)[np.array(idx).astype(np.int64)].ravel().tolist()

    yield Row(
        "kernels",
        "fast_embedding 4096 x 64 (lists)",
        lambda: q.fast_embedding(idx, lw, vocab, dim),
        np_embedding,
        lambda: differs(q.fast_embedding(idx, lw, vocab, dim), weight[picks]),
    )


UFUNCS = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.divide}
OP_NAMES = {"+": "add", "-": "subtract", "*": "multiply", "/": "divide"}


def binary_row(name: str, a: np.ndarray, b: np.ndarray, op: str) -> Row:
    """add_binary into a pre-made output, against the NumPy ufunc writing into out=."""
    ta, tb = tensor(a), tensor(b)
    out, nout = zeros(*a.shape), np.zeros(a.shape)
    g = graph_of(lambda g: g.add_binary(ta, tb, out, op))
    return Row(
        "element-wise",
        name,
        g.run,
        lambda: UFUNCS[op](a, b, out=nout),
        checked(g.run, lambda: out.data, ref_binary_arrays(op, a, b)),
    )


def elementwise_rows(d: Data) -> Iterator[Row]:
    x, y, bias, col = d.array(512, 1024), d.array(512, 1024), d.array(1024), d.array(512, 1)
    yield binary_row("bias add [512,1024] + [1024]", x, bias, "+")
    yield binary_row("multiply [512,1024] * [512,1024]", x, y, "*")
    yield binary_row("divide [512,1024] / [512,1]", x, col, "/")
    n = 1000
    a = d.array(n, n)
    operands = [d.array(n, n), d.array(n), d.array(n, 1)]  # same shape, a row, a column
    for op in UFUNCS:
        for b in operands:
            name = f"{OP_NAMES[op]} {shape_text(a.shape)} {op} {shape_text(b.shape)}"
            yield binary_row(name, a, b, op)
    # Same-shape sums of 256^2 values (512 KB an operand, about an L2) and of 4000^2 (128 MB an
    # operand, beyond any L3), drawn from their own generator so that every other row keeps its
    # operands.
    sizes = Data(seed=256)
    for n in (256, 4000):
        a, b = sizes.array(n, n), sizes.array(n, n)
        yield binary_row(f"add {shape_text(a.shape)} + {shape_text(b.shape)}", a, b, "+")
    # A bias on rows shorter than a vector: the output layer of a scoring network.
    narrow = Data(seed=10)
    scores, bias10 = narrow.array(25000, 10), narrow.array(10)
    yield binary_row("bias add [25000,10] + [10]", scores, bias10, "+")

    out, nout = zeros(512, 1024), np.zeros((512, 1024))
    tx = tensor(x)
    g = graph_of(lambda g: g.add_relu(tx, out))
    yield Row(
        "element-wise",
        "relu [512,1024]",
        g.run,
        lambda: np.maximum(x, 0.0, out=nout),
        checked(g.run, lambda: out.data, ref_relu_arrays(x)),
    )


def transpose_rows(x: np.ndarray) -> Iterator[Row]:
    """add_transpose into the transposed shape, against NumPy copying the transposed view and
    against a memcpy of the same bytes."""
    tx = tensor(x)
    out, nout = zeros(*x.shape[::-1]), np.zeros(x.shape[::-1])
    g = graph_of(lambda g: g.add_transpose(tx, out, 0, 1))
    name = f"transpose {shape_text(x.shape)}"
    check = checked(g.run, lambda: out.data, x.T)
    yield Row("shape", name, g.run, lambda: np.copyto(nout, x.T), check)
    yield Row(
        "shape",
        f"{name} (vs memcpy)",
        g.run,
        None,
        check,
        limit_seconds=lambda: copy_limit_seconds(x.nbytes),
    )


def expand_row(e: np.ndarray, rows: int) -> Row:
    """add_expand of a row to `rows` rows, against NumPy's broadcasting copy."""
    te = tensor(e)
    shape = (rows, e.shape[0])
    out, nout = zeros(*shape), np.zeros(shape)
    g = graph_of(lambda g: g.add_expand(te, out))
    return Row(
        "shape",
        f"expand {shape_text(e.shape)} -> {shape_text(shape)}",
        g.run,
        lambda: np.copyto(nout, e),
        checked(g.run, lambda: out.data, np.broadcast_to(e, shape)),
    )


def shape_rows(d: Data) -> Iterator[Row]:
    x, y = d.array(512, 1024), d.array(512, 1024)
    for shape in ((512, 1024), (1000, 1000), (1024, 1024)):
        yield from transpose_rows(x if shape == x.shape else d.array(*shape))
    # Planes beyond the last-level cache, square and oblong both ways, drawn from their own
    # generator so that every other row keeps its operands. NumPy takes 17-25 ms on them.
    large = Data(seed=2048)
    for shape in ((2048, 2048), (4096, 1024), (1024, 4096)):
        yield from transpose_rows(large.array(*shape))

    tx, ty = tensor(x), tensor(y)
    cat_out, ncat = zeros(512, 2048), np.zeros((512, 2048))
    g = graph_of(lambda g: g.add_cat([tx, ty], cat_out, 1))
    yield Row(
        "shape",
        "cat 2 x [512,1024] axis 1",
        g.run,
        lambda: np.concatenate((x, y), axis=1, out=ncat),
        checked(g.run, lambda: cat_out.data, np.concatenate((x, y), axis=1)),
    )

    yield expand_row(d.array(1024), 512)
    yield expand_row(d.array(1000), 1000)


def mean_row(x: np.ndarray, axis: int, against: str) -> Row:
    """add_mean against NumPy: np.mean itself, or the same arithmetic (every value divided by
    the axis length, then the quotients summed) when against is "divide then sum"."""
    tx = tensor(x)
    reduced = x.shape[1 - axis]
    out, nout = zeros(reduced), np.zeros(reduced)
    quotients = np.zeros(x.shape)
    n = float(x.shape[axis])

    def divide_then_sum():
        np.divide(x, n, out=quotients)
        np.sum(quotients, axis=axis, out=nout)

    g = graph_of(lambda g: g.add_mean(tx, out, axis))
    return Row(
        "reductions",
        f"mean {shape_text(x.shape)} axis {axis} (vs {against})",
        g.run,
        divide_then_sum if against == "divide then sum" else lambda: np.mean(x, axis, out=nout),
        checked(g.run, lambda: out.data, ref_mean_arrays(x, axis)),
    )


def reduction_rows(d: Data) -> Iterator[Row]:
    x = d.array(512, 1024)
    tx = tensor(x)
    out, nout = zeros(512, 1024), np.zeros((512, 1024))

    def np_log_softmax(axis):
        shifted = x - x.max(axis=axis, keepdims=True)
        np.subtract(shifted, np.log(np.exp(shifted).sum(axis=axis, keepdims=True)), out=nout)

    for axis in (-1, 0):
        g = graph_of(lambda g, axis=axis: g.add_log_softmax(tx, out, axis))
        check = checked(g.run, lambda: out.data, ref_log_softmax_arrays(x, axis))
        name = f"log_softmax [512,1024] axis {axis}"
        yield Row("reductions", name, g.run, lambda axis=axis: np_log_softmax(axis), check)
        yield Row(
            "reductions",
            f"{name} (vs libm exp+log floor)",
            g.run,
            None,
            check,
            limit_seconds=lambda axis=axis: exp_limit_seconds(x, axis),
        )

    yield mean_row(x, 0, "np.mean")
    big = d.array(1000, 1000)
    for axis in (0, 1):
        yield mean_row(big, axis, "divide then sum")
    power_of_two = d.array(1024, 1024)
    for axis in (0, 1):
        yield mean_row(power_of_two, axis, "np.mean")

    gamma, beta = d.array(1024), d.array(1024)
    g = graph_of(lambda g: g.add_layernorm(tx, tensor(gamma), tensor(beta), out, 1e-5))

    def np_layernorm():
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        np.add((x - mean) / np.sqrt(var + 1e-5) * gamma, beta, out=nout)

    expected = ref_layernorm_arrays(x, gamma, beta, 1e-5)
    yield Row(
        "reductions",
        "layernorm [512,1024]",
        g.run,
        np_layernorm,
        checked(g.run, lambda: out.data, expected),
    )
    yield layernorm_limit_row(x, gamma, beta, expected)
    # 32 MiB of rows, beyond the last-level cache, from a generator of its own.
    tall = Data(seed=4096).array(4096, 1024)
    yield layernorm_limit_row(tall, gamma, beta, ref_layernorm_arrays(tall, gamma, beta, 1e-5))


def layernorm_limit_row(x, gamma, beta, expected) -> Row:
    """add_layernorm against a memcpy of x's bytes: it reads every row once from memory (the
    second pass finds the row in cache) and writes as many values."""
    out = zeros(*x.shape)
    g = graph_of(lambda g: g.add_layernorm(tensor(x), tensor(gamma), tensor(beta), out, 1e-5))
    return Row(
        "reductions",
        f"layernorm {shape_text(x.shape)} (vs memcpy)",
        g.run,
        None,
        checked(g.run, lambda: out.data, expected),
        limit_seconds=lambda: copy_limit_seconds(x.nbytes),
    )


# (a shape, b shape) of the matrix-product rows: square sizes, the layers of a small network,
# one sample at a time, shapes that are no multiple of any tile, and batches.
MATMUL_SHAPES = [
    ("64^3", (64, 64), (64, 64)),
    ("128^3", (128, 128), (128, 128)),
    ("256^3", (256, 256), (256, 256)),
    ("512^3", (512, 512), (512, 512)),
    ("1024^3", (1024, 1024), (1024, 1024)),
    ("MLP layer", (256, 784), (784, 512)),
    ("tall-skinny", (4096, 64), (64, 64)),
    ("batch 1", (1, 1024), (1024, 1024)),
    ("batch 4", (4, 1024), (1024, 1024)),
    ("batch 16", (16, 1024), (1024, 1024)),
    ("odd", (100, 300), (300, 200)),
    ("batched, shared b", (32, 128, 128), (128, 128)),
    ("batched b", (32, 128, 128), (32, 128, 128)),
]


def shape_text(shape) -> str:
    return "[" + ",".join(map(str, shape)) + "]"


def matmul_rows(d: Data) -> Iterator[Row]:
    for label, a_shape, b_shape in MATMUL_SHAPES:
        a, b = d.array(*a_shape), d.array(*b_shape)
        out_shape = (*a_shape[:-1], b_shape[-1])
        out, nout = zeros(*out_shape), np.zeros(out_shape)
        ta, tb = tensor(a), tensor(b)
        g = graph_of(lambda g, ta=ta, tb=tb, out=out: g.add_matmul(ta, tb, out))
        yield Row(
            "matrix product",
            f"matmul {label} {shape_text(a_shape)} x {shape_text(b_shape)}",
            g.run,
            lambda a=a, b=b, nout=nout: np.matmul(a, b, out=nout),
            checked(g.run, lambda out=out: out.data, ref_matmul_arrays(a, b)),
            flops=2.0 * math.prod(out_shape) * a_shape[-1],
        )


# (label, a shape, b shape, path) of the products that every candidate runs on, forced in turn.
CANDIDATE_PRODUCTS = [
    ("512^3", (512, 512), (512, 512), "packed"),
    ("128^3", (128, 128), (128, 128), "in_place"),
    ("batch 16", (16, 1024), (1024, 1024), "few_rows"),
]


def candidate_rows(d: Data) -> Iterator[Row]:
    """Every matrix-product candidate that this CPU runs, forced, on a packed product, an in-place
    one and a few-rows one, where its path takes it: what the planner chose among. Each is
    judged against the limit at its own vector width."""
    for label, a_shape, b_shape, path in CANDIDATE_PRODUCTS:
        a, b = d.array(*a_shape), d.array(*b_shape)
        out_shape = (a_shape[0], b_shape[1])
        out, nout = zeros(*out_shape), np.zeros(out_shape)
        ta, tb = tensor(a), tensor(b)
        g = graph_of(lambda g, ta=ta, tb=tb, out=out: g.add_matmul(ta, tb, out))
        expected = ref_matmul_arrays(a, b)
        for c in targets.matmul_candidates():
            if not c.runs_here or not targets.takes(path, c):
                continue

            def ours(g=g, name=c.name):
                with targets.matmul_forced(name):
                    g.run()

            yield Row(
                "matrix product candidates",
                f"matmul {label}, {c.name}",
                ours,
                lambda a=a, b=b, nout=nout: np.matmul(a, b, out=nout),
                checked(ours, lambda out=out: out.data, expected),
                flops=2.0 * math.prod(out_shape) * a_shape[1],
                width=64 * targets.target_row(c.target).lanes,
            )


@dataclass
class PlanAgainstForced:
    """One matrix-product row's planned candidate beside the fastest one forced on its path."""

    name: str
    path: str
    planned: str
    planned_s: float
    fastest: str
    fastest_s: float


def forcings(path: str) -> dict[str, Callable[[], contextlib.AbstractContextManager]]:
    """How each candidate that the path takes is forced, and the plan ("planned") left alone."""
    ways: dict[str, Callable[[], contextlib.AbstractContextManager]] = {
        "planned": contextlib.nullcontext
    }
    for c in targets.matmul_candidates():
        if c.runs_here and targets.takes(path, c):
            ways[c.name] = functools.partial(targets.matmul_forced, c.name)
    return ways


def plan_against_forced_row(
    name: str, a: np.ndarray, b: np.ndarray, rounds: int
) -> PlanAgainstForced | list[str]:
    """One row: its planned candidate and the fastest one forced on its path, each timed in
    turn over `rounds` rounds, so that the machine's load reaches all of them alike (the median
    of each one's rounds), after checking every one bit for bit. The mismatches instead, if any.
    A candidate stays forced for the whole of its timing, which thus leaves the hook out."""
    out = zeros(*a.shape[:-1], b.shape[-1])
    ta, tb = tensor(a), tensor(b)
    g = graph_of(lambda g: g.add_matmul(ta, tb, out))
    path = targets.matmul_path(a.shape, b.shape)
    ways = forcings(path)
    expected = ref_matmul_arrays(a, b)
    mismatches = []
    for candidate, way in ways.items():
        with way():
            mismatch = checked(g.run, lambda: out.data, expected)()
        if mismatch is not None:
            mismatches.append(f"{name}, {candidate}: MISMATCH, not timed: {mismatch}")
    if mismatches:
        return mismatches
    times: dict[str, list[float]] = {candidate: [] for candidate in ways}
    for _ in range(rounds):
        for candidate, way in ways.items():
            with way():
                times[candidate].append(median_time(g.run))
    medians = {candidate: statistics.median(t) for candidate, t in times.items()}
    fastest = min((c for c in medians if c != "planned"), key=medians.__getitem__)
    planned = targets.matmul_plan()[1][path]
    return PlanAgainstForced(name, path, planned, medians["planned"], fastest, medians[fastest])


def plan_against_forced(d: Data, rounds: int = 3) -> Iterator[PlanAgainstForced | str]:
    """Every matrix-product row's plan beside its fastest forced candidate, or the texts of the
    candidates whose results differ."""
    for label, a_shape, b_shape in MATMUL_SHAPES:
        name = f"matmul {label} {shape_text(a_shape)} x {shape_text(b_shape)}"
        if not ONLY.search(f"matrix product plan: {name}"):
            continue
        row = plan_against_forced_row(name, d.array(*a_shape), d.array(*b_shape), rounds)
        if isinstance(row, list):
            yield from row
        else:
            yield row


def plan_cost(runs: int = 5) -> list[float]:
    """Seconds that planning took on the first large product of a fresh plan, `runs` times over;
    the plan made last is the one the rows then run with."""
    n = 256  # 2 * 256^3 flops: the smallest square product that plans
    a, b = Data(99).array(n, n), Data(98).array(n, n)
    out = zeros(n, n)
    g = graph_of(lambda g: g.add_matmul(tensor(a), tensor(b), out))
    costs = []
    for _ in range(runs):
        targets.matmul_forget_plans()
        g.run()
        costs.append(targets.matmul_plan_seconds())
    return costs


def plan_text() -> str:
    state, choices = targets.matmul_plan()
    return f"{state}: " + ", ".join(f"{path} {name}" for path, name in choices.items())


def plan_scores_text() -> str:
    """What each path chose among: every candidate it timed, with its score (its time over the
    fastest one's, summed over the path's trials) and, for a path of several trials, that ratio
    on each."""
    margin, scores = targets.matmul_plan_scores()
    ratios = targets.matmul_plan_ratios()
    lines = [f"  scores (the default stays within {margin:.0%} of the best):"]
    for path, timed in scores.items():
        ranked = sorted(timed.items(), key=lambda item: item[1])

        def text(name, score, path=path):
            trials = ratios[path][name]
            each = " (" + "/".join(f"{r:.2f}" for r in trials) + ")" if len(trials) > 1 else ""
            return f"{name} {score:.2f}{each}"

        lines.append(f"    {path}: " + ", ".join(text(name, v) for name, v in ranked))
    return "\n".join(lines)


def mlp_rows(d: Data) -> Iterator[Row]:
    """A forward pass of a 784-512-512-10 network on a batch of 256, through one run()."""
    sizes = [784, 512, 512, 10]
    batch = 256
    x = d.array(batch, sizes[0])
    weights = [d.array(i, o) * 0.05 for i, o in itertools.pairwise(sizes)]
    biases = [d.array(o) * 0.05 for o in sizes[1:]]

    g = q.QelGraph()
    h = tensor(x)
    acts = []
    for layer, (w, b) in enumerate(zip(weights, biases, strict=True)):
        y = zeros(batch, w.shape[1])
        g.add_matmul(h, tensor(w), y)
        g.add_binary(y, tensor(b), y, "+")
        if layer < len(weights) - 1:
            g.add_relu(y, y)
        acts.append(y)
        h = y

    n_acts = [np.zeros((batch, w.shape[1])) for w in weights]

    def numpy_forward():
        v = x
        for layer, (w, b, a) in enumerate(zip(weights, biases, n_acts, strict=True)):
            np.matmul(v, w, out=a)
            np.add(a, b, out=a)
            if layer < len(weights) - 1:
                np.maximum(a, 0.0, out=a)
            v = a

    expected = x
    for layer, (w, b) in enumerate(zip(weights, biases, strict=True)):
        expected = ref_matmul_arrays(expected, w) + b
        if layer < len(weights) - 1:
            expected = ref_relu_arrays(expected)

    flops = sum(2.0 * batch * w.shape[0] * w.shape[1] for w in weights)
    yield Row(
        "MLP",
        "MLP forward 784-512-512-10, batch 256",
        g.run,
        numpy_forward,
        checked(g.run, lambda: acts[-1].data, expected),
        flops=flops,
    )


# ---------------------------------------------------------------- the table


def blas_description() -> str:
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "unknown (threadpoolctl not installed)"
    libs = [i for i in threadpool_info() if i.get("user_api") == "blas"]
    if not libs:
        return "none found"
    return ", ".join(
        f"{i.get('internal_api')} {i.get('version')} kernel {i.get('architecture')} "
        f"threads {i.get('num_threads')}"
        for i in libs
    )


def cpu_model() -> str:
    """The CPU's name, with its family and model numbers and widest vectors, since a virtual
    machine often names no more than the vendor."""
    try:
        info = Path("/proc/cpuinfo").read_text().split("\n\n")[0]
    except OSError:
        return platform.processor() or platform.machine()
    fields = {
        key.strip(): value.strip()
        for key, _, value in (line.partition(":") for line in info.splitlines())
    }
    name = fields.get("model name") or fields.get("Model") or platform.machine()
    flags = fields.get("flags", "").split()
    vectors = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else None
    details = (
        [f"family {fields['cpu family']} model {fields['model']}"] if "cpu family" in fields else []
    )
    details += [vectors] if vectors else []
    return f"{name} ({', '.join(details)})" if details else name


ROW_GROUPS = [
    conversion_rows,
    kernel_rows,
    elementwise_rows,
    shape_rows,
    reduction_rows,
    matmul_rows,
    candidate_rows,
    mlp_rows,
]


def print_plan_against_forced(d: Data) -> list[PlanAgainstForced | str]:
    """The section that sets each matrix-product row's plan beside its fastest forced candidate."""
    lines = []
    for entry in plan_against_forced(d):
        if not lines:
            print("\n[matrix product: the plan beside the fastest candidate forced on its path]")
            print(f"{'operation':50} {'path':9} {'planned':57} {'fastest forced':57} ratio")
        lines.append(entry)
        if isinstance(entry, str):
            print(entry)
            continue
        ratio = entry.planned_s / entry.fastest_s
        print(
            f"{entry.name:50} {entry.path:9} {entry.planned:46} {entry.planned_s * 1e6:9.1f}us "
            f"{entry.fastest:46} {entry.fastest_s * 1e6:9.1f}us {ratio:5.2f}",
            flush=True,
        )
    return lines


def main() -> None:
    print(f"qel_core benchmark: Python {sys.version.split()[0]}, NumPy {np.__version__}")
    print(f"CPU: {cpu_model()}")
    print(f"NumPy BLAS: {blas_description()}")
    print(f"median of {REPEATS} repeats; ratio = qel_core time / NumPy time (below 1 is faster)")
    peaks = measure_peaks()
    peak_bits = max(peaks)
    peak = peaks[peak_bits]
    limits = ", ".join(f"{bits}-bit {g:.1f}" for bits, g in sorted(peaks.items()))
    print(f"peak: {peak:.1f} GFLOP/s, a tile of unfused multiplies and adds ({limits})")
    costs = plan_cost()
    print(
        f"matrix-product plan, made in {statistics.median(costs) * 1e3:.1f} ms on first use "
        f"(median of {len(costs)}, {min(costs) * 1e3:.1f}-{max(costs) * 1e3:.1f} ms)"
    )
    print(f"  {plan_text()}")
    print(plan_scores_text())
    print()
    header = (
        f"{'operation':72} {'qel_core':>11} {'numpy':>11} {'ratio':>6} {'GFLOP/s':>8} {'peak':>5}"
    )
    print(header)
    print("-" * len(header))
    results = []
    left_out = 0
    d = Data()
    kind = None
    for group in ROW_GROUPS:
        for row in group(d):
            if not ONLY.search(f"{row.kind}: {row.name}"):
                left_out += 1
                continue
            if row.kind != kind:
                kind = row.kind
                print(f"[{kind}]")
            mismatch = row.check()
            if mismatch is not None:
                print(f"{row.name:72} MISMATCH, not timed: {mismatch}")
                results.append({"kind": row.kind, "name": row.name, "mismatch": mismatch})
                continue
            t_ours, t_np = time_row(row)
            line = f"{row.name:72} {t_ours * 1e6:9.1f}us {t_np * 1e6:9.1f}us {t_ours / t_np:6.2f}"
            entry = {"kind": row.kind, "name": row.name, "qel_core_s": t_ours, "numpy_s": t_np}
            entry["ratio"] = t_ours / t_np
            if row.flops:
                gflops = row.flops / t_ours / 1e9
                limit = peaks.get(row.width, peak)
                line += f" {gflops:8.1f} {gflops / limit:5.2f}"
                entry.update(gflops=gflops, peak_fraction=gflops / limit)
            print(line, flush=True)
            results.append(entry)
    against = print_plan_against_forced(d)
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(
        json.dumps(
            {
                "cpu": cpu_model(),
                "numpy": np.__version__,
                "blas": blas_description(),
                "peak_gflops": peak,
                "peak_bits": peak_bits,
                "peaks_by_width": peaks,
                "repeats": REPEATS,
                "partial": left_out > 0,
                "only": ONLY.pattern,
                "plan": targets.matmul_plan()[1],
                "plan_seconds": costs,
                "rows": results,
                "plan_against_forced": [vars(r) for r in against if not isinstance(r, str)],
            },
            indent=1,
        )
    )
    print(f"\nmatrix-product plan at the end of the run: {plan_text()}")
    print(f"results written to {RESULTS.relative_to(ROOT)}")
    if any("mismatch" in r for r in results) or any(isinstance(r, str) for r in against):
        sys.exit(1)


if __name__ == "__main__":
    main()
