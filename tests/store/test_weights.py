"""Model weights in weight_storage: the recurrent model's snapshot and the
attention classifier's .npz archive come back exactly, the rows are versioned
per kind, numpy reads and writes the archives, and any refused row leaves the
live models unchanged."""
import datetime
import io
import json
import sqlite3
import zipfile

import numpy as np
import pytest

import Veskarim
from storehelp import (ARCHIVE_KEYS, ModelsPipeline, db_file, model_state, models, mstore, same_state,  # noqa: F401
                       scramble, wc)


def weight_rows(cols="model_type, typeof(weights), is_active"):
    con = sqlite3.connect(db_file())
    try:
        return con.execute(f"SELECT {cols} FROM weight_storage ORDER BY id").fetchall()
    finally:
        con.close()


def put_archive(blob, name="pipe"):
    """An archive row written by another program (numpy, say)."""
    con = sqlite3.connect(db_file())
    con.execute("UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND model_type = 'transformer'", (name,))
    con.execute("INSERT INTO weight_storage (memory_name, model_type, weights, is_active) VALUES (?, 'transformer', ?, 1)",
                (name, blob))
    con.commit()
    con.close()


def test_save_then_load_restores_everything_exactly(mstore, models, capsys):
    models.network_model.forward(np.random.default_rng(0).random((5, 1)))  # builds the output head Wy
    saved = model_state(models)
    mstore.save_weights("pipe", model_type="Pipeline")
    scramble(models)
    capsys.readouterr()
    assert mstore.load_weights("pipe") is None
    assert same_state(model_state(models), saved)
    out = capsys.readouterr().out.splitlines()
    assert out[-2] == "[=] Transformer weights loaded: True"
    stamp = out[-1]
    assert stamp.startswith("[=] All Weights loaded for pipe  (saved at ") and stamp.endswith(")")
    datetime.datetime.fromisoformat(stamp[len("[=] All Weights loaded for pipe  (saved at "):-1])


def test_rows_per_kind(mstore):
    mstore.save_weights("pipe", model_type="Pipeline")
    assert weight_rows() == [("Pipeline", "text", 1), ("transformer", "blob", 1)]
    mstore.save_weights("pipe")
    assert weight_rows() == [("Pipeline", "text", 0), ("transformer", "blob", 0), (None, "text", 1),
                             ("transformer", "blob", 1)]
    mstore.save_transformer_weights("pipe")
    assert [r[2] for r in weight_rows()] == [0, 0, 1, 0, 1]  # the snapshot row stays active
    snapshot = json.loads(weight_rows("weights")[2][0])
    assert list(snapshot) == ["lstm_W", "lstm_b", "Wy", "by", "residual_mean", "residual_std", "quantiles",
                              "n_samples", "saved_at"]
    assert list(snapshot["quantiles"]) == ["0.9", "0.95", "0.99"] and len(snapshot["Wy"]) == 1


def test_archive_is_a_numpy_npz(mstore, models):
    mstore.save_transformer_weights("pipe")
    blob = weight_rows("weights")[0][0]
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in zipfile.ZipFile(io.BytesIO(blob)).infolist())
    with np.load(io.BytesIO(blob), allow_pickle=False) as z:
        assert z.files == ARCHIVE_KEYS
        for k in ARCHIVE_KEYS:
            assert z[k].dtype == np.float64 and np.array_equal(z[k], getattr(models.model2, k))


@pytest.mark.parametrize("dtype,order", [(np.float64, "C"), (np.float32, "F"), (">f8", "C"), (np.int16, "F"),
                                         (np.float16, "C"), (np.uint8, "C"), (np.bool_, "F")])
def test_numpy_archives_are_read(mstore, models, dtype, order):
    rng = np.random.default_rng(1)
    arrays = {k: np.asarray(rng.integers(0, 2, getattr(models.model2, k).shape), dtype=dtype, order=order)
              for k in ARCHIVE_KEYS}
    buf = io.BytesIO()
    np.savez_compressed(buf, **arrays)
    mstore.save_transformer_weights("pipe")
    put_archive(buf.getvalue())
    assert mstore.load_transformer_weights("pipe") is True
    for k in ARCHIVE_KEYS:
        assert getattr(models.model2, k).dtype == np.float64
        assert np.array_equal(getattr(models.model2, k), arrays[k].astype(np.float64))


def _archive(models, **change):
    arrays = {k: getattr(models.model2, k) for k in ARCHIVE_KEYS}
    arrays.update(change)
    buf = io.BytesIO()
    np.savez(buf, **{k: v for k, v in arrays.items() if v is not None})
    return buf.getvalue()


