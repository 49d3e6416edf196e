"""Installs each distribution in dist/ into a fresh environment and uses it there, as a user would.

`make wheel` leaves an sdist and a repaired wheel in dist/. Each goes into a new virtual
environment of its own (the sdist compiles there, in pip's isolated build), with nothing else
installed; from a folder outside this checkout, a small program imports the module and checks
a result, and mypy, run against that environment, must find the stub: the program passes its
strict mode and a call that the stub refuses is reported.

Run it from the project's root with an interpreter that has mypy (`make check-dist` uses
.venv's): `.venv/bin/python tools/check_dist.py dist`.
"""

import subprocess
import sys
import tempfile
from pathlib import Path

PROGRAM = """\
from importlib.metadata import version

from qel_core import QelGraph, QelTensor, fast_sum

x = QelTensor([1.0, 2.0], [1, 2])
w = QelTensor([0.5, 0.25], [2, 1])
y = QelTensor.zeros([1, 1])
g = QelGraph()
g.add_matmul(x, w, y)
g.add_binary(y, y, y, "+")
g.run()
assert y.tolist() == [2.0], y.tolist()
assert fast_sum([1e16, 1.0, -1e16]) == 0.0
print(f"qel_core {version('qel_core')} imports and computes")
"""

# The module runs this and writes nothing; only the stub can catch it.
MISTAKE = """\
from qel_core import QelGraph, QelTensor

t = QelTensor([1.0], [1])
QelGraph().add_binary(t, t, t, "add")
"""


def run(*command: str | Path, cwd: Path, expect: int = 0) -> str:
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != expect:
        print(done.stdout + done.stderr, file=sys.stderr)
        words = " ".join(map(str, command))
        sys.exit(f"{words}: exit status {done.returncode}, expected {expect}")
    return done.stdout


def check(dist: Path, work: Path) -> None:
    env = work / "env"
    run(sys.executable, "-m", "venv", env, cwd=work)
    python = env / "bin" / "python"
    run(python, "-m", "pip", "install", "--quiet", dist.resolve(), cwd=work)
    (work / "program.py").write_text(PROGRAM)
    (work / "mistake.py").write_text(MISTAKE)
    print(f"{dist.name}: {run(python, 'program.py', cwd=work).strip()}")
    mypy = (sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable")
    run(*mypy, python, "program.py", cwd=work)
    refused = run(*mypy, python, "mistake.py", cwd=work, expect=1)
    if '"add_binary"' not in refused or "[arg-type]" not in refused:
        sys.exit(f"{dist.name}: mypy did not refuse the call through the stub:\n{refused}")
    print(f"{dist.name}: mypy finds the stub (strict mode passes, add_binary refuses 'add')")


def main() -> None:
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else "dist")
    dists = sorted(folder.glob("*.tar.gz")) + sorted(folder.glob("*.whl"))
    kinds = {d.name.endswith(".whl") for d in dists}
    if kinds != {False, True}:
        sys.exit(f"{folder} must hold an sdist and a wheel (run make wheel); it holds {dists}")
    for dist in dists:
        with tempfile.TemporaryDirectory(prefix="qel-dist-") as work:
            check(dist, Path(work))


if __name__ == "__main__":
    main()
