"""A store file written before the store kept its connections (rollback
journal, no indexes, the verified-answer cache as whole snapshots): the
fixture holds a pipeline's memory rows, peer-needs rows, weights and three
verified answers, made by the library of that time from the flows' titles.
A pipeline of that memory name opens it, reads it and keeps working on it;
every row it held keeps its content."""
import builtins
import contextlib
import gzip
import os
import pathlib
import shutil
import sqlite3

import numpy as np
import pytest

import Veskarim

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
TABLES = ["model_storage", "model_attn_storage", "agent_attn_storage", "node_storage", "weight_storage",
          "accurate_cache_storage", "hnsw_weight_storage", "head_memory_storage"]


def all_rows(path):
    with contextlib.closing(sqlite3.connect(path)) as con:
        return {t: con.execute(f"SELECT * FROM {t} ORDER BY id").fetchall() for t in TABLES}


def without_flag(row):
    """A row without its active flag (every table's last column but one)."""
    return row[:-2] + row[-1:]


@pytest.fixture
def earlier_file(monkeypatch):
    folder = pathlib.Path(os.environ["XDG_DATA_HOME"]) / "Veskarim"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "activity_log.db"
    with gzip.open(DATA / "store_before.db.gz") as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    os.chmod(path, 0o600)

    def refuse(*a):
        raise AssertionError("the pipeline asked at the console")

    monkeypatch.setattr(builtins, "input", refuse)
    return path


def test_earlier_file_opens_reads_and_keeps_working(earlier_file, capsys):
    before = all_rows(earlier_file)
    with contextlib.closing(sqlite3.connect(earlier_file)) as con:
        assert con.execute("PRAGMA journal_mode").fetchone() == ("delete",)
    pipe = Veskarim.IntegratedPipeline("fixture")
    out = capsys.readouterr().out
    assert "|| Retrieved Accurate Fact Cache Memory for memory: fixture" in out
    # The memory rows and the three verified answers come back.
    assert sorted(pipe.memory) == ["MP", "TP"]
    for key in ("MP", "TP"):  # (inputs, probability rows)
        np.testing.assert_allclose(np.asarray(pipe.memory[key][1], dtype=float).sum(axis=-1), 1.0)
    assert [r["prediction"] for r in pipe.accurate_cache_lookup.cache.values()] == ["coding", "coding", "coding"]
    assert pipe.storage.load_weights("fixture") is None  # a snapshot was found and restored
    capsys.readouterr()

    # It keeps working: a new memory row, a verified answer and peer-needs rows.
    x = np.array([[0.1, 0.2, 0.3, 0.4]])  # a row over the fixture's four classes
    title = "main.cpp - Visual Studio Code"
    pipe.modular_probability_saving(np.array(pipe.encode(title, pipe.vocab)), x, x)
    rec = next(iter(pipe.accurate_cache_lookup.cache.values()))
    pipe.accurate_cache_lookup.add_verified(rec["x_mlp"] * 2, None, "email", 0.8, 1)
    pipe.storage.save_peer_needs_dict("fixture", {"a": 1}, [0.5], ["peer"])
    again = Veskarim.IntegratedPipeline("fixture")
    assert np.array_equal(np.asarray(again.memory["TP"][1], dtype=float), x)
    assert [r["prediction"] for r in again.accurate_cache_lookup.cache.values()] == \
        ["coding", "coding", "coding", "email"]

    # Every earlier row is still there with its content; only the active flags
    # of rows that newer ones replaced changed.
    after = all_rows(earlier_file)
    for table, rows in before.items():
        assert [without_flag(r) for r in after[table][:len(rows)]] == [without_flag(r) for r in rows], table
    with contextlib.closing(sqlite3.connect(earlier_file)) as con:
        assert con.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        assert con.execute("SELECT count(*) FROM sqlite_master WHERE type = 'index'").fetchone() == (8,)
