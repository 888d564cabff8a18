"""Versioned rows of the memory tables: every saver makes its new row the only
active one of its name, atomically; every reader takes the newest active row;
payloads are stored as json.dumps would write them and come back as json.loads
reads them."""
import datetime
import json
import math

import numpy as np
import pytest

from storehelp import db, pipeline, rows, store, wc  # noqa: F401  (fixtures)


def save_model(s, name, payload):
    return s.save_model_dict(name, payload, type="Pipeline", model_type="prediction")


def save_attention(s, name, payload):
    return s.save_model_dict(name, payload, type="Transformer", model_type="attention")


def save_nodes(s, name, payload):
    return s.save_nodes_dict(name, payload, 140234)


def save_peer(s, name, payload):
    return s.save_peer_needs_dict(name, payload, {"target": payload}, [])


# (saver, table, payload column, reader returning what was saved)
KINDS = [
    (save_model, "model_storage", "model_data", lambda s, n: s.load_model_dict(n)),
    (save_attention, "model_attn_storage", "model_data", lambda s, n: s.load_transformer_dict(n)),
    (save_nodes, "node_storage", "node_data", lambda s, n: s._load_node_dict(n)),
    (save_peer, "agent_attn_storage", "model_attn_data", lambda s, n: s.load_peer_request_dict(n, [])[0]),
]
IDS = ["memory", "attention", "nodes", "peer"]


@pytest.mark.parametrize("saver,table,column,reader", KINDS, ids=IDS)
def test_versioning(store, db, saver, table, column, reader):
    saver(store, "other", {"x": 0})
    for version in range(3):
        saver(store, "mem", {"v": version, "TP": [0.1, 0.2, 0.7]})
    got = rows(db, table, "id, memory_name, is_active")
    mine = [r for r in got if r[1] == "mem"]
    assert [r[2] for r in mine] == [0, 0, 1]
    assert [r[0] for r in got] == sorted(r[0] for r in got)
    assert [r for r in got if r[1] == "other"][0][2] == 1  # other names keep their row
    assert reader(store, "mem")["v"] == 2
    text = db.execute(f"SELECT {column} FROM {table} WHERE is_active = 1 AND memory_name = 'mem'").fetchone()[0]
    assert json.loads(text)["v"] == 2


@pytest.mark.parametrize("saver,table,column,reader", KINDS, ids=IDS)
def test_reader_takes_newest_active_row(store, db, saver, table, column, reader):
    saver(store, "mem", {"v": "old"})
    saver(store, "tmp", {"v": "new"})
    # Two rows left active by an outside writer: the newest one is read.
    db.execute(f"UPDATE {table} SET memory_name = 'mem', is_active = 1")
    db.commit()
    assert reader(store, "mem")["v"] == "new"


@pytest.mark.parametrize("saver,table,column,reader", KINDS, ids=IDS)
def test_failed_deactivation_rolls_the_save_back(store, db, capsys, saver, table, column, reader):
    saver(store, "mem", {"v": 1})
    db.execute(f"CREATE TRIGGER refuse BEFORE UPDATE ON {table} BEGIN SELECT RAISE(ABORT, 'no update'); END")
    db.commit()
    capsys.readouterr()
    result = saver(store, "mem", {"v": 2})
    out = capsys.readouterr().out
    assert "due to: no update" in out
    assert len(rows(db, table)) == 1 and reader(store, "mem")["v"] == 1
    if saver in (save_model, save_attention):
        assert result is None and "saved as dict (ID: None)" in out


def test_model_and_attention_rows_are_separate(store, db):
    assert save_model(store, "mem", {"TP": [0.2, 0.3, 0.5]}) == 1
    assert save_attention(store, "mem", {"TA": [1.0]}) == 1
    assert store.load_model_dict("mem") == {"TP": [0.2, 0.3, 0.5]}
    assert store.load_transformer_dict("mem") == {"TA": [1.0]}
    for kind in (None, "Pipeline", "transformer"):
        store.save_model_dict("k", {"a": kind}, type=kind)
    assert [r[0] for r in rows(db, "model_storage", "memory_name")].count("k") == 3


def test_saved_line_and_ids(store, capsys):
    assert store.save_model_dict("mem", {"a": 1}) == 1
    assert store.save_model_dict("mem", {"a": 2}) == 2
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "✅ Memory 'mem' saved as dict (ID: 2)"


def test_memory_payload_is_json_dumps_of_its_prepared_form(store, db, pipeline):
    payload = {"TW": np.arange(6, dtype=np.int32).reshape(2, 3), "TP": np.array([[0.1, 0.9]]), "t": (1, "é"),
               "nested": {"f32": np.float32(0.1), "i": np.int64(7), "b": np.bool_(True), "nan": math.nan,
                          "inf": -math.inf}, "when": datetime.datetime(2024, 5, 1, 12, 30), 1: "int key", None: 0}
    store.save_model_dict("mem", payload)
    assert pipeline.sanitized[0] is payload
    text = db.execute("SELECT model_data FROM model_storage").fetchone()[0]
    prepared = store._prepare_for_serialization(payload)
    prepared["nested"].update(f32=float(np.float32(0.1)), i=7, b=True)  # array scalars as their numbers
    assert text == json.dumps(prepared, default=str)
    assert list(json.loads(text)) == ["TW", "TP", "t", "nested", "when", "1", "null"]


