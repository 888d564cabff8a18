"""Stand-ins, helpers and fixtures of the model store's tests (imported by each test module)."""
import os
import sqlite3
import types

import numpy as np
import pytest

import Veskarim


class StubPipeline:
    """Stands in for the pipeline: the class count and the storage sanitiser the store calls."""

    def __init__(self, classes=3):
        self.classes = classes
        self.sanitized = []

    def _get_num_classes(self):
        if isinstance(self.classes, Exception):
            raise self.classes
        return self.classes

    def _sanitize_for_storage(self, obj):
        self.sanitized.append(obj)
        return obj


def db_file():
    return os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db")


def rows(con, table, cols="*"):
    return con.execute(f"SELECT {cols} FROM {table} ORDER BY id").fetchall()


class FakeWeightModule(types.SimpleNamespace):
    """A stand-in for the optional weight-storage module: records calls, answers
    from `answers` (an exception instance is raised)."""

    def __init__(self):
        super().__init__(calls=[], answers={})

    def __getattr__(self, op):
        if op.startswith("_"):
            raise AttributeError(op)

        def call(*args):
            self.calls.append((op, args))
            a = self.answers.get(op)
            if isinstance(a, Exception):
                raise a
            return a

        return call


@pytest.fixture
def pipeline():
    return StubPipeline()


def quiet_store(pipeline, name, capsys):
    """A store on the test's file, its construction lines swallowed."""
    s = Veskarim.ModelStorage(pipeline, name)
    capsys.readouterr()
    return s


@pytest.fixture
def store(pipeline, capsys):
    return quiet_store(pipeline, "mem", capsys)


@pytest.fixture
def db(store):
    con = sqlite3.connect(db_file())
    yield con
    con.close()


@pytest.fixture
def wc(monkeypatch):
    fake = FakeWeightModule()
    monkeypatch.setattr(Veskarim, "wc", fake, raising=False)
    monkeypatch.setattr(Veskarim, "_WEIGHT_CORE_AVAILABLE", True)
    return fake


class ModelsPipeline(StubPipeline):
    """A stand-in pipeline holding the library's real models, as the pipeline holds them."""

    confidence_threshold = 0.45

    def __init__(self, vocab=30, d_model=8, n_heads=2, classes=3, hidden=8, calibrate=True, seed=1):
        super().__init__(classes)
        self.model2 = Veskarim.Transformer(vocab, d_model=d_model, n_heads=n_heads, num_classes=classes)
        self.network_model = Veskarim.LSTMNetwork(self, 1, hidden, 1, seed=seed)
        self.lstm_engine = Veskarim.LSTMEngine(self, self.network_model)
        if calibrate:
            rng = np.random.default_rng(seed)
            self.lstm_engine.calibrate([rng.random((6, 1)) for _ in range(8)], list(rng.random(8)))

    def QVR_Encoder(self, x):
        return 0.3


ARCHIVE_KEYS = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed",
                "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]


def model_state(p):
    """Copies of everything a weight save keeps, for exact comparison."""
    net, eng = p.network_model, p.lstm_engine
    state = {k: getattr(p.model2, k).copy() for k in ARCHIVE_KEYS}
    state.update(W=net.cell.W.copy(), b=net.cell.b.copy(), by=net.by.copy(),
                 Wy=None if net.Wy is None else net.Wy.copy(), mean=eng.residual_mean, std=eng.residual_std,
                 n=eng.n_samples, q=dict(getattr(eng, "quantiles", {})))
    return state


def same_state(a, b):
    return a.keys() == b.keys() and all(
        (x is None and y is None) or (isinstance(x, np.ndarray) and np.array_equal(x, y)) or x == y
        for x, y in ((a[k], b[k]) for k in a))


def scramble(p):
    """Changes every saved value of the live models (in place)."""
    for k in ARCHIVE_KEYS:
        getattr(p.model2, k)[...] = 7.0
    p.network_model.cell.W[...] = 7.0
    p.network_model.cell.b[...] = 7.0
    p.network_model.by[...] = 7.0
    p.lstm_engine.residual_mean = 7.0
    p.lstm_engine.residual_std = 7.0


@pytest.fixture
def models():
    return ModelsPipeline()


@pytest.fixture
def mstore(models, capsys):
    return quiet_store(models, "pipe", capsys)
