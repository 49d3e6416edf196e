"""Every matrix-product candidate that this CPU runs, bit for bit against a sequential reference,
on shapes that cross every tile and block boundary of that candidate, on every path that takes it.

A candidate is a micro-kernel with one blocking of the loop nest around it; the planner picks one
per path by timing them, so each must give the same bits as the others. Each test forces one
candidate (on the paths that take it) and takes its tile and block sizes, and the path policy,
from the binary itself, so the shapes follow the candidates when they are retuned.
"""

import hashlib
import math
import os
import platform
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import targets
from harness import HUGE, NON_FINITE, SENTINEL, SUBNORMAL, ZEROS, filled, run_op, tensor
from reference import assert_same_array, ref_matmul_arrays

SPECIALS = np.array([*NON_FINITE, *ZEROS, *HUGE, *SUBNORMAL])

RUNNABLE = [c for c in targets.matmul_candidates() if c.runs_here]
# (candidate, path) for every path that may take the candidate.
CANDIDATE_PATHS = [
    pytest.param(c.name, path, id=f"{c.name}-{path}")
    for c in RUNNABLE
    for path in targets.PATHS
    if targets.takes(path, c)
]


def operand(rng, shape, specials=0.0):
    """Values whose sums depend on the order of addition: mixed signs and magnitudes."""
    x = rng.uniform(-1.0, 1.0, size=shape) * np.exp2(rng.integers(-20, 21, size=shape))
    mask = rng.random(size=shape) < specials
    x[mask] = rng.choice(SPECIALS, size=int(mask.sum()))
    return x


def multiply(a, b):
    """a @ b through a one-operator graph, into an out that has sentinels past the result."""
    expected_size = math.prod(a.shape[:-1]) * b.shape[-1]
    out = filled([expected_size + 3])
    run_op("add_matmul", tensor(a), tensor(b), out)
    data = np.array(out.data)
    assert (data[expected_size:] == SENTINEL).all(), "values past the result block were written"
    return data[:expected_size]


def check(rng, case, a_shape, b_shape, specials=0.0, path=None):
    """a_shape @ b_shape against the reference; with `path`, the shapes must take that path."""
    label = f"{case} a{list(a_shape)} b{list(b_shape)}"
    if path is not None:
        assert targets.matmul_path(a_shape, b_shape) == path, f"{label} takes another path"
    a, b = operand(rng, a_shape, specials), operand(rng, b_shape, specials)
    assert_same_array(multiply(a, b), ref_matmul_arrays(a, b), label)


