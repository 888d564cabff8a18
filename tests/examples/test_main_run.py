"""`python -m Veskarim` as a user runs it: in an empty folder with nobody at the
console it trains on the shipped sample, runs every scenario once and ends by
itself; Ctrl-C ends it with one line and status 130 wherever it is."""
import ast
import csv
import os
import pathlib
import queue
import re
import signal
import socket
import subprocess
import sys
import threading

import pytest

from examplehelp import PAIRS, SAMPLE, dense_answers, quiet, trained_as_the_scenario
from subproc_env import subprocess_env

INTERRUPTED = "|| Program Interrupted..., stopped at Ctrl-C"
CPU_REFUSAL = "[=] System CPU too high ("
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
        self._err_reader = threading.Thread(target=lambda: self._err.extend(self.proc.stderr), daemon=True)
        self._err_reader.start()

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
        self._err_reader.join(10)
        for stream in (self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                stream.close()

    def refused_for_load(self):
        """Whether the run's async manager refused to start because the machine's
        processor load was above its limit (99%, the production setting)."""
        self.kill()
        return CPU_REFUSAL in self.stderr


def tried_twice(tmp_path, attempt):
    """attempt(folder) for a fresh empty folder; once more when the run's async
    manager refused to start for the machine's processor load. That refusal is
    the manager's own guard (starts above 99% system load are refused), not a
    fault of the run: on a machine saturated by other work the scenario cannot
    run, so after a second refusal the test is skipped, saying so."""
    for n in (1, 2):
        folder = tmp_path / f"attempt{n}"
        folder.mkdir()
        run = None
        try:
            run = attempt(folder)
            return run
        except Exception as e:
            run = getattr(e, "run", None)
            if run is None or not run.refused_for_load():
                raise
        finally:
            if run is not None:
                run.kill()
    pytest.skip("the async manager refused both runs: the machine's processor load stayed above its 99% limit")


def against(run, check):
    """check(run), the run attached to what it raises (see tried_twice)."""
    try:
        check(run)
    except Exception as e:
        e.run = run
        raise
    return run


def nothing_listens():
    for port in PORTS:
        with socket.socket() as s:
            assert s.connect_ex(("127.0.0.1", port)) != 0, f"port {port} still listening"


def a_label(text):
    """A label of the label map as the scenario prints it (the sample's labels and
    the rule labels are lowercase words), not a stand-in for a missing answer."""
    return re.fullmatch(r"[a-z0-9][a-z0-9_ -]*", text) is not None and text not in ("error", "timeout", "none")


def after(lines, marker, count):
    i = lines.index(marker)
    return lines[i + 1:i + 1 + count]


def test_make_run_ends_by_itself_with_every_scenario(tmp_path):
    run = tried_twice(tmp_path, lambda folder: against(Run(["-m", "Veskarim"], folder), every_scenario))
    assert run.lines[-1] == "|| Program Prediction test aborted!"
    nothing_listens()


def every_scenario(run):
    run.until("|| Program Prediction test aborted!")
    assert run.finish(60) == 0, run.stderr
    out = run.lines
    assert "Program Crashed" not in "\n".join(out)
    text = "\n".join(out)
    assert "|| Insert Filename (press N to skip): N" in out
    assert "✅ Loaded 374 labeled examples" in out  # the sample, found in the package folder
    assert "== CompletePipeline Successfully tested! ==" in out
    assert "Error in advanced prediction method" not in text and "Error in all prediction method" not in text
    hybrid_test_answers(out)
    assert "[=] VESKARIM_CLUSTER_SECRET is not set: the example drivers use a random secret for this run" in out
    assert "[!] Failed after retries: [==] Authentication failed" in out  # no API key at the production level
    assert "✅ Asynchronous prediction wrapper test completed successfully." in out
    assert out.count("|| Do you want to test the Cohesive Agent Deployment with Async Manager? [Y/N]: Y") == 1

    # The cluster: both agents answer with a label of the map.
    assert "✅ Agent 1 started on port 5555" in out and "✅ Agent 2 started on port 5556" in out
    prediction, confidence, second, second_confidence = after(out, "📊 Ensemble Result for Agent 1:", 4)
    for line, head in ((prediction, "   Prediction: "), (second, "   Second Prediction: ")):
        assert line.startswith(head) and a_label(line[len(head):]), line
    for line in (confidence, second_confidence):
        assert re.fullmatch(r"   (Second )?Confidence: \d+\.\d\d%", line), line
    assert "❌ Error in cluster" not in text and "✅ Cluster shutdown complete" in out

    # The single agent: sync, async and batch answers with labels, nothing failed.
    sync = next(line for line in out if line.startswith("[=] Sync Result: "))
    label = re.match(r"\[=\] Sync Result: \{'prediction': '([^']*)'", sync)
    assert label and a_label(label.group(1)), sync[:200]
    result = next(line for line in out if line.startswith("[=] Result: "))
    answer = re.fullmatch(r"\[=\] Result: (.+) \(\d[\d.e-]*\)", result)
    assert answer and a_label(answer.group(1)), result
    batch = [line for line in out if re.match(r"\[=\] '.*' → ", line)]
    assert len(batch) == 5
    for line in batch:
        answer = re.fullmatch(r"\[=\] '.*' → (.+) \(\d+\.\d%\)", line)
        assert answer and a_label(answer.group(1)), line
    assert any(re.fullmatch(r"\[=\] Completed 5 predictions in \d+\.\d\ds", line) for line in out)
    stats = ast.literal_eval(next(line for line in out if line.startswith("[=] Queue stats: "))[17:])
    assert stats["failed"] == stats["timeout"] == stats["total_failed"] == 0 and stats["completed"] >= 6
    assert "== Cohesive Agent Deployment Successfully tested! ==" in out


def dense_network_right():
    """How many of the scenario's 20 titles mlp_predict answers right on a
    pipeline trained as the scenario trains it."""
    p, _, label_map = trained_as_the_scenario()
    return sum(a == e for a, (_, e) in zip(dense_answers(p, label_map), PAIRS))


RECORD_FINAL = re.compile(r"(?:\[=\] [^ ]+ FINAL|   🎯 FINAL PREDICTION): (.+) \((\d+\.\d)%\)$")
RECORD_MLP = re.compile(r"(?:      ├─ \[⚡\]|   ⚡) MLP: (.+) \((\d+\.\d)%\)$")


def hybrid_test_answers(out):
    """The hybrid test's figures: every accuracy line as high as the dense
    network it trained, no record less sure than that network where they
    disagree, no nameless or substituted class, and the label map left at the
    sample's 17 labels (the keyword rules neither label nor retrain)."""
    end = out.index("== CompletePipeline Successfully tested! ==")
    lines = out[:end]
    accuracy = [re.fullmatch(r"📊 Accuracy: (\d+)/(\d+) = \d+\.\d%", line) for line in lines
                if line.startswith("📊 Accuracy")]
    assert len(accuracy) >= 3 and all(accuracy), [line for line in lines if line.startswith("📊 Accuracy")]
    right = dense_network_right()
    for m in accuracy:
        assert int(m.group(2)) == 20 and int(m.group(1)) >= right, (m.group(0), right)
    text = "\n".join(lines)
    assert "unknown_" not in text and "auto-labeling via rules" not in text and "not in label_map" not in text
    assert "The models are already trained" in text and "Training Transformer" not in text
    records = 0
    for i, line in enumerate(lines[:-1]):
        final, mlp = RECORD_FINAL.match(line), RECORD_MLP.match(lines[i + 1])
        if not (final and mlp):
            continue
        records += 1
        assert float(mlp.group(2)) > 0.0, lines[i + 1]  # a network's own top class is never shown at 0.0%
        if final.group(1) != mlp.group(1):
            assert float(final.group(2)) >= float(mlp.group(2)), (line, lines[i + 1])
    assert records >= 60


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
    # Two agents serving, their fallback peers linked, the 30 s wait under way.
    ("cluster wait", ["N", "N", "N", "N", "", "N", "N", "N", "N", "Y"],
     "⏳ Cluster stable. Waiting 30 seconds before shutdown..."),
]


@pytest.mark.parametrize("answers,marker", [c[1:] for c in INTERRUPTS], ids=[c[0] for c in INTERRUPTS])
def test_ctrl_c_ends_the_run_with_one_line(tmp_path, answers, marker):
    def attempt(folder):
        big = folder / "work" / "big.csv"
        (folder / "work").mkdir()
        big_label_file(big, 40 if marker.startswith("== Training") else 1)
        run = Run(["-c", SCRIPTED, *[a.format(big=big) for a in answers]], folder)

        def interrupted(run):
            run.until(marker)
            run.proc.send_signal(signal.SIGINT)
            run.rc = run.finish(5)

        return against(run, interrupted)

    run = tried_twice(tmp_path, attempt)
    rc = run.rc
    assert rc == 130, run.stderr
    assert run.lines[-1] == INTERRUPTED
    assert "KeyboardInterrupt" not in run.stderr and "Program Crashed" not in "\n".join(run.lines)
    nothing_listens()
