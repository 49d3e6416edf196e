"""What an editor shows on hover for qel_core's names, from pyright's language server and Jedi.

Both read the type stub that the wheel installs (qel_core-stubs) in the environment of the
interpreter given with --python, as an editor whose project uses that interpreter does. They run
from an environment of their own (pyproject.toml's dependency group "hover", installed by `make
hover` into .venv-hover), so the test environment carries neither Node.js nor Jedi.

For every public name of the stub, pyright's hover must show the summary line of that name's
docstring; the script says for which names Jedi shows it (Jedi prefers the docstring of a
compiled object that it can import, which for qel_core's classes and functions is the module's
own). The hover text of the names given on the command line is printed in full.

    python tools/hover.py --python .venv/bin/python QelGraph.add_matmul fast_layernorm
"""

import argparse
import ast
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

import jedi

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "csrc" / "binding" / "qel_core.pyi"
PREAMBLE = "from qel_core import *\n\nt = QelTensor([1.0], [1])\ng = QelGraph()\n"
OWNERS = {"QelTensor": "t", "QelGraph": "g"}  # instance methods and properties hover on these


def documented_names() -> dict[str, str]:
    """Every public name of the stub, with the summary line of its docstring; a property once."""
    found = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef):
            found[node.name] = ast.get_docstring(node) or ""
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                if not any(ast.unparse(d).endswith(".setter") for d in item.decorator_list):
                    found[f"{node.name}.{item.name}"] = ast.get_docstring(item) or ""
        elif isinstance(node, ast.FunctionDef):
            found[node.name] = ast.get_docstring(node) or ""
    return {name: doc.splitlines()[0] if doc else "" for name, doc in found.items()}


def expression(name: str) -> str:
    """Code whose last identifier hovers on `name`: a constructor on its call."""
    owner, _, member = name.partition(".")
    if member == "__init__":
        return f"{owner}([1.0], [1])".removesuffix("([1.0], [1])")
    if member and member not in ("zeros", "randn"):
        return f"{OWNERS[owner]}.{member}"
    return name


def sample(names: list[str]) -> tuple[str, dict[str, tuple[int, int]]]:
    """A file that uses every name, and the (line, column) of each name's last identifier."""
    lines = PREAMBLE.splitlines()
    where = {}
    for name in names:
        code = expression(name)
        if name == "QelTensor.__init__":
            code = f"{code}([1.0], [1])"
        elif name.endswith(".__init__"):
            code = f"{code}()"
        where[name] = (len(lines), len(code.split("(")[0]) - 1)
        lines.append(code)
    return "\n".join(lines) + "\n", where


# ---------------------------------------------------------------- Jedi


def jedi_hovers(python: str, source: str, where: dict[str, tuple[int, int]]) -> dict[str, str]:
    environment = jedi.create_environment(python, safe=False)
    script = jedi.Script(source, path=Path("hover_sample.py"), environment=environment)
    hovers = {}
    for name, (line, column) in where.items():
        found = script.help(line + 1, column)
        hovers[name] = "\n\n".join(n.docstring() for n in found)
    return hovers


# ---------------------------------------------------------------- pyright's language server


class LanguageServer:
    """A minimal LSP client over the server's standard input and output."""

    def __init__(self, command: list[str], root: Path, settings: dict[str, Any]) -> None:
        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        self.settings = settings  # what the server asks for, by section
        self.answered: set[str] = set()  # the sections it has been given
        self.next_id = 0
        self.request("initialize", {
            "processId": os.getpid(), "rootUri": root.as_uri(),
            "workspaceFolders": [{"uri": root.as_uri(), "name": root.name}],
            "capabilities": {
                "textDocument": {"hover": {"contentFormat": ["markdown"]}},
                "workspace": {"configuration": True},
            },
        })  # fmt: skip
        self.notify("initialized", {})
        # The server analyses with the settings it asks for next: wait until it has them.
        while "python" not in self.answered:
            self.answer(self.wait_for("workspace/configuration", request=True))

    def send(self, message: dict[str, Any]) -> None:
        body = json.dumps({"jsonrpc": "2.0", **message}).encode()
        assert self.process.stdin is not None
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.process.stdin.flush()

    def receive(self) -> dict[str, Any]:
        assert self.process.stdout is not None
        length = 0
        while (line := self.process.stdout.readline().strip()) != b"":
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        message: dict[str, Any] = json.loads(self.process.stdout.read(length))
        return message

    def wait_for(self, method: str, request: bool = False) -> dict[str, Any]:
        """The server's next notification (or request) of `method`, answering its other
        requests meanwhile."""
        while True:
            message = self.receive()
            if message.get("method") == method and ("id" in message) == request:
                return message
            if "method" in message and "id" in message:
                self.answer(message)

    def answer(self, request: dict[str, Any]) -> None:
        result = None
        if request["method"] == "workspace/configuration":
            sections = [item.get("section", "") for item in request["params"]["items"]]
            result = [self.settings.get(section) for section in sections]
            self.answered |= set(sections)
        self.send({"id": request["id"], "result": result})

    def notify(self, method: str, params: dict[str, Any]) -> None:
        self.send({"method": method, "params": params})

    def request(self, method: str, params: dict[str, Any]) -> Any:
        self.next_id += 1
        self.send({"id": self.next_id, "method": method, "params": params})
        while True:
            message = self.receive()
            if "method" in message and "id" in message:  # the server asks
                self.answer(message)
            elif message.get("id") == self.next_id:
                return message.get("result")

    def close(self) -> None:
        self.request("shutdown", {})
        self.notify("exit", {})
        self.process.wait(timeout=30)


