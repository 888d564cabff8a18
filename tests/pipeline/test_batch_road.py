"""The batch road on a pipeline trained on a small labelled fixture: a text's
row alone, inside a batch of 32 and from predict_single; the vectoriser and
label state untouched by prediction; an untrained pipeline refused; chunking
and failing chunks (NaN rows, an error for their requests); memory hits that
never reach a model; the model chosen per row with the weak rows alone going
to the fall-back; one store write per chunk, read back from the SQLite file;
the sizing helpers; the block forms of predict_proba and hybrid_prediction;
and the asynchronous entry points."""
import asyncio
import logging
import threading

import numpy as np
import pytest

import Veskarim
from pipehelp import lines
from test_features_tfidf import titles  # labelled window titles of three activities

TRAIN, TEST = titles(0, 60), titles(1, 32)


@pytest.fixture(scope="module")
def data_home(tmp_path_factory):
    return str(tmp_path_factory.mktemp("xdg"))


@pytest.fixture(scope="module")
def trained(data_home):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", data_home)
        pipe = Veskarim.IntegratedPipeline()
    pipe.autonomous = True
    pipe.train([t for t, _ in TRAIN], [str(c) for _, c in TRAIN])
    pipe.text_encoder([t for t, _ in TRAIN])
    pipe.model2 = Veskarim.Transformer(len(pipe.vocab) + 2, d_model=16, n_heads=2, num_classes=3)
    return pipe


@pytest.fixture
def p(trained, capsys):
    trained.memory = {}
    trained.batcher.max_wait_ms = 5
    lines(capsys)
    return trained


def test_a_text_gets_the_same_row_alone_in_a_batch_and_from_predict_single(p):
    texts = [t for t, _ in TEST]
    batch = p.prediction_batch(texts)
    assert batch.shape == (32, 3) and np.allclose(batch.sum(1), 1)
    assert (batch.argmax(1) == [c for _, c in TEST]).mean() >= 0.9
    for k in (0, 13, 31):
        p.memory = {}
        alone = p.prediction_batch([texts[k]])
        p.memory = {}
        single = p.predict_single(texts[k])
        assert np.allclose(alone[0], batch[k]) and np.allclose(single["probabilities"], batch[k])
        # A pipeline that knows its classes by index only names them by the index's text.
        assert single["prediction"] == str(int(batch[k].argmax())) and single["confidence"] == batch[k].max()


def test_prediction_leaves_the_vectoriser_and_label_state_alone(p):
    vocabulary = dict(p.tfidf.vocabulary_)
    state = (p.vocab_size, p.intents, p.reverse_map, p.titles, p.labels, len(p.vocab))
    p.prediction_batch(["a brand new title nobody saw", "zoom call"])
    assert p.tfidf.vocabulary_ == vocabulary
    assert (p.vocab_size, p.intents, p.reverse_map, p.titles, p.labels, len(p.vocab)) == state


