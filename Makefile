PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
STAMP := $(VENV)/.deps-installed

.PHONY: test demo bench install clean

$(STAMP): pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" ninja cmake
	touch $(STAMP)

# Build without isolation so build/ stays valid and rebuilds are incremental.
install: $(STAMP)
	$(PIP) install -q --no-build-isolation ".[test,expectations]"

test: install
	$(PY) tools/check_native_boundary.py
	$(PY) -m pytest -q tests; status=$$?; if [ $$status -eq 5 ]; then exit 0; else exit $$status; fi

# `make demo DASHBOARD=URL [TOKEN=...]` also pushes to a dashboard (DASHBOARD=standin: a loopback stand-in).
TOKEN ?= demo-token
demo: install
	$(PY) examples/quickstart.py $(if $(DASHBOARD),--dashboard $(DASHBOARD) --token $(TOKEN))

bench: install
	for f in benchmarks/*.py; do $(PY) $$f || exit 1; done

clean:
	rm -rf build $(VENV)
