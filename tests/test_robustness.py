"""Random, mostly invalid, inputs to every operator and kernel, from the shared generator's wild
mode (tests/cases.py): arbitrary tensors (stale strides, huge-but-empty shapes, too little data,
objects moved to another class) drawn from a pool so that operands alias, in every argument form.
The module must answer each one with a result or with IndexError/ValueError/TypeError (run()
only ever with the first two), an operator that raises must not have written or counted, and a
kernel's answer must agree with the reference: its result bit for bit, or a refusal.

QEL_FUZZ_EXAMPLES sets the number of examples per entry point (a long campaign, for instance
under AddressSanitizer, raises it); the default keeps the suite fast.
"""

import os
import random

import pytest

import cases

EXAMPLES = int(os.environ.get("QEL_FUZZ_EXAMPLES", "300"))


@pytest.mark.parametrize("name", cases.ENTRIES)
def test_entry_answers_every_input(name):
    entry = cases.ENTRIES.index(name)
    rng = random.Random(f"wild-{name}")
    outcomes = {
        cases.check_entry(entry, cases.WILD, cases.RandomChoices(rng)) for _ in range(EXAMPLES)
    }
    # Not vacuous: some wild inputs run through, and every builder's refuse some too (any list
    # is a valid input of fast_relu and fast_sum).
    assert cases.RETURNED in outcomes
    if name in cases.BUILDERS:
        assert cases.RAISED_ERROR in outcomes
