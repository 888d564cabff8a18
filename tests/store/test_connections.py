"""What keeps the store's writes at one cost however long its history: the
write-ahead log, the indexes its statements search by, and the connections it
keeps between operations (one file's connections reused, a replaced file never
reached through a connection on the old one, threads each on their own)."""
import contextlib
import os
import re
import sqlite3
import threading

import pytest

import Veskarim
from storehelp import StubPipeline, db, db_file, pipeline, quiet_store, rows, store  # noqa: F401  (fixtures)

TABLES = ["model_storage", "model_attn_storage", "agent_attn_storage", "node_storage", "weight_storage",
          "accurate_cache_storage", "hnsw_weight_storage", "head_memory_storage"]

# The statements the store runs for every save and load, each with its parameters.
STATEMENTS = [
    ("UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 AND id != 7 "
     "AND model_binary IS NULL AND metadata IS NULL", ("m",)),
    ("SELECT model_data FROM model_storage WHERE memory_name = ? AND is_active = 1 AND model_binary IS NULL "
     "AND metadata IS NULL ORDER BY id DESC LIMIT 1", ("m",)),
    ("UPDATE agent_attn_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 AND id != 7", ("m",)),
    ("SELECT model_attn_data, model_target_pred FROM agent_attn_storage WHERE memory_name = ? AND is_active = 1 "
     "AND agent_id NOT IN (SELECT CAST(value AS TEXT) FROM json_each(?)) ORDER BY id DESC LIMIT 1", ("m", "[]")),
    ("SELECT weights FROM weight_storage WHERE memory_name = ? AND is_active = 1 AND model_type = 'transformer' "
     "AND typeof(weights) = 'blob' ORDER BY id DESC LIMIT 1", ("m",)),
    ("SELECT cache, id FROM accurate_cache_storage WHERE memory_name = ? AND is_active = 2 AND id > ? ORDER BY id",
     ("m", 0)),
    ("SELECT 1 FROM model_attn_storage WHERE memory_name = ? AND is_active = 1 LIMIT 1", ("m",)),
    ("SELECT node_data FROM node_storage WHERE memory_name = ? AND is_active = 1 ORDER BY id DESC LIMIT 1", ("m",)),
]


def open_files():
    return len(os.listdir("/proc/self/fd"))


def test_file_uses_the_write_ahead_log_and_indexes(store, db):
    assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    for table in TABLES:
        indexes = [r[1] for r in db.execute(f"PRAGMA index_list({table})")]
        assert [[c[2] for c in db.execute(f"PRAGMA index_info({i})")] for i in indexes] == \
            [["memory_name", "is_active"]], table


@pytest.mark.parametrize("sql, params", STATEMENTS)
def test_statements_search_by_index_instead_of_reading_the_table(store, db, sql, params):
    plan = " | ".join(r[-1] for r in db.execute("EXPLAIN QUERY PLAN " + sql, params))
    index = (r"SEARCH \w+ USING (COVERING )?INDEX \w+_memory_active "
             r"\(memory_name=\? AND is_active=\?( AND rowid>\?)?\)")
    assert re.search(index, plan), plan
    assert "SCAN" not in plan.replace("SCAN json_each", ""), plan


def test_long_history_keeps_one_active_row_and_no_connection_per_write(store, db, capsys):
    store.save_model_dict("m", {"a": 0})
    before = open_files()
    for k in range(1, 300):
        store.save_model_dict("m", {"a": k})
        store.save_peer_needs_dict("m", {"k": k}, [k], ["agent"])
    assert open_files() <= before + 2
    assert store.load_model_dict("m") == {"a": 299}
    assert db.execute("SELECT count(*), sum(is_active) FROM model_storage WHERE memory_name = 'm'").fetchone() == \
        (300, 1)
    assert db.execute("SELECT count(*), sum(is_active) FROM agent_attn_storage").fetchone() == (299, 1)


