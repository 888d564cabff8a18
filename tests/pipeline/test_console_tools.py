"""The pipeline's console tools, answers fed through builtins.input and lines
captured from stdout: every branch of the session menu (with a stand-in
session automation, and once with the real one on session files), the
writable-path check (no probe file left behind, a planted link never
followed) and the save dialogue (read back with pickle.load)."""
import datetime
import glob
import os
import pickle

import numpy as np
import pytest

import Veskarim as V
from pipehelp import answers, lines


@pytest.fixture
def here(tmp_path):
    """The working directory of a test: a folder of its own, apart from the store's."""
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def p(capsys, here, monkeypatch):
    pipe = V.IntegratedPipeline("console")  # in the shared certificate folder
    monkeypatch.chdir(here)
    lines(capsys)
    return pipe


# ---- the session menu ----------------------------------------------------------------------------

class Sessions:
    def __init__(self, fail=None):
        self.calls, self.fail = [], fail

    def __getattr__(self, name):
        def op(*args, **kw):
            self.calls.append((name, args, kw))
            if self.fail:
                raise self.fail
        return op


MENU = ["=== CROSS SESSION MEMORY AVAILABILITY AND TRANSFER ===", "1. Export memory session",
        "2. Import memory session", "3. Sync with another device", "4. List sessions"]
CHOICE = "[=] Choose Options [1/2/3/4]: "
NAME = "[=] Insert filename name to export or import or list session (ex. name: memory_session): "
IP = "[=] Insert ip number of your device for syncing: "
NOTE = ["[=] Listing sessions...",
        "[!] Note: you must put the common name of memory sessions you have, (ex: memory_sessions)",
        "if your most memory sessions you have contains memory_ name in front, insert it in the input."]


@pytest.mark.parametrize("given, prompts, out, calls", [
    (["1", "mem"], [CHOICE, NAME],
     ["[+] Exporting memory session with name mem...", "🚀 mem successfully exported as json!"],
     [("export_session", ("mem",), {})]),
    (["1", ""], [CHOICE, NAME], ["[-] Invalid filename!"], []),
    (["2", "mem"], [CHOICE, NAME],
     ["[=] Importing memory session, filename: mem.json...", "[+] Successfully imported mem.json! "],
     [("import_session", ("mem.json",), {})]),
    (["2", ""], [CHOICE, NAME],
     ["[=] Importing memory session, filename: .json...", "[+] Successfully imported .json! "],
     [("import_session", (".json",), {})]),
    (["3", " 10.0.0.5 "], [CHOICE, IP], ["[=] Syncing with device to export memory session..."],
     [("sync_with_another_device", (" 10.0.0.5 ",), {"port": 5000})]),
    (["3", ""], [CHOICE, IP], ["[-] Invalid filename!"], []),
    (["4", "memory_"], [CHOICE, NAME], NOTE, [("list_sessions", ("memory_",), {})]),
    (["5", "x"], [CHOICE, NAME], ["[-] Invalid options! "], []),
    ([" 1", "x"], [CHOICE, NAME], ["[-] Invalid options! "], []),
    (["", "x"], [CHOICE, NAME], ["[-] Invalid options! "], []),
    (["1"], [CHOICE, NAME], ["[-] Warning! Error detected during session availability: EOF when reading a line"], []),
])
def test_session_menu_branches(p, capsys, monkeypatch, given, prompts, out, calls):
    asked = answers(monkeypatch, *given)
    p.session_automation = sessions = Sessions()
    assert p._cross_session_availability() is None
    assert asked == prompts and sessions.calls == calls
    assert lines(capsys) == MENU + out


def test_a_failing_session_operation_prints_the_warning_without_its_success_line(p, capsys, monkeypatch):
    answers(monkeypatch, "1", "mem")
    p.session_automation = Sessions(fail=OSError("disk full"))
    p._cross_session_availability()
    assert lines(capsys)[-2:] == ["[+] Exporting memory session with name mem...",
                                  "[-] Warning! Error detected during session availability: disk full"]


def test_session_menu_over_the_real_session_files(p, capsys, monkeypatch, here):
    p.memory["TP"] = [0.25, 0.75]
    answers(monkeypatch, "1", "memory_a")
    p._cross_session_availability()
    assert os.path.exists(here / "memory_a.json")
    answers(monkeypatch, "2", "missing")
    p._cross_session_availability()
    out = lines(capsys)
    assert out[-2] == "[=] Importing memory session, filename: missing.json..."
    assert out[-1].startswith("[-] Warning! Error detected during session availability: [Errno 2]")
    answers(monkeypatch, "4", "memory_")
    p._cross_session_availability()
    assert "memory_a" in capsys.readouterr().out
    assert set(glob.glob("memory_*.json")) == {"memory_a.json"}


# ---- validate_writable_path -------------------------------------------------------------------------

def probes(folder):
    return [n for n in os.listdir(folder) if n.startswith(".test_write_")]


def test_a_bare_name_checks_the_working_directory(p, here):
    assert p.validate_writable_path("out.pkl") == (True, "Path is writable")
    assert p.validate_writable_path(str(here / "a.pkl")) == (True, "Path is writable")
    assert probes(here) == []


