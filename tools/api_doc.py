"""docs/api.md, the reference page, made from the docstrings of the type stub.

The stub (csrc/binding/qel_core.pyi, installed as qel_core-stubs) is where the documentation of
every class, method and function lives, in NumPy's docstring sections, since editors show it on
hover; this page renders the same text, in the stub's order, so that the two never differ.
tests/test_stub_docs.py fails when the page is not what this script makes of the stub.

    python tools/api_doc.py            # writes docs/api.md
    python tools/api_doc.py --check    # exits 1 when docs/api.md is out of date
"""

import argparse
import ast
import re
import sys
from collections.abc import Iterator
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "csrc" / "binding" / "qel_core.pyi"
PAGE = ROOT / "docs" / "api.md"

INTRO = """\
# API reference

<!-- Made by tools/api_doc.py from the docstrings of csrc/binding/qel_core.pyi: edit those. -->

Every class, method and function of `qel_core`, as editors show it on hover from the type stub
that the wheel installs (`qel_core-stubs`); `help()` at run time shows the module's own
docstrings, which are its generated signatures (and one line for six of the kernels). [Using
qel_core](usage.md) has the same in tables, what is not checked, and how to move data between
NumPy and tensors.

The signatures name the kinds of argument with a few aliases of the stub's own:

- `_Floats`: a sequence of numbers: a list, tuple or `range`, a one-dimensional NumPy array, an
  `array.array`, a memoryview, a set, dict keys or values, a generator, a `map`. A number is a
  float, an int or anything with `__float__` or `__index__`.
- `_Ints`: the same kinds of sequence, of ints or integer-like objects (`bool`, NumPy integers),
  never floats.
- `_Float`: one number; `_Int`: one int or integer-like object.
- `_BinaryOp`: one of `"+"`, `"-"`, `"*"`, `"/"`.

Arguments after `/` in a signature are positional only.
"""

SECTION = re.compile(r"^(\w[\w ]*)\n-+$", re.M)


def parameters(args: ast.arguments) -> str:
    """The parameters as the stub writes them, `self` left out: "a: QelTensor, /"."""
    given = [*args.posonlyargs, *args.args]
    defaults = [None] * (len(given) - len(args.defaults)) + list(args.defaults)
    shown = []
    for i, (arg, default) in enumerate(zip(given, defaults, strict=True)):
        if arg.arg != "self":
            text = f"{arg.arg}: {ast.unparse(arg.annotation)}" if arg.annotation else arg.arg
            shown.append(text + (f" = {ast.unparse(default)}" if default else ""))
        if args.posonlyargs and i == len(args.posonlyargs) - 1:
            shown.append("/")
    return ", ".join(shown)


def signature(fn: ast.FunctionDef, owner: str = "") -> str:
    """The stub's signature of fn, under the name it is called by."""
    name = owner if fn.name == "__init__" else f"{owner}.{fn.name}" if owner else fn.name
    returns = f" -> {ast.unparse(fn.returns)}" if fn.returns and fn.name != "__init__" else ""
    return f"{name}({parameters(fn.args)}){returns}"


def property_signature(getter: ast.FunctionDef, setter: ast.FunctionDef | None, owner: str) -> str:
    """What reading the property gives and what assigning it takes."""
    path = f"{owner}.{getter.name}"
    lines = [f"{path} -> {ast.unparse(getter.returns)}" if getter.returns else path]
    if setter is not None and setter.args.args[-1].annotation is not None:
        lines.append(f"{path} = value: {ast.unparse(setter.args.args[-1].annotation)}")
    return "\n".join(lines)


def inline(text: str) -> str:
    """NumPy's ``code`` as Markdown's `code`."""
    return re.sub(r"``(.+?)``", r"`\1`", text)


def entries(body: str) -> Iterator[tuple[str, str]]:
    """(term, description) for each entry of a Parameters, Returns, Raises or See Also section:
    a line at the section's indent, then the lines indented under it."""
    term, description = None, []
    for line in body.splitlines():
        if line and not line.startswith(" "):
            if term is not None:
                yield term, " ".join(description)
            term, description = line.strip(), []
        elif line.strip():
            description.append(line.strip())
    if term is not None:
        yield term, " ".join(description)


def entry_line(section: str, term: str, description: str) -> str:
    name, _, kind = term.partition(" : ")
    if section == "See Also":
        return f"- `{name}`" + (f": {inline(kind)}" if kind else "")
    if section == "Parameters" or (section == "Returns" and kind):
        named = ", ".join(f"`{n.strip()}`" for n in name.split(","))
        text = f"{named} ({kind})" if kind else named
    else:
        text = f"`{name}`"
    return f"- {inline(text)}" + (f": {inline(description)}" if description else "")


def markdown(doc: str) -> str:
    """A NumPy-style docstring as Markdown: prose as it is, each section under a bold heading,
    its entries as a list, and the examples as a console session."""
    parts = SECTION.split(doc)
    out = [inline(parts[0].strip())]
    for section, body in zip(parts[1::2], parts[2::2], strict=True):
        body = body.strip("\n")
        out.append(f"**{section}**")
        if section == "Examples":
            out.append(f"```pycon\n{body.strip()}\n```")
        else:
            out.append("\n".join(entry_line(section, t, d) for t, d in entries(body)))
    return "\n\n".join(out)


def member_kind(fn: ast.FunctionDef) -> str:
    decorators = {ast.unparse(d) for d in fn.decorator_list}
    if "property" in decorators:
        return "property"
    if any(d.endswith(".setter") for d in decorators):
        return "setter"
    if fn.name == "__init__":
        return "constructor"
    return "static method" if "staticmethod" in decorators else "method"


def documented(tree: ast.Module) -> Iterator[tuple[str, str, str]]:
    """(heading, signature, docstring) of every class, member and function, in the stub's order;
    a property once, by its getter."""
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            yield f"## class `{node.name}`", "", ast.get_docstring(node) or ""
            members = [m for m in node.body if isinstance(m, ast.FunctionDef)]
            setters = {m.name: m for m in members if member_kind(m) == "setter"}
            for item in members:
                kind = member_kind(item)
                if kind == "setter":
                    continue
                if kind == "property":
                    sig = property_signature(item, setters.get(item.name), node.name)
                else:
                    sig = signature(item, node.name)
                heading = f"### {kind} `{node.name}.{item.name}`"
                yield heading, sig, ast.get_docstring(item) or ""
        elif isinstance(node, ast.FunctionDef):
            yield f"## function `{node.name}`", signature(node), ast.get_docstring(node) or ""


def page(stub_source: str) -> str:
    blocks = [INTRO]
    for heading, sig, doc in documented(ast.parse(stub_source)):
        block = f"{heading}\n\n"
        if sig:
            block += f"```python\n{sig}\n```\n\n"
        blocks.append(block + markdown(doc) + "\n")
    return "\n".join(blocks)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only compare with docs/api.md")
    args = parser.parse_args()
    text = page(STUB.read_text())
    if args.check:
        if PAGE.read_text() != text:
            print(f"{PAGE} is out of date: run python tools/api_doc.py", file=sys.stderr)
            return 1
        return 0
    PAGE.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