def pyright_hovers(python: str, source: str, where: dict[str, tuple[int, int]]) -> dict[str, str]:
    server = shutil.which("pyright-langserver", path=str(Path(sys.executable).parent))
    assert server, "pyright-langserver is not installed beside this interpreter"
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        path = root / "hover_sample.py"
        path.write_text(source)
        # The project's interpreter, whose site-packages hold qel_core and its stub, as an
        # editor's setting gives it.
        lsp = LanguageServer([server, "--stdio"], root, {"python": {"pythonPath": python}})
        try:
            lsp.notify("textDocument/didOpen", {"textDocument": {
                "uri": path.as_uri(), "languageId": "python", "version": 1, "text": source,
            }})  # fmt: skip
            # Hover before the first analysis ends shows types unknown: wait for its diagnostics.
            published = lsp.wait_for("textDocument/publishDiagnostics")
            messages = [d["message"] for d in published["params"]["diagnostics"]]
            unresolved = [m for m in messages if "could not be resolved" in m]
            assert not unresolved, f"pyright, with {python}: {unresolved}"
            hovers = {}
            for name, (line, column) in where.items():
                result = lsp.request("textDocument/hover", {
                    "textDocument": {"uri": path.as_uri()},
                    "position": {"line": line, "character": column},
                })  # fmt: skip
                hovers[name] = result["contents"]["value"] if result else ""
        finally:
            lsp.close()
    return hovers


def plain(text: str) -> str:
    """Text without the Markdown that a hover adds (code quotes, escapes) and its line breaks."""
    return " ".join(re.sub(r"[`\\]", "", text).split())


def shown(hovers: dict[str, str], summaries: dict[str, str]) -> list[str]:
    """The names whose hover shows the summary line of their stub docstring."""
    return [n for n, line in summaries.items() if plain(line) in plain(hovers[n])]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", required=True, help="the interpreter of the project")
    parser.add_argument("shown", nargs="*", help="names whose hover text is printed in full")
    args = parser.parse_args()
    # Absolute, but not resolved: a venv's python is a link to the interpreter it was made with.
    python = str(Path(args.python).absolute())
    summaries = documented_names()
    source, where = sample(list(summaries))
    pyright = pyright_hovers(python, source, where)
    jedi_ = jedi_hovers(python, source, where)
    for tool, hovers in [("pyright", pyright), ("Jedi", jedi_)]:
        for name in args.shown:
            print(f"==== {tool}, hover on {name}\n{hovers[name]}\n")
    from_stub = shown(jedi_, summaries)
    others = ", ".join(n for n in summaries if n not in from_stub)
    print(f"Jedi shows the stub's docstring for {len(from_stub)} of {len(summaries)} names; for "
          "the others, the module's own (Jedi prefers the docstring of a compiled object it can "
          f"import to its stub's): {others}")  # fmt: skip
    missing = [n for n in summaries if n not in shown(pyright, summaries)]
    if missing:
        print("pyright's hover lacks the docstring of: " + ", ".join(missing), file=sys.stderr)
        return 1
    print(f"pyright shows the docstrings of all {len(summaries)} names of the stub")
    return 0


if __name__ == "__main__":
    sys.exit(main())
