"""Every matrix-product kernel that this CPU runs, bit for bit against a sequential reference, on
shapes that cross every tile and block boundary of that kernel's blocking.

Each test runs once per vector target (the each_target fixture forces it) and takes the tile and
block sizes from the binary itself, so the shapes follow the kernels when they are retuned.
"""

import math

import numpy as np
import pytest

import targets
from qel_core import QelGraph, QelTensor
from reference import SENTINEL, assert_same_array, ref_matmul_arrays

SPECIALS = np.array([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e300, -1e300, 5e-324])


def operand(rng, shape, specials=0.0):
    """Values whose sums depend on the order of addition: mixed signs and magnitudes."""
    x = rng.uniform(-1.0, 1.0, size=shape) * np.exp2(rng.integers(-20, 21, size=shape))
    mask = rng.random(size=shape) < specials
    x[mask] = rng.choice(SPECIALS, size=int(mask.sum()))
    return x


def multiply(a, b):
    """a @ b through a one-operator graph, into an out that has sentinels past the result."""
    expected_size = math.prod(a.shape[:-1]) * b.shape[-1]
    out = QelTensor([SENTINEL] * (expected_size + 3), [expected_size + 3])
    g = QelGraph()
    g.add_matmul(QelTensor(a.ravel(), list(a.shape)), QelTensor(b.ravel(), list(b.shape)), out)
    g.run()
    data = np.array(out.data)
    assert (data[expected_size:] == SENTINEL).all(), "values past the result block were written"
    return data[:expected_size]


def check(rng, case, a_shape, b_shape, specials=0.0):
    a, b = operand(rng, a_shape, specials), operand(rng, b_shape, specials)
    assert_same_array(
        multiply(a, b), ref_matmul_arrays(a, b), f"{case} a{list(a_shape)} b{list(b_shape)}"
    )


def whole_tiles(count, tile):
    """The smallest multiple of `tile` that is at least `count`."""
    return -(-count // tile) * tile


def packed_rows(bl):
    """Whole tiles of rows, enough for a large b to be packed."""
    return whole_tiles(bl.pack_min_m, bl.mr)


def wide_enough(bl, k):
    """Whole tiles of columns, enough for a b of k rows to be too large to read in place."""
    return whole_tiles(bl.inplace_b // k + 1, bl.nr)


def packed_cases(bl):
    """(label, M, K, N) crossing the register tile, the k block, the panel of b and the block of
    rows of the packed path."""
    m0, k1 = packed_rows(bl), bl.kc + 1
    return [
        *[("row remainder", m0 + r, k1, wide_enough(bl, k1)) for r in range(1, bl.mr)],
        *[("column remainder", m0, k1, wide_enough(bl, k1) + c) for c in range(1, bl.nr)],
        *[
            ("k blocks", m0 + 1, k, wide_enough(bl, k) + 1)
            for k in (bl.kc - 1, bl.kc, 2 * bl.kc - 1, 2 * bl.kc, 2 * bl.kc + 1)
        ],
        *[
            ("b panels", m0 + 1, bl.inplace_b // n + 1, n)
            for n in (bl.nc - 1, bl.nc + 1, 2 * bl.nc + bl.nr + 1)
            if n > bl.nr
        ],
    ]


def row_block_cases(bl):
    """(label, M, K, N) across the blocks of rows in which a packed a comes."""
    if not bl.a_lanes:
        return []
    k1 = bl.kc + 1
    return [("row blocks", m, k1, wide_enough(bl, k1) + 1) for m in (bl.mc - 1, bl.mc + 1)]


def in_place_cases(bl):
    """(label, M, K, N) for few rows, for a b small enough to stay in cache and for a large b
    with fewer rows than packing needs: row counts 1 .. 8, every column remainder, k across the
    k blocks of one strip of rows and of several."""
    sk = bl.stream_kc
    return [
        *[("few rows", m, sk + 1, 2 * bl.nr + 3) for m in range(1, 9)],
        *[("few rows, two k blocks", m, 2 * sk + 1, bl.nr) for m in range(1, 9)],
        *[("narrow", 2, sk + 2, n) for n in range(1, bl.nr)],
        *[("k blocks", 3, k, bl.nr + 1) for k in (1, sk - 1, sk, sk + 1, 2 * sk, 2 * sk + 1)],
        *[("small b, many rows", packed_rows(bl) + r, 5, bl.nr + r) for r in range(bl.mr)],
        *[("small b, k blocks", 2 * bl.mr + 1, k, bl.nr + 1) for k in (bl.kc + 1, 2 * bl.kc + 1)],
        *[
            ("large b, some rows", 2 * bl.mr + 1, k, wide_enough(bl, k) + 1)
            for k in (bl.kc - 1, 2 * bl.kc + 1)
        ],
    ]


def test_forcing_a_target_selects_its_kernels(each_target):
    assert targets.matmul_active_kernels() == each_target


@pytest.fixture
def blocking(each_target):
    return targets.matmul_blocking(each_target)


PATHS = [packed_cases, in_place_cases, row_block_cases]


@pytest.mark.parametrize("cases", PATHS, ids=["packed", "in place", "row blocks"])
def test_every_boundary_matches_the_sequential_reference(blocking, cases):
    rng = np.random.default_rng(7)
    for label, m, k, n in cases(blocking):
        check(rng, label, (m, k), (k, n))


@pytest.mark.parametrize("cases", PATHS, ids=["packed", "in place", "row blocks"])
def test_nan_infinities_and_signed_zeros_at_every_boundary(blocking, cases):
    rng = np.random.default_rng(11)
    for label, m, k, n in cases(blocking):
        check(rng, label, (m, k), (k, n), specials=0.02)


@pytest.mark.parametrize("b_batched", [False, True], ids=["shared b", "batched b"])
@pytest.mark.parametrize("path", ["packed", "in place"])
def test_batches_match_the_reference(blocking, b_batched, path):
    rng = np.random.default_rng(13)
    k = blocking.kc + 1
    m = packed_rows(blocking) + 1 if path == "packed" else 3
    n = wide_enough(blocking, k) + 1
    batch = 3
    check(rng, path, (batch, m, k), (batch, k, n) if b_batched else (k, n), specials=0.01)


def test_a_product_larger_than_every_block(each_target):
    rng = np.random.default_rng(17)
    check(rng, each_target, (97, 530), (530, 1100), specials=0.001)
