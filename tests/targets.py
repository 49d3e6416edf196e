"""Every version of the module's hot loops, on this machine.

The module's loops and micro-kernels have versions for several vector widths and pick one at
run time from the CPU; the matrix product also plans among candidates (kernels and blockings) by
timing them. The shared object exports plain C functions, reached here through ctypes, that list
the versions and candidates compiled in, report the plan and force one of either for the
process, so that the tests can run each one that this CPU executes, not only the one chosen.
Two more move the size from which results are written with streaming stores and count the runs
that did, so that the streamed loops run on small tensors too.
"""

import contextlib
import ctypes
import math
from collections.abc import Iterator
from dataclasses import dataclass

import qel_core

_lib = ctypes.CDLL(qel_core.__file__)
_text = ctypes.c_char_p
for _name, _restype, _argtypes in [
    ("qel_dispatch_targets", _text, []),
    ("qel_dispatch_target", _text, [_text]),
    ("qel_dispatch_active", _text, []),
    ("qel_dispatch_force", ctypes.c_int, [_text]),
    ("qel_dispatch_target_for", _text, [ctypes.c_int, ctypes.c_uint, ctypes.c_int, ctypes.c_int]),
    ("qel_simd_lanes", ctypes.c_int, []),
    ("qel_stream_from", ctypes.c_int64, [ctypes.c_int64]),
    ("qel_stream_thresholds", _text, []),
    ("qel_streamed_results", ctypes.c_int64, []),
    ("qel_transposes_by_diagonals", ctypes.c_int64, []),
    ("qel_binaries_by_narrow_rows", ctypes.c_int64, []),
    ("qel_matmul_candidates", _text, []),
    ("qel_matmul_candidate", _text, [_text]),
    ("qel_matmul_policy", _text, []),
    ("qel_matmul_planning", _text, []),
    ("qel_matmul_force", ctypes.c_int, [_text]),
    ("qel_matmul_plan", _text, []),
    ("qel_matmul_defaults", _text, [_text]),
    ("qel_matmul_plan_scores", _text, []),
    ("qel_matmul_plan_seconds", ctypes.c_double, []),
    (
        "qel_matmul_choose",
        ctypes.c_int,
        [ctypes.POINTER(ctypes.c_double), ctypes.c_int, ctypes.c_int],
    ),
    (
        "qel_matmul_measure",
        _text,
        [ctypes.POINTER(ctypes.c_double), ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int],
    ),
    ("qel_matmul_trial_runs", _text, [_text]),
    ("qel_matmul_forget_plans", None, []),
    ("qel_matmul_path", _text, [ctypes.c_int64] * 4 + [ctypes.c_int]),
]:
    getattr(_lib, _name).restype = _restype
    getattr(_lib, _name).argtypes = _argtypes


def _fields(text: bytes) -> dict[str, str]:
    """The "<name>=<value>" fields of a hook's text."""
    return dict(field.split("=", 1) for field in text.decode().split())


def compiled() -> list[str]:
    """The targets compiled into the binary, narrowest first."""
    return _lib.qel_dispatch_targets().decode().split()


def active() -> str:
    return _lib.qel_dispatch_active().decode()


def runnable() -> list[str]:
    """The compiled targets that this CPU can execute."""
    names = []
    with contextlib.ExitStack() as stack:
        stack.callback(_lib.qel_dispatch_force, None)
        for name in compiled():
            if _lib.qel_dispatch_force(name.encode()):
                names.append(name)
    return names


def target_for(vendor: str, family: int, avx2: bool, avx512f: bool) -> str:
    """The target that the automatic choice picks for an x86-64 CPU of this vendor (cpuid's
    string, "AuthenticAMD", "GenuineIntel", ...), family (extended family added) and features,
    whatever CPU runs the call."""
    amd = vendor == "AuthenticAMD"
    return _lib.qel_dispatch_target_for(amd, family, avx2, avx512f).decode()


def vector_lanes() -> int:
    """The doubles per vector of the operators' loops, as the dispatch would choose them now."""
    return _lib.qel_simd_lanes()