def whole_tiles(count, tile):
    """The smallest multiple of `tile` that is at least `count`."""
    return -(-count // tile) * tile


def wide_enough(policy, c, k):
    """Whole tiles of columns, enough for a b of k rows to be too large to stay in L2, and for a
    to be packed."""
    return whole_tiles(max(policy.inplace_b // k + 1, policy.narrow_n), c.nr)


def many_rows(policy, c):
    """Whole tiles of rows, enough for a large b to be packed."""
    return whole_tiles(policy.pack_min_rows, c.mr)


def row_block_counts(policy, c):
    """Row counts of at least pack_min_rows just past and just short of whole blocks of packed a."""
    if c.order == "a blocks" or (c.order == "b panels" and c.pack_a):
        j = -(-policy.pack_min_rows // c.mc) + 1
        return [j * c.mc - 1, j * c.mc + 1, (j + 1) * c.mc + c.mr - 1]
    return []


def packed_cases(policy, c):
    """(label, M, K, N) crossing the register tile, the k block, the panel of b and the block of
    rows of the packed path."""
    m0, k1 = many_rows(policy, c), c.kc + 1
    return [
        *[("row remainder", m0 + r, k1, wide_enough(policy, c, k1)) for r in range(1, c.mr)],
        *[("column remainder", m0, k1, wide_enough(policy, c, k1) + n) for n in range(1, c.nr)],
        *[
            ("k blocks", m0 + 1, k, wide_enough(policy, c, k) + 1)
            for k in (c.kc - 1, c.kc, c.kc + 1, 2 * c.kc - 1, 2 * c.kc, 2 * c.kc + 1)
        ],
        *[
            ("b panels", m0 + 1, policy.inplace_b // n + 1, n)
            for n in (c.nc - 1, c.nc + 1, 2 * c.nc + c.nr + 1)
            if n > c.nr and n >= policy.narrow_n
        ],
        *[
            ("row blocks", m, k1, wide_enough(policy, c, k1) + 1)
            for m in row_block_counts(policy, c)
        ],
        ("k blocks of every panel", m0 + 1, k1, max(c.nc + 1, wide_enough(policy, c, k1))),
    ]


def in_place_cases(policy, c):
    """(label, M, K, N) for a b small enough to stay in L2, or too few columns to pack a, and
    enough rows to pack a larger b: every tile remainder, k across the k blocks, N across the
    panels of b."""
    m0 = many_rows(policy, c)
    kc = policy.inplace_kc if c.order == "in place" else c.kc
    small = policy.inplace_b
    cases = [
        *[("small b", m0 + r, 5, c.nr + r) for r in range(c.mr)],
        *[("small b, narrow", m0 + 1, 7, n) for n in range(1, c.nr)],
        *[
            ("small b, k blocks", m0 + 1, k, min(c.nr + 1, small // k))
            for k in (kc - 1, kc + 1, 2 * kc + 1)
        ],
        *[("small b, row blocks", m, 9, c.nr + 1) for m in row_block_counts(policy, c)],
    ]
    if c.order != "in place":
        cases += [("small b, b panels", m0 + 1, small // n, n) for n in (c.nc + 1, 2 * c.nc + 1)]
    narrow = [c.nr + 1, policy.narrow_n - 1]
    return cases + [("narrow, large b", m0 + 1, small // n + 1, n) for n in narrow if n > 0]


def few_rows_cases(policy, c):
    """(label, M, K, N) for fewer rows than packing needs: row counts 1 .. 8, strips of fewer
    rows than a tile (which take wider tiles) against 1 .. 9 tiles of columns, every column
    remainder, k across the k blocks of one strip of rows (which grow with its rows) and of
    several, small and large b."""
    sk, kc, most = policy.stream_kc, policy.inplace_kc, policy.stream_kc_most
    return [
        *[("few rows", m, sk + 1, 2 * c.nr + 3) for m in range(1, 9)],
        *[
            ("few rows, k blocks that grow with the rows", m, k, c.nr + 1)
            for m in range(1, 9)
            for k in (sk * m - 1, sk * m + 1, most + 1, 2 * most + 1)
        ],
        *[("short strip", m, sk + 1, t * c.nr + 1) for m in range(1, c.mr) for t in range(1, 10)],
        *[("few rows, two k blocks", m, 2 * sk + 1, c.nr) for m in range(1, 9)],
        *[("narrow", 2, sk + 2, n) for n in range(1, c.nr)],
        *[("k blocks", 3, k, c.nr + 1) for k in (1, sk - 1, sk, sk + 1, 2 * sk, 2 * sk + 1)],
        *[("large b, one strip", 1, k, wide_enough(policy, c, k) + 3) for k in (sk + 1, 3 * sk)],
        *[
            ("large b, some rows", 2 * c.mr + 1, k, wide_enough(policy, c, k) + 1)
            for k in (kc - 1, 2 * kc + 1)
        ],
        ("most rows that stream", policy.pack_min_rows - 1, 2 * sk + 1, wide_enough(policy, c, 33)),
        *[
            ("rows of b in the same sets", m, k, policy.same_set_columns * w)
            for m in (1, policy.same_set_rows, policy.same_set_rows + 1)
            for k in (policy.same_set_kc + 1, 2 * policy.same_set_kc + 1, sk + 1)
            for w in (1, 2)
        ],
    ]


CASES = {"packed": packed_cases, "in_place": in_place_cases, "few_rows": few_rows_cases}


def batched_cases(policy, c):
    """(label, batch, M, K, N): entries with a b of their own, across tiles and k blocks."""
    m0, k1 = many_rows(policy, c), c.kc + 1
    return [
        ("batched", 3, m0 + 1, k1, wide_enough(policy, c, k1) + 1),
        ("batched, small b", 2, m0 + c.mr - 1, 7, c.nr + 3),
    ]


@pytest.mark.parametrize(("name", "path"), CANDIDATE_PATHS)
@pytest.mark.parametrize("specials", [0.0, 0.02], ids=["finite", "nan inf and signed zeros"])
def test_every_boundary_matches_the_sequential_reference(name, path, specials):
    rng = np.random.default_rng(7)
    with targets.matmul_forced(name):
        c, policy = targets.matmul_candidate(name), targets.matmul_policy()
        if path == "batched":
            for label, batch, m, k, n in batched_cases(policy, c):
                check(rng, label, (batch, m, k), (batch, k, n), specials, path)
            return
        for label, m, k, n in CASES[path](policy, c):
            check(rng, label, (m, k), (k, n), specials, path)


def test_batches_that_share_b_are_one_product(each_candidate):
    """The entries of a batch with a shared b are the rows of one product: the path follows the
    rows of every entry together."""
    rng = np.random.default_rng(13)
    policy, c = targets.matmul_policy(), each_candidate
    k = (policy.inplace_kc if c.order == "in place" else c.kc) + 1
    n = wide_enough(policy, c, k) + 1
    cases = [("few rows in all", 2, 3, "few_rows")]
    if c.order != "in place":
        rows = many_rows(policy, c) // 3 + 1
        cases.append(("enough rows in all", 3, rows, "packed"))
    for label, batch, m, path in cases:
        check(rng, label, (batch, m, k), (k, n), specials=0.01, path=path)


def test_a_product_larger_than_every_block(each_candidate):
    rng = np.random.default_rng(17)
    pack_min_rows = targets.matmul_policy().pack_min_rows
    if each_candidate.order == "in place":
        path, m = "few_rows", pack_min_rows - 1
    else:
        path, m = "packed", max(97, pack_min_rows)
    check(rng, each_candidate.name, (m, 530), (530, 1100), specials=0.001, path=path)


ROOT = Path(__file__).resolve().parent.parent
EXACT_FLAGS = [
    line.strip()
    for line in (ROOT / "csrc/exact_flags.txt").read_text().splitlines()
    if line.startswith("-")
]
WIDE_FLAGS = ["-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-Wno-psabi", *EXACT_FLAGS]
WIDE_FLAGS += ["-DQEL_KERNELS_FOR_BASELINE"]


def wide_check_program() -> Path:
    """tests/aarch64/matmul_check.cpp and the compute layer's sources as the build lists them,
    with the wide kernels compiled for the baseline; built once per version of those sources."""
    compiler = os.environ.get("CXX") or shutil.which("g++") or "c++"
    compute = ROOT / "csrc/compute"
    listed = (compute / "sources.txt").read_text().split()
    sources = [ROOT / "tests/aarch64/matmul_check.cpp", *(compute / name for name in listed)]
    sources += sorted(compute.glob("*.h"))
    digest = hashlib.sha256(" ".join([compiler, *WIDE_FLAGS]).encode())
    for src in sources:
        digest.update(src.read_bytes())
    exe = ROOT / "build" / "wide-check" / digest.hexdigest()[:16] / "matmul_check"
    if not exe.exists():
        exe.parent.mkdir(parents=True, exist_ok=True)
        cpp = [str(s) for s in sources if s.suffix == ".cpp"]
        tmp = exe.with_suffix(f".{os.getpid()}")
        subprocess.run(
            [compiler, *WIDE_FLAGS, f"-I{ROOT / 'csrc/compute'}", *cpp, "-o", str(tmp)], check=True
        )
        tmp.replace(exe)
    return exe


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the wide kernels are x86-64 code")
@pytest.mark.skipif(not (os.environ.get("CXX") or shutil.which("g++")), reason="needs g++")
def test_every_candidate_of_every_target_with_its_kernels_compiled_for_the_baseline():
    """The candidates that this CPU cannot run (AVX-512 at full width and split, for Intel and
    Zen 4) are the same templates as those it runs, with other tiles, packings and blockings:
    compiled for the baseline, where GCC lowers their vectors to two-lane operations of the same
    bits, every one of them runs here against a sequential loop, on every path."""
    result = subprocess.run([str(wide_check_program())], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert " 0 mismatches" in result.stdout, result.stdout
    for name in [c.name for c in targets.matmul_candidates()]:
        assert f"cannot run candidate {name}" not in result.stdout
