"""The recurrent set-up: ensemble confidence targets against the models' own
probabilities, verified answers as extra samples, the sample shapes, the small
readings and texts, and lstm_setup_inference's split, state and report lines
against Python's format()."""
import threading

import numpy as np
import pytest

import Veskarim
from pipehelp import lines


@pytest.fixture
def p(capsys):
    pipe = Veskarim.IntegratedPipeline()
    capsys.readouterr()
    return pipe


def trained_mlp(p, X, classes):
    p.initialize_model_(X, X.shape[1], classes)
    p.model3.train(X, np.eye(classes)[np.arange(len(X)) % classes], epochs=30, verbose=False)
    return p.model3


# ---- small readings and texts -----------------------------------------------------------------------

CUBE = np.arange(24.0).reshape(2, 3, 4)


@pytest.mark.parametrize("arr, expected", [
    (5, 5.0), ([1, 2, 3], 3.0), ([[1, 2], [3, 4]], 3.0), (CUBE, CUBE[-1, 0, 0]),
    (np.arange(6.0).reshape(2, 3, 1, 1), 3.0), (np.float32(2.5), 2.5),
])
def test_get_last_scalar(p, arr, expected):
    assert p._get_last_scalar(arr) == expected


@pytest.mark.parametrize("arr", [[], np.zeros((2, 0)), np.zeros((0, 3, 2))])
def test_get_last_scalar_of_an_empty_axis(p, arr):
    with pytest.raises(IndexError):
        p._get_last_scalar(arr)


@pytest.mark.parametrize("mapping", [
    {"Low": 0.1, "Moderate": 0.2, "High": 0.65, "Extreme": 0.05},
    {"Low": 0.125, "High": 0.875},
    {"a": 0.005, "b": 0.015, "c": 0.025},
    {},
])
def test_format_label_confidence_matches_format(p, mapping):
    assert p._format_label_confidence(mapping) == "  ".join(f"{k}={v:.0%}" for k, v in mapping.items())


# ---- verified answers as extra samples ----------------------------------------------------------------

class CacheStub:
    def __init__(self, entries):
        self.cache = entries


def entry(hits, conf, pred, x):
    return {"hit_count": hits, "confidence": conf, "prediction": pred, "x_mlp": x}


def test_cache_samples_best_first(p):
    p.accurate_cache_lookup = CacheStub({
        "a": entry(3, 0.7, 1, [1.0, 0.0]),
        "b": entry(5, 0.1, "work", [2.0, 0.0]),
        "c": entry(3, 0.9, 2.5, [3.0, 0.0]),
        "d": entry(0, 1.0, 1, [4.0, 0.0]),
        "e": {"confidence": 0.99, "prediction": 1, "x_mlp": [5.0, 0.0]},  # no hit count: 0
    })
    X, Y = p._extract_cache_samples_for_lstm(10)
    np.testing.assert_array_equal(X, [[2.0, 0.0], [3.0, 0.0], [1.0, 0.0]])
    np.testing.assert_array_equal(Y, [0.1, 2.5, 1.0])  # a label text contributes its confidence
    X2, Y2 = p._extract_cache_samples_for_lstm(2)
    np.testing.assert_array_equal(X2, X[:2])


@pytest.mark.parametrize("entries, count", [({}, 5), ({"a": entry(0, 0.9, 1, [1.0])}, 5), ({"a": entry(2, 0.9, 1, [1.0])}, 0)])
def test_cache_samples_empty(p, entries, count):
    p.accurate_cache_lookup = CacheStub(entries)
    X, Y = p._extract_cache_samples_for_lstm(count)
    assert X.shape == (0,) and Y.shape == (0,)


def test_cache_samples_of_the_real_cache(p):
    p.accurate_cache_lookup.add_verified([0.1, 0.2, 0.3], None, 1, 0.8, None)
    X, Y = p._extract_cache_samples_for_lstm(4)  # an answer never hit is not taken
    assert X.shape == (0,) and Y.shape == (0,)


# ---- samples ---------------------------------------------------------------------------------------

def sample_lines(capsys):
    return [x for x in lines(capsys) if x.startswith("[")]


