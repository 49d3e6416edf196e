"""The installed distribution's metadata: what a user or a packaging tool reads about qel_core.

pyproject.toml is the version's one source; the installed metadata and the changelog's newest
entry must agree with it, and the module itself carries no version attribute.
"""

import re
import tomllib
from importlib.metadata import files, metadata, version
from pathlib import Path

import qel_core

ROOT = Path(__file__).resolve().parent.parent


def declared() -> dict:
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


def test_one_version_from_pyproject_to_metadata_and_changelog():
    newest = re.search(r"^## (\S+)", (ROOT / "CHANGELOG.md").read_text(), re.M)
    assert newest, "CHANGELOG.md has no release heading"
    assert version("qel_core") == declared()["version"] == newest.group(1)
    assert not hasattr(qel_core, "__version__")


def test_licence_and_authors_reach_the_installed_metadata():
    meta = metadata("qel_core")
    assert meta["License-Expression"] == "MIT"
    assert meta["Author"] == "the qel_core developers"
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().startswith("# qel_core")  # the README as the long description
    licences = [f for f in files("qel_core") or [] if f.name == "LICENSE"]
    assert len(licences) == 1
    assert licences[0].read_text() == (ROOT / "LICENSE").read_text()
