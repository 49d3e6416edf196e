# Every target works on a fresh machine with Python 3.12 and a C++17 compiler:
# it makes .venv, installs this checkout with the extras it needs, then runs.
PYTHON ?= python3.12
VENV   := .venv
PY     := $(VENV)/bin/python

.PHONY: test demo bench lint format clean install-test install-demo install-bench install-dev

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

install-test: $(PY)
	$(PY) -m pip install --quiet ".[test]"

install-demo: $(PY)
	$(PY) -m pip install --quiet ".[demo]"

install-bench: $(PY)
	$(PY) -m pip install --quiet ".[bench]"

install-dev: $(PY)
	$(PY) -m pip install --quiet ".[test,bench,dev]"

test: install-test
	$(PY) -m pytest

demo: install-demo
	$(PY) examples/forward.py

bench: install-bench
	$(PY) bench/run.py

lint: install-dev
	$(VENV)/bin/ruff check tests bench examples csrc/qel_core.pyi
	$(VENV)/bin/ruff format --check tests bench examples csrc/qel_core.pyi
	$(VENV)/bin/clang-format --dry-run --Werror csrc/*.h csrc/*.cpp

format: install-dev
	$(VENV)/bin/ruff format tests bench examples
	$(VENV)/bin/ruff check --fix tests bench examples
	$(VENV)/bin/clang-format -i csrc/*.h csrc/*.cpp

clean:
	rm -rf build dist $(VENV) .pytest_cache .ruff_cache .hypothesis
