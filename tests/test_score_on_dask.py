"""examples/score_on_dask.py on clusters of two worker processes each.

The example runs as a user runs it, in an interpreter of its own: with the LocalCluster that it
starts itself, against an existing cluster (a scheduler and two worker processes started with
Dask's command line, whose workers have never seen this file, so that everything the example
sends them must travel by value), and with a LocalCluster one of whose worker processes dies
while it scores (killed by tests/lose_a_worker.py, a worker preload; its nanny starts another).
Each run saves the network, the scored rows and the log-probabilities and correct count that came
back from the workers. Those must be, bit for bit, what the same network gives in this one
process (in blocks of another size, so through graphs of other shapes), and what an independent
reference gives that sums every product in ascending order; the run with a lost worker must say
so.
"""

import importlib.util
import json
import os
import re
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest

from reference import ref_accuracy, ref_log_softmax_lane, ref_matmul_arrays

ROOT = Path(__file__).resolve().parent.parent
ROWS, BLOCK_ROWS = 2_000, 450  # five blocks, the last of 200 rows: two block shapes
LOST = "local cluster, a worker lost"
WAYS = ["local cluster", "existing cluster", LOST]

# The clusters start once for this file, in one test process.
pytestmark = pytest.mark.xdist_group("dask")


@pytest.fixture(scope="module")
def example():
    path = ROOT / "examples" / "score_on_dask.py"
    source = importlib.util.spec_from_file_location("score_on_dask", path)
    module = importlib.util.module_from_spec(source)
    source.loader.exec_module(module)
    return module


def start(*args: str, log: Path) -> subprocess.Popen[str]:
    with log.open("w") as out:
        return subprocess.Popen(
            [sys.executable, *args], cwd=ROOT, stdout=out, stderr=out, text=True
        )


@pytest.fixture(scope="module")
def existing_cluster(tmp_path_factory) -> Iterator[str]:
    """A scheduler and two worker processes of one thread each, as `dask scheduler` and `dask
    worker` start them; yields the scheduler's address."""
    folder = tmp_path_factory.mktemp("cluster")
    address_file = folder / "scheduler.json"
    where = ["--scheduler-file", str(address_file)]
    # The dashboard on a free port (other clusters on the machine may hold Dask's own).
    scheduler = start("-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                      "--dashboard-address", ":0", *where,
                      log=folder / "scheduler.log")  # fmt: skip
    workers = start("-m", "dask", "worker", "--nworkers", "2", "--nthreads", "1",
                    "--no-dashboard", *where, log=folder / "workers.log")  # fmt: skip
    try:
        deadline = time.monotonic() + 120
        while not address_file.exists() or not address_file.read_text():
            assert time.monotonic() < deadline, (folder / "scheduler.log").read_text()
            assert scheduler.poll() is None, (folder / "scheduler.log").read_text()
            time.sleep(0.1)
        yield json.loads(address_file.read_text())["address"]
    finally:
        for process in (workers, scheduler):
            process.terminate()
            process.wait(timeout=60)


@pytest.fixture(scope="module")
def scored(
    tmp_path_factory, existing_cluster
) -> dict[str, tuple[dict, subprocess.CompletedProcess]]:
    """For each way, what the example saved and how its run ended (checked on its own below,
    so that each comparison also judges the results of a run that reported a mismatch). Both
    runs go at once."""
    folder = tmp_path_factory.mktemp("dask")
    size = ["--rows", str(ROWS), "--block-rows", str(BLOCK_ROWS), "--repeats", "1"]
    local = ["--dashboard", ":0"]  # a free port: other clusters may hold Dask's own
    where = {
        "local cluster": local,
        "existing cluster": ["--scheduler", existing_cluster, "--progress"],
        LOST: local,
    }
    # Only the workers of the run with a lost worker load the preload that kills one of them.
    lose_a_worker = {
        "QEL_LOSE_A_WORKER": str(folder / "lost"),
        "DASK_DISTRIBUTED__WORKER__PRELOAD": json.dumps([str(ROOT / "tests/lose_a_worker.py")]),
    }
    runs = {}
    for i, way in enumerate(WAYS):
        command = [sys.executable, "examples/score_on_dask.py", "--workers", "2", *where[way]]
        command += [*size, "--save", str(folder / f"{i}.npz")]
        env = os.environ | lose_a_worker if way == LOST else None
        runs[way] = subprocess.Popen(command, cwd=ROOT, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)  # fmt: skip
    results = {}
    for i, way in enumerate(WAYS):
        out, err = runs[way].communicate(timeout=300)
        done = subprocess.CompletedProcess(runs[way].args, runs[way].returncode, out, err)
        saved = folder / f"{i}.npz"
        assert saved.exists(), f"{way}:\n{out}{err}"
        with np.load(saved) as arrays:
            results[way] = (dict(arrays), done)
    assert (folder / "lost").exists(), "no worker process of the last run was killed"
    return results


def bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("way", WAYS)
def test_the_cluster_gives_the_single_process_results(example, scored, way):
    arrays, _ = scored[way]
    net = example.Network(arrays["w1"], arrays["b1"], arrays["w2"], arrays["b2"])
    logp, correct = example.score_in_process(net, arrays["x"], arrays["labels"], block_rows=640)
    assert arrays["logp"].shape == (ROWS, example.CLASSES)
    np.testing.assert_array_equal(bits(arrays["logp"]), bits(logp))
    assert int(arrays["correct"]) == correct


@pytest.mark.parametrize("way", WAYS)
def test_the_cluster_gives_the_ascending_order_reference(scored, way):
    arrays, _ = scored[way]
    hidden = ref_matmul_arrays(arrays["x"], arrays["w1"]) + arrays["b1"]
    hidden = np.where(hidden > 0.0, hidden, 0.0)  # ReLU: +0.0 for everything not above zero
    logits = ref_matmul_arrays(hidden, arrays["w2"]) + arrays["b2"]
    expected = np.array([ref_log_softmax_lane(row) for row in logits.tolist()])
    np.testing.assert_array_equal(bits(arrays["logp"]), bits(expected))
    targets = arrays["labels"].astype(np.float64).tolist()
    assert (
        int(arrays["correct"])
        == ref_accuracy(logits.ravel().tolist(), list(logits.shape), targets)[0]
    )


@pytest.mark.parametrize("way", WAYS)
def test_the_example_reports_both_engines_and_no_mismatch(scored, way):
    _, done = scored[way]
    assert done.returncode == 0, done.stdout + done.stderr
    report = done.stdout
    assert (
        f"Scoring {ROWS:,} rows in 5 blocks of up to {BLOCK_ROWS} on 2 worker processes" in report
    )
    assert "  qel_core " in report
    assert "  NumPy " in report
    assert "bit-identical to the cluster's" in report
    assert re.search(r"^  \d worker process(es)? scored blocks", report, re.M), report


@pytest.mark.parametrize("way", WAYS)
def test_the_example_reports_a_lost_worker_and_only_then(scored, way):
    report = scored[way][1].stdout
    lost = re.findall(r"^  LOST worker process tcp://\S+: it was running \d+ tasks?", report, re.M)
    assert len(lost) == (1 if way == LOST else 0), report
    assert ("; 1 worker process lost" in report) == (way == LOST), report


@pytest.mark.parametrize("way", WAYS)
def test_the_dashboard_and_the_progress_bar_show_where_asked(scored, way):
    # Only the run against the existing cluster asks for the progress bar, which the others
    # leave out since their output is not a terminal.
    report = scored[way][1].stdout
    assert re.search(r"^Dask's dashboard: http://127\.0\.0\.1:\d+/status$", report, re.M), report
    assert ("% Completed" in report) == (way == "existing cluster"), report


def test_too_few_workers_end_the_wait_with_a_message(scored, existing_cluster):
    # The scored fixture first, so that the cluster's two workers have joined.
    command = [sys.executable, "examples/score_on_dask.py", "--scheduler", existing_cluster]
    command += ["--workers", "3", "--wait", "1"]
    done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert re.fullmatch(
        rf"Only 2 of the 3 worker processes asked for joined the cluster at {existing_cluster} "
        r"within 1 s: start more workers, ask for fewer \(--workers\) or wait longer \(--wait\)\n",
        done.stderr,
    ), done.stderr
    assert (
        done.stdout
        == f"Waiting up to 1 s for 3 worker processes to join the cluster at {existing_cluster}\n"
    )
