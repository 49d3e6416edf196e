"""Installs each distribution in dist/ into a fresh environment and uses it there, as a user would.

`make wheel` leaves an sdist and a repaired wheel in dist/. Each goes into a new virtual
environment of its own (the sdist compiles there, in pip's isolated build), with nothing else
installed; from a folder outside this checkout, a small program imports the module and checks
a result, and mypy, run against that environment, must find the stub: the program passes its
strict mode and a call that the stub refuses is reported.

The wheel is built for an older glibc, linked by Zig and with libstdc++ inside
(tools/wheel/manylinux.cmake), so its module is also read as the dynamic linker sees it, and then
tested as the ordinary build is:
- it exports Python's entry point and the testing hooks, nothing of the C++ runtime inside it;
- every symbol that it takes from a shared library names the version it needs: an unversioned
  one binds to whatever the system has, or fails the import on an older glibc, and auditwheel,
  which judges the versions, does not see it;
- exp, log and sqrt are libm's, called at run time (a copy linked in would give other bits);
- then what the suite needs goes into its environment, as `make test` installs it (the dask extra
  and the dependency group "test"), and the whole suite runs there against it (pytest's
  arguments follow the folder); it also reads the module's code for fused multiply-adds.

Run it from the project's root with an interpreter that has mypy and pyelftools (`make
check-dist` uses .venv's): `.venv/bin/python tools/check_dist.py dist [pytest arguments]`.
"""

import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from elftools.elf.elffile import ELFFile

ROOT = Path(__file__).resolve().parent.parent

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

ENTRY_POINT = "PyInit_qel_core"
HOOK_PREFIX = "qel_"
# The interpreter provides these when it loads the module; they carry no version.
PYTHON_API = ("Py", "_Py")
C_LIBRARY_MATHS = ("exp", "log", "sqrt")
# What the suite needs besides the module: the Makefile's EXTRAS_test and dependency group.
SUITE_EXTRAS = "[dask]"
SUITE_GROUP = "test"


def run(*command: str | Path, cwd: Path, expect: int = 0) -> str:
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != expect:
        print(done.stdout + done.stderr, file=sys.stderr)
        words = " ".join(map(str, command))
        sys.exit(f"{words}: exit status {done.returncode}, expected {expect}")
    return done.stdout


@dataclass
class Symbol:
    name: str
    defined: bool
    weak: bool
    library: str | None  # the shared library whose version it needs, if it names one
    version: str | None


def dynamic_symbols(module: Path) -> list[Symbol]:
    with module.open("rb") as f:
        elf = ELFFile(f)
        versions = elf.get_section_by_name(".gnu.version")
        needs = elf.get_section_by_name(".gnu.version_r")
        needed = {}
        for library, entries in needs.iter_versions() if needs else ():
            for entry in entries:
                needed[entry["vna_other"]] = (library.name, entry.name)
        symbols = []
        for i, sym in enumerate(elf.get_section_by_name(".dynsym").iter_symbols()):
            if not sym.name:
                continue
            index = versions.get_symbol(i).entry["ndx"] if versions else None
            library, version = needed.get(index, (None, None))
            defined = sym["st_shndx"] != "SHN_UNDEF"
            weak = sym["st_info"]["bind"] == "STB_WEAK"
            symbols.append(Symbol(sym.name, defined, weak, library, version))
        return symbols


def check_linkage(name: str, module: Path) -> None:
    symbols = dynamic_symbols(module)
    exported = sorted(s.name for s in symbols if s.defined)
    strays = [s for s in exported if s != ENTRY_POINT and not s.startswith(HOOK_PREFIX)]
    if strays or ENTRY_POINT not in exported:
        shown = ", ".join(strays[:10])
        sys.exit(f"{name}: exports {len(strays)} symbols besides {ENTRY_POINT} and hooks: {shown}")
    unversioned = [
        s.name
        for s in symbols
        if not s.defined and not s.weak and s.version is None and not s.name.startswith(PYTHON_API)
    ]
    if unversioned:
        sys.exit(f"{name}: imports with no version (missing from the target glibc?): {unversioned}")
    imported = {s.name: s.library or "" for s in symbols if not s.defined}
    for function in C_LIBRARY_MATHS:
        if not imported.get(function, "").startswith("libm.so"):
            sys.exit(f"{name}: {function} is not libm's: {imported.get(function)}")
    print(f"{name}: exports {ENTRY_POINT} and its {len(exported) - 1} testing hooks only")
    maths = ", ".join(C_LIBRARY_MATHS)
    print(f"{name}: every symbol it imports names its version; {maths} are libm's")


def installed_module(python: Path, work: Path) -> Path:
    where = "import qel_core; print(qel_core.__file__)"
    return Path(run(python, "-c", where, cwd=work).strip())


def run_suite(name: str, python: Path, dist: Path, work: Path, pytest_args: list[str]) -> None:
    pip = (python, "-m", "pip", "install", "--quiet")
    run(*pip, "--upgrade", "pip", cwd=work)  # --group needs pip 25.1
    run(*pip, f"{dist.resolve()}{SUITE_EXTRAS}", "--group", SUITE_GROUP, cwd=ROOT)
    if installed_module(python, ROOT).parent == ROOT:
        sys.exit(f"{name}: the suite would import a module from the checkout")
    command = [python, "-m", "pytest", "-p", "no:cacheprovider", *pytest_args]
    done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    summary = done.stdout.strip().splitlines()[-1:] or ["(no output)"]
    if done.returncode != 0:
        print(done.stdout + done.stderr, file=sys.stderr)
        sys.exit(f"{name}: the test suite failed against it: {summary[0]}")
    print(f"{name}: the whole suite against it: {summary[0].strip('= ')}")


def check(dist: Path, work: Path, pytest_args: list[str]) -> None:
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
    if dist.name.endswith(".whl"):
        module = installed_module(python, work)
        check_linkage(dist.name, module)
        run_suite(dist.name, python, dist, work, pytest_args)


def main() -> None:
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else "dist")
    pytest_args = sys.argv[2:]
    dists = sorted(folder.glob("*.tar.gz")) + sorted(folder.glob("*.whl"))
    kinds = {d.name.endswith(".whl") for d in dists}
    if kinds != {False, True}:
        sys.exit(f"{folder} must hold an sdist and a wheel (run make wheel); it holds {dists}")
    for dist in dists:
        with tempfile.TemporaryDirectory(prefix="qel-dist-") as work:
            check(dist, Path(work), pytest_args)


if __name__ == "__main__":
    main()