def test_set_lstm_samples_shapes(p, capsys):
    X, Y = p._set_lstm_samples(np.ones((12, 70)), np.eye(5)[np.arange(12) % 5])
    assert X.shape == (12, 70, 1) and Y.shape == (12, 5, 1)
    assert sample_lines(capsys) == ["[=] Successfully set up LSTM Samples:", "[=] X.shape: (12, 70, 1)",
                                    "[=] Y.shape: (12, 5, 1)"]


@pytest.mark.parametrize("flag, message", [(True, True), (False, False)])
def test_set_lstm_samples_of_a_number(p, capsys, flag, message):
    X, Y = p._set_lstm_samples(3.0, 1.0, use_cache_augmentation=flag)
    assert X.shape == (1,) and Y.shape == (1,)
    out = sample_lines(capsys)
    assert out[0].startswith("[!] Error in seeting LSTM Samples: ") is message


def test_set_lstm_samples_of_ragged_rows(p, capsys):
    with pytest.raises(ValueError):
        p._set_lstm_samples([[1.0, 2.0], [3.0]], [0, 1])
    assert capsys.readouterr().out.startswith("[!] Error in seeting LSTM Samples: ")


def test_few_samples_take_verified_answers_with_scalar_targets(p, capsys):
    p.accurate_cache_lookup = CacheStub({"a": entry(2, 0.9, 1, [0.5, 0.5, 0.5]), "b": entry(1, 0.8, "x", [0.1, 0.2, 0.3])})
    X, Y = p._set_lstm_samples(np.ones((3, 3)), np.eye(2)[[0, 1, 1]])
    assert X.shape == (5, 3, 1) and Y.shape == (5, 1)
    np.testing.assert_array_equal(Y[:, 0], [0, 1, 1, 1, 0.8])
    out = sample_lines(capsys)
    assert "[=] Only 3 samples — augmenting from accurate_cache (has 2 verified entries)" in out
    assert "[=] Augmented to 5 samples using 2 verified cache entries" in out


# ---- the ensemble confidence ------------------------------------------------------------------------

# The second shape makes the classifier's pass run in blocks of samples.
@pytest.mark.parametrize("n, steps, width, heads", [(6, 5, 8, 2), (600, 16, 32, 4)])
def test_confidence_is_the_mean_of_both_models(p, capsys, n, steps, width, heads):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(n, 4))
    mlp = trained_mlp(p, X, 3)
    p.model2 = Veskarim.Transformer(vocab_size=5, d_model=width, n_heads=heads, num_classes=3)
    ids = rng.normal(size=(n, steps, width))
    y = np.arange(n) % 3
    conf = p._get_ensemble_confidence_for_true_class(X, y.reshape(-1, 1), ids)
    a = mlp.forward(X)[np.arange(n), y]
    b = p.model2.forward(ids, embedded=True, training=False)[0][np.arange(n), y]
    np.testing.assert_allclose(conf, np.maximum((a + b) / 2, 0.001))
    only = p._get_ensemble_confidence_for_true_class(X, y)
    np.testing.assert_allclose(only, np.maximum(a, 0.001))
    assert capsys.readouterr().out.count("[⚠️]") == 0


def test_confidence_of_the_pipelines_own_sequences_in_any_form(p, capsys):
    # The training road hands the classifier the sequences sequence_encoding
    # made, which it reads in place: every other form of them gives the same.
    texts = [f"title {i % 50} word{i % 7} app" for i in range(300)]  # a pass in blocks
    p.text_encoder(texts)
    p.model2 = Veskarim.Transformer(vocab_size=len(p.vocab), d_model=32, n_heads=4, num_classes=3)
    seq = p.sequence_encoding(texts, max_len=16)
    X = np.random.default_rng(4).normal(size=(300, 4))
    trained_mlp(p, X, 3)
    y = np.arange(300) % 3
    want = p._get_ensemble_confidence_for_true_class(X, y, seq.copy())
    for form in (seq, np.asfortranarray(seq), seq.tolist()):
        np.testing.assert_array_equal(p._get_ensemble_confidence_for_true_class(X, y, form), want)
    assert capsys.readouterr().out.count("[⚠️]") == 0


