"""The run-time choice of vector target, and what the shipped binary contains."""

import platform
import re
import shutil
import subprocess

import pytest

import qel_core
import targets

X86_TARGETS = ["baseline", "avx2", "avx512", "avx512_split"]


def test_the_binary_holds_every_target_of_its_architecture():
    expected = {"x86_64": X86_TARGETS, "aarch64": ["baseline", "neon"]}
    assert targets.compiled() == expected.get(platform.machine(), ["baseline"])


def test_the_automatic_choice_is_runnable_and_restored_after_forcing():
    auto = targets.active()
    assert auto in targets.runnable()
    for name in targets.runnable():
        with targets.forced(name):
            assert targets.active() == name
        assert targets.active() == auto


LANES = {"baseline": 2, "neon": 2, "avx2": 4, "avx512": 8, "avx512_split": 8}


def test_every_target_runs_the_operators_at_its_own_width(each_target):
    assert targets.vector_lanes() == LANES[each_target]


@pytest.mark.parametrize(
    "name", ["avx1024", "AVX2", "baseline ", "neon" if platform.machine() == "x86_64" else "avx2"]
)
def test_unknown_targets_are_refused_and_change_nothing(name):
    auto = targets.active()
    with pytest.raises(ValueError, match="not runnable"), targets.forced(name):
        pass
    assert targets.active() == auto


def disassembly() -> str:
    return subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", qel_core.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout


needs_objdump = pytest.mark.skipif(shutil.which("objdump") is None, reason="no objdump")


@needs_objdump
def test_the_binary_contains_no_fused_multiply_add():
    listing = disassembly()
    # x86 FMA3/FMA4 and the aarch64 fused forms (fmla/fmls, fmadd/fmsub and their negations).
    fused = re.compile(r"\s(v?fn?m(add|sub)\w*|fml[as]\w*)\s", re.IGNORECASE)
    hits = [line for line in listing.splitlines() if fused.search(line)]
    assert hits == [], "\n".join(hits[:10])


@needs_objdump
@pytest.mark.skipif(platform.machine() != "x86_64", reason="x86 streaming stores")
def test_the_binary_streams_results_at_every_x86_width():
    # Streaming stores write no different values, so only the instructions show that the
    # streamed loops bypass the caches: one form per vector width of the targets.
    listing = disassembly()
    for register in ("xmm", "ymm", "zmm"):
        assert re.search(rf"\sv?movnt(pd|ps|dq)\s+%{register}", listing), register
