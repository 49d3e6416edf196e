"""Scoring a large array through qel_core on a Dask cluster, one graph per worker process.

qel_core runs every call on the calling thread with the interpreter lock held, so threads add
no speed, and its tensors and graphs cannot be pickled. The way past one core, or one machine,
is processes: the trained network travels to each worker process as NumPy arrays (a worker
plugin), each worker builds a QelGraph for every block shape it meets and keeps it, the blocks
of a Dask array are fed to the graph through `x.data`, and every block's log-probabilities and
count of correct rows come back. Each worker holds only its own blocks, so on a cluster of
several machines the array may be larger than any one of them could hold.

The network (64-128-10) is trained in NumPy on a synthetic task, ten Gaussian classes in 64
dimensions, and the array to score is drawn on the workers from the same classes. The same
array is also scored with NumPy on the same workers, one BLAS thread each as qel_core runs on
one, and the report gives rows per second for both.

    python examples/score_on_dask.py                   # a LocalCluster, one worker per CPU
    python examples/score_on_dask.py --workers 2       # ... of two worker processes
    python examples/score_on_dask.py --scheduler tcp://scheduler:8786   # an existing cluster

It prints the address of Dask's dashboard, shows Dask's progress bar while the workers score
(when its output is a terminal, or with --progress), waits at most --wait seconds (60) for the
workers it asks for and otherwise says so and exits with 1, reports every worker process that
the cluster lost while scoring (Dask then computes that worker's blocks again elsewhere: the
results stay the same, the time does not), and how many worker processes took part.

The workers of an existing cluster need qel_core and the `dask` extra installed (`pip install
".[dask]"`), and one thread each (`dask worker --nthreads 1`): a second thread in one process
waits for the interpreter lock. This file itself need not be on the workers: Dask sends its
functions by value.
"""

import argparse
import array
import math
import os
import statistics
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TypeAlias, cast

import dask
import dask.array as da
import numpy as np
from dask.base import compute, tokenize
from dask.delayed import delayed
from dask.utils import key_split
from distributed import (
    Client,
    LocalCluster,
    WorkerPlugin,
    get_task_stream,
    get_worker,
    progress,
    wait,
)
from numpy.typing import NDArray
from threadpoolctl import threadpool_info, threadpool_limits

from qel_core import QelGraph, QelTensor

# Plain aliases rather than `type` statements: Dask sends this file's functions and classes to
# the workers by value, annotations included, and a `type` alias would be looked up there by
# name, in a module that the workers of an existing cluster do not have.
Array: TypeAlias = NDArray[np.float64]  # noqa: UP040
Labels: TypeAlias = NDArray[np.int64]  # noqa: UP040

FEATURES, HIDDEN, CLASSES = 64, 128, 10
SPREAD = 2.5  # the classes' spread around their centres: they overlap, and 11 % of rows are missed
TRAIN_ROWS, EPOCHS, TRAIN_BATCH, LEARNING_RATE, MOMENTUM = 20_000, 4, 64, 0.02, 0.9


@dataclass
class Network:
    """The trained parameters, as the NumPy arrays that travel to the workers."""

    w1: Array  # [FEATURES, HIDDEN]
    b1: Array  # [HIDDEN]
    w2: Array  # [HIDDEN, CLASSES]
    b2: Array  # [CLASSES]

    def arrays(self) -> list[Array]:
        return [self.w1, self.b1, self.w2, self.b2]


# ---------------------------------------------------------------- the task, trained in NumPy


def class_centres(seed: int) -> Array:
    return np.random.default_rng(seed).standard_normal((CLASSES, FEATURES))


def numpy_forward(net: Network, x: Array) -> Array:
    """Log-probabilities as a NumPy user writes them (BLAS products, NumPy's exp and log)."""
    hidden = np.maximum(x @ net.w1 + net.b1, 0.0)
    logits = hidden @ net.w2 + net.b2
    shifted = logits - logits.max(axis=1, keepdims=True)
    # NumPy's stubs type some of these operators as Any; the annotation keeps the result typed
    log_probs: Array = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return log_probs