def test_out_of_range_class_contributes_nothing(p, capsys):
    X = np.random.default_rng(4).normal(size=(3, 4))
    mlp = trained_mlp(p, X, 3)
    conf = p._get_ensemble_confidence_for_true_class(X, [5, -1, 1], eps=0.01)
    assert conf[0] == 0.01 and conf[1] == 0.01
    assert conf[2] == max(mlp.forward(X)[2, 1], 0.01)
    out = capsys.readouterr().out
    assert "[⚠️] Sample 0: true_class=5 out of range for MLP output width 3 — skipping MLP contribution" in out


def test_alignment_and_skipped_classifier(p, capsys):
    X = np.random.default_rng(5).normal(size=(10, 4))
    trained_mlp(p, X, 2)
    p.model2 = Veskarim.Transformer(vocab_size=5, d_model=8, n_heads=2, num_classes=2)
    conf = p._get_ensemble_confidence_for_true_class(X, np.zeros(8, dtype=int), np.zeros((10, 3, 8)))
    assert conf.shape == (8,)
    out = capsys.readouterr().out
    assert "X has 10 samples but Y has 8 — aligning to the shorter length" in out
    assert "[⚠️] input_ids length (10) != n_samples (8) for ensemble confidence — Transformer contribution will be skipped" in out


@pytest.mark.parametrize("model2_classes, expected", [(3, [0.001, 0.5, 1.0]), (None, [0.001, 1.0, 1.0])])
def test_fallback_without_usable_models(p, capsys, model2_classes, expected):
    if model2_classes:
        p.model2 = Veskarim.Transformer(vocab_size=5, d_model=8, n_heads=2, num_classes=model2_classes)
    conf = p._get_ensemble_confidence_for_true_class([[0.2, 0.5], [0.1, 0.1], [0.3, 0.3]], [0, 1, 2])
    np.testing.assert_allclose(conf, expected)
    assert "falling back to normalized raw class index as target" in capsys.readouterr().out


def test_width_mismatch_skips_the_dense_network(p, capsys):
    trained_mlp(p, np.ones((4, 7)), 2)
    p._get_ensemble_confidence_for_true_class(np.ones((4, 6)), [0, 1, 0, 1])
    assert "[⚠️] MLP forward failed in ensemble confidence: " in capsys.readouterr().out


class Stop(BaseException):
    """An error outside the host's Exception family, as a cancellation raises."""


class Failing:
    """A dense network whose forward raises the given error."""

    layers = [type("Layer", (), {"W": np.ones((6, 2))})()]

    def __init__(self, error):
        self.error = error

    def forward(self, x, y=None):
        raise self.error


@pytest.mark.parametrize("error, escapes", [(ValueError("bad rows"), None), (Stop("stop"), Stop),
                                            (KeyboardInterrupt(), KeyboardInterrupt)])
def test_a_failing_network_is_skipped_but_a_base_exception_passes(p, capsys, error, escapes):
    p.model3 = Failing(error)
    if escapes:
        with pytest.raises(escapes):
            p._get_ensemble_confidence_for_true_class(np.ones((4, 6)), [0, 1, 0, 1])
        return
    p._get_ensemble_confidence_for_true_class(np.ones((4, 6)), [0, 1, 0, 1])
    assert ("[⚠️] MLP forward failed in ensemble confidence: bad rows — MLP contribution will be skipped"
            in capsys.readouterr().out)


# ---- lstm_setup_inference ----------------------------------------------------------------------------

@pytest.fixture
def ready(p):
    p.lstm_training_epochs = 3
    X = np.random.default_rng(6).uniform(size=(10, 5))
    trained_mlp(p, X, 2)
    return p, X, np.eye(2)[np.arange(10) % 2]