@dataclass(frozen=True)
class TargetRow:
    """What the binary's table of targets says of one target."""

    name: str
    lanes: int  # doubles per vector of its loops
    runs_here: bool
    needs_avx2: bool
    needs_avx512f: bool
    amd_family: int  # 0, or the one AMD family that the automatic choice gives it to
    streaming: dict[str, int]  # the bytes moved from which a result streams, by kind


def target_row(name: str) -> TargetRow:
    text = _lib.qel_dispatch_target(name.encode())
    if text is None:
        raise ValueError(f"no target {name!r} in this binary")
    f = {k: int(v) for k, v in _fields(text).items()}
    streaming = {kind: f[kind.replace(" ", "_")] for kind in STREAMING_KINDS}
    return TargetRow(
        name,
        f["lanes"],
        bool(f["runs_here"]),
        bool(f["needs_avx2"]),
        bool(f["needs_avx512f"]),
        f["amd_family"],
        streaming,
    )


# What an operation reads beside its result, by which its result streams from its own size; and
# transposes, which have a size of their own.
STREAMING_KINDS = ["two inputs", "one input", "copy", "transpose"]


def built_in_stream_threshold() -> int:
    """The bytes an operation moves from which it streams its result, as the binary ships."""
    _lib.qel_stream_from(-1)
    return _lib.qel_stream_from(-1)


def built_in_stream_thresholds() -> dict[str, int]:
    """The bytes moved from which the binary streams a result, by what the operation reads
    beside it: about twice the result's size, about its size, or little (a copy); and for a
    transpose."""
    f = _fields(_lib.qel_stream_thresholds())
    return {kind: int(f[kind.replace(" ", "_")]) for kind in STREAMING_KINDS}


@contextlib.contextmanager
def streaming_from(nbytes: int) -> Iterator[None]:
    """Runs the block with results streamed from `nbytes` moved on (0: every separate result),
    then restores the built-in threshold."""
    _lib.qel_stream_from(nbytes)
    try:
        yield
    finally:
        _lib.qel_stream_from(-1)


def streamed_results() -> int:
    """How many operator runs have streamed their result so far in this process."""
    return _lib.qel_streamed_results()


def transposes_by_diagonals() -> int:
    """How many transposes have copied their squares along diagonals so far in this process: those
    whose output rows lie a cache way apart, or near it, and so share cache sets."""
    return _lib.qel_transposes_by_diagonals()


def binaries_by_narrow_rows() -> int:
    """How many element-wise operations have gone over a matrix of rows of at most 64 values
    against one repeated row as a single run so far in this process."""
    return _lib.qel_binaries_by_narrow_rows()


# The loop orders of the matrix product's candidates.
ORDERS = ["in place", "b panels", "a blocks"]


@dataclass(frozen=True)
class MatmulCandidate:
    """One of the matrix product's candidates: a micro-kernel and the largest blocks of its loop
    nest (a product splits each dimension into equal blocks no larger than these)."""

    name: str
    target: str
    runs_here: bool
    mr: int  # rows of a register tile
    nr: int  # columns of a register tile
    a_lanes: int  # copies of each value of a when a is packed
    order: str  # one of ORDERS
    pack_a: bool  # b panels: whether a is packed too (a blocks always pack it)
    a_streams: bool  # b panels: whether the strips of a stream from L2 beside the panel
    kc: int  # largest k block
    nc: int  # largest panel of b, in columns
    mc: int  # largest block of packed a, in rows
    paths: frozenset[str]  # the paths that may take it, as the binary says


@dataclass(frozen=True)
class MatmulPolicy:
    """Which path a product takes, under the kernel set of the target in use: the preset for the
    caches of the CPUs that the set is for."""

    l1: int  # the caches, in bytes, that the preset's blocks are sized for
    l2: int
    l3: int
    trials: dict[str, list[tuple[int, int, int, int]]]  # per path, the (batch, M, K, N) timed
    inplace_b: int  # a b of at most this many values stays in L2
    inplace_block: int  # values of b per k block in place, for several strips of rows
    pack_min_rows: int  # fewer rows than this never pack b
    stream_kc: int  # k block in place per row of a single strip of rows ...
    stream_kc_most: int  # ... up to this many rows of b, whatever its rows
    inplace_kc: int  # largest k block in place
    narrow_n: int  # fewer columns than this never pack a
    same_set_columns: int  # rows of b this many columns apart share their L1 sets ...
    same_set_rows: int  # ... so one strip of at most this many rows ...
    same_set_kc: int  # ... streams this many rows of b at a time


