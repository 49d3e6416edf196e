"""Handwritten digits, classified through qel_core.

Trains a 64-128-10 network in NumPy on scikit-learn's bundled 8x8 digits (no download), then
runs the held-out images through one QelGraph batch by batch, feeding each batch from NumPy,
and checks the results against the same forward pass in NumPy. The timing runs NumPy on one
thread, as qel_core runs (on the calling thread): its BLAS would otherwise spread a small batch
over every core, or oversubscribe the few that taskset or a CPU quota allows.

Run it with `make demo`, or `python examples/digits.py` once qel_core and the demo dependency
group (`pip install . --group demo`) are installed.
"""

import array
import math
import statistics
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray
from threadpoolctl import threadpool_info, threadpool_limits

from qel_core import QelGraph, QelTensor

type Array = NDArray[np.float64]

SEED = 0
HIDDEN = 128
CLASSES = 10
EPOCHS = 60
TRAIN_BATCH = 32
LEARNING_RATE = 0.05
MOMENTUM = 0.9
BATCH = 128  # inference batch: the 450 held-out images make 3 full batches and one of 66
TIMING_PASSES = 100


@dataclass
class Network:
    w1: Array  # [64, HIDDEN]
    b1: Array  # [HIDDEN]
    w2: Array  # [HIDDEN, CLASSES]
    b2: Array  # [CLASSES]


# ---------------------------------------------------------------- data and training in NumPy


def load_digits_split() -> tuple[Array, Array, Array, Array]:
    """Pixels scaled to [0, 1] and labels as floats, three quarters for training."""
    # Imported here, after the report's first line: scikit-learn takes about a second to import.
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    images, labels = load_digits(return_X_y=True)
    x = np.asarray(images, dtype=np.float64) / 16.0
    y = np.asarray(labels, dtype=np.float64)
    split = train_test_split(x, y, test_size=0.25, random_state=SEED, stratify=y)
    x_train, x_test, y_train, y_test = (np.asarray(part, dtype=np.float64) for part in split)
    return x_train, y_train, x_test, y_test


def numpy_forward(net: Network, x: Array) -> Array:
    """Log-probabilities as a NumPy user writes them (BLAS products, NumPy's exp and log)."""
    hidden = np.maximum(x @ net.w1 + net.b1, 0.0)
    logits = hidden @ net.w2 + net.b2
    shifted = logits - logits.max(axis=1, keepdims=True)
    # NumPy's stubs type some of these operators as Any; the annotation keeps the result typed
    log_probs: Array = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return log_probs


