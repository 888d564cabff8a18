"""The store's file: its eight tables column by column, where the file lives
(a per-user data directory, owner-only), the location lines, and what happens
when a table cannot be created."""
import io
import os
import sqlite3
import stat
import subprocess
import sys

import pytest

import Veskarim
from subproc_env import subprocess_env
from storehelp import StubPipeline, db, db_file, pipeline, store, wc  # noqa: F401  (fixtures)

TAIL = [("is_active", "INTEGER", 0, "0", 0), ("created_at", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0)]
HEAD = [("id", "INTEGER", 0, None, 1), ("memory_name", "TEXT", 0, None, 0)]
SCHEMA = {
    "model_storage": ["model_version", "model_type", "model_data", ("model_binary", "BLOB"), "trained_on", "metadata"],
    "model_attn_storage": ["model_type", "model_data"],
    "agent_attn_storage": ["model_type", "model_attn_data", "model_target_pred", "agent_id"],
    "node_storage": ["model_type", "node_data", "node_id"],
    "weight_storage": ["model_type", "weights"],
    "accurate_cache_storage": ["cache"],
    "hnsw_weight_storage": ["model_type", "weights"],
    "head_memory_storage": ["model_type", "weights"],
}
SUCCESS = ["|| Update Saved to database! ", "|| Update Attention Saved to database! ",
           "|| Update Agent Saved to database! ", "|| Update Node Saved to database! ",
           "|| Update Agent Saved to database! ", "|| Update cached to database! ",
           "|| Update Agent Saved to database! ", "|| Update Agent Saved to database! "]


def _expected(table):
    own = [c if isinstance(c, tuple) else (c, "TEXT") for c in SCHEMA[table]]
    return HEAD + [(n, t, 0, None, 0) for n, t in own] + TAIL


@pytest.mark.parametrize("table", sorted(SCHEMA))
def test_table_columns(store, db, table):
    info = [tuple(r[1:]) for r in db.execute(f"PRAGMA table_info({table})")]
    assert info == _expected(table)


def test_tables_in_order_each_with_its_index(store, db):
    names = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'"
                                      " ORDER BY rowid")]
    assert names == list(SCHEMA)
    indexes = db.execute("SELECT tbl_name, name FROM sqlite_master WHERE type='index' ORDER BY rowid").fetchall()
    assert indexes == [(t, t + "_memory_active") for t in SCHEMA]


def test_first_construction_prints_location_and_success_lines(capsys, tmp_path):
    Veskarim.ModelStorage(StubPipeline(), "fresh")
    out = capsys.readouterr().out.splitlines()
    data_dir = str(tmp_path / "xdg-data" / "Veskarim")
    path = os.path.join(data_dir, "activity_log.db")
    assert out[:4] == ["Running as script, path: " + data_dir, "Looking for database at: " + path,
                       "Database exists: False", SUCCESS[0]]
    assert [out[4 * k + 3] for k in range(8)] == SUCCESS
    assert all(out[4 * k + 2] == "Database exists: True" for k in range(1, 8))
    assert out[32:] == out[:2] + ["Database exists: True", "|| Retrieved Peer Memory: fresh"]


def test_file_is_private_and_in_the_data_dir(store, tmp_path, monkeypatch):
    path = db_file()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    assert store.db_path == "activity_log.db"
    # Another working directory reaches the same file, and leaves no stray one behind.
    other = tmp_path / "elsewhere"
    other.mkdir()
    monkeypatch.chdir(other)
    assert store.save_model_dict("m", {"a": 1}) == 1
    assert store.load_model_dict("m") == {"a": 1}
    assert store.fix_corrupted_memory("m") is True
    assert os.listdir(other) == []


def test_absolute_db_path_stands_alone(tmp_path, capsys):
    target = tmp_path / "mine.db"
    s = Veskarim.ModelStorage(StubPipeline(), "m", db_path=str(target))
    assert s.get_database_path() == str(target)
    assert os.path.exists(target) and stat.S_IMODE(os.stat(target).st_mode) == 0o600


def test_second_construction_changes_nothing(store, db, capsys):
    store.save_model_dict("mem", {"TP": [0.2, 0.3, 0.5]})
    before = db.execute("SELECT sql FROM sqlite_master").fetchall(), rows(db, "model_storage")
    capsys.readouterr()
    Veskarim.ModelStorage(StubPipeline(), "mem")
    out = capsys.readouterr().out.splitlines()
    assert [l for l in out if l.startswith("|| Update")] == SUCCESS
    assert (db.execute("SELECT sql FROM sqlite_master").fetchall(), rows(db, "model_storage")) == before


