"""One block of examples/score_on_dask.py in one process: where a worker's time goes.

Trains the example's network, draws one block of rows as its workers do, and times scoring it
through qel_core in its parts (feeding the block in, running the graph, reading the
log-probabilities back into NumPy) and whole, against NumPy's forward pass of the same block
on one BLAS thread. Each figure is the median of QEL_BENCH_REPEATS repeats (default 15). Pin
it to one CPU: `taskset -c 12 python bench/score_block.py`.
"""

import os

# Before NumPy loads: one BLAS thread, and none of the settings that slow OpenBLAS down here.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = "1"
for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(var, None)

import array  # noqa: E402
import importlib.util  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402
from collections.abc import Callable  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from run import cpu_model  # noqa: E402  (the benchmark table's own description of the CPU)

ROOT = Path(__file__).resolve().parent.parent
REPEATS = int(os.environ.get("QEL_BENCH_REPEATS", "15"))
ROWS = 25_000  # the example's default block


def example():
    path = ROOT / "examples" / "score_on_dask.py"
    source = importlib.util.spec_from_file_location("score_on_dask", path)
    module = importlib.util.module_from_spec(source)
    source.loader.exec_module(module)
    return module


def median_ms(call: Callable[[], object]) -> float:
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e3


def main() -> None:
    ex = example()
    net = ex.train(0)
    rng = np.random.default_rng(3)
    labels = rng.integers(0, ex.CLASSES, ROWS)
    x = ex.class_centres(0)[labels] + ex.SPREAD * rng.standard_normal((ROWS, ex.FEATURES))
    scorer = ex.Scorer(net)
    scorer.score(x, labels)  # builds the graph for this block shape
    g = scorer.graphs[x.shape]
    parts = {
        "feed (x.data = block.ravel())": lambda: setattr(g.x, "data", x.ravel()),
        "run (QelGraph.run)": g.graph.run,
        "read back (np.frombuffer(array.array))": lambda: np.frombuffer(
            array.array("d", g.logp.data)
        ),
        "qel_core, the whole block (Scorer.score)": lambda: scorer.score(x, labels),
        "NumPy's forward pass, one BLAS thread": lambda: ex.numpy_forward(net, x),
    }
    print(f"{cpu_model()}, NumPy {np.__version__}, a block of {ROWS:,} rows, "
          f"median of {REPEATS} repeats")  # fmt: skip
    for name, call in parts.items():
        print(f"  {name:44} {median_ms(call):7.2f} ms")


if __name__ == "__main__":
    main()
