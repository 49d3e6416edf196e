# Every target works on a fresh machine with Python 3.12 and a C++17 compiler:
# it makes .venv, installs this checkout with the extras it needs, then runs.
# PYTHON names the interpreter that makes .venv: `make test PYTHON=/path/to/python3.12`.
PYTHON ?= python3.12
VENV   := .venv
PY     := $(VENV)/bin/python
STAMPS := $(VENV)/stamps

# Everything the installed package is built from. A target reinstalls it (a real, non-editable
# install) only when one of these is newer than its last install; listing the folders too
# catches a file added to or removed from csrc/.
PACKAGE_INPUTS := pyproject.toml CMakeLists.txt README.md $(shell find csrc)

.PHONY: test demo bench chart lint format clean install-test install-demo install-bench install-dev

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# The build backend and its requirements live in .venv, as pyproject.toml declares them, so that
# installs skip pip's fresh isolated build environment and reuse the persistent CMake build
# directory: after a change to one source file, only that file compiles again.
$(STAMPS)/build-env: pyproject.toml tools/build_env.py | $(PY)
	$(PY) tools/build_env.py
	@mkdir -p $(STAMPS) && touch $@

# One stamp per extra. A recipe that installs a different build of the package into .venv must
# delete $(STAMPS)/install-* so that the next target installs the ordinary build again.
$(STAMPS)/install-%: $(PACKAGE_INPUTS) $(STAMPS)/build-env
	$(PY) -m pip install --quiet --no-build-isolation ".[$*]"
	@touch $@

install-test: $(STAMPS)/install-test
install-demo: $(STAMPS)/install-demo
install-bench: $(STAMPS)/install-bench
install-dev: $(STAMPS)/install-test,bench,dev

# The tests spread over up to four processes (pytest-xdist); a group mark keeps a file's tests
# together where they share an expensive fixture. `make test PYTEST_WORKERS=0` runs them in one.
PYTEST_WORKERS ?= auto
PYTEST_PARALLEL := -n $(PYTEST_WORKERS) --maxprocesses 4 --dist loadgroup

test: install-test
	$(PY) -m pytest $(PYTEST_PARALLEL)

demo: install-demo
	$(PY) examples/forward.py
	@echo
	$(PY) examples/digits.py

bench: install-bench
	$(PY) bench/run.py
	$(PY) bench/chart.py

# Redraws docs/bench.png from the last `make bench` without measuring again.
chart: install-bench
	$(PY) bench/chart.py

lint: install-dev
	$(VENV)/bin/ruff check tests bench examples tools csrc/qel_core.pyi
	$(VENV)/bin/ruff format --check tests bench examples tools csrc/qel_core.pyi
	$(VENV)/bin/clang-format --dry-run --Werror csrc/*.h csrc/*.cpp

format: install-dev
	$(VENV)/bin/ruff format tests bench examples tools csrc/qel_core.pyi
	$(VENV)/bin/ruff check --fix tests bench examples tools csrc/qel_core.pyi
	$(VENV)/bin/clang-format -i csrc/*.h csrc/*.cpp

clean:
	rm -rf build dist $(VENV) .pytest_cache .ruff_cache .mypy_cache .hypothesis
