"""Binary snapshots: plain values and the library's models round-trip through
the store's own versioned form (and Python's pickle uses the same bytes),
anything else is refused, foreign bytes are never unpickled, and the three
kinds of model_storage rows are versioned apart."""
import logging
import math
import os
import pickle
import sqlite3

import numpy as np
import pytest

import Veskarim as V
from storehelp import ModelsPipeline, db_file, models, mstore  # noqa: F401  (fixtures)


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(a, np.generic):
        return type(a) is type(b) and a.dtype == b.dtype and a.shape == np.shape(b) and \
            np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


VALUES = [
    None, True, False, 0, -7, 2**100, -(2**70), 1.5, math.inf, math.nan, -0.0, "", "é 😀 \ud800", b"\x00\xff",
    [], (), {}, [1, [2, [3, (4, None)]]], {"a": 1, 2: "b", (1, 2): [3], None: {}},
    np.arange(12, dtype=np.int32).reshape(3, 4), np.asfortranarray(np.random.default_rng(0).random((3, 4))),
    np.array([True, False]), np.arange(5, dtype=">u2"), np.array([1 + 2j], dtype=np.complex64),
    np.array(3.25), np.zeros((0, 4)), np.float32(0.1), np.int64(-3), np.bool_(True),
]


@pytest.mark.parametrize("value", VALUES, ids=[f"v{i}" for i in range(len(VALUES))])
def test_plain_values_round_trip(mstore, value):
    mstore.save_model_binary(value, "bin")
    assert same(value, mstore.load_model_binary("bin"))


def _dense():
    X = np.random.default_rng(1).random((6, 4))
    return V.Dense(X, 4, 3, activation="relu"), X


def _mlp():
    X = np.random.default_rng(2).random((10, 4))
    net = V.MLP()
    net.add(V.Dense(X, 4, 6, activation="relu"))
    net.add(V.Dense(X, 6, 3, activation="relu"))
    y = np.eye(3)[np.arange(10) % 3]
    net.train(X, y, epochs=3)
    return net, X


def _predictions(obj, kind, pipeline):
    rng = np.random.default_rng(5)
    if kind == "Dense":
        return obj.forward(rng.random((3, 4)), 0.0)
    if kind == "MLP":
        return obj.forward(rng.random((3, 4)), None, 0.1, 0.1)
    if kind in ("Transformer", "KNNAugmentedTransformer"):
        return obj.predict(rng.integers(0, 30, (3, 5)))
    if kind == "LSTMCell":
        return obj.forward(rng.random((5, 1)))[:2]
    if kind == "LSTMNetwork":
        obj.pipeline = pipeline
        return obj.forward(rng.random((5, 1)))
    if kind == "LSTMEngine":
        obj.pipeline = obj.model.pipeline = pipeline
        return obj.predict(rng.random((5, 1)))  # Monte-Carlo passes: the generator's state came along
    if kind == "HNSW":
        return [obj.search(q, 4) for q in rng.random((3, 8))]
    if kind == "PerHeadMemory":
        return obj.retrieve(rng.random((1, 2, 3, 4)))


def _model(kind, p):
    if kind == "Dense":
        return _dense()[0]
    if kind == "MLP":
        return _mlp()[0]
    if kind == "Transformer":
        return p.model2
    if kind == "KNNAugmentedTransformer":
        knn = V.KNNAugmentedTransformer(30, d_model=8, n_heads=2, num_classes=3, memory_capacity=50)
        for seed in range(3):  # fills the memory through its own passes
            knn.predict(np.random.default_rng(seed).integers(0, 30, (4, 5)))
        return knn
    if kind == "LSTMCell":
        return p.network_model.cell
    if kind == "LSTMNetwork":
        return p.network_model
    if kind == "LSTMEngine":
        return p.lstm_engine
    if kind == "HNSW":
        h = V.HNSW(8, seed=4)
        for v in np.random.default_rng(6).random((40, 8)):
            h.insert(v)
        return h
    m = V.PerHeadMemory(2, 4, capacity=30, seed=7)
    r = np.random.default_rng(8)
    m.write(r.random((1, 2, 12, 4)), r.random((1, 2, 12, 4)))
    return m


KINDS = ["Dense", "MLP", "Transformer", "KNNAugmentedTransformer", "LSTMCell", "LSTMNetwork", "LSTMEngine", "HNSW", "PerHeadMemory"]