@pytest.mark.parametrize("payload,error", [({(1, 2): 3}, TypeError), ({"a": object()}, None)])
def test_unencodable_payload_raises_before_writing(store, db, payload, error):
    if error is None:
        payload["a"] = payload  # a cycle
        error = ValueError
    with pytest.raises(error):
        store.save_model_dict("mem", payload)
    with pytest.raises(error):
        store.save_nodes_dict("mem", payload, 1)
    assert rows(db, "model_storage") == [] and rows(db, "node_storage") == []


def test_non_finite_numbers_round_trip(store):
    store.save_model_dict("mem", {"x": [math.nan, math.inf, -math.inf]})
    x = store.load_model_dict("mem")["x"]
    assert math.isnan(x[0]) and x[1:] == [math.inf, -math.inf]


def test_node_table_keys_and_arrays(store, db):
    arr = np.linspace(0, 1, 7).reshape(7, 1)
    store.save_nodes_dict("reg", {5: {"trust": 0.7, "features": arr}}, 99)
    assert rows(db, "node_storage", "node_id, model_type") == [("99", "Node")]
    raw = store._load_node_dict("reg")
    assert list(raw) == ["5"] and raw["5"]["features"] == json.dumps(arr.tolist())
    back = store.memory_retrieval("reg", "Node")
    assert back["5"]["features"].dtype == np.float64 and np.array_equal(back["5"]["features"], arr)
    store.save_nodes_dict("empty", {}, 1)
    assert store.memory_retrieval("empty", "Node") == {}


@pytest.mark.parametrize("kind,expected", [
    (None, True), ("Pipeline", True), ("Node", True), ("transformer", True), ("Transformer", False),
    ("Peer", False), ("Accurate-Cache", False),
])
def test_memory_exists_by_kind(store, capsys, kind, expected):
    store.save_model_dict("mem", {"a": 1})
    capsys.readouterr()
    assert store.memory_exists("mem", kind) is expected
    assert capsys.readouterr().out.splitlines()[-1].endswith(": mem")


def test_memory_exists_reports_database_and_other_errors(store, db, capsys):
    db.execute("DROP TABLE accurate_cache_storage")
    db.commit()
    assert store.memory_exists("mem", "Accurate-Cache") is False
    assert capsys.readouterr().out.splitlines()[-1] == "[!] Database error: no such table: accurate_cache_storage"
    assert store.memory_exists(["not", "bindable"]) is False
    assert capsys.readouterr().out.splitlines()[-1] == (
        "[!] Unexpected error in handling memory: Error binding parameter 1: type 'list' is not supported")


def test_node_rows_alone_do_not_make_node_memory_present(store):
    store.save_nodes_dict("reg", {"a": 1}, 1)
    assert store.memory_exists("reg", "Node") is False


def test_fix_corrupted_memory(store, db, capsys):
    store.save_model_dict("mem", {"a": 1})
    store.save_model_dict("mem", {"a": 1}, type="Transformer")
    store.save_peer_needs_dict("mem", [1], [2], [])
    capsys.readouterr()
    assert store.fix_corrupted_memory("mem") is True
    assert capsys.readouterr().out == "[✅] Cleared corrupted memory for mem\n"
    assert not store.memory_exists("mem") and not store.memory_exists("mem", "Transformer")
    assert store.memory_exists("mem", "Peer") is True
    assert store.fix_corrupted_memory("nothing") is True
    db.execute("DROP TABLE model_attn_storage")
    db.commit()
    store.save_model_dict("mem", {"a": 2})
    capsys.readouterr()
    assert store.fix_corrupted_memory("mem") is False  # both statements or neither
    assert "[!] Failed to clear memory: no such table: model_attn_storage" in capsys.readouterr().out
    assert store.load_model_dict("mem") == {"a": 2}


def test_agent_ids_become_the_live_history(store, pipeline, capsys):
    import Veskarim

    store.save_peer_needs_dict("mem", [0.5], [0.5], [17, 17, 4096])
    capsys.readouterr()
    assert store.load_agent_id("mem") == [17, 17, 4096]
    assert "[+] Retrieved Agent ID of mem: result: ('[17, 17, 4096]',)" in capsys.readouterr().out
    assert store.load_agent_id("unknown") is None
    s2 = Veskarim.ModelStorage(pipeline, "mem")
    assert "|| Found Matched ID from memory: mem!" in capsys.readouterr().out
    history = s2.id_history
    assert history == [17, 17, 4096]
    history.append(5)
    history.remove(17)
    assert s2.id_history == [17, 4096, 5] and 5 in history and len(history) == 3
    s2.id_history = [1]
    assert list(history) == [1] and history.pop() == 1 and s2.id_history == []
