"""Benchmark table: qel_core against NumPy, measured in the same run.

Graph operators are timed as QelGraph.run() on a one-operator graph and compared with the NumPy
expression that writes the same result into a preallocated array. Flat-list kernels take Python
lists and return lists, so NumPy is timed the same way: list in, array arithmetic, list out.
Each figure is the median of several repeats; NumPy runs on one thread.
"""

import os

# Before NumPy loads: one BLAS thread, and none of the settings that slow OpenBLAS down here.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = "1"
for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(var, None)

import random  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import qel_core as q  # noqa: E402

REPEATS = int(os.environ.get("QEL_BENCH_REPEATS", "7"))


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


def rand_list(rng: random.Random, n: int) -> list[float]:
    return [rng.uniform(-1.0, 1.0) for _ in range(n)]


def tensor(rng: random.Random, shape: list[int]) -> q.QelTensor:
    n = 1
    for d in shape:
        n *= d
    return q.QelTensor(rand_list(rng, n), shape)


def as_array(t: q.QelTensor) -> np.ndarray:
    return np.array(t.data, dtype=np.float64).reshape(t.shape)


def one_op_graph(build) -> q.QelGraph:
    g = q.QelGraph()
    build(g)
    return g


def graph_cases(rng: random.Random):
    for m, k, n in ((64, 64, 64), (256, 256, 256), (512, 512, 512)):
        a, b, out = tensor(rng, [m, k]), tensor(rng, [k, n]), q.QelTensor.zeros([m, n])
        g = one_op_graph(lambda g, a=a, b=b, out=out: g.add_matmul(a, b, out))
        na, nb, nout = as_array(a), as_array(b), np.zeros((m, n))
        yield (
            f"matmul {m}x{k} @ {k}x{n}",
            g.run,
            lambda na=na, nb=nb, no=nout: np.matmul(na, nb, out=no),
        )

    x, bias, out = tensor(rng, [512, 1024]), tensor(rng, [1024]), q.QelTensor.zeros([512, 1024])
    g = one_op_graph(lambda g: g.add_binary(x, bias, out, "+"))
    nx, nbias, nout = as_array(x), as_array(bias), np.zeros((512, 1024))
    yield "bias add [512,1024] + [1024]", g.run, lambda: np.add(nx, nbias, out=nout)

    y = tensor(rng, [512, 1024])
    g = one_op_graph(lambda g: g.add_binary(x, y, out, "*"))
    ny = as_array(y)
    yield "multiply [512,1024] * [512,1024]", g.run, lambda: np.multiply(nx, ny, out=nout)

    col = tensor(rng, [512, 1])
    g = one_op_graph(lambda g: g.add_binary(x, col, out, "/"))
    ncol = as_array(col)
    yield "divide [512,1024] / [512,1]", g.run, lambda: np.divide(nx, ncol, out=nout)

    g = one_op_graph(lambda g: g.add_relu(x, out))
    yield "relu [512,1024]", g.run, lambda: np.maximum(nx, 0.0, out=nout)

    def np_log_softmax(v, axis, out):
        shifted = v - v.max(axis=axis, keepdims=True)
        np.subtract(shifted, np.log(np.exp(shifted).sum(axis=axis, keepdims=True)), out=out)

    for axis in (-1, 0):
        g = one_op_graph(lambda g, axis=axis: g.add_log_softmax(x, out, axis))
        yield (
            f"log_softmax [512,1024] axis {axis}",
            g.run,
            lambda axis=axis: np_log_softmax(nx, axis, nout),
        )

    mean_out = q.QelTensor.zeros([1024])
    g = one_op_graph(lambda g: g.add_mean(x, mean_out, 0))
    nmean = np.zeros(1024)
    yield "mean [512,1024] axis 0", g.run, lambda: np.mean(nx, axis=0, out=nmean)

    gamma, beta = tensor(rng, [1024]), tensor(rng, [1024])
    g = one_op_graph(lambda g: g.add_layernorm(x, gamma, beta, out, 1e-5))
    ng, nb = as_array(gamma), as_array(beta)

    def np_layernorm():
        mean = nx.mean(axis=-1, keepdims=True)
        var = ((nx - mean) ** 2).mean(axis=-1, keepdims=True)
        np.add((nx - mean) / np.sqrt(var + 1e-5) * ng, nb, out=nout)

    yield "layernorm [512,1024]", g.run, np_layernorm

    t_out = q.QelTensor.zeros([1024, 512])
    g = one_op_graph(lambda g: g.add_transpose(x, t_out, 0, 1))
    nt = np.zeros((1024, 512))
    yield "transpose [512,1024]", g.run, lambda: np.copyto(nt, nx.T)

    cat_out = q.QelTensor.zeros([512, 2048])
    g = one_op_graph(lambda g: g.add_cat([x, y], cat_out, 1))
    ncat = np.zeros((512, 2048))
    yield "cat 2 x [512,1024] axis 1", g.run, lambda: np.concatenate((nx, ny), axis=1, out=ncat)

    e_in = tensor(rng, [1024])
    g = one_op_graph(lambda g: g.add_expand(e_in, out))
    ne = as_array(e_in)
    yield "expand [1024] -> [512,1024]", g.run, lambda: np.copyto(nout, ne)