def test_an_untrained_pipeline_is_refused(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    fresh = Veskarim.IntegratedPipeline("untrained")
    with pytest.raises(RuntimeError, match="not trained"):
        fresh.prediction_batch(["zoom call"])
    fresh.batcher.max_wait_ms = 0
    with pytest.raises(RuntimeError, match="not trained"):
        fresh.predict_single("zoom call")


def test_chunks_and_a_failing_chunk(p, capsys, monkeypatch):
    monkeypatch.setattr(type(p), "model_memory_gate", lambda self, x, x2: None, raising=False)
    ids = np.array([p.encode(t, p.vocab) for t, _ in TEST[:5]])
    X = p.tfidf.transform([t for t, _ in TEST[:5]]).toarray()
    whole = p._batch_prediction_core(ids, X, 5)
    out = lines(capsys)
    assert out[0] == "[=] Total samples: 5, using batch size: 5, total batches: 1"
    calls = []
    real = Veskarim.IntegratedPipeline._process_batch_chunk

    def chunk(self, chunk_ids, chunk_X):
        calls.append(len(chunk_ids))
        if len(calls) == 2:
            raise KeyError("second chunk")
        return real(self, chunk_ids, chunk_X)

    monkeypatch.setattr(type(p), "_process_batch_chunk", chunk, raising=False)
    p.memory = {}
    got = p._batch_prediction_core(ids, X, [2])
    out = lines(capsys)
    assert calls == [2, 2, 1] and out[0] == "[=] Total samples: 5, using batch size: 2, total batches: 3"
    assert "⚠️ Chunk 2 failed: 'second chunk'" in out
    assert np.isnan(got[2:4]).all() and np.allclose(got[[0, 1, 4]], whole[[0, 1, 4]])
    # Through the batcher the requests of the failed rows receive the chunk's error.
    calls.clear()
    monkeypatch.setattr(p, "_calculate_optimal_batch_size", lambda *a: 2, raising=False)
    rows = {}
    done = threading.Event()
    p.batcher.max_wait_ms = 100
    for k, (t, _) in enumerate(TEST[:5]):
        p.batcher.add_request(t, lambda v, k=k: (rows.__setitem__(k, v), len(rows) == 5 and done.set()))
    assert done.wait(10)
    assert isinstance(rows[2], KeyError) and isinstance(rows[3], KeyError)
    assert all(isinstance(rows[k], np.ndarray) for k in (0, 1, 4))


@pytest.mark.parametrize("value, want", [
    (16, 16), (16.9, 16), (np.array([16]), 16), ([16, 8], 16), (None, 32), ("many", 32), ([], 32),
    (0, 1), (-4, 1),
])
def test_coerce_batch_size(p, value, want):
    assert p._coerce_batch_size(value) == want


def test_chunk_size_rules(p, capsys):
    ids, X = np.zeros((3, 4), dtype=np.int64), np.zeros((3, 2))
    p.memory = {}
    for size, want in [([[16]], 16), ((ids[:2], None), 2), (np.eye(3), 1), (np.array([[0, 1]]), 1)]:
        p._batch_prediction_core(ids, X, size, show_progress=False)
        assert lines(capsys)[0].startswith(f"[=] Total samples: 3, using batch size: {want},")
    assert p._batch_prediction_core(np.zeros((0, 4)), X).shape == (0,)


def test_optimal_batch_size_from_available_memory(p):
    with open("/proc/meminfo") as f:
        avail = next(int(l.split()[1]) * 1024 for l in f if l.startswith("MemAvailable:"))
    ids, X = np.zeros((2, 100), dtype=np.int64), np.zeros((2, 25))
    assert p._calculate_optimal_batch_size(ids, X) == min(64, max(8, int(avail * 0.1 // 1000)))
    assert p._calculate_optimal_batch_size(ids) == min(64, max(8, int(avail * 0.1 // 1024)))
    assert p._calculate_optimal_batch_size(np.zeros((0, 4)), X) == 32


class Stop(BaseException):
    """A host BaseException outside the Exception family."""


class UnreadableRows:
    """Two feature rows whose reading raises `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.error("unreadable row")


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt, Stop])
def test_rows_that_cannot_be_measured_size_by_default_and_an_interrupt_passes(p, error):
    ids = np.zeros((2, 4), dtype=np.int64)
    if issubclass(error, Exception):
        assert p._calculate_optimal_batch_size(ids, UnreadableRows(error)) == 32
    else:
        with pytest.raises(error):
            p._calculate_optimal_batch_size(ids, UnreadableRows(error))


class Counting:
    """A dense network or attention classifier that gives fixed rows and
    counts the rows it was given: the row of an input is its first token id
    (attention) or the arg-max of its feature row (dense)."""

    def __init__(self, rows, attention=False):
        self.rows, self.attention, self.seen = np.asarray(rows, dtype=np.float64), attention, []
        self.output = np.zeros((4, self.rows.shape[1]))
        self.layers = []

    def forward(self, x, y=None, embedded=False, training=True):
        self.seen.append(len(x))
        pick = (lambda r: int(r[0])) if self.attention else (lambda r: int(np.argmax(r)))
        out = np.stack([self.rows[pick(np.asarray(r).ravel()) % len(self.rows)] for r in x])
        return (out, None) if self.attention else out

    def performance_calculation(self, x):
        return 0.75

    def predict(self, ids, embedded=False):
        out, _ = self.forward(ids)
        return out.argmax(1), out, None


@pytest.fixture
def standins(trained, capsys):
    keep = (trained.mlp, trained.model2, trained.memory)
    trained.memory, trained.model3 = {}, None
    yield trained
    trained.mlp, trained.model2, trained.memory = keep
    trained.model3 = None


def test_per_row_choice_and_the_weak_rows_alone_to_the_fallback(standins, capsys):
    p = standins
    p.mlp = Counting([[0.7, 0.1, 0.1, 0.1], [0.3, 0.3, 0.2, 0.2], [0.1, 0.1, 0.1, 0.7]])
    p.model2 = Counting([[0.2, 0.6, 0.1, 0.1], [0.25, 0.25, 0.25, 0.25], [0.05, 0.05, 0.05, 0.85]], attention=True)
    ids = np.array([[0, 5], [1, 5], [2, 5]])
    got = p._process_batch_chunk(ids, np.eye(3))
    # Row 0: the dense network is surer; row 2: the attention classifier; row 1 is weak in both and
    # alone goes to the block probability road, where the models agree on class 0 and the agreeing
    # dense network (0.3) is surer than the classifier's boosted row (0.3 / 1.05).
    assert np.allclose(got[0], [0.7, 0.1, 0.1, 0.1]) and np.allclose(got[2], [0.05, 0.05, 0.05, 0.85])
    assert np.allclose(got[1], [0.3, 0.3, 0.2, 0.2])
    assert p.mlp.seen == [3, 1] and p.model2.seen == [3, 1]  # one pass each over the fresh rows, then the weak row
    assert p.performance_result == 0.75


def test_remembered_rows_never_reach_a_model_and_one_write_per_chunk(standins, capsys):
    p = standins
    p.mlp = Counting([[0.9, 0.05, 0.05], [0.05, 0.9, 0.05], [0.05, 0.05, 0.9]])
    p.model2 = Counting([[0.4, 0.3, 0.3]] * 3, attention=True)
    ids, X = np.array([[0, 5, 0], [1, 0, 0], [2, 0, 5]]), np.eye(3)
    p.memory = {}
    p.modular_prediction_saving(ids[1], X[1], np.array([0.1, 0.2, 0.7]))
    lines(capsys)
    got = p._process_batch_chunk(ids, X)
    assert p.mlp.seen == [2] and np.allclose(got[1], [0.1, 0.2, 0.7])
    out = lines(capsys)
    assert out.count("🚀 Memory Prediction Added!") == 1
    saved = p.memory["TW"]
    assert np.asarray(saved[0]).ndim == 1 and np.asarray(saved[1]).ndim == 1  # 1-D rows: the form the store keeps
    assert np.allclose(saved[1], got[0])
    # A fully remembered chunk runs no model.
    p.mlp.seen.clear()
    p.memory = {}
    p.modular_prediction_saving(ids[0], X[0], np.array([0.5, 0.5, 0.0]))
    assert np.allclose(p._process_batch_chunk(ids[:1], X[:1]), [[0.5, 0.5, 0.0]]) and p.mlp.seen == []


def test_a_saved_pair_survives_the_store(trained, data_home, monkeypatch, capsys):
    p = trained
    p.memory = {}
    p.prediction_batch([TEST[0][0]])
    # A pipeline of the same memory name on the same SQLite file reads the pair back.
    monkeypatch.setenv("XDG_DATA_HOME", data_home)
    saved = {k: [np.asarray(x) for x in v] for k, v in p.memory.items()}
    again = Veskarim.IntegratedPipeline(p.memory_name)
    assert set(again.memory) >= {"TW", "MW"}
    for key in ("TW", "MW"):
        back = again.memory[key]
        assert all(np.allclose(np.asarray(b, dtype=float), s) for b, s in zip(back, saved[key]))
    assert not [l for l in lines(capsys) if "Corrupted value" in l]


def test_the_block_probability_road(standins, capsys):
    p = standins
    p.mlp = Counting([[0.5, 0.3, 0.2], [0.1, 0.8, 0.1]])
    p.model2 = Counting([[0.7, 0.2, 0.1], [0.2, 0.5, 0.3]], attention=True)
    ids, X = np.array([[0, 3], [1, 3]]), np.eye(2, 3)
    p._prob_save_count = 0
    got = p._batch_predict_proba(ids, X)
    # Both rows agree: row 0's boosted classifier row is the surer; row 1's dense
    # network (0.8) is surer than the boosted row (0.5455) and stands.
    assert np.allclose(got, [[0.7368, 0.1754, 0.0877], [0.1, 0.8, 0.1]], atol=1e-4)
    assert p._prob_save_count == 1 and lines(capsys).count("🚀 Memory Probability Added!") == 1
    # Every row remembered: the remembered rows, not None.
    p.memory = {}
    p.modular_probability_saving(ids[0], X[0], np.array([0.2, 0.2, 0.6]))
    assert np.allclose(p._batch_predict_proba(ids[:1], X[:1]), [[0.2, 0.2, 0.6]])


class Fixed:
    """Models giving set rows title by title: the dense network's forward rows,
    or the attention classifier's predict answer (classes, rows, attention weights)."""

    def __init__(self, rows, attn=None):
        self.rows = np.asarray(rows, dtype=np.float64)
        self.attn = None if attn is None else np.asarray(attn, dtype=np.float64)
        self.output = np.zeros((4, self.rows.shape[1]))
        self.layers = []

    def forward(self, x, y=None, embedded=False, training=True):
        return self.rows[: len(x)]

    def predict(self, ids, embedded=False):
        return self.rows.argmax(1)[: len(ids)], self.rows[: len(ids)], self.attn


def title_by_title(p, ids, X, calibrate):
    """The fresh titles' probability rows worked out one title at a time: the
    classifier's row boosted where its class is the dense network's, else
    `calibrate`d towards the dense network's class; the dense row where it is surer."""
    classes = p._get_num_classes()
    _, trans, attn = p.model2.predict(ids)
    trans = np.atleast_2d(np.asarray(trans, dtype=float))
    dense = p.model3 if p.model3 is not None else p.mlp
    mlp = np.atleast_2d(np.asarray(dense.forward(X), dtype=float))
    out = np.zeros((len(ids), classes))
    for k in range(len(ids)):
        t, m = (int(r.argmax()) for r in (trans[min(k, len(trans) - 1)], mlp[min(k, len(mlp) - 1)]))
        t, m = (0 if c >= classes else c for c in (t, m))
        if t != m:
            r = np.atleast_2d(np.asarray(calibrate(trans[k:k + 1], [m], None if attn is None else attn[k:k + 1],
                                                   ids[k:k + 1]), dtype=float))[0]
            row = np.zeros(classes)
            row[: min(classes, r.size)] = r[:classes]
        else:
            row = trans[min(k, len(trans) - 1)].copy()
            row[t] = min(row[t] * 1.2, 0.95)
            s = row.sum()
            row /= s if s > 1e-08 else 1.0
        if mlp.shape[1] == classes and mlp[min(k, len(mlp) - 1)].max() > row.max():
            row = mlp[min(k, len(mlp) - 1)]
        out[k, : min(classes, row.size)] = row[:classes]
    return out


ATTN = np.random.default_rng(3).random((4, 5, 5))

BLOCKS = {
    # Agreement (boosted, the dense row surer on row 2) and disagreement over attention weights.
    "agree and disagree": ([[0.7, 0.2, 0.1], [0.2, 0.5, 0.3], [0.1, 0.1, 0.8], [0.3, 0.6, 0.1]],
                           [[0.5, 0.3, 0.2], [0.6, 0.3, 0.1], [0.05, 0.05, 0.9], [0.2, 0.3, 0.5]], ATTN),
    # Ties go to the first class on each side; a flat row.
    "ties": ([[0.4, 0.4, 0.2], [1 / 3] * 3, [0.2, 0.4, 0.4]], [[0.2, 0.4, 0.4], [0.5, 0.25, 0.25], [0.4, 0.4, 0.2]],
             ATTN[:3]),
    "no attention": ([[0.7, 0.2, 0.1], [0.2, 0.5, 0.3]], [[0.1, 0.2, 0.7], [0.2, 0.5, 0.3]], None),
    "fewer attention rows than titles": ([[0.7, 0.2, 0.1], [0.2, 0.5, 0.3], [0.6, 0.3, 0.1]],
                                         [[0.1, 0.2, 0.7], [0.5, 0.2, 0.3], [0.3, 0.3, 0.4]], ATTN[:1]),
    # A narrower classifier row is padded; a class past the count reads as class 0.
    "narrower classifier": ([[0.6, 0.4], [0.3, 0.7], [0.45, 0.55]], [[0.2, 0.5, 0.3], [0.6, 0.1, 0.3], [0.2, 0.5, 0.3]],
                            ATTN[:3]),
    "class past the count": ([[0.1, 0.1, 0.1, 0.7], [0.1, 0.6, 0.2, 0.1]], [[0.6, 0.2, 0.2], [0.4, 0.3, 0.3]],
                             ATTN[:2]),
    # Entries with axes of length 1, which the measure drops: one head, a single
    # row (read as a column), a single value (measured by the host's road).
    "one head": ([[0.7, 0.2, 0.1], [0.2, 0.5, 0.3], [0.6, 0.3, 0.1]],
                 [[0.1, 0.2, 0.7], [0.5, 0.2, 0.3], [0.3, 0.3, 0.4]], ATTN[:3, None]),
    "entries of one row": ([[0.7, 0.2, 0.1], [0.2, 0.5, 0.3]], [[0.1, 0.2, 0.7], [0.5, 0.2, 0.3]], ATTN[:2, :1]),
    "entries of one value": ([[0.7, 0.2, 0.1], [0.2, 0.5, 0.3]], [[0.1, 0.2, 0.7], [0.5, 0.2, 0.3]],
                             ATTN[:2, :1, :1]),
}


@pytest.mark.parametrize("name", BLOCKS)
def test_the_block_probability_road_equals_the_title_by_title_road(standins, capsys, name):
    p = standins
    trans, mlp, attn = BLOCKS[name]
    p.model2, p.mlp = Fixed(trans, attn), Fixed(mlp)
    n = len(trans)
    ids, X = np.arange(n * 2).reshape(n, 2) + 1, np.eye(n, 4)
    own = Veskarim.IntegratedPipeline._calibrate_probs.__get__(p)
    want = title_by_title(p, ids, X, own)
    want_temperature = p.temperature
    p._prob_save_count = 0
    assert np.array_equal(p._batch_predict_proba(ids, X), want)
    assert p.temperature == want_temperature  # left by the last disagreeing title, as one call per title leaves it
    assert np.allclose(p.memory["TP"][1], want[0])  # the first fresh row stored


@pytest.mark.parametrize("empty", ["classifier", "dense"])
def test_models_giving_no_rows_fail_the_block_rather_than_read_past_it(standins, capsys, empty):
    p = standins
    rows = [[0.7, 0.2, 0.1], [0.2, 0.5, 0.3]]
    p.model2 = Fixed(np.zeros((0, 3)) if empty == "classifier" else rows, ATTN[:2])
    p.mlp = Fixed(np.zeros((0, 3)) if empty == "dense" else rows)
    lines(capsys)
    assert p._batch_predict_proba(np.array([[1, 2], [3, 4]]), np.eye(2, 4)) is None
    assert "[⚠️] Error occured in probabilities batching: the models gave no rows for the fresh samples" in lines(capsys)


def test_the_block_probability_road_over_real_models_memory_and_a_replaced_calibration(trained, capsys):
    p = trained
    p.memory = {}
    texts = [t for t, _ in TEST] + ["", "qqzx vvkw"]  # an empty title and one of unknown words
    ids = np.array([p.encode(t, p.vocab) for t in texts])
    X = np.asarray(p.tfidf.transform(texts).toarray(), dtype=float)
    own = Veskarim.IntegratedPipeline._calibrate_probs.__get__(p)
    want = title_by_title(p, ids, X, own)
    classes = want.shape[1]
    mlp = np.atleast_2d((p.model3 if p.model3 is not None else p.mlp).forward(X))
    disagree = int((p.model2.predict(ids)[1].argmax(1) != mlp.argmax(1)).sum())
    assert 0 < disagree < len(texts)  # both roads are taken
    assert np.array_equal(p._batch_predict_proba(ids, X), want)
    # A remembered title answers from the memory; the others are worked out as before.
    p.memory = {}
    p.modular_probability_saving(ids[5], X[5], np.array([0.2, 0.3, 0.5]))
    got = p._batch_predict_proba(ids, X)
    fresh = np.arange(len(texts)) != 5
    assert np.array_equal(got[5], [0.2, 0.3, 0.5]) and np.array_equal(got[fresh], title_by_title(p, ids[fresh],
                                                                                                   X[fresh], own))
    # A replaced calibration is asked once per disagreeing title, in order, and its rows are used.
    calls = []

    def calibrate(probs, target, attn, input_ids):
        calls.append(int(input_ids[0][0]))
        return np.full((1, classes + 1), 1.0 / classes)

    p.memory = {}
    p._calibrate_probs = calibrate
    try:
        want = title_by_title(p, ids, X, calibrate)
        calls.clear()
        assert np.array_equal(p._batch_predict_proba(ids, X), want)
    finally:
        del p._calibrate_probs
    assert len(calls) == disagree
    # A replaced attention measure is asked once per disagreeing title, and its answers are used.
    p.memory = {}
    want = title_by_title(p, ids, X, own)
    measured = []
    own_measure = Veskarim.IntegratedPipeline.anisotropy_measurement.__get__(p)
    p.anisotropy_measurement = lambda x: measured.append(np.shape(x)) or own_measure(x)
    try:
        p.memory = {}
        assert np.array_equal(p._batch_predict_proba(ids, X), want)
        assert len(measured) == disagree
        # The one-title calibration asks the replaced measure too: both roads use its answers.
        p.anisotropy_measurement = lambda x: 0.0
        p.memory = {}
        want = title_by_title(p, ids, X, own)
        p.memory = {}
        assert np.array_equal(p._batch_predict_proba(ids, X), want)
    finally:
        del p.anisotropy_measurement


def test_the_memory_gate_gives_private_1d_rows(standins):
    p = standins
    p.mlp = Counting([[0.5, 0.5, 0.0]])
    p.model2 = Counting([[0.5, 0.5, 0.0]], attention=True)
    p.memory = {}
    p.modular_prediction_saving(np.array([9, 9]), np.zeros(2), np.array([[0.1, 0.2, 0.7]]))
    got = p._batch_model_memory_gate(np.array([[1, 0], [9, 9], [0, 1]]), np.zeros((3, 2)))
    assert got[0] is None and got[2] is None and got[1].ndim == 1
    got[1][0] = 5.0
    assert np.asarray(p.memory["TW"][1]).ravel()[0] == 0.1


def test_predict_async_leaves_the_value_for_get_result(p):
    seen = []
    i = p.predict_async(TEST[0][0], seen.append)
    assert isinstance(i, int) and len(seen) == 1 and seen[0].shape == (3,)
    j = p.predict_async(TEST[1][0])
    assert p.batcher.get_result(j).shape == (3,)


def test_a_broken_batcher_gives_none(p, capsys, monkeypatch):
    keep = p.batcher
    p.batcher = None
    try:
        assert p.predict_async("x") is None and p.predict_single("x") is None
        out = lines(capsys)
        assert len(out) == 2 and all(l.startswith("[=] error in automatic batcher: ") for l in out)
    finally:
        p.batcher = keep


class WithoutTruth:
    """A callback whose truth value cannot be told: asking raises `error`."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error("no truth value")


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt, Stop])
def test_a_failure_of_the_batcher_call_is_printed_and_an_interrupt_passes(p, capsys, error):
    if issubclass(error, Exception):
        assert p.predict_async("x", WithoutTruth(error)) is None
        assert lines(capsys) == ["[=] error in automatic batcher: no truth value"]
    else:
        with pytest.raises(error):
            p.predict_async("x", WithoutTruth(error))
        assert lines(capsys) == []


def test_predict_batch_async(p):
    with pytest.raises(TypeError):
        p.predict_batch_async(("a", "b"))
    seen = []
    threads = []
    real = Veskarim.IntegratedPipeline._process_batch_chunk

    async def main():
        loop_thread = threading.get_ident()
        rows = await p.predict_batch_async([t for t, _ in TEST[:4]], seen.append)
        return loop_thread, rows

    def chunk(self, ids, X):
        threads.append(threading.get_ident())
        return real(self, ids, X)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(type(p), "_process_batch_chunk", chunk, raising=False)
        loop_thread, rows = asyncio.run(main())
    assert rows.shape == (4, 3) and seen[0] is rows
    assert threads and loop_thread not in threads  # the batch ran on the shared executor


class Agent:
    use_async = True

    def __init__(self, answer):
        self.answer = answer

    async def request_prediction_async(self, agent_id, text, timeout=30.0, callback=None):
        if isinstance(self.answer, Exception):
            raise self.answer
        await asyncio.sleep(self.answer)
        return {"agent": agent_id, "text": text, "timeout": timeout}


def test_the_agent_road_of_predict_async_await(p, caplog, capsys):
    caplog.set_level(logging.ERROR, logger="Veskarim")
    keep = p.distribution
    try:
        p.distribution = Agent(0)
        assert asyncio.run(p.predict_async_await("hi", timeout=3)) == {"agent": "local", "text": "hi", "timeout": 3}
        p.distribution = Agent(5)
        with pytest.raises(TimeoutError, match=r"^\[-\] Prediction timed out after 0\.5s$"):
            asyncio.run(p.predict_async_await("hi", timeout=-4.5))
        boom = KeyError("peer down")
        p.distribution = Agent(boom)
        with pytest.raises(KeyError) as err:
            asyncio.run(p.predict_async_await("hi"))
        assert err.value is boom and "[-] Async prediction failed: 'peer down'" in caplog.messages
        assert "KeyError: 'peer down'" in capsys.readouterr().err
    finally:
        p.distribution = keep
    # Without an asynchronous agent the batcher's delivery completes it.
    got = asyncio.run(p.predict_async_await(TEST[2][0]))
    assert set(got) == {"prediction", "confidence", "probabilities"}
