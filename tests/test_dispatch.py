"""The run-time choice of vector target, and what the shipped binary contains."""

import json
import os
import platform
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import qel_core
import targets
import tuning


def test_the_binary_holds_every_target_of_its_architecture():
    assert targets.compiled() == tuning.targets_of_this_machine()


# (vendor, family, AVX2, AVX-512F) -> target: the automatic choice for CPUs of every kind,
# whichever CPU runs the test.
CPU_TABLE = [
    pytest.param("GenuineIntel", 6, True, True, "avx512", id="intel-avx512"),
    pytest.param("GenuineIntel", 0x13, True, True, "avx512", id="intel-family19-avx512"),
    pytest.param("GenuineIntel", 6, True, False, "avx2", id="intel-avx2"),
    pytest.param("GenuineIntel", 6, False, False, "baseline", id="intel-sse2"),
    pytest.param("AuthenticAMD", 0x19, True, True, "avx512_split", id="zen4"),
    pytest.param("AuthenticAMD", 0x19, True, False, "avx2", id="zen3"),
    pytest.param("AuthenticAMD", 0x19, False, False, "baseline", id="zen4-guest-without-avx"),
    pytest.param("AuthenticAMD", 0x1A, True, True, "avx512", id="zen5"),
    pytest.param("AuthenticAMD", 0x1A, True, False, "avx2", id="zen5-guest-without-avx512"),
    pytest.param("AuthenticAMD", 0x1B, True, True, "avx512", id="later-amd-avx512"),
    pytest.param("AuthenticAMD", 0x17, True, False, "avx2", id="zen2"),
    pytest.param("AuthenticAMD", 0x15, False, False, "baseline", id="amd-family15-sse2"),
    pytest.param("HygonGenuine", 0x18, True, False, "avx2", id="hygon-avx2"),
    pytest.param("", 0, False, False, "baseline", id="no-cpuid"),
    pytest.param("GenuineIntel", 0x19, True, True, "avx512", id="intel-family-19h-avx512"),
    pytest.param("HygonGenuine", 0x19, True, True, "avx512", id="hygon-family-19h-avx512"),
    # A guest whose hypervisor shows AVX-512F but hides AVX2: the AVX-512 code uses AVX2's
    # instructions too, so neither wide target may run.
    pytest.param("GenuineIntel", 6, False, True, "baseline", id="avx512f-without-avx2"),
    pytest.param("AuthenticAMD", 0x19, False, True, "baseline", id="zen4-guest-without-avx2"),
]

x86_only = pytest.mark.skipif(
    platform.machine() != "x86_64", reason="the choice among x86-64 targets"
)


@x86_only
@pytest.mark.parametrize(("vendor", "family", "avx2", "avx512f", "expected"), CPU_TABLE)
def test_the_automatic_choice_for_every_kind_of_cpu(vendor, family, avx2, avx512f, expected):
    assert targets.target_for(vendor, family, avx2, avx512f) == expected


def documented_choice(vendor: str, family: int, avx2: bool, avx512f: bool) -> str:
    """The rule of docs/performance.md: AVX-512 with AVX2 (the AVX-512 code includes AVX2's
    instructions) takes avx512_split on AMD family 19h (Zen 4) and avx512 anywhere else; then
    AVX2 takes avx2; anything else the baseline."""
    if avx512f and avx2:
        return "avx512_split" if vendor == "AuthenticAMD" and family == 0x19 else "avx512"
    return "avx2" if avx2 else "baseline"


VENDORS = ["AuthenticAMD", "GenuineIntel", "HygonGenuine", "CentaurHauls", ""]
FAMILIES = [*range(0x20), 0xFF, 0x10F]


@x86_only
def test_the_automatic_choice_follows_its_documented_rule_on_every_cpu():
    wrong = [
        (vendor, hex(family), avx2, avx512f, got, want)
        for vendor in VENDORS
        for family in FAMILIES
        for avx2 in (False, True)
        for avx512f in (False, True)
        if (got := targets.target_for(vendor, family, avx2, avx512f))
        != (want := documented_choice(vendor, family, avx2, avx512f))
    ]
    assert wrong == [], wrong[:10]


def this_cpus_target() -> str:
    """The automatic choice for this machine, from the kernel's description of its CPU."""
    machine = platform.machine()
    if machine == "aarch64":
        return "neon"
    if machine != "x86_64":
        return "baseline"
    info = Path("/proc/cpuinfo").read_text().split("\n\n")[0]
    fields = {
        k.strip(): v.strip() for k, _, v in (line.partition(":") for line in info.splitlines())
    }
    flags = fields["flags"].split()
    return targets.target_for(
        fields["vendor_id"], int(fields["cpu family"]), "avx2" in flags, "avx512f" in flags
    )


# Reads the automatic choice before anything forces a target (the fixtures of this process have
# forced and restored every target by now), then again after forcing each one in turn.
FRESH_PROCESS = """
import json
import targets
auto = targets.active()
after = {}
for name in targets.runnable():
    with targets.forced(name):
        during = targets.active()
    after[name] = [during, targets.active()]
print(json.dumps({"auto": auto, "after": after}))
"""


@pytest.mark.skipif(
    platform.machine() == "x86_64" and not Path("/proc/cpuinfo").exists(), reason="no cpuinfo"
)
def test_the_automatic_choice_is_this_cpus_and_restored_after_forcing():
    tests = Path(__file__).resolve().parent
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join([str(tests), os.environ.get("PYTHONPATH", "")]),
    }
    run = subprocess.run(
        [sys.executable, "-c", FRESH_PROCESS], check=True, capture_output=True, text=True, env=env
    )
    seen = json.loads(run.stdout)
    assert seen["auto"] == this_cpus_target()
    assert set(seen["after"]) == set(targets.runnable())
    assert seen["auto"] in seen["after"]
    for name, (during, restored) in seen["after"].items():
        assert (during, restored) == (name, seen["auto"]), name


def test_every_target_runs_the_operators_at_its_own_width(each_target):
    assert targets.vector_lanes() == tuning.BY_TARGET[each_target].lanes


@pytest.mark.skipif(
    platform.machine() == "x86_64" and not Path("/proc/cpuinfo").exists(), reason="no cpuinfo"
)
def test_results_stream_from_the_thresholds_of_this_cpus_target():
    expected = tuning.BY_TARGET[this_cpus_target()].streaming
    assert targets.built_in_stream_thresholds() == expected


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
