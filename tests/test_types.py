"""The type stub against the installed module.

The wheel ships the stub as the stub-only package qel_core-stubs, where type checkers look.
stubtest compares its names and kinds with the module; the parameters of every signature are
compared here with the signatures that pybind11 generates; and a type checker must accept and
refuse the same calls as the module does at run time, and refuse the few that the module runs
without complaint although they are mistakes. examples/ must pass mypy's strict mode.
"""

import ast
import re
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

import qel_core
from harness import POSITIONAL_ONLY, installed_stub

ROOT = Path(__file__).resolve().parent.parent

# With the tests spread over several processes, this file's tests stay in one, which then runs
# the mypy trio below once.
pytestmark = pytest.mark.xdist_group("mypy")


def start_python(*args: str) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, *args],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )


def finished(run: subprocess.Popen[str]) -> tuple[int, str]:
    """(exit status, output) of a started run, once it has ended."""
    output, _ = run.communicate()
    return run.returncode, output


PREAMBLE = """\
import array
from collections import deque

import numpy as np

from qel_core import *

t = QelTensor([1.0, 2.0], [2])
g = QelGraph()
"""

# (call, whether the module accepts it). Each call runs, and is type-checked in one file.
CALLS = [
    # Integer arguments: ints and integer-likes, never a float.
    ("QelTensor([1.0, 2.0], [2])", True),
    ("QelTensor([1.0, 2.0], [2.0])", False),
    ("QelTensor.zeros([2, 3])", True),
    ("QelTensor.zeros([2.0, 3.0])", False),
    ("QelTensor.zeros((np.int64(2), True))", True),
    ("QelTensor.zeros([np.float64(2.0)])", False),
    ("QelTensor.randn(shape=[2], scale=2, device='gpu')", True),
    ("QelTensor.randn([2], scale='2')", False),
    ("g.add_select(t, t, 0, 1)", True),
    ("g.add_select(t, t, 0.0, 1)", False),
    ("g.add_transpose(t, t, 0, 1.0)", False),
    ("g.add_log_softmax(t, t, np.int32(-1))", True),
    ("fast_log_softmax([0.0, 1.0], [2], 0.0)", False),
    ("fast_layernorm([1.0], [1.0], [0.0], 1, 1, 1e-5)", True),
    ("fast_layernorm([1.0], [1.0], [0.0], 1.0, 1, 1e-5)", False),
    ("fast_embedding([0.0], [1.0, 2.0], 1, 2.0)", False),
    # Number elements: floats, ints and anything with __float__.
    ("fast_sum([1, 2.5, np.float32(1.0), True])", True),
    ("fast_sum(['1.0'])", False),
    ("fast_sum('12')", False),
    # The kinds of sequence the conversion takes, and some it refuses.
    ("fast_sum((1.0, 2.0))", True),
    ("fast_sum(range(3))", True),
    ("fast_sum(deque([1.0]))", True),
    ("fast_sum({1.0, 2.0})", True),
    ("fast_sum({1.0: 0}.keys())", True),
    ("fast_sum({0: 1.0}.values())", True),
    ("fast_sum(v * 2 for v in [1.0])", True),
    ("fast_sum(map(float, [1, 2]))", True),
    ("fast_sum(array.array('d', [1.0]))", True),
    ("fast_sum(memoryview(array.array('d', [1.0])))", True),
    ("fast_sum(np.arange(3.0))", True),
    ("QelTensor.zeros(np.array([2, 3]))", True),
    ("fast_sum(iter([1.0]))", False),
    ("fast_sum({1.0: 0})", False),
    ("fast_sum(zip([1.0]))", False),
    ("fast_sum({1.0: 0}.items())", False),
    ("fast_sum(1.0)", False),
    # Tensors, strings, and keywords where the module takes none.
    ("g.add_relu(t, t)", True),
    ("g.add_relu(t, None)", False),
    ("g.add_relu(t, out=t)", False),
    ("g.add_binary(t, t, t, '+')", True),
    ("g.add_binary(t, t, t, 1)", False),
    ("g.add_cat((t, t), t, 0)", True),
    ("g.add_cat([t, None], t, 0)", False),
    ("g.add_layernorm(t, t, t, t, 1)", True),
    ("fast_add(a=[1.0], b=[2.0])", False),
    ("QelTensor.zeros([2], 'cpu', 1)", False),
]
# Calls that the module runs without complaint although they are mistakes: the stub refuses
# them, so that a type checker catches what the module cannot (docs/usage.md, "What is not
# checked"). An unknown operation string leaves add_binary's output unwritten.
MISTAKES = [
    "g.add_binary(t, t, t, 'add')",
    "g.add_binary(t, t, t, '**')",
]
# (call, whether the module runs it, whether the type checker accepts it)
VERDICTS = [(call, accepted, accepted) for call, accepted in CALLS]
VERDICTS += [(call, True, False) for call in MISTAKES]
CALLS_SOURCE = PREAMBLE + "".join(f"{call}\n" for call, _, _ in VERDICTS)
FIRST_CALL_LINE = PREAMBLE.count("\n") + 1


# ---------------------------------------------------------------------------
# The whole stub and the examples, through mypy
# ---------------------------------------------------------------------------


def mypy_strict(cache: str, *targets: str) -> subprocess.Popen[str]:
    return start_python(
        "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", cache, *targets
    )


