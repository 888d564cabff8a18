"""CrossSessionAutomation's session files: the exported text against Python's
json.dumps (arrays as lists of numbers), atomic replacement (a failed export or
a child killed mid-export leaves a whole file), the import merge with the
pipeline's dictionary validator, and the listing against glob.glob."""
import datetime
import glob
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import Veskarim
from subproc_env import subprocess_env


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")


@pytest.fixture
def pipe(capsys, monkeypatch, agent_cert_folder):
    here = os.getcwd()
    monkeypatch.chdir(agent_cert_folder)  # the agent's certificates are not this test's files
    p = Veskarim.IntegratedPipeline()
    monkeypatch.chdir(here)
    capsys.readouterr()
    return p


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def load(path):
    with open(path) as f:
        return json.load(f)


def out_lines(capsys):
    return capsys.readouterr().out.splitlines()


def as_json(o):
    """What json.dumps(..., default=as_json) writes for values JSON has no form of:
    arrays and array scalars as their Python values, anything else as its text."""
    if isinstance(o, (np.ndarray, np.generic)):
        return o.tolist()
    return str(o)


MEMORY = {
    "TW": ([3, 1, 4, 1, 5], "work"),
    "MW": (np.array([[0.1, 0.2, 1 / 3], [1e-300, -2.5e17, 7.0]]), np.array([1, 0, 2], dtype=np.int32)),
    "TP": (np.float32(0.1), np.int64(-7), np.bool_(True), np.float64("nan")),
    "MP": {"nested": [1.5, float("inf"), -float("inf"), None, True], "text": "Grüße → ☃ \U0001F600 \"q\"\n"},
    "when": datetime.datetime(2025, 3, 14, 9, 15, 2),
    "big": 2**70,
    "empty": np.zeros((0, 3)),
    "f32": np.linspace(0, 1, 7, dtype=np.float32).reshape(7, 1),
    "strided": np.arange(20.0).reshape(4, 5)[::2, ::-2],
}


def test_export_writes_what_json_dumps_writes(pipe, capsys):
    s = pipe.session_automation
    pipe.memory.update(MEMORY)
    name = s.export_session()
    assert name == "session_" + s.session_id + ".json"
    assert out_lines(capsys) == ["💾 Session exported to: " + name]
    text = read_bytes(name).decode("ascii")
    doc = json.loads(text)
    assert list(doc) == ["session_id", "session_name", "timestamp", "memories"]
    stamp = datetime.datetime.fromisoformat(doc["timestamp"])
    assert abs((datetime.datetime.now() - stamp).total_seconds()) < 60
    assert doc["timestamp"] == stamp.isoformat()
    want = {"session_id": s.session_id, "session_name": "session_" + s.session_id, "timestamp": doc["timestamp"],
            "memories": pipe.memory}
    assert text == json.dumps(want, default=as_json)
    # Arrays come back as lists of numbers at full precision, tuples as lists.
    assert doc["memories"]["MW"][0] == [[0.1, 0.2, 1 / 3], [1e-300, -2.5e17, 7.0]]
    assert doc["memories"]["TW"] == [[3, 1, 4, 1, 5], "work"]
    assert doc["memories"]["strided"] == MEMORY["strided"].tolist()


def test_session_id_and_names(pipe, capsys):
    s = pipe.session_automation
    assert datetime.datetime.strptime(s.session_id, "%Y%m%d_%H%M%S")
    pipe.memory["TW"] = ([1], "x")
    first = load(s.export_session("same"))
    time.sleep(0.01)
    pipe.memory["MW"] = ([2], "y")
    assert s.export_session("same") == "same.json"
    second = load("same.json")
    assert second["session_id"] == first["session_id"] and second["timestamp"] > first["timestamp"]
    assert list(second["memories"]) == ["TW", "MW"]
    # An empty name is used as it is; the listing's star does not match its leading dot.
    assert s.export_session("") == ".json" and os.path.exists(".json")
    os.mkdir("sub")
    assert s.export_session("sub/deep") == "sub/deep.json" and os.path.exists("sub/deep.json")
    assert sorted(os.listdir(".")) == [".json", "same.json", "sub"]


