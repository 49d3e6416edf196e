"""The ways from a tensor's values into a NumPy array, timed side by side.

A tensor gives its values only as a new list of Python floats (`t.data`, the same as
`ndarray.tolist()` costs for as many values: CPython's floor for making such a list). From the
list, NumPy can parse it (`np.array`), or `array.array("d", ...)` can copy the floats into a
block of doubles in one C loop, which `np.frombuffer` then uses without a copy. Every route's
array is checked bit for bit against the tensor's values before it is timed; each figure is the
median of QEL_BENCH_REPEATS repeats (default 15) in one process, on the sizes of the
examples' blocks. Pin it to one CPU: `taskset -c 12 python bench/readback.py`.
"""

import array
import os
import statistics
import time
from collections.abc import Callable

import numpy as np
from run import cpu_model  # the benchmark table's own description of the CPU

from qel_core import QelTensor

REPEATS = int(os.environ.get("QEL_BENCH_REPEATS", "15"))
SIZES = [(25_000, 10), (1000, 1000)]  # a scored block's log-probabilities; 10^6 values

ROUTES: dict[str, Callable[[QelTensor], np.ndarray]] = {
    "np.frombuffer(array.array('d', t.data))": lambda t: np.frombuffer(array.array("d", t.data)),
    "np.array(t.data)": lambda t: np.array(t.data),
    "np.fromiter(t.data, np.float64)": lambda t: np.fromiter(t.data, np.float64),
}


def median_seconds(call: Callable[[], object]) -> float:
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> None:
    print(f"{cpu_model()}, NumPy {np.__version__}, median of {REPEATS} repeats")
    for rows, cols in SIZES:
        values = np.random.default_rng(0).standard_normal(rows * cols)
        t = QelTensor(values, [rows, cols])
        floor = median_seconds(values.tolist)
        data = median_seconds(lambda t=t: t.data)
        print(f"\n{rows:,} x {cols:,} values: t.data {data * 1e3:.2f} ms, "
              f"ndarray.tolist() {floor * 1e3:.2f} ms")  # fmt: skip
        print(f"  {'route, t.data included':44} {'ms':>7} {'x fastest':>9}")
        timed = {}
        for name, route in ROUTES.items():
            got = route(t)
            assert np.array_equal(got.view(np.uint64), values.view(np.uint64)), name
            timed[name] = median_seconds(lambda route=route, t=t: route(t))
        best = min(timed.values())
        for name, seconds in timed.items():
            print(f"  {name:44} {seconds * 1e3:7.2f} {seconds / best:9.2f}")


if __name__ == "__main__":
    main()
