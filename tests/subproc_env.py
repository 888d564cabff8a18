"""Environment for child interpreters started by the tests, and their stop."""
import contextlib
import os
import pathlib
import signal
import time

import Veskarim

# Subprocesses import the same build of the package as this test run.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Veskarim.__file__)))


def subprocess_env(extra=None):
    env = dict(os.environ)
    paths = [PACKAGE_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
    for k, v in (extra or {}).items():
        env[k] = v
    return env


def silence(proc, within=30.0):
    """Stops a child process (SIGSTOP) and waits until every thread of it has
    stopped. kill() returns before that: the signal wakes one thread, which then
    stops the others, and on a busy machine another thread of the child (its
    server) can still answer a peer in between."""
    os.kill(proc.pid, signal.SIGSTOP)
    tasks = pathlib.Path(f"/proc/{proc.pid}/task")
    deadline = time.monotonic() + within
    while True:
        states = []
        for t in tasks.iterdir():
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                states.append((t / "stat").read_text().rsplit(")", 1)[1].split()[0])
        if states and all(s in "tTZX" for s in states):  # stopped, or a thread that ended
            return
        assert time.monotonic() < deadline, f"the child did not stop: {states}"
        time.sleep(0.01)
