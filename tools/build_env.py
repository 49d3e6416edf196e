"""Installs this project's build requirements into the running interpreter's environment.

pip normally builds a package in a fresh, isolated environment that it fills from PyPI on every
install, and the CMake build directory then points into a folder that no longer exists. With
the build backend and its requirements installed once beside the tests, `pip install
--no-build-isolation .` reuses the persistent build directory, and an unchanged source tree
compiles nothing. The requirements are the ones pyproject.toml declares, plus those the backend
asks for on this machine (scikit-build-core adds CMake or Ninja when the system lacks them),
exactly as an isolated build would install them.

Run it from the project's root with the environment's interpreter:
`.venv/bin/python tools/build_env.py`.
"""

import importlib
import subprocess
import sys
import tomllib
from pathlib import Path


def pip_install(requirements: list[str]) -> None:
    if requirements:
        pip = [sys.executable, "-m", "pip", "install", "--quiet"]
        subprocess.run([*pip, *requirements], check=True)


def declared_build_system() -> dict:
    return tomllib.loads(Path("pyproject.toml").read_text())["build-system"]


def backend_requirements(backend_name: str) -> list[str]:
    """What the backend's own hook adds for a wheel on this machine (PEP 517)."""
    module_name, _, attribute = backend_name.partition(":")
    backend = importlib.import_module(module_name)
    if attribute:
        backend = getattr(backend, attribute)
    hook = getattr(backend, "get_requires_for_build_wheel", None)
    return list(hook()) if hook else []


def main() -> None:
    system = declared_build_system()
    pip_install(system["requires"])
    importlib.invalidate_caches()
    pip_install(backend_requirements(system["build-backend"]))


if __name__ == "__main__":
    main()
