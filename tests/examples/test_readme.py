"""The README as a new user follows it. Every fenced block runs as written, in
order, in one fresh folder standing for the clone: `.venv/bin/python` there
runs this build, and data/ManualsTraining.txt holds the first six titles of
each of the shipped sample's activities (short training). A python block whose
first line names a file (`# classify.py`) is saved under that name for the
shell blocks that run it; the two blocks of the service run as two processes,
and the server stops at Ctrl-C. Only the block of the two make commands is
not run. mypy accepts every python block against the committed stubs."""
import collections
import csv
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading

import pytest

from subproc_env import subprocess_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
STUBS = ROOT / "python" / "Veskarim"
LIMIT = 600  # seconds for one block on a slow machine
SERVE, ASK = "serve.py", "ask.py"


def blocks():
    """(language, code) of every fenced block, in order."""
    return re.findall(r"^```(\w*)\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)


def file_name(code):
    first = code.splitlines()[0]
    m = re.fullmatch(r"# (\w+\.py)", first)
    return m and m.group(1)


def short_sample(dest):
    """The first six titles of each activity of the shipped sample."""
    with open(ROOT / "data" / "ManualsTraining.txt", newline="") as f:
        rows = list(csv.reader(f))
    seen = collections.Counter()
    keep = [rows[0]]
    for row in rows[1:]:
        if seen[row[1]] < 6:
            seen[row[1]] += 1
            keep.append(row)
    dest.parent.mkdir(parents=True, exist_ok=True)
    with open(dest, "w", newline="") as f:
        csv.writer(f).writerows(keep)


@pytest.fixture
def clone(tmp_path):
    """A folder laid out as the clone after `make run`, and the environment its commands run in."""
    folder = tmp_path / "clone"
    short_sample(folder / "data" / "ManualsTraining.txt")
    venv_python = folder / ".venv" / "bin" / "python"
    venv_python.parent.mkdir(parents=True)
    venv_python.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    venv_python.chmod(0o755)
    env = subprocess_env({"XDG_DATA_HOME": str(tmp_path / "data"), "HOME": str(tmp_path / "home"),
                          "PYTHONUNBUFFERED": "1"})
    return folder, env


def shell(code, folder, env):
    r = subprocess.run(["bash", "-e", "-c", code], cwd=folder, env=env, capture_output=True, text=True,
                       timeout=LIMIT)
    assert r.returncode == 0, f"{code}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
    return r


class Server:
    """The service block, started as the user starts it in a terminal of its own."""

    def __init__(self, code, folder, env):
        self.proc = subprocess.Popen(["bash", "-e", "-c", code], cwd=folder, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.lines, self._q = [], queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        self._err = []
        threading.Thread(target=lambda: self._err.extend(self.proc.stderr), daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self._q.put(line.rstrip("\n"))
        self._q.put(None)

    def until(self, marker):
        while True:
            line = self._q.get(timeout=LIMIT)
            assert line is not None, "the server ended:\n" + "\n".join(self.lines[-30:]) + "".join(self._err)
            self.lines.append(line)
            if line.startswith(marker):
                return

    def ctrl_c(self):
        """Ctrl-C at the terminal: SIGINT to the foreground process group."""
        os.killpg(self.proc.pid, signal.SIGINT)
        rc = self.proc.wait(timeout=60)
        while (line := self._q.get(timeout=10)) is not None:
            self.lines.append(line)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def labelled(line):
    """A printed answer without its confidence (a number from 0 to 1 at the end of the line)."""
    text, confidence = line.strip().rsplit(" ", 1)
    assert 0.0 <= float(confidence) <= 1.0, line
    return text


def refused_elsewhere(folder, env, tmp_path, *, same_certs, same_secrets):
    """ask.py run from another folder: with the clone's certificate set or a new one, and
    the clone's token and key or others."""
    other = tmp_path / f"other-{same_certs}-{same_secrets}"
    other.mkdir()
    shutil.copy(folder / ASK, other / ASK)
    if same_certs:
        for name in ("ca", "server", "client"):
            for ext in ("crt", "key"):
                shutil.copy(folder / f"{name}.{ext}", other / f"{name}.{ext}")
    if same_secrets:
        shutil.copy(folder / "agent.secrets", other / "agent.secrets")
    else:
        (other / "agent.secrets").write_text("another-token-0123456789\nanother-key-0123456789\n")
    return subprocess.run([sys.executable, ASK, "Editing Thesis_draft.docx - Word"], cwd=other, env=env,
                          capture_output=True, text=True, timeout=LIMIT)


def test_a_new_user_follows_the_readme_from_clone_to_a_served_prediction(clone, tmp_path):
    folder, env = clone
    found = blocks()
    make = [code for lang, code in found if "make run" in code]
    assert len(make) == 1 and {line.split()[0] for line in make[0].splitlines() if line.strip()} == {"make"}
    ran = collections.defaultdict(list)
    server = None
    try:
        for lang, code in found:
            if code in make:
                continue
            if lang == "python":
                name = file_name(code)
                if name:
                    (folder / name).write_text(code)
                    continue
                (folder / "block.py").write_text(code)
                r = subprocess.run([str(folder / ".venv" / "bin" / "python"), "block.py"], cwd=folder, env=env,
                                   capture_output=True, text=True, timeout=LIMIT)
                assert r.returncode == 0, f"{code}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
                ran["python"].append(r.stdout)
                continue
            assert lang == "sh", f"a block of another kind: {lang!r}"
            if SERVE in code:
                server = Server(code, folder, env)
                server.until("serving on port 5601")
                continue
            if ASK in code:
                assert server is not None, "the README asks before it starts the server"
                ran["ask"].append(shell(code, folder, env).stdout)
                continue
            ran["sh"].append(shell(code, folder, env).stdout)

        # The first example: trained, then restarted, with the answers the README shows.
        answers = [line for out in ran["sh"] for line in out.splitlines() if line.startswith("['")]
        assert answers == ["['slight_work', 'distracted']"] * 2
        # The quiet block prints its own line only.
        [quiet] = ran["python"]
        assert len(quiet.splitlines()) == 1 and labelled(quiet) == "slight_work", quiet
        # The service: one line per title, as the README shows them.
        assert [labelled(line) for line in ran["ask"][0].splitlines() if " -> " in line] == [
            "Editing Thesis_draft.docx - Word -> slight_work", "YouTube - music video -> distracted"]
        # Refused: another token, or another certificate set.
        for same_certs, same_secrets in ((True, False), (False, True)):
            r = refused_elsewhere(folder, env, tmp_path, same_certs=same_certs, same_secrets=same_secrets)
            assert r.returncode == 1 and "no connection: is serve.py running" in r.stderr, r.stdout[-2000:]
        assert server.ctrl_c() == 0, "\n".join(server.lines[-20:])
        assert server.lines[-1] == "stopped"
    finally:
        if server is not None:
            server.kill()
    assert (folder / "agent.secrets").stat().st_mode & 0o077 == 0


def test_mypy_accepts_the_readme_examples_against_the_stubs(tmp_path):
    stubs = tmp_path / "stubs" / "Veskarim"
    stubs.mkdir(parents=True)
    for p in STUBS.glob("*.pyi"):
        shutil.copy(p, stubs / p.name)
    files = []
    for k, (lang, code) in enumerate(blocks()):
        if lang == "python":
            files.append(tmp_path / (file_name(code) or f"block{k}.py"))
            files[-1].write_text(code)
    assert files
    r = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--warn-unused-ignores",
                        *map(str, files)], cwd=tmp_path, capture_output=True, text=True, timeout=LIMIT,
                       env=subprocess_env({"MYPYPATH": str(stubs.parent)}))
    assert r.returncode == 0, r.stdout + r.stderr
