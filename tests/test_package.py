"""The installed distribution's metadata: what a user or a packaging tool reads about qel_core.

pyproject.toml is the version's one source; the installed metadata and the changelog's newest
release must agree with it, and the module itself carries no version attribute. The extras that
the metadata publishes are what a user installs; what only the repository needs lives in
dependency groups, which never reach the metadata.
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
    # "## Unreleased" first, for what comes after the newest release, then the releases, newest
    # first, each with its date.
    headings = re.findall(r"^## (.+)$", (ROOT / "CHANGELOG.md").read_text(), re.M)
    assert headings[0] == "Unreleased", headings
    releases = [re.fullmatch(r"(\S+) \((\d{4}-\d{2}-\d{2})\)", h) for h in headings[1:]]
    assert releases, headings
    assert all(releases), headings
    assert version("qel_core") == declared()["version"] == releases[0].group(1)
    assert not hasattr(qel_core, "__version__")


def test_the_metadata_publishes_only_what_a_user_installs():
    assert metadata("qel_core").get_all("Provides-Extra") == ["dask"]
    groups = tomllib.loads((ROOT / "pyproject.toml").read_text())["dependency-groups"]
    assert {"test", "bench", "demo", "fuzz"} <= set(groups)


def test_licence_and_authors_reach_the_installed_metadata():
    meta = metadata("qel_core")
    assert meta["License-Expression"] == "MIT"
    assert meta["Author"] == "the qel_core developers"
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().startswith("# qel_core")  # the README as the long description
    licences = [f for f in files("qel_core") or [] if f.name == "LICENSE"]
    assert len(licences) == 1
    assert licences[0].read_text() == (ROOT / "LICENSE").read_text()
