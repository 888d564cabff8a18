"""transformer_utilities with real models and a store in the test's data
directory: the training path (models trained, weights saved), the
weight-loading path (weights loaded, trained models kept), argument handling,
and the data assembly's feature rows, weak-row report, checksum filler and
label repair."""
import numpy as np
import pytest

import Veskarim
from pipehelp import DATASET, LABELS, TEXTS, lines, rows


def quick(p):
    p.mlp_training_epochs = 150
    p.transformer_training_epochs = 3
    p.lstm_training_epochs = 3
    return p


@pytest.fixture
def p(capsys):
    pipe = quick(Veskarim.IntegratedPipeline())
    pipe.train(TEXTS, [1 if label == "work" else 0 for label in LABELS])
    capsys.readouterr()
    return pipe


def weight_rows():
    return rows("SELECT model_type FROM weight_storage WHERE is_active = 1 ORDER BY id")


def test_training_path_trains_and_saves(p, capsys):
    p.transformer_utilities(datasets=DATASET, rules=[])
    out = lines(capsys)
    assert "🚀 Training Transformer with 12 Samples: " in out
    assert out[-1] == "🎉 All Model Trained!"
    assert any(x.startswith("[=] Transformer Training allowed, Reason: n=12, T=16, ") for x in out)
    # The dense network reads the feature rows' width and tells the classes apart.
    width = p.vocab_size
    assert p.model3.layers[0].W.shape[0] == width and p.model3.layers[-1].W.shape[1] == 2
    probs = p.mlp_predict(TEXTS)
    classes = {"break": 0, "work": 1}
    assert (probs.argmax(axis=1) == [classes[x] for x in LABELS]).mean() >= 0.9
    assert isinstance(p.lstm_engine, Veskarim.LSTMEngine)
    assert {"lstm_result", "label_bins"} <= set(p.cache)
    assert sorted(t for (t,) in weight_rows()) == ["Pipeline", "transformer"]


def test_weight_loading_path_keeps_trained_models(p, capsys):
    p.transformer_utilities(datasets=DATASET, rules=[])
    model2, model3, engine = p.model2, p.model3, p.lstm_engine
    stored = p.model2.output.copy()
    p.model2.output[...] = 0.0
    p.freeze_learning = True
    capsys.readouterr()
    p.transformer_utilities(datasets=DATASET, rules=[])
    out = lines(capsys)
    assert "[=] No suitable condition for training!" in out and "[>] Loading Weights for prediction..." in out
    assert "🎉 All Model Trained!" not in out and not any(x.startswith("🚀 Training Transformer") for x in out)
    assert p.model2 is model2 and p.model3 is model3 and p.lstm_engine is engine
    np.testing.assert_array_equal(p.model2.output, stored)
    assert "[||] Transformer weights loaded!" in out


def test_weight_loading_path_without_models_or_stored_weights(capsys):
    p = quick(Veskarim.IntegratedPipeline())
    p.freeze_learning = True
    # Asked to load and learn nothing, with nothing stored: an error, after the models are built.
    with pytest.raises(ValueError, match="nothing is stored under memory name 'agent_memory' and freeze_learning is set"):
        p.transformer_utilities(datasets=DATASET, rules=[])
    out = lines(capsys)
    assert "[=] No suitable condition for training!" in out
    assert p.model3 is not None and p.lstm_engine is not None
    # The classifier built here embeds every id of the current vocabulary.
    assert p.model2.token_embedding.shape[0] >= len(p.vocab)
    assert p.model2.output.shape[1] == 2


def test_no_arguments_raise_before_printing(capsys):
    p = Veskarim.IntegratedPipeline()
    capsys.readouterr()
    with pytest.raises(ValueError, match=r"^\[!\] y_true samples is None and datasets is not provided! Cannot proceed "
                                         r"with Full Training! \(give datasets="):
        p.transformer_utilities()
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        p.transformer_utilities(*([None] * 13))
    with pytest.raises(TypeError):
        p.transformer_utilities(unknown=1)


class GateProbe(Veskarim.IntegratedPipeline):
    """Records what the classifier's gate is given and refuses."""

    seen = None

    def _should_train_transformer(self, sequence_inputs, X_raw, min_seq_len=3, min_anisotropy=0.35, min_samples=10,
                                  ram_headroom_mb=80):
        type(self).seen = (min_seq_len, min_anisotropy, min_samples, ram_headroom_mb)
        return False, "probe"


@pytest.mark.parametrize("given, expected", [(None, 150), (0, 0), (80, 80)])
def test_headroom_reaches_the_gate(capsys, given, expected):
    p = quick(GateProbe())
    p.train(TEXTS, [1 if x == "work" else 0 for x in LABELS])
    p.transformer_utilities(datasets=DATASET, rules=[], max_ram_used=given)
    assert GateProbe.seen == (3, 0.35, 10, expected)
    out = lines(capsys)
    assert not any(x.startswith("[=] Transformer Training allowed") for x in out)
    assert out[-1] == "🎉 All Model Trained!"


# ---- the data assembly through provided rows ----------------------------------------------------------

class Trains(Veskarim.IntegratedPipeline):
    """A pipeline whose training gate always asks for training."""

    def training_necessary_condition(self, input_ids, x):
        return False


@pytest.fixture
def t(capsys):
    pipe = quick(Trains())
    pipe.train(TEXTS, [1 if label == "work" else 0 for label in LABELS])
    capsys.readouterr()
    return pipe