def _equal(a, b):
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_equal(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    return a == b


@pytest.mark.parametrize("kind", KINDS)
def test_models_round_trip(mstore, models, kind):
    obj = _model(kind, models)
    mstore.save_model_binary({"model": obj, "note": kind}, "bin", model_type=kind)
    back = mstore.load_model_binary("bin")["model"]
    assert type(back) is type(obj) and back is not obj
    copy = pickle.loads(pickle.dumps(obj))
    want = _predictions(obj, kind, models)
    assert _equal(_predictions(back, kind, models), want)
    assert _equal(_predictions(copy, kind, models), want)


@pytest.mark.parametrize("value,message", [
    (object(), "cannot store an object of type object"),
    ({1, 2}, "cannot store an object of type set"),
    ([lambda: 0], "cannot store an object of type function"),
    (np.array(["text"]), "element type <U4"),
    (np.array([None], dtype=object), "element type object"),
])
def test_other_objects_are_refused(mstore, caplog, value, message):
    with caplog.at_level(logging.ERROR, logger="Veskarim"):
        assert mstore.save_model_binary(value, "bin") is None
    assert caplog.records[-1].getMessage().startswith("[-] Error handling: ") and message in caplog.text
    assert mstore.load_model_binary("bin") is None


def test_cycles_are_refused(mstore, caplog):
    loop = []
    loop.append(loop)
    assert mstore.save_model_binary(loop, "bin") is None
    assert "Circular reference detected" in caplog.text


class Planted:
    def __reduce__(self):
        return (os.system, ("touch planted_by_pickle",))


def _plant(blob):
    con = sqlite3.connect(db_file())
    con.execute("INSERT INTO model_storage (memory_name, model_type, model_binary, is_active) VALUES ('bin', 'mlp', ?, 1)",
                (blob,))
    con.commit()
    con.close()


@pytest.mark.parametrize("blob", [pickle.dumps(Planted()), b"", b"\x89VKSNAP\n\x01\x00", b"\x89VKSNAP\n" + b"\xff" * 40])
def test_foreign_bytes_are_refused_and_never_run(mstore, tmp_path, monkeypatch, blob):
    monkeypatch.chdir(tmp_path)
    _plant(blob)
    with pytest.raises(ValueError, match="snapshot"):
        mstore.load_model_binary("bin")
    assert not (tmp_path / "planted_by_pickle").exists()


def test_damaged_snapshots_are_refused(mstore, models):
    mstore.save_model_binary([models.model2, np.arange(10.0)], "bin")
    con = sqlite3.connect(db_file())
    good = con.execute("SELECT model_binary FROM model_storage").fetchone()[0]
    con.close()
    for bad in (good[:-1], good[: len(good) // 2], good + b"\x00", good[:20] + b"\x07" + good[21:]):
        _plant(bad)
        with pytest.raises(ValueError):
            mstore.load_model_binary("bin")


def test_pickle_refuses_foreign_state():
    d = V.Dense.__new__(V.Dense)
    with pytest.raises((TypeError, ValueError)):
        d.__setstate__((b"not a snapshot",))


def test_row_kinds_are_versioned_apart(mstore, capsys):
    assert mstore.save_model_dict("mem", {"TP": [0.2, 0.3, 0.5]}, type="Pipeline") == 1
    assert mstore.save_model_binary({"w": 1}, "mem") == 2
    assert mstore.save_complete_pipeline("mem", {"a": np.arange(2), "b": "x"}) == 3
    assert mstore.save_complete_pipeline("mem", {}) == 4
    assert mstore.load_model_dict("mem") == {"TP": [0.2, 0.3, 0.5]}  # never a snapshot
    assert mstore.load_model_binary("mem") == {"w": 1}
    assert mstore.memory_exists("mem", "Pipeline") is True
    con = sqlite3.connect(db_file())
    got = con.execute("SELECT id, model_type, model_data, metadata, typeof(model_binary), is_active FROM model_storage"
                      " ORDER BY id").fetchall()
    con.close()
    assert [r[5] for r in got] == [1, 1, 0, 1]
    assert got[2][2:4] == ('{"a": "\\u005b0, 1]", "b": "x"}', '{"components": ["a", "b"]}')
    assert got[3][2:5] == ("{}", '{"components": []}', "null") and got[1][4] == "blob"
    assert mstore.fix_corrupted_memory("mem") and mstore.load_model_binary("mem") == {"w": 1}
    assert "✅ Integrated pipeline 'mem' saved" in capsys.readouterr().out


def test_pipeline_description_errors_reach_the_caller(mstore):
    with pytest.raises(TypeError):
        mstore.save_complete_pipeline("p", {object(): 1})