@pytest.fixture(scope="module")
def mypy_runs(tmp_path_factory) -> Iterator[dict[str, subprocess.Popen[str]]]:
    """This file's three mypy runs, started together so that they overlap. The two type checks
    keep caches of their own, since they would otherwise write one cache at the same time."""
    calls = tmp_path_factory.mktemp("types") / "calls.py"
    calls.write_text(CALLS_SOURCE)
    stubtest = ("-m", "mypy.stubtest", "qel_core", "--allowlist", "tests/stubtest-allowlist.txt")
    runs = {
        "stubtest": start_python(*stubtest),
        "examples": mypy_strict(".mypy_cache/examples", "examples"),
        "calls": mypy_strict(".mypy_cache/calls", str(calls)),
    }
    yield runs
    for run in runs.values():  # also those that a test selection left unread
        run.kill()  # a no-op for a run that has ended
        run.wait()
        run.stdout.close()


def test_stubtest_finds_the_stub_and_agrees_with_the_module(mypy_runs):
    status, output = finished(mypy_runs["stubtest"])
    assert status == 0, output


def test_examples_pass_mypy_strict(mypy_runs):
    status, output = finished(mypy_runs["examples"])
    assert status == 0, output


# ---------------------------------------------------------------------------
# Every signature's parameters: names, which are positional only, defaults
# ---------------------------------------------------------------------------


def stub_functions() -> dict[str, ast.FunctionDef]:
    """Module functions and methods of the stub by dotted name, property accessors left out."""
    found = {}
    tree = ast.parse(installed_stub().read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                decorators = {ast.unparse(d) for d in getattr(item, "decorator_list", [])}
                if isinstance(item, ast.FunctionDef) and not decorators - {"staticmethod"}:
                    found[f"{node.name}.{item.name}"] = item
    return found


def top_level_split(text: str) -> list[str]:
    """Splits a parameter list at the commas that are not inside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def shape_of_stub(fn: ast.FunctionDef) -> list[tuple[str | None, object]]:
    """(name, default) per parameter; the name is None for a positional-only parameter."""
    args = fn.args
    params = [(None, a) for a in args.posonlyargs] + [(a.arg, a) for a in args.args]
    params = [(name, a) for name, a in params if a.arg != "self"]
    assert not args.kwonlyargs, ast.unparse(fn)
    assert not args.vararg, ast.unparse(fn)
    assert not args.kwarg, ast.unparse(fn)
    defaults = [ast.literal_eval(d) for d in args.defaults]
    first_default = len(params) - len(defaults)
    return [
        (name, defaults[i - first_default] if i >= first_default else None)
        for i, (name, _) in enumerate(params)
    ]


def shape_of_runtime(dotted: str) -> list[tuple[str | None, object]]:
    """The same, read from the signature pybind11 writes as the first line of __doc__; pybind11
    names an unnamed (positional-only) parameter argN."""
    obj = qel_core
    for part in dotted.split("."):
        obj = getattr(obj, part)
    first_line = obj.__doc__.lstrip().splitlines()[0]
    match = re.fullmatch(r"\w+\((.*)\) -> .+", first_line)
    assert match, first_line
    shape = []
    for param in top_level_split(match.group(1)):
        name, _, rest = param.partition(":")
        if name == "self":
            continue
        _, _, default = rest.partition(" = ")
        value = ast.literal_eval(default) if default else None
        shape.append((None if re.fullmatch(r"arg\d+", name) else name, value))
    return shape


@pytest.mark.parametrize("dotted", sorted(stub_functions()))
def test_stub_signature_has_the_module_parameters(dotted):
    assert shape_of_stub(stub_functions()[dotted]) == shape_of_runtime(dotted)


def test_positional_only_table_names_the_engines_parameters():
    # tests/test_module.py tries these names as keywords, so they must be the real ones. The
    # stub spells the engine's `in`, a Python keyword, as `inp`, and add_cat's list as `inputs`.
    engine_name = {"inp": "in", "inputs": "in"}
    stub = stub_functions()
    for entry, (_, _, names) in POSITIONAL_ONLY.items():
        args = stub[entry].args
        in_stub = [a.arg for a in [*args.posonlyargs, *args.args] if a.arg != "self"]
        assert names == tuple(engine_name.get(a, a) for a in in_stub), entry


def test_stub_covers_every_registered_callable():
    registered = {n for n in vars(qel_core) if n.startswith("fast_")}
    for cls in (qel_core.QelTensor, qel_core.QelGraph):
        for name, member in vars(cls).items():
            public = not name.startswith("_") and not isinstance(member, property)
            if public or name == "__init__":
                registered.add(f"{cls.__name__}.{name}")
    assert registered == set(stub_functions())


# ---------------------------------------------------------------------------
# The checker accepts and refuses what the module accepts and refuses (CALLS above), and
# refuses the mistakes that the module runs (MISTAKES)
# ---------------------------------------------------------------------------


def accepted_at_run_time(call: str) -> bool:
    namespace: dict = {}
    exec(PREAMBLE, namespace)
    try:
        eval(call, namespace)
    except TypeError:
        return False
    return True


@pytest.fixture(scope="module")
def refused_statically(mypy_runs) -> set[str]:
    """The calls that mypy --strict reports an error for, type-checked in one file."""
    status, output = finished(mypy_runs["calls"])
    assert status in (0, 1), output
    lines = {int(n) for n in re.findall(r"^[^\n]*calls\.py:(\d+): error", output, re.M)}
    assert lines <= set(range(FIRST_CALL_LINE, FIRST_CALL_LINE + len(VERDICTS))), output
    return {VERDICTS[n - FIRST_CALL_LINE][0] for n in lines}


@pytest.mark.parametrize(("call", "runs", "type_checks"), VERDICTS, ids=[c for c, _, _ in VERDICTS])
def test_checker_agrees_with_the_module(call, runs, type_checks, refused_statically):
    assert accepted_at_run_time(call) == runs
    assert (call not in refused_statically) == type_checks