@pytest.mark.parametrize("use_transformer", [True, False])
def test_setup_report_and_state(ready, capsys, use_transformer):
    p, X, Y = ready
    p.use_transformer = use_transformer
    p.lstm_setup_inference(X, Y)
    out = lines(capsys)
    start = out.index("===== LSTM SETUP INFERENCE =====")
    assert out[start - 2:start] == ["", "======================================================="]
    head = out.index("[= LSTM INSIGHT =] Per-sample confidence report:")
    assert out[head + 1] == (f"[*] {'#':<4} {'Predicted':>10} {'Actual':>10} [*] {'Confidence':>12} "
                             f"{'Gate Uncert':>13} [*] {'90% Interval':>20}  Label Confidence")
    assert out[head + 2] == "  " + "─" * 100
    rows = out[head + 3:out.index("[=+=] ==== STATUS REPORT ====")]
    assert len(rows) == 2 and rows[0].startswith("  0    ") and rows[1].startswith("  1    ")
    report = p.cache["lstm_result"]
    assert rows[1].endswith(p._format_label_confidence(report["label_confidence"]))
    assert f"{report['prediction'][-1]:>+10.4f}" in rows[1]
    assert set(p.cache["label_bins"]) <= {"Low", "Moderate", "High", "Extreme", "Base"}
    assert isinstance(p.lstm_engine, Veskarim.LSTMEngine) and p.lstm_n_samples > 0
    assert "    Label confidence      : " + repr(p.cache["lstm_result"]["label_confidence"]) != ""
    assert out[-1].startswith("    Label confidence      : {")


def test_setup_without_samples_changes_nothing(p):
    before = p.lstm_n_samples
    with pytest.raises((IndexError, ValueError)):
        p.lstm_setup_inference(np.zeros((0, 3)), np.zeros((0, 2)))
    assert p.lstm_engine is None and p.lstm_n_samples == before and "lstm_result" not in p.cache


# ---- the engine the pipeline shows is always whole ---------------------------------------------------

def test_setup_publishes_the_engine_only_after_its_calibration(ready, monkeypatch):
    p, X, Y = ready
    seen = []

    class Watched(Veskarim.LSTMEngine):
        def fit_stm(self, *a, **kw):
            seen.append(("fit_stm", p.lstm_engine is self))
            return super().fit_stm(*a, **kw)

        def calibrate(self, *a, **kw):
            seen.append(("calibrate", p.lstm_engine is self))
            return super().calibrate(*a, **kw)

    monkeypatch.setattr(Veskarim, "LSTMEngine", Watched)
    p.lstm_setup_inference(X, Y)
    assert seen == [("fit_stm", False), ("calibrate", False)]
    assert isinstance(p.lstm_engine, Watched) and p.lstm_engine.quantiles


def test_setup_that_fails_keeps_the_previous_engine(ready, monkeypatch):
    p, X, Y = ready
    p.lstm_setup_inference(X, Y)
    before = p.lstm_engine

    class Failing(Veskarim.LSTMEngine):
        def calibrate(self, *a, **kw):
            raise RuntimeError("calibration failed")

    monkeypatch.setattr(Veskarim, "LSTMEngine", Failing)
    with pytest.raises(RuntimeError, match="calibration failed"):
        p.lstm_setup_inference(X, Y)
    assert p.lstm_engine is before


def test_readers_beside_repeated_setups_always_meet_a_calibrated_engine(ready):
    # A reader on another thread asks whatever engine the pipeline shows for its
    # interval while the set-up builds, fits and calibrates new ones.
    p, X, Y = ready
    p.lstm_training_epochs = 20
    done, errors, reads = threading.Event(), [], [0]
    seq = X[0].reshape(-1, 1)

    def reader():
        while not done.is_set():
            engine = p.lstm_engine
            if engine is None:
                continue
            try:
                engine.predict(seq)
                reads[0] += 1
            except Exception as e:  # reported below
                errors.append(e)
                return

    t = threading.Thread(target=reader)
    t.start()
    try:
        # Three set-ups at least, and more until the reader has met an engine: on a
        # loaded machine its thread may not be scheduled during the first three.
        for k in range(40):
            if k >= 3 and reads[0] > 0:
                break
            p.lstm_setup_inference(X, Y)
    finally:
        done.set()
        t.join(60)
    assert not t.is_alive() and not errors, errors[:1]
    assert reads[0] > 0