@pytest.mark.parametrize("path, message", [
    ("missing/dir/x.pkl", "Directory does not exist: missing/dir"),
    (None, "Validation error: expected str, bytes or os.PathLike object, not NoneType"),
    (3, "Validation error: expected str, bytes or os.PathLike object, not int"),
])
def test_unusable_paths(p, here, path, message):
    assert p.validate_writable_path(path) == (False, message)
    assert not os.path.exists(here / "missing")


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not bind the superuser")
def test_read_only_places(p, here):
    ro = here / "ro"
    ro.mkdir()
    ro.chmod(0o500)
    (here / "locked.pkl").write_bytes(b"x")
    (here / "locked.pkl").chmod(0o400)
    try:
        assert p.validate_writable_path(str(ro / "x.pkl")) == (False, f"No write permission for directory: {ro}")
        assert p.validate_writable_path(str(here / "locked.pkl")) == (
            False, f"File exists but is not writable: {here / 'locked.pkl'}")
    finally:
        ro.chmod(0o700)


def test_the_probe_never_follows_a_planted_link(p, here):
    victim = here / "victim"
    victim.write_text("keep me")
    for name in (f".test_write_{os.getpid()}", f".test_write_{os.getpid()}_x"):
        os.symlink(victim, here / name)
    assert p.validate_writable_path(str(here / "out.pkl")) == (True, "Path is writable")
    assert victim.read_text() == "keep me"
    assert sorted(probes(here)) == sorted([f".test_write_{os.getpid()}", f".test_write_{os.getpid()}_x"])


def test_home_is_expanded(p, here, monkeypatch):
    monkeypatch.setenv("HOME", str(here))
    assert p.validate_writable_path("~/x.pkl") == (True, "Path is writable")
    assert p.validate_writable_path("~/nope/x.pkl") == (False, f"Directory does not exist: {here}/nope")


# ---- safe_pickle_save_with_feedback -------------------------------------------------------------------

PROMPT = "|| Enter path to save pickle file (or 'cancel' to skip): "
RULE = ["", "=" * 50]
TIPS = ["Tips:", "  - Use a path in your home directory: ~/Documents/myfile.pkl",
        "  - Make sure the directory exists and is writable", "  - Try saving to Desktop or Documents folder"]
DATA = {"weights": np.arange(4.0), "labels": ["work", "break"]}


def read_back(path):
    with open(path, "rb") as f:
        return pickle.load(f)


@pytest.mark.parametrize("answer", ["cancel", "  CanCel  "])
def test_cancel_saves_nothing(p, capsys, monkeypatch, here, answer):
    asked = answers(monkeypatch, answer)
    assert p.safe_pickle_save_with_feedback(DATA, "~/Documents/x.pkl") is None
    assert asked == [PROMPT] and os.listdir(here) == []
    assert lines(capsys) == RULE + ["|| Suggested path: ~/Documents/x.pkl", "|| Save cancelled."]


@pytest.mark.parametrize("quote", ['"', "'"])
def test_a_quoted_home_path_is_saved_unquoted(p, capsys, monkeypatch, here, quote):
    monkeypatch.setenv("HOME", str(here))
    (here / "docs").mkdir()
    answers(monkeypatch, f"  {quote}~/docs/model.pkl{quote} ")
    p.safe_pickle_save_with_feedback(DATA, None)
    target = here / "docs" / "model.pkl"
    assert lines(capsys) == RULE + [f"✓ Successfully saved to: {target}"]
    got = read_back(target)
    assert np.array_equal(got["weights"], DATA["weights"]) and got["labels"] == DATA["labels"]
    assert probes(here / "docs") == []


def test_a_directory_gets_the_default_file_name(p, capsys, monkeypatch, here):
    (here / "out").mkdir()
    answers(monkeypatch, str(here / "out"))
    before = datetime.datetime.now().replace(microsecond=0)
    p.safe_pickle_save_with_feedback([1, 2, 3], "")
    out = lines(capsys)
    name = out[2].removeprefix("|| Using filename: ")
    stamp = datetime.datetime.strptime(name, "data_%Y%m%d_%H%M%S.pkl")
    assert before - datetime.timedelta(seconds=1) <= stamp <= datetime.datetime.now()
    assert out == RULE + [f"|| Using filename: {name}", f"✓ Successfully saved to: {here / 'out' / name}"]
    assert read_back(here / "out" / name) == [1, 2, 3]


def test_a_bare_name_saves_in_the_working_directory_and_replaces_a_file(p, capsys, monkeypatch, here):
    (here / "state.pkl").write_bytes(b"old")
    answers(monkeypatch, "state.pkl")
    p.safe_pickle_save_with_feedback({"a": 1}, None)
    assert read_back(here / "state.pkl") == {"a": 1}
    assert lines(capsys)[-1] == "✓ Successfully saved to: state.pkl"


def test_a_missing_directory_fails_the_check_and_creates_nothing(p, capsys, monkeypatch, here):
    answers(monkeypatch, "nowhere/x.pkl")
    p.safe_pickle_save_with_feedback(DATA, None)
    assert lines(capsys) == RULE + ["✗ Invalid path: Directory does not exist: nowhere"] + TIPS
    assert os.listdir(here) == []


@pytest.mark.parametrize("answer, data, text", [
    ("", DATA, "✗ Invalid path: Validation error: the path is empty"),
    ("x.pkl", lambda: None, "✗ Save failed: Can't pickle"),
])
def test_failed_saves_are_reported_and_leave_no_file(p, capsys, monkeypatch, here, answer, data, text):
    answers(monkeypatch, answer)
    p.safe_pickle_save_with_feedback(data, None)
    assert lines(capsys)[2].startswith(text)
    assert os.listdir(here) == []


def test_end_of_input_reaches_the_caller(p, monkeypatch):
    answers(monkeypatch)
    with pytest.raises(EOFError):
        p.safe_pickle_save_with_feedback(DATA, None)
