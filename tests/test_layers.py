"""The layers' includes: the engine reaches compute only through the headers that describe its
loops (pointers, counts, index spaces), never the vector types, the dispatch or the walks that
those loops are built from."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ENGINE = sorted((ROOT / "csrc/engine").glob("*.cpp"))
# The compute headers whose contents only compute's own sources may see.
MACHINERY = {"simd.h", "dispatch.h", "strided_walk.h", "matmul_tile.h", "matmul_kernels.h"}


def compiler() -> str | None:
    return os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


@pytest.mark.skipif(compiler() is None, reason="needs a C++ compiler")
@pytest.mark.parametrize("source", ENGINE, ids=[s.name for s in ENGINE])
def test_the_engine_sees_no_vector_machinery(source):
    deps = subprocess.run(
        [compiler(), "-std=c++17", f"-I{ROOT / 'csrc'}", "-MM", str(source)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.replace("\\\n", " ")
    headers = {Path(d) for d in deps.split()[1:]}
    reached = {h.name for h in headers if h.parent.name == "compute"} & MACHINERY
    assert reached == set(), f"{source.name} includes {sorted(reached)}"