@dataclass(frozen=True)
class MatmulPlanning:
    """The planner's rules, the same on every CPU."""

    plan_flops: float  # the smallest product that plans
    rounds: int  # runs of every trial per candidate, at most
    keep: float  # after the first round, only scores within this factor of the best run again
    budget: float  # seconds in all after which no further round starts
    margin: float  # the default stays unless another candidate beats it by more than this


def matmul_candidate(name: str) -> MatmulCandidate:
    text = _lib.qel_matmul_candidate(name.encode())
    if text is None:
        raise ValueError(f"no matrix-product candidate {name!r}")
    f = _fields(text)
    number = {k: int(f[k]) for k in ("mr", "nr", "a_lanes", "kc", "nc", "mc")}
    return MatmulCandidate(
        name=name,
        target=f["target"],
        runs_here=f["runs_here"] == "1",
        order=f["order"].replace("-", " "),
        pack_a=f["pack_a"] == "1",
        a_streams=f["a_streams"] == "1",
        paths=frozenset(f["paths"].split(",")) - {""},
        **number,
    )


def matmul_candidates() -> list[MatmulCandidate]:
    """Every candidate compiled into the binary, kernel set by kernel set."""
    return [matmul_candidate(n) for n in _lib.qel_matmul_candidates().decode().split()]


def matmul_policy() -> MatmulPolicy:
    f = _fields(_lib.qel_matmul_policy())
    trials: dict[str, list[tuple[int, int, int, int]]] = {}
    for trial in f.pop("trials").split(","):
        path, shape = trial.split(":")
        trials.setdefault(path, []).append(tuple(int(x) for x in shape.split("x")))
    return MatmulPolicy(trials=trials, **{k: int(v) for k, v in f.items()})


def matmul_planning() -> MatmulPlanning:
    f = _fields(_lib.qel_matmul_planning())
    return MatmulPlanning(
        float(f["plan_flops"]),
        int(f["rounds"]),
        float(f["keep"]),
        float(f["budget"]),
        float(f["margin"]),
    )


def takes(path: str, c: MatmulCandidate) -> bool:
    """Whether the path may take the candidate, as the binary reports it."""
    return path in c.paths


def matmul_plan() -> tuple[str, dict[str, str]]:
    """("planned" or "default", the candidate each path takes now)."""
    state, *choices = _lib.qel_matmul_plan().decode().split()
    return state, dict(choice.split("=", 1) for choice in choices)


# The paths of the matrix product, each with its own candidate, as the binary names them.
PATHS = list(matmul_plan()[1])


def matmul_defaults(target: str) -> dict[str, str]:
    """The candidate each path of the target's kernel set takes until the planner has measured."""
    text = _lib.qel_matmul_defaults(target.encode())
    if text is None:
        raise ValueError(f"no matrix-product kernel set for target {target!r}")
    return dict(choice.split("=", 1) for choice in text.decode().split())


def _plan_measurements() -> tuple[float, dict[str, dict[str, tuple[float, list[float]]]]]:
    """(margin, {path: {candidate: (score, [ratio per trial])}}) of the plan in use."""
    lines = _lib.qel_matmul_plan_scores().decode().splitlines()
    if not lines:
        return 0.0, {}
    margin = float(lines[0].split()[1])
    measured = {}
    for line in lines[1:]:
        path, *entries = line.split()
        measured[path] = {}
        for entry in entries:
            name, value = entry.rsplit("=", 1)
            score, ratios = value.split("@")
            measured[path][name] = (float(score), [float(r) for r in ratios.split(",")])
    return margin, measured


def matmul_plan_scores() -> tuple[float, dict[str, dict[str, float]]]:
    """(margin, {path: {candidate: score}}) that the plan in use was chosen by: a candidate's
    score is the sum over its path's trials of its time over the fastest one's, and the default
    stays unless another beats it by more than the margin. Empty while the plan is the
    defaults."""
    margin, measured = _plan_measurements()
    scores = {path: {name: m[0] for name, m in timed.items()} for path, timed in measured.items()}
    return margin, scores


