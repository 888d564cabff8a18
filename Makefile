# Set-up, build and test of Veskarim. `make run` and `make test` each do the
# whole set-up on a fresh machine and are safe to repeat.
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
DEBS  := g++ cmake ninja-build ccache pkg-config libeigen3-dev libasio-dev libssl-dev \
         libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libzip-dev libpcre2-dev libopenblas-dev
PYREQS := "pybind11>=2.12" "scikit-build-core>=0.9" ninja cmake numpy "pytest>=8" scikit-learn
JOBS  ?= $(shell nproc)
BUILD_DIR ?= build/dev
# Lets ccache share objects between checkouts of the project in different folders.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: run test deps venv install build devtest bench stubs clean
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

# A CPython >= 3.12: python3.13, python3.12, then pyenv's versions folder.
HOSTPY = $(shell for c in python3.13 python3.12 $$(ls -d $$HOME/.pyenv/versions/3.1[2-9]*/bin/python3 2>/dev/null | sort -rV); do \
           p=$$(command -v $$c 2>/dev/null) || continue; \
           $$p -c 'import sys,venv; sys.exit(sys.version_info < (3,12))' 2>/dev/null && { echo $$p; break; }; done)

venv: $(VENV)/.stamp
$(VENV)/.stamp: | deps
	@py="$(HOSTPY)"; [ -n "$$py" ] || { echo "[!] no CPython >= 3.12 found"; exit 1; }; \
	echo "[=] using $$py"; [ -x $(PY) ] || $$py -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(PYREQS)
	@touch $@

# Non-isolated build into build/<wheel tag>: ninja and ccache keep rebuilds incremental.
install: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps .

# Developer builds straight from CMake into BUILD_DIR, usable with PYTHONPATH=$(BUILD_DIR)/pkg.
build: venv
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# make devtest BUILD_DIR=build/me TESTS=tests/kernels
TESTS ?= tests
devtest: build
	PYTHONPATH=$(BUILD_DIR)/pkg $(PY) -m pytest $(TESTS)

# Benchmarks install their own reference packages (bench/requirements*.txt).
bench: install
	@for r in bench/requirements*.txt; do [ -f $$r ] && $(PY) -m pip install -q -r $$r; done; true
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# Type stubs for editors, regenerated from the developer build.
stubs: build
	$(PY) -m pip install -q pybind11-stubgen
	PYTHONPATH=$(BUILD_DIR)/pkg $(PY) tools/stubs.py

clean:
	rm -rf build
