"""`python -m Veskarim` as a user runs it: in an empty folder with nobody at the
console it trains on the shipped sample, runs every scenario once and ends by
itself; Ctrl-C ends it with one line and status 130 wherever it is."""
import csv
import os
import pathlib
import queue
import signal
import socket
import subprocess
import sys
import threading

import pytest

from subproc_env import subprocess_env

INTERRUPTED = "|| Program Interrupted..., stopped at Ctrl-C"
# The ports a run may listen on: the pipeline's agent, the two deployments'
# discovery ports and their fallback peers.
PORTS = (5001, 5555, 5556, 5655, 5656)


def child_env(tmp_path, **extra):
    env = subprocess_env(extra)
    env["HOME"] = str(tmp_path / "home")
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    env.pop("VESKARIM_CLUSTER_SECRET", None)
    env["PYTHONUNBUFFERED"] = "1"
    for d in ("home", "data", "work"):
        (tmp_path / d).mkdir(exist_ok=True)
    return env


class Run:
    """A child interpreter whose standard output is read line by line."""

    def __init__(self, args, tmp_path, stdin=subprocess.DEVNULL, **env):
        self.proc = subprocess.Popen([sys.executable, *args], cwd=tmp_path / "work", env=child_env(tmp_path, **env),
                                     stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self._q = [], queue.Queue()
        self._err = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._q), daemon=True).start()
        threading.Thread(target=lambda: self._err.extend(self.proc.stderr), daemon=True).start()

    @staticmethod
    def _pump(stream, q):
        for line in stream:
            q.put(line.rstrip("\n"))
        q.put(None)

    def until(self, marker, limit=600):
        """Reads lines until one starts with `marker` (the run must not end first)."""
        while True:
            line = self._q.get(timeout=limit)
            assert line is not None, f"the run ended before {marker!r}:\n" + "\n".join(self.lines[-30:])
            self.lines.append(line)
            if line.startswith(marker):
                return line

    def finish(self, limit):
        rc = self.proc.wait(timeout=limit)
        while (line := self._q.get(timeout=10)) is not None:
            self.lines.append(line)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc

    @property
    def stderr(self):
        return "".join(self._err)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def nothing_listens():
    for port in PORTS:
        with socket.socket() as s:
            assert s.connect_ex(("127.0.0.1", port)) != 0, f"port {port} still listening"


def test_make_run_ends_by_itself_with_every_scenario(tmp_path):
    run = Run(["-m", "Veskarim"], tmp_path)
    try:
        run.until("|| Program Prediction test aborted!")
        assert run.finish(60) == 0, run.stderr
    finally:
        run.kill()
    out = run.lines
    assert "|| Insert Filename (press N to skip): N" in out
    assert "✅ Loaded 374 labeled examples" in out  # the sample, found in the package folder
    assert "== CompletePipeline Successfully tested! ==" in out
    assert "[=] VESKARIM_CLUSTER_SECRET is not set: the example drivers use a random secret for this run" in out
    assert "✅ Asynchronous prediction wrapper test completed successfully." in out
    assert out.count("|| Do you want to test the Cohesive Agent Deployment with Async Manager? [Y/N]: Y") == 1
    assert out[-1] == "|| Program Prediction test aborted!"
    assert "Program Crashed" not in "\n".join(out)
    nothing_listens()


def big_label_file(path, copies):
    """The shipped sample repeated with numbered titles: training takes a while."""
    import Veskarim

    sample = pathlib.Path(Veskarim.__file__).with_name("ManualsTraining.txt")
    with open(sample, newline="") as f:
        rows = list(csv.reader(f))[1:]
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["window_title", "label"])
        for i in range(copies):
            w.writerows([f"{t} {i}", lab] for t, lab in rows)


SCRIPTED = """
import builtins, runpy, sys
answers = iter(sys.argv[1:])
def scripted(prompt):
    print(prompt, flush=True)
    return next(answers)
builtins.input = scripted
runpy.run_module("Veskarim", run_name="__main__")
"""

# (id, answers, the line after which Ctrl-C comes)
INTERRUPTS = [
    ("training", ["{big}", "window_title", "label", "N", "", "N", "N", "N", "N", "N"], "== Training Model... =="),
    ("async wrapper", ["N", "N", "N", "N", "", "N", "N", "N", "Y", "N"],
     "🔮 = TESTING ASYNCHRONOUS PREDICTION WRAPPER = "),
]


@pytest.mark.parametrize("answers,marker", [c[1:] for c in INTERRUPTS], ids=[c[0] for c in INTERRUPTS])
def test_ctrl_c_ends_the_run_with_one_line(tmp_path, answers, marker):
    big = tmp_path / "work" / "big.csv"
    (tmp_path / "work").mkdir()
    big_label_file(big, 40)
    run = Run(["-c", SCRIPTED, *[a.format(big=big) for a in answers]], tmp_path)
    try:
        run.until(marker)
        run.proc.send_signal(signal.SIGINT)
        rc = run.finish(5)
    finally:
        run.kill()
    assert rc == 130, run.stderr
    assert run.lines[-1] == INTERRUPTED
    assert "KeyboardInterrupt" not in run.stderr and "Program Crashed" not in "\n".join(run.lines)
    nothing_listens()