def matmul_plan_ratios() -> dict[str, dict[str, list[float]]]:
    """{path: {candidate: [ratio per trial]}} of the plan in use: on each of the path's trials
    (in the order of the policy's), the candidate's best time over the fastest one's."""
    _, measured = _plan_measurements()
    return {path: {name: m[1] for name, m in timed.items()} for path, timed in measured.items()}


def matmul_choose(scores: list[float], preferred: int) -> int:
    """The planner's rule on scores given here: the index it keeps, with `preferred` the index
    of the kernel set's default (-1 for none)."""
    values = (ctypes.c_double * len(scores))(*scores)
    return _lib.qel_matmul_choose(values, len(scores), preferred)


@dataclass(frozen=True)
class Measured:
    """What the planner's measurement gives on scripted times."""

    kept: int  # the index that it keeps
    scores: list[float]  # every candidate's score
    ratios: list[list[float]]  # [candidate][trial]: its best time over the fastest one's
    rounds: list[int]  # the rounds each candidate ran in


def matmul_measure(times: list[list[list[float]]], preferred: int) -> Measured:
    """The planner's measurement with a clock that returns the times given here: times[i][t][k]
    for the k-th run of candidate i on trial t (the last of them for any later run), with the
    seconds that pass counted as the sum of the runs so far, and `preferred` the index of the
    default (or -1)."""
    count, trials = len(times), len(times[0])
    runs = max(len(per_trial) for per_candidate in times for per_trial in per_candidate)
    flat = [
        per_trial[min(k, len(per_trial) - 1)]
        for per_candidate in times
        for per_trial in per_candidate
        for k in range(runs)
    ]
    values = (ctypes.c_double * len(flat))(*flat)
    f = _fields(_lib.qel_matmul_measure(values, count, trials, runs, preferred))
    return Measured(
        kept=int(f["kept"]),
        scores=[float(v) for v in f["scores"].split(",")],
        ratios=[[float(v) for v in r.split(",")] for r in f["ratios"].split("/")],
        rounds=[int(v) for v in f["rounds"].split(",")],
    )


def matmul_trial_runs(path: str) -> list[tuple[str, tuple[int, int, int, int]]]:
    """What the planner's stopwatch hands the loop nest, run by run, when it times `path` among
    every candidate that this CPU runs and the path takes: (candidate, (batch, M, K, N)), with
    a stand-in for the nest that records them and computes nothing."""
    text = _lib.qel_matmul_trial_runs(path.encode())
    if text is None:
        raise ValueError(f"no matrix-product path {path!r}")
    runs = []
    for run in text.decode().split():
        name, shape = run.rsplit("@", 1)
        runs.append((name, tuple(int(x) for x in shape.split("x"))))
    return runs


def matmul_plan_seconds() -> float:
    """What making the plan in use took; 0.0 while it is the defaults."""
    return _lib.qel_matmul_plan_seconds()


def matmul_forget_plans() -> None:
    _lib.qel_matmul_forget_plans()


def matmul_path(a_shape, b_shape) -> str:
    """The path that a product of these shapes takes under the target in use."""
    *lead, m, k = a_shape
    batch = math.prod(lead)
    return _lib.qel_matmul_path(batch, m, k, b_shape[-1], len(b_shape) > 2).decode()


@contextlib.contextmanager
def matmul_forced(name: str) -> Iterator[None]:
    """Runs the block with the matrix-product candidate `name` on every path that takes it."""
    if not _lib.qel_matmul_force(name.encode()):
        raise ValueError(f"candidate {name!r} is not runnable here")
    try:
        yield
    finally:
        _lib.qel_matmul_force(None)


@contextlib.contextmanager
def forced(name: str) -> Iterator[None]:
    """Runs the block with every hot loop on `name`, then restores the automatic choice."""
    if not _lib.qel_dispatch_force(name.encode()):
        raise ValueError(f"target {name!r} is not runnable here (compiled: {compiled()})")
    try:
        yield
    finally:
        _lib.qel_dispatch_force(None)
