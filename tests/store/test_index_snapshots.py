"""The classifier's graph index and per-head memory saved as JSON rows and
restored in place: a restored index answers the same queries and draws the
same next level; refused snapshots change nothing."""
import json
import sqlite3

import numpy as np
import pytest

from storehelp import db_file, models, mstore  # noqa: F401  (fixtures)


def rows(table):
    con = sqlite3.connect(db_file())
    try:
        return con.execute(f"SELECT memory_name, model_type, weights, is_active FROM {table} ORDER BY id").fetchall()
    finally:
        con.close()


def fill(index, n, seed):
    for v in np.random.default_rng(seed).random((n, index.dim)):
        index.insert(v)


def test_index_restore_answers_and_draws_as_saved(mstore, models, capsys):
    arch = models.model2.memory.hnsw_arch
    fill(arch, 60, 0)
    mstore.save_hnsw_memory("pipe")
    text = rows("hnsw_weight_storage")[0][2]
    assert text == json.dumps(arch.to_dict())
    queries = np.random.default_rng(9).random((5, arch.dim))
    answers = [arch.search(q, 5) for q in queries]
    probe = np.random.default_rng(4).random(arch.dim)
    arch.insert(probe)
    level_after_save = arch.to_dict()["max_level_of"][-1]
    fill(arch, 40, 1)  # the index moves on
    capsys.readouterr()
    assert mstore.load_hnsw_setup("pipe") is None
    assert capsys.readouterr().out.splitlines()[-2:] == ["[+] HNSW Setup memory is found!",
                                                         "[+] All HNSW Setups are loaded!"]
    assert [arch.search(q, 5) for q in queries] == answers
    arch.insert(probe)
    assert arch.to_dict()["max_level_of"][-1] == level_after_save


def test_memory_restore(mstore, models):
    mem = models.model2.memory
    rng = np.random.default_rng(3)
    mem.write(rng.random((1, mem.n_heads, 20, mem.head_dim)), rng.random((1, mem.n_heads, 20, mem.head_dim)))
    saved = mem.to_dict()
    q = rng.random((1, mem.n_heads, 4, mem.head_dim))
    before = mem.retrieve(q)
    mstore.save_memory_head("pipe", model_type="custom")
    mem.write(rng.random((1, mem.n_heads, 30, mem.head_dim)), rng.random((1, mem.n_heads, 30, mem.head_dim)))
    assert mstore.load_head_memory_setup("pipe") is None
    assert mem.to_dict() == saved and mem.memory_k == saved["k"]
    after = mem.retrieve(q)
    assert all(np.array_equal(a, b) for a, b in zip(before, after))
    mem.write(rng.random((1, mem.n_heads, 2, mem.head_dim)), rng.random((1, mem.n_heads, 2, mem.head_dim)))


def test_versioning_per_table(mstore):
    for _ in range(2):
        mstore.save_hnsw_memory("pipe")
        mstore.save_memory_head("pipe")
    assert [r[3] for r in rows("hnsw_weight_storage")] == [0, 1]
    assert [(r[1], r[3]) for r in rows("head_memory_storage")] == [("memory_head", 0), ("memory_head", 1)]
    assert mstore.load_hnsw_setup("other") is False and mstore.load_head_memory_setup("other") is False


def test_without_a_classifier(mstore, models, capsys):
    mstore.save_hnsw_memory("pipe")
    models.model2 = None
    with pytest.raises(AttributeError):
        mstore.save_hnsw_memory("pipe")
    assert len(rows("hnsw_weight_storage")) == 1
    capsys.readouterr()
    assert mstore.load_hnsw_setup("pipe") is None
    err = capsys.readouterr()
    assert "[!] Cant load any Weights due to: 'NoneType' object has no attribute 'memory'" in err.out
    assert "Traceback" in err.err


def _replace(table, text):
    con = sqlite3.connect(db_file())
    con.execute(f"UPDATE {table} SET weights = ? WHERE is_active = 1", (text,))
    con.commit()
    con.close()


@pytest.mark.parametrize("table,save,load,edit,message", [
    ("hnsw_weight_storage", "save_hnsw_memory", "load_hnsw_setup", lambda d: [1, 2], "missing key"),
    ("hnsw_weight_storage", "save_hnsw_memory", "load_hnsw_setup", lambda d: {k: v for k, v in d.items()
                                                                             if k != "max_level"}, "max_level"),
    ("hnsw_weight_storage", "save_hnsw_memory", "load_hnsw_setup", lambda d: d | {"M": 5}, "does not fit"),
    ("hnsw_weight_storage", "save_hnsw_memory", "load_hnsw_setup",
     lambda d: d | {"neighbors": [[[999] for _ in layers] for layers in d["neighbors"]]}, "neighbour id out of range"),
    ("head_memory_storage", "save_memory_head", "load_head_memory_setup", lambda d: d | {"n_heads": 3},
     "does not fit"),
    ("head_memory_storage", "save_memory_head", "load_head_memory_setup", lambda d: d | {"count": [1, 1]},
     "disagree"),
])
def test_refused_snapshots_change_nothing(mstore, models, capsys, table, save, load, edit, message):
    mem = models.model2.memory
    fill(mem.hnsw_arch, 10, 5)
    getattr(mstore, save)("pipe")
    stored = json.loads(rows(table)[0][2])
    _replace(table, json.dumps(edit(stored)))
    before = (mem.to_dict(), mem.hnsw_arch.to_dict())
    capsys.readouterr()
    assert getattr(mstore, load)("pipe") is None
    assert message in capsys.readouterr().out
    assert (mem.to_dict(), mem.hnsw_arch.to_dict()) == before
