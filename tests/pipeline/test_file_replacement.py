"""Every file the library writes at a caller's path (session exports, the
sync's own export, objects saved from the console) replaces only a regular
file or a missing name: a FIFO or a device node made in the test's folder
is refused with a clear line and stays what it was, and the writable-path
check says so. New files are owner-only; the sync's export is gone once its
transfer ended; a temporary left beside a target by a killed write is removed
by the next write of the same target, one that a live writer holds is not."""
import fcntl
import os
import socket
import stat

import numpy as np
import pytest

import Veskarim as V
from pipehelp import answers, lines


@pytest.fixture
def here(tmp_path, monkeypatch):
    d = tmp_path / "work"
    d.mkdir()
    monkeypatch.chdir(d)
    return d


@pytest.fixture
def p(capsys, here, monkeypatch, agent_cert_folder):
    monkeypatch.chdir(agent_cert_folder)  # the agent's certificates are not this test's files
    pipe = V.IntegratedPipeline("files")
    monkeypatch.chdir(here)
    pipe.memory.update({"TW": (np.array([[3, 1, 4]]), np.array([[0.25, 0.75]]))})
    lines(capsys)
    return pipe


def fifo(path):
    os.mkfifo(path)
    return path


def null_device(path):
    """A character device with /dev/null's numbers, made in the test's folder."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("this process may not make device nodes")
    return path


SPECIAL = [pytest.param(fifo, stat.S_ISFIFO, id="fifo"), pytest.param(null_device, stat.S_ISCHR, id="device")]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def hidden_temporaries(folder, name):
    return sorted(n for n in os.listdir(folder) if n.startswith("." + name + ".") and n.endswith(".tmp"))


@pytest.mark.parametrize("make, kind", SPECIAL)
def test_an_export_never_replaces_a_special_file(p, here, make, kind):
    target = make(str(here / "mem.json"))
    with pytest.raises(OSError, match="Not a regular file, refusing to replace it: '.*mem.json'"):
        p.session_automation.export_session("mem")
    assert kind(os.lstat(target).st_mode)
    assert hidden_temporaries(here, "mem.json") == []


@pytest.mark.parametrize("make, kind", SPECIAL)
def test_a_console_save_never_replaces_a_special_file(p, here, capsys, monkeypatch, make, kind):
    target = make(str(here / "obj.pkl"))
    answers(monkeypatch, target)
    p.safe_pickle_save_with_feedback({"a": 1}, None)
    out = lines(capsys)
    assert out[2] == f"✗ Invalid path: File exists but is not a regular file: {target}"
    assert kind(os.lstat(target).st_mode)


@pytest.mark.parametrize("make, kind", SPECIAL)
def test_the_writable_path_check_refuses_a_special_file(p, here, make, kind):
    target = make(str(here / "node"))
    assert p.validate_writable_path(target) == (False, f"File exists but is not a regular file: {target}")
    assert kind(os.lstat(target).st_mode)


@pytest.mark.parametrize("path, message", [
    ("", "Validation error: the path is empty"),
    ("out\0.pkl", "Validation error: embedded null byte"),
    ("\0", "Validation error: embedded null byte"),
])
def test_the_writable_path_check_refuses_names_no_file_can_have(p, here, path, message):
    assert p.validate_writable_path(path) == (False, message)
    assert os.listdir(here) == []


def test_a_regular_file_behind_a_link_and_a_folder_are_handled_as_before(p, here):
    (here / "real.json").write_text("{}")
    os.symlink("real.json", here / "link.json")
    p.session_automation.export_session("link")
    assert os.path.isfile(here / "link.json") and not os.path.islink(here / "link.json")
    (here / "dir.json").mkdir()
    with pytest.raises(IsADirectoryError):
        p.session_automation.export_session("dir")
    # the check still looks at the folder part for a folder (a file name is added before saving)
    assert p.validate_writable_path(str(here / "dir.json")) == (True, "Path is writable")


def test_new_files_are_owner_only_and_a_replaced_file_keeps_its_mode(p, here, capsys, monkeypatch):
    old = os.umask(0o022)
    try:
        name = p.session_automation.export_session("fresh")
        assert mode(here / name) == 0o600
        answers(monkeypatch, "obj.pkl")
        p.safe_pickle_save_with_feedback([1, 2], None)
        assert mode(here / "obj.pkl") == 0o600
        (here / "shared.json").write_text("{}")
        os.chmod(here / "shared.json", 0o640)
        p.session_automation.export_session("shared")
        assert mode(here / "shared.json") == 0o640
    finally:
        os.umask(old)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_sync_removes_its_own_export_after_a_failed_transfer(p, here, capsys):
    s = p.session_automation
    s.sync_with_another_device("127.0.0.1", free_port())
    out = lines(capsys)
    assert out[0] == f"💾 Session exported to: sync_{s.session_id}.json"
    assert out[-1].startswith("❌ Sync failed: ")
    assert os.listdir(here) == []


def test_a_stale_temporary_is_removed_and_a_held_one_kept(p, here):
    stale = here / ".mem.json.00112233aabbccdd.tmp"
    held = here / ".mem.json.ffeeddccbbaa9988.tmp"
    other = here / ".other.json.0011223344556677.tmp"
    for t in (stale, held, other):
        t.write_bytes(b"x" * 4096)
    with open(held, "rb") as writer:
        fcntl.flock(writer, fcntl.LOCK_EX)  # a live writer of the same target
        p.session_automation.export_session("mem")
        assert hidden_temporaries(here, "mem.json") == [held.name]
    assert other.exists()  # another target's temporaries are that target's business
    p.session_automation.export_session("mem")
    assert hidden_temporaries(here, "mem.json") == []


def test_a_killed_write_leaves_nothing_the_next_write_keeps(p, here, run_python):
    # A child writes a large export and is killed mid-way; whatever it left
    # beside the target is gone after the next export of the same name.
    code = (
        "import os, signal, threading, numpy as np, Veskarim as V\n"
        "p = V.IntegratedPipeline('files')\n"
        "p.memory['TW'] = (np.arange(3_000_000.0), np.array([0.5, 0.5]))\n"
        "threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGKILL)).start()\n"
        "while True: p.session_automation.export_session('big')\n"
    )
    r = run_python(code, cwd=str(here))
    assert r.returncode == -9
    p.session_automation.export_session("big")
    assert hidden_temporaries(here, "big.json") == []
    assert mode(here / "big.json") == 0o600
