"""The shared case generator (tests/cases.py) run from fixed seeds, its valid cases also on every
vector target, and the fuzzer's seed inputs replayed through the same judge: every valid case's
result equals the reference bit for bit with its inputs unchanged, every broken case raises the
right error and writes nothing, and every wild case returns or raises one of those errors,
writing nothing when it raises."""

import collections
import pathlib
import random

import pytest

import cases

CHUNKS = 24
CASES_PER_CHUNK = 200
SEED_INPUTS = sorted((pathlib.Path(__file__).parent.parent / "fuzz" / "seeds").iterdir())


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_seeded_cases(chunk):
    outcomes = collections.Counter()
    for i in range(CASES_PER_CHUNK):
        rng = random.Random(f"case-{chunk}-{i}")
        outcomes[cases.check_seeded(rng)[1:]] += 1
    # The generator is not vacuous: valid cases run, broken ones are refused.
    assert outcomes["valid", cases.RETURNED] > 0
    assert outcomes["broken", cases.RAISED_ERROR] > 0


VALID_CASES_PER_TARGET = 150


@pytest.mark.parametrize("name", cases.ENTRIES)
def test_valid_cases_on_every_target(each_target, name):
    # Small shapes of every kind the entry takes (broadcasting of every rank, aliased operands,
    # outputs of lower rank or with stale strides, data longer than its shape), each vector
    # target's loops against the reference.
    entry = cases.ENTRIES.index(name)
    outcomes = collections.Counter(
        cases.check_entry(entry, cases.VALID, cases.RandomChoices(random.Random(f"{name}-{i}")))
        for i in range(VALID_CASES_PER_TARGET)
    )
    assert outcomes[cases.RETURNED] > VALID_CASES_PER_TARGET // 2, (each_target, outcomes)


def test_seeded_cases_reach_every_entry_in_every_mode():
    reached = collections.defaultdict(set)
    for i in range(len(cases.ENTRIES) * len(cases.MODES) * 12):
        name, mode, outcome = cases.check_seeded(random.Random(f"reach-{i}"))
        reached[name, mode].add(outcome)
    for name in cases.ENTRIES:
        assert cases.RETURNED in reached[name, "valid"], name
        assert cases.RAISED_ERROR in reached[name, "broken"], name
        assert reached[name, "wild"] - {cases.SKIPPED}, name


def test_seeded_cases_try_every_refused_route():
    cases.ROUTES_TRIED.clear()
    for i in range(600):
        cases.check_seeded(random.Random(f"routes-{i}"))
    assert set(cases.ROUTES_TRIED) == set(range(4 if cases.NEIGHBOUR_CLASSES else 2))


def test_entries_are_the_builders_then_the_kernels():
    assert len(cases.ENTRIES) == len(cases.BUILDERS) + len(cases.KERNELS) == 18
    assert cases.ENTRIES[: len(cases.BUILDERS)] == list(cases.BUILDERS)


@pytest.mark.parametrize("path", SEED_INPUTS, ids=[p.name for p in SEED_INPUTS])
def test_fuzzer_seed_inputs_replay(path):
    cases.check_input(path.read_bytes())


def test_byte_choices_read_past_the_end_as_zeros():
    c = cases.BytesChoices(b"\x05")
    assert [c.int(0, 9), c.int(3, 7), c.int(-2, 2), c.any_float()] == [5, 3, -2, 0.0]
