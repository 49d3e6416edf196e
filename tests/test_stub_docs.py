"""The documentation in the type stub, which editors show on hover and help() shows from it:
every public name of the stub has a docstring in NumPy's sections, whose Parameters name exactly
its parameters and whose examples run as written against the module; the stub's names are the
module's; and docs/api.md is what tools/api_doc.py makes of the stub. The module itself keeps
only its own docstrings (tests/test_module.py)."""

import ast
import doctest
import importlib.util
import re
from pathlib import Path

import pytest

import qel_core
from harness import installed_stub

ROOT = Path(__file__).resolve().parent.parent
SOURCE_STUB = ROOT / "csrc" / "binding" / "qel_core.pyi"
# NumPy's sections, in the order its guide gives them.
SECTIONS = ["Parameters", "Returns", "Raises", "See Also", "Notes", "Examples"]


def is_setter(fn: ast.FunctionDef) -> bool:
    return any(ast.unparse(d).endswith(".setter") for d in fn.decorator_list)


def is_property(fn: ast.FunctionDef) -> bool:
    return any(ast.unparse(d) == "property" for d in fn.decorator_list)


def documented_nodes() -> dict[str, ast.ClassDef | ast.FunctionDef]:
    """Every public name of the installed stub by its dotted name: the classes, their
    constructors, methods, static methods and properties (by the getter), and the functions."""
    found: dict[str, ast.ClassDef | ast.FunctionDef] = {}
    for node in ast.parse(installed_stub().read_text()).body:
        if isinstance(node, ast.ClassDef):
            found[node.name] = node
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not is_setter(item):
                    found[f"{node.name}.{item.name}"] = item
        elif isinstance(node, ast.FunctionDef):
            found[node.name] = node
    return found


NODES = documented_nodes()


def sections(doc: str) -> dict[str, str]:
    """The docstring's sections by heading, each with its body; "" holds the text before them."""
    parts = re.split(r"^(\w[\w ]*)\n-+$", doc, flags=re.M)
    found = {"": parts[0]}
    for heading, body in zip(parts[1::2], parts[2::2], strict=True):
        assert heading not in found, f"two {heading} sections"
        found[heading] = body
    return found


@pytest.mark.parametrize("name", list(NODES))
def test_every_public_name_has_a_docstring_in_numpy_sections(name):
    doc = ast.get_docstring(NODES[name])
    assert doc, f"{name} has no docstring"
    summary = sections(doc)[""].strip()
    assert summary.split("\n\n")[0].rstrip().endswith("."), summary
    headings = [h for h in sections(doc) if h]
    assert set(headings) <= set(SECTIONS), headings
    assert headings == sorted(headings, key=SECTIONS.index), headings


def parameter_names(fn: ast.FunctionDef) -> list[str]:
    args = [*fn.args.posonlyargs, *fn.args.args]
    return [a.arg for a in args if a.arg != "self"]


def documented_parameters(doc: str) -> list[str]:
    """The names that the Parameters section lists, "a, b : QelTensor" counting two."""
    body = sections(doc).get("Parameters", "")
    terms = [line.split(" : ")[0] for line in body.splitlines() if line and line[0] != " "]
    return [name.strip() for term in terms for name in term.split(",")]


CALLABLES = {
    n: f for n, f in NODES.items() if isinstance(f, ast.FunctionDef) and not is_property(f)
}


@pytest.mark.parametrize("name", list(CALLABLES))
def test_parameters_name_exactly_the_signatures_parameters(name):
    fn = CALLABLES[name]
    assert documented_parameters(ast.get_docstring(fn)) == parameter_names(fn)


def examples() -> list[tuple[str, str]]:
    return [
        (name, doc)
        for name, node in NODES.items()
        if ">>>" in (doc := ast.get_docstring(node) or "")
    ]


@pytest.mark.parametrize(("name", "doc"), examples(), ids=[n for n, _ in examples()])
def test_the_examples_run_as_written(name, doc):
    test = doctest.DocTestParser().get_doctest(doc, vars(qel_core).copy(), name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report: list[str] = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def test_every_entry_has_an_example_but_the_plainest():
    # What a new user would try first has an example; the accessors and counters are one line.
    plain = {"QelTensor.data", "QelTensor.shape", "QelTensor.device", "QelTensor.tolist"}
    plain |= {f"QelGraph.{n}" for n in ("__init__", "run", "get_accuracy")}
    plain |= {"QelGraph.reset_metrics", "QelGraph.clear"}
    assert {n for n, _ in examples()} == set(NODES) - plain


def module_names() -> set[str]:
    """The module's public names: its classes and functions, and their members (properties,
    methods, static methods and constructors), the binding layer's own private ones left out."""
    names = set()
    for name, value in vars(qel_core).items():
        if name.startswith("_"):
            continue
        names.add(name)
        if isinstance(value, type):
            names |= {
                f"{name}.{member}"
                for member in vars(value)
                if member == "__init__" or not member.startswith("_")
            }
    return names


def test_the_stubs_names_are_the_modules():
    assert set(NODES) == module_names()


def test_the_installed_stub_is_the_sources():
    assert installed_stub().read_text() == SOURCE_STUB.read_text()


def test_the_api_page_is_made_from_the_stub():
    source = importlib.util.spec_from_file_location("api_doc", ROOT / "tools" / "api_doc.py")
    api_doc = importlib.util.module_from_spec(source)
    source.loader.exec_module(api_doc)
    page = (ROOT / "docs" / "api.md").read_text()
    assert page == api_doc.page(SOURCE_STUB.read_text()), "run: python tools/api_doc.py"
