# Set-up, build and test of Veskarim. `make run` and `make test` each do the
# whole set-up on a fresh machine and are safe to repeat.
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
# Debian packages the build needs (also listed in docs/building.md for a plain `pip install .`).
DEBS  := g++ cmake ninja-build ccache pkg-config libeigen3-dev libasio-dev libssl-dev \
         nlohmann-json3-dev libpcre2-dev libopenblas-dev libsqlite3-dev libzip-dev \
         libcurl4-openssl-dev
PYREQS := "pybind11>=2.12" "scikit-build-core>=0.9" ninja cmake numpy "pytest>=8" scikit-learn "mypy>=1.10" \
          pyyaml chatterbot-corpus pyjokes
JOBS  ?= $(shell nproc)
BUILD_DIR ?= build/dev
# Lets ccache share objects between checkouts of the project in different folders.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: run test deps venv install build devtest bench stubs sanitize fuzz sweep clean
run: install
	$(PY) -m Veskarim

test: install
	$(PY) -m pytest tests

# Debian packages from the design's stack, installed only when missing.
deps: .stamp-deps
.stamp-deps:
	@missing=""; for p in $(DEBS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "[=] installing Debian packages:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@touch $@

# The virtual environment comes from the first CPython >= 3.11 with venv and C
# headers (tools/find_python.sh; `make test PYTHON=python3.13` picks one).
PYTHON ?=
venv: $(VENV)/.stamp
# Requirements are brought up to date whenever this file changes.
$(VENV)/.stamp: Makefile | deps
	@if [ ! -x $(PY) ]; then \
	  py=$$(PYTHON="$(PYTHON)" tools/find_python.sh) || exit 1; \
	  echo "[=] creating $(VENV) with $$py"; $$py -m venv $(VENV) || exit 1; \
	fi
	$(PY) -m pip install --upgrade pip
	$(PY) -m pip install $(PYREQS)
	@touch $@

# Non-isolated build into build/<wheel tag>: ninja and ccache keep rebuilds
# incremental; -v shows CMake's and Ninja's progress lines.
install: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation --no-deps .

# Developer builds straight from CMake into BUILD_DIR, usable with PYTHONPATH=$(BUILD_DIR)/pkg.
build: venv
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# make devtest BUILD_DIR=build/me TESTS=tests/kernels
TESTS ?= tests
devtest: build
	PYTHONPATH=$(BUILD_DIR)/pkg $(PY) -m pytest $(TESTS)

# Benchmarks install their own reference packages (bench/requirements*.txt) and
# print one table (bench/run.py; BENCH_ARGS="--only mlp hnsw --markdown FILE").
bench: install
	@for r in bench/requirements*.txt; do [ -f $$r ] && $(PY) -m pip install -q -r $$r; done; true
	$(PY) bench/run.py $(BENCH_ARGS)

# Type stubs (python/Veskarim/*.pyi), regenerated from the developer build; the
# suite fails while the committed ones differ (tests/core/test_stubs.py).
stubs: build
	PYTHONPATH=$(BUILD_DIR)/pkg $(PY) tools/stubs.py

# Sanitizer runs (not in CI): the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer and the whole suite run on it, then a
# ThreadSanitizer build running the whole suite again (tools/sanitize.sh;
# SANITIZE=asan or tsan runs one of them).
SANITIZE ?= all
sanitize: venv
	JOBS=$(JOBS) PY=$(PY) tools/sanitize.sh $(SANITIZE)

# Random and mutated inputs against every parser and restore path, FUZZ_SECONDS in
# all (tools/fuzz.py; findings in build/fuzz). FUZZ_SANITIZE=1 runs them on the
# AddressSanitizer build.
FUZZ_SECONDS ?= 600
FUZZ_SANITIZE ?=
fuzz: build
	@if [ -n "$(FUZZ_SANITIZE)" ]; then JOBS=$(JOBS) PY=$(PY) tools/sanitize.sh fuzz --seconds $(FUZZ_SECONDS); \
	else PYTHONPATH=$(BUILD_DIR)/pkg $(PY) tools/fuzz.py --seconds $(FUZZ_SECONDS); fi

# Every public class, method and function called with hostile arguments, each class
# in child processes of its own (tools/sweep.py; findings in build/sweep).
# SWEEP_SANITIZE=1 runs it on the AddressSanitizer build.
SWEEP_ARGS ?=
SWEEP_SANITIZE ?=
sweep: build
	@if [ -n "$(SWEEP_SANITIZE)" ]; then JOBS=$(JOBS) PY=$(PY) tools/sanitize.sh sweep $(SWEEP_ARGS); \
	else PYTHONPATH=$(BUILD_DIR)/pkg $(PY) tools/sweep.py $(SWEEP_ARGS); fi

clean:
	rm -rf build