def train(x: Array, y: Array) -> Network:
    """Mini-batch SGD with momentum on the cross-entropy, from a fixed seed."""
    rng = np.random.default_rng(SEED)
    features = x.shape[1]
    net = Network(
        w1=rng.normal(0.0, math.sqrt(2.0 / features), (features, HIDDEN)),
        b1=np.zeros(HIDDEN),
        w2=rng.normal(0.0, math.sqrt(2.0 / HIDDEN), (HIDDEN, CLASSES)),
        b2=np.zeros(CLASSES),
    )
    params = [net.w1, net.b1, net.w2, net.b2]
    velocity = [np.zeros_like(p) for p in params]
    one_hot = np.eye(CLASSES)[y.astype(np.int64)]
    start = time.perf_counter()
    for epoch in range(1, EPOCHS + 1):
        for rows in np.array_split(rng.permutation(len(x)), len(x) // TRAIN_BATCH):
            grads = gradients(net, x[rows], one_hot[rows])
            for p, v, g in zip(params, velocity, grads, strict=True):
                v *= MOMENTUM
                v -= LEARNING_RATE * g
                p += v
        if epoch % 15 == 0:
            logp = numpy_forward(net, x)
            loss = -float(np.mean(np.sum(logp * one_hot, axis=1)))
            hits = float(np.mean(logp.argmax(axis=1) == y))
            print(
                f"  epoch {epoch:3}/{EPOCHS}  loss {loss:.4f}  training accuracy {hits:.4f}"
                f"  {time.perf_counter() - start:4.1f} s",
                flush=True,
            )
    return net


def gradients(net: Network, x: Array, one_hot: Array) -> list[Array]:
    """Gradients of the mean cross-entropy over the batch for w1, b1, w2, b2 (backpropagation)."""
    pre = x @ net.w1 + net.b1
    hidden = np.maximum(pre, 0.0)
    logits = hidden @ net.w2 + net.b2
    probs = np.exp(logits - logits.max(axis=1, keepdims=True))
    probs /= probs.sum(axis=1, keepdims=True)
    d_logits = (probs - one_hot) / len(x)
    d_hidden = (d_logits @ net.w2.T) * (pre > 0.0)
    return [x.T @ d_hidden, d_hidden.sum(axis=0), hidden.T @ d_logits, d_logits.sum(axis=0)]


# ---------------------------------------------------------------- inference through qel_core


def tensor(values: Array) -> QelTensor:
    return QelTensor(values.ravel(), list(values.shape))


def values_of(t: QelTensor) -> Array:
    """A tensor's values as an array of its shape. `array.array` copies the list of floats into
    one block of doubles, which NumPy then uses as it is: faster than `np.array(t.data)`, which
    parses the list item by item."""
    return np.frombuffer(array.array("d", t.data)).reshape(t.shape)


class InferenceGraph:
    """One QelGraph for batches of `rows` images: its tensors have fixed shapes, so a batch of
    another size gets a graph of its own, sharing the same parameter tensors."""

    def __init__(self, params: list[QelTensor], rows: int) -> None:
        w1, b1, w2, b2 = params
        self.rows = rows
        self.scored = 0
        self.x = QelTensor.zeros([rows, w1.shape[0]])
        self.targets = QelTensor.zeros([rows])
        hidden = QelTensor.zeros([rows, w1.shape[1]])
        logits = QelTensor.zeros([rows, w2.shape[1]])
        self.logp = QelTensor.zeros([rows, w2.shape[1]])
        self.graph = QelGraph()
        self.graph.add_matmul(self.x, w1, hidden)
        self.graph.add_binary(hidden, b1, hidden, "+")
        self.graph.add_relu(hidden, hidden)
        self.graph.add_matmul(hidden, w2, logits)
        self.graph.add_binary(logits, b2, logits, "+")
        self.graph.add_log_softmax(logits, self.logp, -1)
        self.graph.add_accuracy(logits, self.targets)

    def run(self, x: Array, y: Array) -> Array:
        """Log-probabilities of one batch, which also counts towards the accuracy."""
        self.x.data = x.ravel()  # a contiguous float64 array is copied in one block
        self.targets.data = y
        self.graph.run()
        self.scored += self.rows
        return values_of(self.logp)

    def correct(self) -> int:
        """Rows whose argmax matched the target, over every run since this graph was built."""
        return round(self.graph.get_accuracy() * self.scored)


def batches(n: int) -> Iterator[slice]:
    for start in range(0, n, BATCH):
        yield slice(start, min(start + BATCH, n))


class Classifier:
    """The trained network in qel_core, with one graph per batch size it has met."""

    def __init__(self, net: Network) -> None:
        self.params = [tensor(p) for p in (net.w1, net.b1, net.w2, net.b2)]
        self.graphs: dict[int, InferenceGraph] = {}

    def graph_for(self, rows: int) -> InferenceGraph:
        if rows not in self.graphs:
            self.graphs[rows] = InferenceGraph(self.params, rows)
        return self.graphs[rows]

    def log_probabilities(self, x: Array, y: Array) -> Array:
        parts = [self.graph_for(len(x[b])).run(x[b], y[b]) for b in batches(len(x))]
        return np.concatenate(parts)

    def correct(self) -> int:
        return sum(g.correct() for g in self.graphs.values())


# ---------------------------------------------------------------- the exact reference


def exact_matmul(a: Array, b: Array) -> Array:
    """a @ b with each element one sum from +0.0 over ascending k, each product rounded."""
    acc = np.zeros((a.shape[0], b.shape[1]))
    for k in range(a.shape[1]):
        acc = acc + a[:, k, None] * b[None, k, :]
    return acc


def per_value(fn: Callable[[float], float], values: Array) -> Array:
    """fn applied to every value: math.exp and math.log are the C library's, NumPy's are not."""
    results = (fn(v) for v in values.ravel().tolist())
    return np.fromiter(results, np.float64, count=values.size).reshape(values.shape)


def exact_log_softmax(z: Array) -> Array:
    """Per row: the maximum from -1e18, then the C library's exp and log summed in order."""
    top = z.max(axis=1, initial=-1e18)
    terms = per_value(math.exp, z - top[:, None])
    total = np.zeros(len(z))
    for k in range(z.shape[1]):
        total = total + terms[:, k]
    shift = top + per_value(math.log, total)
    return z - shift[:, None]


def exact_forward(net: Network, x: Array) -> Array:
    """The forward pass in the arithmetic qel_core specifies, written in NumPy."""
    hidden = exact_matmul(x, net.w1) + net.b1
    hidden = np.where(hidden > 0.0, hidden, 0.0)
    return exact_log_softmax(exact_matmul(hidden, net.w2) + net.b2)


def bit_identical(a: Array, b: Array) -> int:
    return int(np.count_nonzero(a.view(np.uint64) == b.view(np.uint64)))


# ---------------------------------------------------------------- timing


def median_seconds(fn: Callable[[], object]) -> float:
    samples = []
    for _ in range(TIMING_PASSES):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


@dataclass
class BatchTimes:
    """Median seconds per full batch."""

    total: float  # qel_core: feed, run, read back
    feed: float  # x.data = batch.ravel()
    run: float  # QelGraph.run()
    read: float  # values_of(logp): the list, then one block of doubles
    numpy: float  # numpy_forward and the accuracy count, on one BLAS thread
    blas: str  # NumPy's BLAS and the threads it had before the timing limited it to one


def blas_threads() -> str:
    """The BLAS libraries loaded (NumPy's, and SciPy's through scikit-learn) and the threads each
    would use, as threadpoolctl finds them, for example "openblas had 15"."""
    found = {
        (i["internal_api"], i["num_threads"]) for i in threadpool_info() if i["user_api"] == "blas"
    }
    return ", ".join(f"{api} had {threads}" for api, threads in sorted(found)) or "no BLAS loaded"


def per_batch_times(model: Classifier, net: Network, x: Array, y: Array) -> BatchTimes:
    xb, yb = x[:BATCH], y[:BATCH]
    g = model.graph_for(BATCH)
    blas = blas_threads()
    with threadpool_limits(limits=1, user_api="blas"):
        numpy = median_seconds(lambda: (numpy_forward(net, xb).argmax(axis=1) == yb).sum())
    return BatchTimes(
        total=median_seconds(lambda: g.run(xb, yb)),
        feed=median_seconds(lambda: setattr(g.x, "data", xb.ravel())),
        run=median_seconds(g.graph.run),
        read=median_seconds(lambda: values_of(g.logp)),
        numpy=numpy,
        blas=blas,
    )


# ---------------------------------------------------------------- the report


def batch_layout(n: int) -> str:
    """How n rows split into batches, for example "3 batches of 128 and 1 of 66"."""
    full, rest = divmod(n, BATCH)
    text = f"{full} batches of {BATCH}"
    return text + (f" and 1 of {rest}" if rest else "")


def main() -> int:
    print("Digits: scikit-learn's bundled 8x8 images, classified through a QelGraph")
    x_train, y_train, x_test, y_test = load_digits_split()
    n = len(x_test)
    print(f"  {len(x_train) + n:,} images: {len(x_train):,} to train, {n:,} held out")
    print(f"Training a 64-{HIDDEN}-{CLASSES} network in NumPy (seed {SEED}, {EPOCHS} epochs)")
    net = train(x_train, y_train)

    model = Classifier(net)
    logp = model.log_probabilities(x_test, y_test)
    correct = model.correct()
    argmax_correct = int(np.count_nonzero(logp.argmax(axis=1) == y_test))
    nll = -float(np.mean(logp[np.arange(n), y_test.astype(np.int64)]))
    blas = numpy_forward(net, x_test)
    largest_difference = float(np.max(np.abs(logp - blas)))
    same_as_blas = bit_identical(logp, blas)
    same = bit_identical(logp, exact_forward(net, x_test))
    t = per_batch_times(model, net, x_test, y_test)

    us = 1e6
    print(f"\nHeld-out set through qel_core: {n} images, {batch_layout(n)} (a graph per size)")
    print(f"  accuracy                      {correct / n:.4f}  ({correct} of {n})")
    print(f"  mean negative log-likelihood  {nll:.4f}")
    print(
        f"  NumPy's forward pass          largest difference {largest_difference:.1e}, "
        f"{same_as_blas:,} of {logp.size:,} values bit-identical"
    )
    print(
        f"  ascending-order reference     {same:,} of {logp.size:,} values bit-identical "
        "(NumPy, libm exp and log)"
    )
    print(
        f"  time per batch of {BATCH}         qel_core {t.total * us:.0f} us (feed "
        f"{t.feed * us:.0f}, run {t.run * us:.0f}, read back {t.read * us:.0f}), "
        f"NumPy {t.numpy * us:.0f} us"
    )
    print(f"{'':32}(NumPy on one BLAS thread, as qel_core runs on one; {t.blas})")

    failures = []
    if correct != argmax_correct:
        failures.append(f"the graph counted {correct} correct, the argmax {argmax_correct}")
    if same != logp.size:
        failures.append(f"{logp.size - same} values differ from the exact reference")
    for failure in failures:
        print(f"MISMATCH: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