@pytest.mark.parametrize("case", ["unencodable_key", "missing_folder", "folder_in_the_way"])
def test_failed_export_keeps_the_previous_file(pipe, capsys, case):
    s = pipe.session_automation
    pipe.memory["TW"] = ([1, 2], "kept")
    target = "keep"
    if case == "missing_folder":
        target = "nowhere/keep"
    elif case == "folder_in_the_way":
        os.mkdir("keep.json")
    else:
        s.export_session(target)
        capsys.readouterr()
    before = sorted(os.listdir("."))
    old = read_bytes("keep.json") if os.path.isfile("keep.json") else None
    if case == "unencodable_key":
        pipe.memory["bad"] = {(1, 2): "tuple key"}
        with pytest.raises(TypeError, match="keys must be str, int, float, bool or None, not tuple"):
            s.export_session(target)
    elif case == "missing_folder":
        with pytest.raises(FileNotFoundError) as e:
            s.export_session(target)
        assert e.value.filename == "nowhere/keep.json"
    else:
        with pytest.raises(IsADirectoryError):
            s.export_session(target)
    assert capsys.readouterr().out == ""
    assert sorted(os.listdir(".")) == before  # no temporary file left behind
    if old is not None:
        assert read_bytes("keep.json") == old


CHILD = r"""
import sys, numpy as np, Veskarim
class P:
    memory = {}
s = Veskarim.CrossSessionAutomation(P())
big = [np.full((400, 250), float(i)) for i in range(2)]
P.memory = {"TW": (big[0], "a")}
s.export_session("crash")
print("ready", flush=True)
i = 0
while True:
    i += 1
    P.memory = {"TW": (big[i % 2], "ab"[i % 2])}
    s.export_session("crash")
"""


def test_killed_export_leaves_a_whole_file(tmp_path):
    rng = random.Random(7)
    for _ in range(4):
        child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, env=subprocess_env(),
                                 text=True)
        try:
            while (line := child.stdout.readline()) and line.strip() != "ready":
                pass  # the module's start-up lines
            assert line.strip() == "ready"
            time.sleep(rng.uniform(0.05, 0.4))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        doc = load("crash.json")
        arr, label = doc["memories"]["TW"]
        k = "ab".index(label)
        assert np.array_equal(np.array(arr), np.full((400, 250), float(k)))
    leftovers = [f for f in os.listdir(".") if f != "crash.json"]
    # A kill between creating and renaming the temporary file leaves that file
    # (hidden, never read as a session); the session file itself is always whole.
    assert all(f.startswith(".crash.json.") and f.endswith(".tmp") for f in leftovers)


def write_session(path, memories, name="s", timestamp="2025-03-14T09:15:02"):
    with open(path, "w") as f:
        json.dump({"session_id": "x", "session_name": name, "timestamp": timestamp, "memories": memories}, f)


def test_import_merges_missing_keys(pipe, capsys):
    s = pipe.session_automation
    pipe.memory.update({"TW": ([1, 2], "work"), "MW": ([3], "rest"), "TP": ([4], "a"), "MP": ([5], "b")})
    write_session("in.json", {"TW": [[9, 9], "other"], "supervised_memory": [[0.5, 0.25], "break"]}, name="morning")
    assert s.import_session("in.json") is None
    assert out_lines(capsys) == ["", "📥 Importing session: morning", "   Created: 2025-03-14T09:15:02",
                                 "   Memories: 2", "✅ Session imported! Total memories: 5"]
    assert pipe.memory["TW"] == ([1, 2], "work")
    assert pipe.memory["supervised_memory"] == [[0.5, 0.25], "break"]
    s.import_session("in.json")
    assert out_lines(capsys)[-1] == "✅ Session imported! Total memories: 5"


