"""Random, mostly invalid, inputs to every operator and kernel: the module must answer each one
with a result or with IndexError/ValueError, and an operator that raises must not have written.
A kernel's answer must also agree with the reference: its result, or a refusal.

QEL_FUZZ_EXAMPLES sets the number of examples per target (a long campaign, for instance under
AddressSanitizer, raises it); the default keeps the suite fast.
"""

import math
import os
import random

import pytest

import qel_core as q
import reference
from reference import same

EXAMPLES = int(os.environ.get("QEL_FUZZ_EXAMPLES", "300"))
EXPECTED = (IndexError, ValueError)

SPECIALS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e300, -1e300, 5e-324, 2147483648.0]
M = 2**31 - 1
HUGE_BUT_EMPTY = [[0, M], [M, 0], [0, M, M], [M, M, 0], [M, 0, M], [0, 2, M, M, 2], [2, M, 0, 1]]
INTS = [-(2**31), -7, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 2**31 - 1]


def value(rng: random.Random) -> float:
    return rng.choice(SPECIALS) if rng.random() < 0.2 else rng.uniform(-4.0, 4.0)


def values(rng: random.Random, n: int) -> list[float]:
    return [value(rng) for _ in range(n)]


def extent(rng: random.Random) -> int:
    return rng.choice([-2, -1, 0, 1, 1, 2, 2, 3, 4, 5])


def small_shape(rng: random.Random, max_rank: int = 4) -> list[int]:
    return [extent(rng) for _ in range(rng.randint(0, max_rank))]


def count(shape: list[int]) -> int:
    n = 1
    for d in shape:
        n *= d
    return n


def tensor(rng: random.Random) -> q.QelTensor:
    """A tensor that may break every invariant an operator relies on."""
    shape = small_shape(rng)
    if rng.random() < 0.15:
        # Huge extents beside a zero keep the element count at 0 while the products of the
        # other extents leave the 32-bit range.
        shape = rng.choice(HUGE_BUT_EMPTY)
    n = max(count(shape), 0)
    length = n if rng.random() < 0.6 else rng.randint(0, n + 3)
    t = q.QelTensor(values(rng, length), shape)
    if rng.random() < 0.15:
        t.shape = small_shape(rng)  # strides stay those of the old shape
    return t


def pick(rng: random.Random, pool: list[q.QelTensor]) -> q.QelTensor:
    """Often a tensor already in use, so that operators see aliased operands."""
    if pool and rng.random() < 0.3:
        return rng.choice(pool)
    t = tensor(rng)
    pool.append(t)
    return t


def index(rng: random.Random) -> int:
    return rng.choice(INTS)


BUILDERS = {
    "matmul": lambda g, r, p: g.add_matmul(pick(r, p), pick(r, p), pick(r, p)),
    "binary": lambda g, r, p: g.add_binary(
        pick(r, p), pick(r, p), pick(r, p), r.choice(["+", "-", "*", "/", "%"])
    ),
    "relu": lambda g, r, p: g.add_relu(pick(r, p), pick(r, p)),
    "cat": lambda g, r, p: g.add_cat(
        [pick(r, p) for _ in range(r.randint(0, 3))], pick(r, p), index(r)
    ),
    "transpose": lambda g, r, p: g.add_transpose(pick(r, p), pick(r, p), index(r), index(r)),
    "select": lambda g, r, p: g.add_select(pick(r, p), pick(r, p), index(r), index(r)),
    "expand": lambda g, r, p: g.add_expand(pick(r, p), pick(r, p)),
    "log_softmax": lambda g, r, p: g.add_log_softmax(pick(r, p), pick(r, p), index(r)),
    "accuracy": lambda g, r, p: g.add_accuracy(pick(r, p), pick(r, p)),
    "mean": lambda g, r, p: g.add_mean(pick(r, p), pick(r, p), index(r)),
    "layernorm": lambda g, r, p: g.add_layernorm(
        pick(r, p), pick(r, p), pick(r, p), pick(r, p), value(r)
    ),
}


def unchanged(before: list[list[float]], pool: list[q.QelTensor]) -> bool:
    return all(
        len(b) == len(t.data) and all(same(x, y) for x, y in zip(b, t.data, strict=True))
        for b, t in zip(before, pool, strict=True)
    )


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_operator_answers_every_input(name):
    rng = random.Random(f"operator-{name}")
    for _ in range(EXAMPLES):
        pool: list[q.QelTensor] = []
        g = q.QelGraph()
        BUILDERS[name](g, rng, pool)
        before = [t.data for t in pool]
        accuracy_before = g.get_accuracy()
        try:
            g.run()
        except EXPECTED:
            assert unchanged(before, pool), f"{name} wrote before raising"
            assert same(g.get_accuracy(), accuracy_before)


def float_list(rng: random.Random) -> list[float]:
    return values(rng, rng.randint(0, 12))


def int_list(rng: random.Random) -> list[int]:
    return small_shape(rng)


KERNEL_ARGUMENTS = {
    "fast_add": lambda r: (float_list(r), float_list(r)),
    "fast_relu": lambda r: (float_list(r),),
    "fast_sum": lambda r: (float_list(r),),
    "fast_matmul": lambda r: (float_list(r), int_list(r), float_list(r), int_list(r)),
    "fast_log_softmax": lambda r: (float_list(r), int_list(r), index(r)),
    "fast_layernorm": lambda r: (
        float_list(r),
        float_list(r),
        float_list(r),
        extent(r),
        extent(r),
        value(r),
    ),
    "fast_embedding": lambda r: (
        [r.choice([*SPECIALS, 0.0, 1.0, 2.9, -0.5, 3.0, 7.0]) for _ in range(r.randint(0, 5))],
        float_list(r),
        r.choice(INTS),
        extent(r),
    ),
}


@pytest.mark.parametrize("name", sorted(KERNEL_ARGUMENTS))
def test_kernel_answers_every_input(name):
    # A call the reference accepts must give its result bit for bit; one it refuses must
    # raise.
    rng = random.Random(f"kernel-{name}")
    for _ in range(EXAMPLES):
        reference.assert_kernel_agrees(
            name, getattr(q, name), KERNEL_ARGUMENTS[name](rng), EXPECTED
        )
