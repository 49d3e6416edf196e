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

.PHONY: test demo bench chart lint format clean install-test install-demo install-bench install-dev \
	sanitize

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

# The whole suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer, in a venv
# of its own with its own build directory, with GCC's own runtimes. ASan must be loaded before the
# interpreter starts, and with it the C++ runtime whose exceptions it intercepts (Python itself
# does not link it); Python's allocator is switched to malloc so that ASan sees every object.
# Every report ends the run.
SAN_VENV := .venv-sanitize
SAN_PY   := $(SAN_VENV)/bin/python
SAN_CXX  ?= g++
SAN_OPTIONS := ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SAN_BUILD := --config-settings=cmake.define.QEL_SANITIZERS=address,undefined \
	--config-settings=cmake.build-type=RelWithDebInfo

$(SAN_PY):
	$(PYTHON) -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install --quiet --upgrade pip

sanitize: $(SAN_PY)
	$(SAN_PY) tools/build_env.py
	$(SAN_PY) -m pip install --quiet --no-build-isolation ".[test]" $(SAN_BUILD) \
		--config-settings=cmake.define.CMAKE_CXX_COMPILER=$(SAN_CXX) \
		--config-settings=build-dir=build/sanitize/{wheel_tag}
	$(SAN_OPTIONS) PYTHONMALLOC=malloc \
		LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libasan.so) $$($(SAN_CXX) -print-file-name=libstdc++.so)" \
		$(SAN_PY) -m pytest -p no:cacheprovider $(PYTEST_PARALLEL)

lint: install-dev
	$(VENV)/bin/ruff check tests bench examples tools csrc/qel_core.pyi
	$(VENV)/bin/ruff format --check tests bench examples tools csrc/qel_core.pyi
	$(VENV)/bin/clang-format --dry-run --Werror csrc/*.h csrc/*.cpp

format: install-dev
	$(VENV)/bin/ruff format tests bench examples tools csrc/qel_core.pyi
	$(VENV)/bin/ruff check --fix tests bench examples tools csrc/qel_core.pyi
	$(VENV)/bin/clang-format -i csrc/*.h csrc/*.cpp

clean:
	rm -rf build dist $(VENV) $(SAN_VENV) .pytest_cache .ruff_cache .mypy_cache .hypothesis