def test_round_trip_gives_lists(pipe):
    s = pipe.session_automation
    pipe.memory.update({"TW": (np.array([1.0, 2.5]), np.array([0.25, 0.75])), "MW": ([1, 2], "[0.25, 0.75]")})
    name = s.export_session("trip")
    pipe.memory.clear()
    s.import_session(pathlib.Path(name))  # any path the host's open() takes
    assert pipe.memory == {"TW": [[1.0, 2.5], [0.25, 0.75]], "MW": [[1, 2], "[0.25, 0.75]"]}


def test_import_refuses_entries_the_validator_refuses(pipe, capsys):
    s = pipe.session_automation
    long_key = "k" * 101
    write_session("in.json", {"good": [[1, 2], "work"], "none_item": [None, "x"], long_key: [[1], "y"],
                              "nan_item": [float("nan"), "z"], "single": ["w"]})
    s.import_session("in.json")
    out = out_lines(capsys)
    refused = [l for l in out if l.startswith("[!] Session entry ")]
    assert refused == [
        "[!] Session entry 'none_item' refused: Corrupted tuple value at key 'none_item': "
        "Tuple contains None at position 0",
        "[!] Session entry '" + long_key + "' refused: Dict has very long key (101 chars)",
        "[!] Session entry 'nan_item' refused: Corrupted tuple value at key 'nan_item': "
        "Tuple contains non-finite scalar at position 0",
        "[!] Session entry 'single' refused: Corrupted tuple value at key 'single': "
        "Single-element tuple — likely wrapping error",
    ]
    assert pipe.memory == {"good": [[1, 2], "work"]}
    assert out[-1] == "✅ Session imported! Total memories: 1"


@pytest.mark.parametrize("content, error, printed", [
    (None, FileNotFoundError, 0),
    ("not json", json.JSONDecodeError, 0),
    ({"session_name": "n", "memories": {}}, KeyError, 2),
    ({"session_name": "n", "timestamp": "t", "memories": [["TW", 1]]}, TypeError, 4),
    ({"session_name": "n", "timestamp": "t", "memories": 3}, TypeError, 3),
    ([1, 2], TypeError, 0),
])
def test_import_errors_leave_the_memory_unchanged(pipe, capsys, content, error, printed):
    s = pipe.session_automation
    pipe.memory["TW"] = ([1], "x")
    if content is not None:
        with open("in.json", "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
    with pytest.raises(error):
        s.import_session("in.json")
    assert len(out_lines(capsys)) == printed
    assert pipe.memory == {"TW": ([1], "x")}


def test_listing_matches_glob(pipe, capsys):
    s = pipe.session_automation
    pipe.memory["TW"] = ([1], "x")
    for n in ("a1", "a2", "ab", "b1", ".a3", "sub/a4", "sub/b5", "a[x]"):
        os.makedirs(os.path.dirname(n) or ".", exist_ok=True)
        s.export_session(n)
    open("a_note.txt", "w").close()
    capsys.readouterr()
    for prefix in ("a", "sub/", "sub/a", "b", "", "a[", "?"):
        got = s.list_sessions(prefix)
        want = glob.glob(prefix + "*.json")
        assert got == want, prefix
        out = out_lines(capsys)
        assert out[:2] == ["", "📚 Available Sessions: " + str(want)]
        if want:
            assert out[2:] == [f"   • {n}: {n[:-5]} (1 memories)" for n in want]
        else:
            assert out[2:] == ["[-] No available sessions! "]


def test_listing_stops_at_a_file_that_is_no_session(pipe, capsys):
    s = pipe.session_automation
    pipe.memory.update({"TW": ([1], "x"), "MW": ([2], "y")})
    s.export_session("z1")
    with open("z2.json", "w") as f:
        json.dump({"other": 1}, f)
    names = glob.glob("z*.json")
    capsys.readouterr()
    with pytest.raises(KeyError, match="session_name"):
        s.list_sessions("z")
    out = out_lines(capsys)
    printed = names[:names.index("z2.json")]
    assert out == ["", "📚 Available Sessions: " + str(names)] + [f"   • {n}: z1 (2 memories)" for n in printed]