@pytest.mark.parametrize("case,message", [
    ("object", "object arrays are refused"),
    ("missing", "W_o is not a file in the archive"),
    ("shape", "W_o has shape (3, 3) in the archive"),
    ("complex", "complex element type"),
    ("truncated", "invalid .npz archive"),
    ("corrupt", "invalid .npz archive"),
    ("text", "invalid .npz archive"),
])
def test_refused_archives_change_nothing(mstore, models, capsys, case, message):
    blob = {
        "object": lambda: _archive(models, W_o=np.array([{"x": 1}] * 64, dtype=object).reshape(8, 8)),
        "missing": lambda: _archive(models, W_o=None),
        "shape": lambda: _archive(models, W_o=np.zeros((3, 3))),
        "complex": lambda: _archive(models, W_o=np.zeros((8, 8), dtype=complex)),
        "truncated": lambda: _archive(models)[:-100],
        "corrupt": lambda: bytes(b ^ 0x5A if 200 < i < 260 else b for i, b in enumerate(_archive(models))),
        "text": lambda: b"not a zip at all",
    }[case]()
    before = model_state(models)
    mstore.save_transformer_weights("pipe")
    put_archive(blob)
    capsys.readouterr()
    assert mstore.load_transformer_weights("pipe") is False
    assert message in capsys.readouterr().out
    assert same_state(model_state(models), before)


def test_token_table_may_have_other_rows(mstore, models):
    bigger = np.random.default_rng(2).random((45, 8))
    mstore.save_transformer_weights("pipe")
    put_archive(_archive(models, token_embedding=bigger))
    assert mstore.load_transformer_weights("pipe") is True
    assert np.array_equal(models.model2.token_embedding, bigger)


@pytest.mark.parametrize("name", [b"pipe", None, 5])
def test_archive_name_must_be_text(mstore, name):
    for call in (mstore.save_transformer_weights, mstore.load_transformer_weights):
        with pytest.raises(TypeError, match="memory_name must be str"):
            call(name)
    assert weight_rows() == []


def test_nothing_stored(mstore, models, capsys):
    before = model_state(models)
    assert mstore.load_weights("none") is False
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == ["[-] No Saved Weight found: none", "[=] No saved weights for none"]
    assert mstore.load_transformer_weights("none") is False
    assert capsys.readouterr().out.splitlines()[-1] == "[=] No saved transformer weights for none"
    assert same_state(model_state(models), before)


def test_restore_is_all_or_nothing(mstore, models, capsys):
    mstore.save_weights("pipe")
    scramble(models)
    before = model_state(models)
    engine = models.lstm_engine
    models.lstm_engine = None  # no engine: not even the network's arrays change
    assert mstore.load_weights("pipe") is None
    assert "[!] Cant load any Weights due to: 'NoneType' object has no attribute 'residual_mean'" in \
        capsys.readouterr().out
    assert same_state(model_state(dict_pipeline(models, engine)), before)
    models.lstm_engine = engine
    models.network_model = Veskarim.LSTMNetwork(models, 1, 5, 1, seed=3)  # another hidden size
    models.lstm_engine = Veskarim.LSTMEngine(models, models.network_model)
    mstore.load_weights("pipe")
    assert "lstm_W has shape (32, 9), the cell's W has (20, 6)" in capsys.readouterr().out


def dict_pipeline(models, engine):
    models.lstm_engine = engine
    return models


def test_uncalibrated_engine_cannot_be_saved(models, capsys):
    p = ModelsPipeline(calibrate=False)
    s = Veskarim.ModelStorage(p, "pipe")
    with pytest.raises(AttributeError, match="quantiles"):
        s.save_weights("pipe")
    assert weight_rows() == []


def test_missing_classifier_keeps_the_snapshot(mstore, models, capsys):
    models.model2 = None
    mstore.save_weights("pipe")
    assert capsys.readouterr().out.splitlines()[-1] == (
        "[-] Cant save Weights due to: 'NoneType' object has no attribute 'token_embedding'")
    assert weight_rows() == [(None, "text", 1)]


def test_weight_retrieval_and_row_reader(mstore, capsys):
    assert mstore.weight_retrieval("pipe") is None
    assert capsys.readouterr().out.splitlines()[-1] == "[-] No Saved Weight found: pipe"
    mstore.save_weights("pipe")
    snap = mstore._load_weights("pipe")
    assert snap["n_samples"] == 50 and "Wy" in snap
    got = mstore.weight_retrieval("pipe", verbose=True)
    assert got == snap and type(got["saved_at"]) is str  # lists and texts come back as they were
    assert "[=] Retrieved memory: pipe" in capsys.readouterr().out


def test_weight_module_roads(mstore, models, wc, capsys):
    mstore.save_weights("pipe")
    assert [c[0] for c in wc.calls] == ["save_lstm_weights"] and weight_rows() == []
    text = wc.calls[0][1][2]
    assert wc.calls[0][1][:2] == (db_file(), "pipe") and json.loads(text)["n_samples"] == 50
    scramble(models)
    wc.answers.update(load_lstm_weights=json.loads(text) | {"residual_mean": None},
                      load_transformer_weights=RuntimeError("no archive there"))
    before_classifier = models.model2.W_o.copy()
    mstore.load_weights("pipe")
    out = capsys.readouterr().out
    assert models.lstm_engine.residual_mean is None  # the module's null arrives as None
    assert "[=] Loading the transformer weights failed: no archive there (SQLite will handle the weights)" in out
    assert np.array_equal(models.model2.W_o, before_classifier)
    wc.answers["load_lstm_weights"] = {}
    assert mstore.load_weights("pipe") is False
    wc.answers["save_lstm_weights"] = OSError("disk full")
    mstore.save_weights("pipe")
    assert "falling back to SQLite: disk full" in capsys.readouterr().out
    assert [r[0] for r in weight_rows()] == [None]  # the archive went through the module
