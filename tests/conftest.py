import os
import signal
import subprocess
import sys

import pytest

from subproc_env import subprocess_env

# A suite started from a background job inherits SIGINT ignored, and Python then
# installs no KeyboardInterrupt handler (nor do the interpreters it starts).
# The Ctrl-C tests need what an interactive user has.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def agent_cert_folder(tmp_path_factory):
    """One folder holding the agents' certificate set, made once for the whole run."""
    import Veskarim

    folder = tmp_path_factory.mktemp("agent-certs")
    Veskarim._testing.agent_cert_set(str(folder))
    return folder


@pytest.fixture(scope="session", autouse=True)
def session_data_dir(tmp_path_factory):
    """The per-user data of fixtures wider than one test (a pipeline trained once for a
    module saves its store) goes to the run's own temp dir, never the user's."""
    mp = pytest.MonkeyPatch()
    mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("session-xdg-data")))
    yield
    mp.undo()


@pytest.fixture(autouse=True)
def private_data_dir(tmp_path, monkeypatch, agent_cert_folder):
    """Every test keeps the per-user data (the model store's file) in its own temp dir, and
    works in the shared certificate folder (every agent loads its TLS set from there)."""
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg-data"))
    monkeypatch.chdir(agent_cert_folder)


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter (cwd = a temp dir) and returns the CompletedProcess.
    `path` entries are put in front of the package on the import path."""

    def run(code, *, env=None, cwd=None, args=(), path=()):
        e = subprocess_env(env)
        if path:
            e["PYTHONPATH"] = os.pathsep.join([*map(str, path), e["PYTHONPATH"]])
        cmd = [sys.executable, *args] + (["-c", code] if code is not None else [])
        return subprocess.run(cmd, capture_output=True, text=True, env=e, cwd=cwd or tmp_path, timeout=120)

    return run


@pytest.fixture
def last_line_by_threads(run_python):
    """Runs a snippet once per compute-pool width (BLAS thread settings) and
    returns the last line each run printed, in the order of `widths`."""

    def run(code, widths=("1", "3", "8")):
        lines = []
        for n in widths:
            r = run_python(code, env={"OPENBLAS_NUM_THREADS": n, "OMP_NUM_THREADS": n})
            assert r.returncode == 0, r.stderr
            lines.append(r.stdout.strip().splitlines()[-1])
        return lines

    return run