def test_a_replaced_file_is_written_as_the_new_file(pipeline, capsys):
    s = quiet_store(pipeline, "mem", capsys)
    assert s.save_model_dict("m", {"old": 1}) == 1
    path = db_file()
    for suffix in ("", "-wal", "-shm"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path + suffix)
    fresh = quiet_store(pipeline, "mem", capsys)
    assert fresh.save_model_dict("m", {"new": 2}) == 1  # a new file numbers its rows anew
    assert s.load_model_dict("m") == {"new": 2}
    with contextlib.closing(sqlite3.connect(path)) as con:
        assert rows(con, "model_storage", "id, model_data, is_active") == [(1, '{"new": 2}', 1)]
    # A file put in place by a rename (another inode at the same name) is read as it is.
    other = path + ".other"
    with contextlib.closing(sqlite3.connect(other)) as con, con:
        con.execute("CREATE TABLE model_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
                    "model_version TEXT, model_type TEXT, model_data TEXT, model_binary BLOB, trained_on TEXT, "
                    "metadata TEXT, is_active INTEGER DEFAULT 0, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)")
        con.execute("INSERT INTO model_storage (memory_name, model_data, is_active) "
                    "VALUES ('m', '{\"renamed\": 3}', 1)")
    os.chmod(other, 0o600)
    os.replace(other, path)
    assert s.load_model_dict("m") == {"renamed": 3}


def test_threads_write_one_file_each_on_its_own_connection(store, db, capsys):
    errors = []

    def work(t):
        try:
            for k in range(25):
                store.save_nodes_dict(f"n{t}", {"k": k}, f"node{t}")
                assert store._load_node_dict(f"n{t}") == {"k": k}
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert db.execute("SELECT memory_name, count(*), sum(is_active) FROM node_storage GROUP BY memory_name "
                      "ORDER BY memory_name").fetchall() == [(f"n{t}", 25, 1) for t in range(6)]


def test_a_process_that_ends_leaves_the_file_whole(run_python, tmp_path):
    code = ("import Veskarim, contextlib, io\n"
            "class P:\n"
            "    def _get_num_classes(self): return 3\n"
            "    def _sanitize_for_storage(self, o): return o\n"
            "with contextlib.redirect_stdout(io.StringIO()):\n"
            f"    s = Veskarim.ModelStorage(P(), 'm', db_path={str(tmp_path / 'end.db')!r})\n"
            "    for k in range(20): s.save_model_dict('m', {'k': k})\n")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    # The connections closed at exit folded the log into the file.
    assert not os.path.exists(tmp_path / "end.db-wal")
    with contextlib.closing(sqlite3.connect(tmp_path / "end.db")) as con:
        assert con.execute("SELECT model_data FROM model_storage WHERE is_active = 1").fetchall() == [('{"k": 19}',)]


def test_a_forked_child_opens_its_own_connection(run_python, tmp_path):
    code = ("import Veskarim, contextlib, io, os\n"
            "class P:\n"
            "    def _get_num_classes(self): return 3\n"
            "    def _sanitize_for_storage(self, o): return o\n"
            "with contextlib.redirect_stdout(io.StringIO()):\n"
            f"    s = Veskarim.ModelStorage(P(), 'm', db_path={str(tmp_path / 'fork.db')!r})\n"
            "    s.save_model_dict('m', {'k': 'parent'})\n"
            "    pid = os.fork()\n"
            "    if pid == 0:\n"
            "        s.save_model_dict('m', {'k': 'child'})\n"
            "        ok = s.load_model_dict('m') == {'k': 'child'}\n"
            "        os._exit(0 if ok else 3)\n"
            "    _, status = os.waitpid(pid, 0)\n"
            "    s.save_model_dict('m', {'k': 'parent again'})\n"
            "    print(os.waitstatus_to_exitcode(status), s.load_model_dict('m'), file=__import__('sys').stderr)\n")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines()[-1] == "0 {'k': 'parent again'}"
    with contextlib.closing(sqlite3.connect(tmp_path / "fork.db")) as con:
        assert con.execute("SELECT model_data, is_active FROM model_storage ORDER BY id").fetchall() == \
            [('{"k": "parent"}', 0), ('{"k": "child"}', 0), ('{"k": "parent again"}', 1)]