def provided(p, capsys, X, y, **kw):
    p.transformer_utilities(X_provided=X, y_true=y, **kw)
    return lines(capsys)


def test_provided_rows_width_and_one_hot_labels(t, capsys):
    X = np.random.default_rng(1).uniform(0.1, 1.0, size=(12, 5))
    out = provided(t, capsys, X, np.array([0, 1, 2] * 4))
    assert "[>] Zero ratio in samples: 0.0%" in out
    assert t.model3.layers[0].W.shape[0] == 5 and t.model3.layers[-1].W.shape[1] == 3
    assert "[->] MLP Training skipped due to unproper Y samples." not in out


def test_single_column_warning(t, capsys):
    out = provided(t, capsys, [0.2, 0.4, 0.6, 0.8, 1.0], np.array([0, 1, 0, 1, 0]))
    assert any(x.startswith("[⚠️] input_dim resolved to 1 from X_provided.shape=(5, 1) — ") for x in out)


@pytest.mark.parametrize("y, label_map, skipped, classes", [
    (np.array([0, 1, 1, 0]), {"a": 0, "b": 1}, False, 2),
    (np.array([0, 3, 1, 0]), {"a": 0, "b": 1}, False, 4),          # the count grows to the labels
    (np.array([0.0, 3.0, 1.0, 0.0]), {"a": 0, "b": 1}, False, 4),  # whole floats count as integers
    (np.array([0, 2, 1, 0]), None, False, 3),                      # no label map: the labels decide
    (np.array([0.5, 1.5, 1.0, 0.0]), None, True, None),            # not class indices
    (np.array([-1, 1, 1, 0]), None, True, None),
])
def test_label_repair(t, capsys, y, label_map, skipped, classes):
    X = np.random.default_rng(2).uniform(0.1, 1.0, size=(4, 3))
    out = provided(t, capsys, X, y, label_map=label_map)
    assert ("[->] MLP Training skipped due to unproper Y samples." in out) is skipped
    if skipped:
        assert "[!] Error: One hot encoding failed, please check your Y values and label map for consistency, passing " \
               "raw Y and skipping MLP Training..." in out
    else:
        assert t.model3.layers[-1].W.shape[1] == classes
    assert out[-1] == "🎉 All Model Trained!"


def test_weak_provided_rows_only_report(t, capsys):
    X = np.zeros((10, 3))
    X[:7] = 0.5
    X[7:] = 0.0001
    out = provided(t, capsys, X, np.array([0, 1] * 5))
    assert "[>] Zero ratio in samples: 30.0%" in out
    assert not any(x.startswith("[= ! =]") or "zero rows detected" in x for x in out)


def test_weak_rows_of_texts_refit_and_stay_zero_rows(t, capsys):
    # the dense network learns such texts as their predictions read them
    texts = ["alpha beta", "a", "b", "alpha gamma", "beta gamma"]
    data = list(zip(texts, ["x", "y", "x", "y", "x"]))
    fillers = []
    for _ in range(2):
        t.initialize_fitting(["alpha beta gamma delta"] * 3)
        capsys.readouterr()
        t.transformer_utilities(datasets=data, rules=[], min_signal=0.5)
        out = lines(capsys)
        assert "[>] Zero ratio in samples: 40.0%" in out
        assert "[= ! =] High zero-row ratio (40%), refitting on current batch" in out
        assert "[!] 2 texts hold no term of the vectoriser: their rows stay zero, as their predictions read them" \
            in out
        assert out[-1] == "🎉 All Model Trained!"


def test_model2_of_another_class_count_is_rebuilt(p, capsys):
    p.model2 = Veskarim.Transformer(vocab_size=len(p.vocab) + 5, d_model=32, n_heads=4, num_classes=5)
    p.transformer_utilities(datasets=DATASET, rules=[])
    assert p.model2.output.shape[1] == 2
    assert lines(capsys)[-1] == "🎉 All Model Trained!"


def test_empty_texts_keep_sequences_and_labels_aligned(p, capsys):
    data = DATASET + [("", "work"), ("   ", "break")]
    p.transformer_utilities(datasets=data, rules=[])
    out = lines(capsys)
    assert "🚀 Training Transformer with 12 Samples: " in out
    assert not any("Transformer training skipped" in x for x in out)
    assert out[-1] == "🎉 All Model Trained!"


def test_training_while_other_threads_predict(p, capsys):
    """Training holds the pipeline; predictions from other threads wait for it and then answer."""
    import threading

    p.transformer_utilities(datasets=DATASET, rules=[])
    errors, done = [], threading.Event()

    def predict():
        try:
            while not done.is_set():
                probs = p.mlp_predict(TEXTS[:3])
                assert probs.shape == (3, 2)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    workers = [threading.Thread(target=predict) for _ in range(3)]
    for w in workers:
        w.start()
    try:
        trainer = threading.Thread(target=lambda: p.transformer_utilities(datasets=DATASET, rules=[]))
        trainer.start()
        p.k_fold_cross_validate(np.random.default_rng(0).normal(size=(12, 4)), np.arange(12) % 2, 4, 2, k=3,
                                epochs=5, log_to_diagnostics=False)
        trainer.join()
    finally:
        done.set()
        for w in workers:
            w.join()
    assert not errors
    assert p.model3.layers[0].W.shape[0] == p.vocab_size