def train(seed: int) -> Network:
    """Mini-batch SGD with momentum on the cross-entropy, on rows drawn like the scored ones."""
    rng = np.random.default_rng(seed + 1)
    labels = rng.integers(0, CLASSES, TRAIN_ROWS)
    x = class_centres(seed)[labels] + SPREAD * rng.standard_normal((TRAIN_ROWS, FEATURES))
    one_hot = np.eye(CLASSES)[labels]
    net = Network(
        w1=rng.normal(0.0, math.sqrt(2.0 / FEATURES), (FEATURES, HIDDEN)),
        b1=np.zeros(HIDDEN),
        w2=rng.normal(0.0, math.sqrt(2.0 / HIDDEN), (HIDDEN, CLASSES)),
        b2=np.zeros(CLASSES),
    )
    params = net.arrays()
    velocity = [np.zeros_like(p) for p in params]
    for _ in range(EPOCHS):
        for rows in np.array_split(rng.permutation(TRAIN_ROWS), TRAIN_ROWS // TRAIN_BATCH):
            pre = x[rows] @ net.w1 + net.b1
            hidden = np.maximum(pre, 0.0)
            logits = hidden @ net.w2 + net.b2
            probs = np.exp(logits - logits.max(axis=1, keepdims=True))
            probs /= probs.sum(axis=1, keepdims=True)
            d_logits = (probs - one_hot[rows]) / len(rows)
            d_hidden = (d_logits @ net.w2.T) * (pre > 0.0)
            grads = [x[rows].T @ d_hidden, d_hidden.sum(axis=0), hidden.T @ d_logits]
            grads.append(d_logits.sum(axis=0))
            for p, v, g in zip(params, velocity, grads, strict=True):
                v *= MOMENTUM
                v -= LEARNING_RATE * g
                p += v
    return net


def rows_to_score(rows: int, block_rows: int, seed: int) -> tuple[da.Array, da.Array]:
    """A lazy [rows, FEATURES] array and its labels, each block drawn where it is computed."""
    rng = da.random.default_rng(seed + 2)
    labels = rng.integers(0, CLASSES, rows, chunks=block_rows)
    noise = rng.standard_normal((rows, FEATURES), chunks=(block_rows, FEATURES))
    centres = class_centres(seed)
    means = labels.map_blocks(
        lambda block: centres[block], new_axis=1, chunks=(labels.chunks[0], (FEATURES,))
    )
    return means + SPREAD * noise, labels


# ---------------------------------------------------------------- the network in qel_core


class BlockGraph:
    """One QelGraph for blocks of `rows` rows; its tensors have fixed shapes, so each block
    shape gets a graph of its own, sharing the parameter tensors."""

    def __init__(self, params: list[QelTensor], rows: int) -> None:
        w1, b1, w2, b2 = params
        self.x = QelTensor.zeros([rows, FEATURES])
        self.targets = QelTensor.zeros([rows])
        hidden = QelTensor.zeros([rows, HIDDEN])
        logits = QelTensor.zeros([rows, CLASSES])
        self.logp = QelTensor.zeros([rows, CLASSES])
        self.graph = QelGraph()
        self.graph.add_matmul(self.x, w1, hidden)
        self.graph.add_binary(hidden, b1, hidden, "+")
        self.graph.add_relu(hidden, hidden)
        self.graph.add_matmul(hidden, w2, logits)
        self.graph.add_binary(logits, b2, logits, "+")
        self.graph.add_log_softmax(logits, self.logp, -1)
        self.graph.add_accuracy(logits, self.targets)


class Scorer:
    """The network in qel_core, in one process: a graph per block shape, built on first use."""

    def __init__(self, net: Network) -> None:
        self.params = [QelTensor(p.ravel(), list(p.shape)) for p in net.arrays()]
        self.graphs: dict[tuple[int, ...], BlockGraph] = {}

    def score(self, x: Array, labels: Labels) -> tuple[Array, int]:
        """The block's log-probabilities and how many of its rows the network gets right."""
        if len(x) == 0:
            return np.zeros((0, CLASSES)), 0
        if x.shape not in self.graphs:
            self.graphs[x.shape] = BlockGraph(self.params, len(x))
        g = self.graphs[x.shape]
        g.x.data = np.ascontiguousarray(x, dtype=np.float64).ravel()  # one block copy
        g.targets.data = labels.astype(np.float64)
        g.graph.reset_metrics()
        g.graph.run()
        correct = round(g.graph.get_accuracy() * len(x))
        # array.array copies the list of floats into one block of doubles, which NumPy uses as
        # it is: faster than np.array(g.logp.data), which parses the list item by item.
        logp = np.frombuffer(array.array("d", g.logp.data)).reshape(len(x), CLASSES)
        return logp, correct


def score_in_process(net: Network, x: Array, labels: Labels, block_rows: int) -> tuple[Array, int]:
    """The single-process path: the same scoring, block by block, in this process."""
    scorer = Scorer(net)
    parts = [scorer.score(x[i : i + block_rows], labels[i : i + block_rows])
             for i in range(0, len(x), block_rows)]  # fmt: skip
    return np.concatenate([p for p, _ in parts]), sum(c for _, c in parts)


# ---------------------------------------------------------------- on the workers


class ScorerPlugin(WorkerPlugin):
    """Travels to every worker process, present and future, with the network as NumPy arrays,
    and holds that process's Scorer, so that graphs are built once per worker and block shape."""

    def __init__(self, net: Network) -> None:
        self.net = net
        self.scorer: Scorer | None = None
        self.blas = ""

    def setup(self, worker: object) -> None:
        self.scorer = Scorer(self.net)
        # NumPy, for the comparison, on one BLAS thread as qel_core runs on one. Dask's nanny
        # already sets OPENBLAS_NUM_THREADS=1 for the workers it starts; this covers any other.
        found = {(i["internal_api"], i["num_threads"]) for i in threadpool_info()
                 if i["user_api"] == "blas"}  # fmt: skip
        self.blas = ", ".join(f"{api} with {threads}" for api, threads in sorted(found))
        threadpool_limits(limits=1, user_api="blas")


def plugin_here(name: str) -> ScorerPlugin:
    return cast(ScorerPlugin, get_worker().plugins[name])


# A block's results: its log-probabilities, and its count of correct rows as a block of one.


def qel_core_block(name: str, x: Array, labels: Labels) -> tuple[Array, Labels]:
    scorer = plugin_here(name).scorer
    assert scorer is not None, "the plugin's setup has not run on this worker"
    logp, correct = scorer.score(x, labels)
    return logp, np.array([correct])


def numpy_block(name: str, x: Array, labels: Labels) -> tuple[Array, Labels]:
    logp = numpy_forward(plugin_here(name).net, x)
    return logp, np.array([np.count_nonzero(logp.argmax(axis=1) == labels)])


@dataclass
class Scores:
    logp: da.Array  # [rows, CLASSES], one block per block of rows
    correct: da.Array  # [blocks]: how many rows of each block the network got right


def send_network(client: Client, net: Network) -> str:
    """Registers the network's plugin on every worker; its name tells the tasks where it is."""
    name = f"qel-scorer-{tokenize(*net.arrays())}"
    client.register_plugin(ScorerPlugin(net), name=name)
    return name


def score(name: str, x: da.Array, labels: da.Array, block: Callable[..., object]) -> Scores:
    """Every block of x through `block` on the workers, as one lazy Dask graph."""
    x = x.rechunk({1: -1})  # whole rows in every block
    labels = labels.rechunk((x.chunks[0],))
    pairs = zip(x.to_delayed().ravel(), labels.to_delayed().ravel(), strict=True)
    # Fresh keys on every call (pure=False), so that each timed run scores again.
    parts = [delayed(block, nout=2, pure=False)(name, xb, yb) for xb, yb in pairs]
    # Both results are Dask arrays, so that one optimised graph runs each block once however
    # many of them a computation asks for.
    logp = da.concatenate(
        [da.from_delayed(p[0], shape=(n, CLASSES), dtype=np.float64)
         for p, n in zip(parts, x.chunks[0], strict=True)]
    )  # fmt: skip
    correct = da.concatenate([da.from_delayed(p[1], shape=(1,), dtype=np.int64) for p in parts])
    return Scores(logp, correct)


# ---------------------------------------------------------------- the report


def negative_log_likelihood(logp: da.Array, labels: da.Array) -> da.Array:
    """The sum over rows of -logp[row, label], block by block on the workers."""
    column = labels[:, None]  # [rows, 1], so that its blocks pair with logp's row by row
    per_row = da.map_blocks(
        lambda lp, y: -lp[np.arange(len(y)), y[:, 0]], logp, column, drop_axis=1, dtype=np.float64
    )
    total: da.Array = per_row.sum()
    return total


@dataclass
class Watch:
    """What happened to the workers while the example scored: the processes that ran a block,
    and every worker process that the cluster lost unexpectedly (the scheduler's remove-worker
    events), each with the tasks it was running and the results it held, which Dask computes
    again elsewhere."""

    scorers: set[str] = field(default_factory=set)
    losses: list[dict[str, object]] = field(default_factory=list)
    reported: int = 0

    def on_event(self, event: tuple[float, dict[str, object]]) -> None:
        _, message = event
        if message.get("action") == "remove-worker" and not message.get("expected"):
            self.losses.append(message)

    def report_losses(self) -> None:
        """A line for every loss since the last report."""
        for loss in self.losses[self.reported :]:
            running = len(cast(set[str], loss.get("processing-tasks", ())))
            held = len(cast(set[str], loss.get("lost-computed-tasks", ())))
            print(f"  LOST worker process {loss['worker']}: it was running {running} task"
                  f"{'s' if running != 1 else ''} and held {held} result"
                  f"{'s' if held != 1 else ''}, which Dask computed again on the other workers; "
                  "the time of this run includes that")  # fmt: skip
        self.reported = len(self.losses)


def finished(collections: list[da.Array], start: float, show_progress: bool) -> float:
    """Waits until every block of `collections` is done and returns the seconds since `start`,
    with Dask's progress bar meanwhile. The bar runs in a thread of its own and polls the
    scheduler, so the time is taken when the wait ends, not when the bar does."""
    bar = threading.Thread(target=progress, args=collections, daemon=True)
    if show_progress:
        bar.start()
    wait(collections)
    seconds = time.perf_counter() - start
    if show_progress:
        bar.join(timeout=10)
    return seconds


def timed(
    client: Client, name: str, x: da.Array, labels: da.Array, block: Callable[..., object],
    args: argparse.Namespace, watch: Watch,
) -> tuple[float, Scores]:  # fmt: skip
    """The median seconds of scoring every block, the results kept on the workers, and the last
    run's results."""
    samples = []
    for _ in range(args.repeats):
        scores = score(name, x, labels, block)
        with get_task_stream(client) as stream:
            start = time.perf_counter()
            logp, correct = client.persist([scores.logp, scores.correct])
            samples.append(finished([logp, correct], start, args.progress))
        watch.scorers |= {t["worker"] for t in stream.data if key_split(t["key"]) == block.__name__}
        watch.report_losses()
    return statistics.median(samples), Scores(logp, correct)


def bit_identical(a: Array, b: Array) -> int:
    return int(np.count_nonzero(a.view(np.uint64) == b.view(np.uint64)))


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of an existing cluster's scheduler")
    parser.add_argument(
        "--workers", type=int,
        help="worker processes of the LocalCluster (default: one per CPU this process may use); "
        "with --scheduler, the workers to wait for before scoring (default: 1)",
    )  # fmt: skip
    parser.add_argument(
        "--wait", type=float, default=60.0, metavar="SECONDS",
        help="how long to wait for the workers before giving up (default: 60)",
    )  # fmt: skip
    parser.add_argument(
        "--dashboard", default=":8787", metavar="ADDRESS",
        help="where the LocalCluster serves Dask's dashboard (default: :8787; :0 for any free "
        "port; 'none' for no dashboard)",
    )  # fmt: skip
    parser.add_argument(
        "--progress", action=argparse.BooleanOptionalAction,
        help="Dask's progress bar while the workers score (default: when the output is a "
        "terminal)",
    )  # fmt: skip
    parser.add_argument("--rows", type=int, default=2_000_000, help="rows to score")
    parser.add_argument("--block-rows", type=int, default=25_000, help="rows per block")
    parser.add_argument("--repeats", type=int, default=3, help="timed runs of each engine")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--save", type=Path, help="write the network, data and results (.npz)")
    return parser.parse_args(argv)


def plural(n: int, noun: str) -> str:
    return f"{n} {noun}{'es' if noun.endswith('s') else 's'}" if n != 1 else f"{n} {noun}"


def run(client: Client, args: argparse.Namespace) -> int:
    wanted = args.workers or 1
    cluster = f"the cluster at {args.scheduler}" if args.scheduler else "the LocalCluster"
    if len(client.scheduler_info(n_workers=-1)["workers"]) < wanted:
        print(f"Waiting up to {args.wait:g} s for {plural(wanted, 'worker process')} to join "
              f"{cluster}", flush=True)  # fmt: skip
    try:
        client.wait_for_workers(wanted, timeout=args.wait)
    except TimeoutError:
        have = len(client.scheduler_info(n_workers=-1)["workers"])
        print(f"Only {have} of the {plural(wanted, 'worker process')} asked for joined "
              f"{cluster} within {args.wait:g} s: start more workers, ask for fewer "
              "(--workers) or wait longer (--wait)", file=sys.stderr)  # fmt: skip
        return 1
    services = client.scheduler_info(n_workers=0).get("services", {})
    if "dashboard" in services:
        print(f"Dask's dashboard: {client.dashboard_link}")
    watch = Watch()
    client.subscribe_topic("all", watch.on_event)
    workers = len(client.scheduler_info(n_workers=-1)["workers"])
    print(f"Training a {FEATURES}-{HIDDEN}-{CLASSES} network in NumPy (seed {args.seed})")
    net = train(args.seed)
    name = send_network(client, net)
    blas = set(client.run(lambda dask_worker: dask_worker.plugins[name].blas).values())

    x, labels = rows_to_score(args.rows, args.block_rows, args.seed)
    x, labels = client.persist([x, labels])  # drawn once, on the workers, and kept there
    wait([x, labels])
    print(f"Scoring {args.rows:,} rows in {len(x.chunks[0])} blocks of up to "
          f"{args.block_rows:,} on {plural(workers, 'worker process')}, one thread each "
          f"(NumPy's BLAS there had {' / '.join(sorted(blas))} threads, limited to 1)")  # fmt: skip
    t_ours, ours = timed(client, name, x, labels, qel_core_block, args, watch)
    t_np, theirs = timed(client, name, x, labels, numpy_block, args, watch)

    # From the results on the workers, untimed: accuracy and mean negative log-likelihood, the
    # graphs' counts against the argmax of their own log-probabilities, and NumPy's
    # log-probabilities against qel_core's.
    correct, nll, correct_np, nll_np, argmax_correct, difference = compute(
        ours.correct.sum(),
        negative_log_likelihood(ours.logp, labels),
        theirs.correct.sum(),
        negative_log_likelihood(theirs.logp, labels),
        (ours.logp.argmax(axis=1) == labels).sum(),
        abs(ours.logp - theirs.logp).max(),
    )
    # The first block again, in this process: the same bits wherever a block is scored.
    here, _ = Scorer(net).score(x.blocks[0].compute(), labels.blocks[0].compute())
    same = bit_identical(here, ours.logp.blocks[0].compute())

    watch.report_losses()
    n = args.rows
    print(f"  qel_core {n / t_ours:12,.0f} rows/s   accuracy {correct / n:.4f}   "
          f"mean NLL {nll / n:.4f}")  # fmt: skip
    print(f"  NumPy    {n / t_np:12,.0f} rows/s   accuracy {correct_np / n:.4f}   "
          f"mean NLL {nll_np / n:.4f}")  # fmt: skip
    print(f"  time qel_core / NumPy {t_ours / t_np:.2f} (median of {args.repeats} runs each); "
          f"largest difference in a log-probability {float(difference):.1e}")  # fmt: skip
    print(f"  the first block scored again in this process: {same:,} of {here.size:,} values "
          "bit-identical to the cluster's")  # fmt: skip
    lost = f"; {plural(len(watch.losses), 'worker process')} lost" if watch.losses else ""
    print(f"  {plural(len(watch.scorers), 'worker process')} scored blocks{lost}")

    if args.save:
        logp, total = compute(ours.logp, ours.correct.sum())
        saved = {"x": x.compute(), "labels": labels.compute(), "logp": logp, "correct": total}
        np.savez(args.save, **vars(net), **saved)
    client.unsubscribe_topic("all")
    client.unregister_worker_plugin(name)

    failures = []
    if correct != argmax_correct:
        failures.append(f"the graphs counted {correct} correct rows, the argmax {argmax_correct}")
    if same != here.size:
        failures.append(f"{here.size - same} values of the first block differ between processes")
    for failure in failures:
        print(f"MISMATCH: {failure}", file=sys.stderr)
    return 1 if failures else 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    if args.progress is None:
        args.progress = sys.stdout.isatty()
    if args.scheduler:
        with Client(args.scheduler) as client:
            return run(client, args)
    # Dask's nanny gives its workers MALLOC_TRIM_THRESHOLD_, which makes glibc hand freed memory
    # back at once: every large temporary then costs fresh pages, and here that made NumPy's
    # forward pass twice as slow and qel_core's a third slower. Scored blocks are large and
    # short-lived, so the workers of this cluster keep glibc's default.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        workers = args.workers or len(os.sched_getaffinity(0))
        dashboard = None if args.dashboard == "none" else args.dashboard
        cluster = LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=dashboard
        )
        with cluster, Client(cluster) as client:
            return run(client, args)


if __name__ == "__main__":
    sys.exit(main())