def kernel_cases(rng: random.Random):
    n = 1 << 20
    a, b = rand_list(rng, n), rand_list(rng, n)
    yield (
        "fast_add 1M (lists)",
        lambda: q.fast_add(a, b),
        lambda: (np.array(a) + np.array(b)).tolist(),
    )
    yield (
        "fast_relu 1M (lists)",
        lambda: q.fast_relu(a),
        lambda: np.maximum(np.array(a), 0.0).tolist(),
    )
    yield "fast_sum 1M (lists)", lambda: q.fast_sum(a), lambda: float(np.sum(np.array(a)))

    m = k = nn = 128
    ma, mb = rand_list(rng, m * k), rand_list(rng, k * nn)
    yield (
        "fast_matmul 128^3 (lists)",
        lambda: q.fast_matmul(ma, [m, k], mb, [k, nn]),
        lambda: (np.array(ma).reshape(m, k) @ np.array(mb).reshape(k, nn)).ravel().tolist(),
    )

    rows, feats = 256, 512
    x, g_, b_ = rand_list(rng, rows * feats), rand_list(rng, feats), rand_list(rng, feats)

    def np_layernorm():
        v = np.array(x).reshape(rows, feats)
        mean = v.mean(axis=-1, keepdims=True)
        var = ((v - mean) ** 2).mean(axis=-1, keepdims=True)
        return ((v - mean) / np.sqrt(var + 1e-5) * np.array(g_) + np.array(b_)).ravel().tolist()

    yield (
        "fast_layernorm 256x512 (lists)",
        lambda: q.fast_layernorm(x, g_, b_, rows, feats, 1e-5),
        np_layernorm,
    )

    def np_log_softmax():
        v = np.array(x).reshape(rows, feats)
        s = v - v.max(axis=-1, keepdims=True)
        return (s - np.log(np.exp(s).sum(axis=-1, keepdims=True))).ravel().tolist()

    yield (
        "fast_log_softmax 256x512 (lists)",
        lambda: q.fast_log_softmax(x, [rows, feats], -1),
        np_log_softmax,
    )

    vocab, dim = 10000, 64
    weight = rand_list(rng, vocab * dim)
    idx = [float(rng.randrange(vocab)) for _ in range(4096)]

    def np_embedding():
        return np.array(weight).reshape(vocab, dim)[np.array(idx).astype(np.int64)].ravel().tolist()

    yield (
        "fast_embedding 4096 x 64 (lists)",
        lambda: q.fast_embedding(idx, weight, vocab, dim),
        np_embedding,
    )


def main() -> None:
    rng = random.Random(1234)
    print(f"qel_core benchmark: Python {sys.version.split()[0]}, NumPy {np.__version__}")
    print(f"NumPy BLAS: {blas_description()}")
    print(f"median of {REPEATS} repeats; ratio = qel_core time / NumPy time (below 1 is faster)")
    print()
    header = f"{'operation':40} {'qel_core':>12} {'numpy':>12} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    for cases in (graph_cases(rng), kernel_cases(rng)):
        for name, ours, theirs in cases:
            t_ours, t_np = median_time(ours), median_time(theirs)
            print(f"{name:40} {t_ours * 1e6:10.1f}us {t_np * 1e6:10.1f}us {t_ours / t_np:7.2f}")


if __name__ == "__main__":
    main()