def rows(con, table):
    return con.execute(f"SELECT * FROM {table} ORDER BY id").fetchall()


def _unopenable(tmp_path):
    return str(tmp_path / "no" / "such" / "dir" / "x.db")


def test_recovery_answer_becomes_the_file(tmp_path, monkeypatch, capsys):
    answers = []
    target = tmp_path / "typed.db"
    monkeypatch.setattr("builtins.input", lambda prompt: answers.append(prompt) or str(target))
    s = Veskarim.ModelStorage(StubPipeline(), "m", db_path=_unopenable(tmp_path))
    out = capsys.readouterr().out
    assert "|| Cant Update Database: unable to open database file" in out
    assert answers == ["|| Insert Database filepath: "]  # later tables already use the answer
    assert s.get_database_path() == str(target)
    con = sqlite3.connect(target)
    try:
        assert len(con.execute("SELECT name FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'")
                   .fetchall()) == 8
    finally:
        con.close()
    assert s.save_model_dict("m", {"a": 1}) == 1


def test_recovery_empty_answer_skips_tables(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr("builtins.input", lambda prompt: "")
    s = Veskarim.ModelStorage(StubPipeline(), "m", db_path=_unopenable(tmp_path))
    out = capsys.readouterr().out.splitlines()
    assert out.count("|| Skipping Database Modification...") == 8
    assert out[-1] == "[!] Database error: unable to open database file"
    assert list(s.id_history) == []


def test_recovery_end_of_input_fails_construction(tmp_path, monkeypatch):
    def eof(prompt):
        raise EOFError

    monkeypatch.setattr("builtins.input", eof)
    with pytest.raises(EOFError):
        Veskarim.ModelStorage(StubPipeline(), "m", db_path=_unopenable(tmp_path))


@pytest.mark.skipif(os.geteuid() == 0, reason="root owns every file it may open")
def test_file_of_another_user_is_refused():
    foreign = next(p for p in ("/etc/passwd", "/etc/hostname") if os.path.exists(p))
    with pytest.raises(PermissionError, match="belongs to another user"):
        Veskarim.ModelStorage(StubPipeline(), "m", db_path=foreign)


def test_bad_db_path_type():
    with pytest.raises(TypeError):
        Veskarim.ModelStorage(StubPipeline(), "m", db_path=5)


class _Terminal(io.StringIO):
    """Standard input that reports a terminal: the interpreter's own input() reads from it."""

    def isatty(self):
        return True


@pytest.mark.parametrize("stdin", [None, io.StringIO(""), io.StringIO("typed.db\n")], ids=["none", "empty", "a line"])
def test_without_a_terminal_the_store_names_the_folder_instead_of_asking(tmp_path, monkeypatch, capsys, stdin):
    monkeypatch.setattr("sys.stdin", stdin)
    target = _unopenable(tmp_path)
    with pytest.raises(OSError) as err:
        Veskarim.ModelStorage(StubPipeline(), "m", db_path=target)
    assert isinstance(err.value, FileNotFoundError) and err.value.filename == os.path.dirname(target)
    assert "no terminal to ask for another path" in str(err.value)
    out = capsys.readouterr().out
    assert "|| Cant Update Database: unable to open database file" in out
    assert "Insert Database filepath" not in out


def test_at_a_terminal_the_store_still_asks(tmp_path, monkeypatch, capsys):
    target = tmp_path / "typed.db"
    monkeypatch.setattr("sys.stdin", _Terminal(f"{target}\n"))
    s = Veskarim.ModelStorage(StubPipeline(), "m", db_path=_unopenable(tmp_path))
    assert "|| Insert Database filepath: " in capsys.readouterr().out
    assert s.get_database_path() == str(target)


def test_a_pipeline_served_from_an_open_pipe_fails_at_once(tmp_path):
    # Its data folder cannot be made (a file stands where it would be), and
    # standard input is a pipe that stays open: a question would wait forever.
    (tmp_path / "data").write_text("")
    code = ("import Veskarim\n"
            "try:\n"
            "    Veskarim.IntegratedPipeline(memory_name='m')\n"
            "except OSError as e:\n"
            "    print('refused:', type(e).__name__, e.filename)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=subprocess_env({"XDG_DATA_HOME": str(tmp_path / "data")}),
                            cwd=tmp_path)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the constructor waited for an answer on standard input")
    assert out.splitlines()[-1] == f"refused: NotADirectoryError {tmp_path / 'data' / 'Veskarim'}"
