"""k-fold validation of the dense network against scikit-learn (fold sizes,
summed confusion matrix), model3 put back after every ending, the optional
diagnostics recorder found among installed packages only, and
evaluate_mlp_performance's preparation and summary."""
import sys

import numpy as np
import pytest
from sklearn.metrics import confusion_matrix
from sklearn.model_selection import KFold

import Veskarim
from pipehelp import lines


class Folds(Veskarim.IntegratedPipeline):
    """Keeps every fold's network; fails at the fold named by fail_at."""

    fail_at = None

    def initialize_model_(self, X, input_dim, num_classes):
        super().initialize_model_(X, input_dim, num_classes)
        self.nets.append((len(X), self.model3))
        if self.fail_at is not None and len(self.nets) == self.fail_at:
            raise RuntimeError("fold failed")


def data(n=23, classes=3, seed=0):
    rng = np.random.default_rng(seed)
    y = np.arange(n) % classes
    X = rng.normal(size=(n, 4)) + y[:, None]
    return X, np.eye(classes)[y], y


@pytest.fixture
def p(capsys):
    pipe = Folds()
    pipe.nets = []
    pipe.mlp_training_epochs = 60
    pipe.model3 = Veskarim.MLP()
    capsys.readouterr()
    return pipe


@pytest.mark.parametrize("n, k", [(23, 5), (20, 4), (9, 3)])
def test_folds_and_summed_matrix_match_scikit_learn(p, capsys, n, k):
    X, Y, y = data(n)
    before = p.model3
    result = p.k_fold_cross_validate(X, Y, 4, 3, k=k, seed=7, log_to_diagnostics=False)
    assert p.model3 is before
    assert list(result) == ["fold_accuracies", "mean_accuracy", "std_accuracy", "confusion_matrix"]
    ref_sizes = sorted(len(val) for _, val in KFold(n_splits=k).split(X))
    assert sorted(n - m for m, _ in p.nets) == ref_sizes
    # Each fold's trained network, asked again on that fold's rows, gives the summed matrix.
    expected = np.zeros((3, 3), dtype=np.int64)
    accs = []
    for (_, net), (_, _, X_val, y_val) in zip(p.nets, before.k_fold_split(X, Y, k=k, seed=7)):
        truth, pred = y_val.argmax(axis=1), net.forward(X_val).argmax(axis=1)
        cm = confusion_matrix(truth, pred, labels=range(3))
        expected += cm
        accs.append(np.trace(cm) / max(cm.sum(), 1))
    np.testing.assert_array_equal(result["confusion_matrix"], expected)
    assert result["confusion_matrix"].sum() == n
    np.testing.assert_allclose(result["fold_accuracies"], accs)
    assert result["mean_accuracy"] == pytest.approx(np.mean(accs)) and result["std_accuracy"] == pytest.approx(np.std(accs))
    out = [x for x in lines(capsys) if x.startswith("[=] ")]
    assert out[:k] == [f"[=] Fold {i + 1}/{k}: accuracy={a:.2%}" for i, a in enumerate(accs)]
    assert out[k] == f"[=] K-Fold CV complete: {np.mean(accs):.2%} ± {np.std(accs):.2%}"


def test_labels_of_one_axis_and_fewer_folds(p, capsys):
    X, _, y = data(6)
    result = p.k_fold_cross_validate(X, y, 4, 3, k=5, log_to_diagnostics=False)
    assert len(result["fold_accuracies"]) < 5 and result["confusion_matrix"].sum() == 6
    assert [x for x in lines(capsys) if x.startswith("[=] Fold")][0].startswith("[=] Fold 1/5: accuracy=")


@pytest.mark.parametrize("fail_at", [1, 2])
def test_model3_comes_back_after_a_failing_fold(p, fail_at):
    X, Y, _ = data(12)
    before = p.model3
    p.fail_at = fail_at
    with pytest.raises(RuntimeError, match="fold failed"):
        p.k_fold_cross_validate(X, Y, 4, 3, k=3, log_to_diagnostics=False)
    assert p.model3 is before


def test_missing_model3_is_an_attribute_error(capsys):
    p = Veskarim.IntegratedPipeline()
    with pytest.raises(AttributeError):
        p.k_fold_cross_validate(np.zeros((6, 2)), np.zeros(6), 2, 2)
    assert p.model3 is None


RECORDER = """
calls = []
class _Recorder:
    def __init__(self, name):
        self.name = name
    def log_scalar(self, key, value, step=None):
        calls.append((self.name, key, round(value, 6), step))
def get_recorder(name):
    return _Recorder(name)
"""


def test_recorder_comes_from_installed_packages_only(p, tmp_path, monkeypatch):
    X, Y, _ = data(9)
    planted = tmp_path / "cwd"
    planted.mkdir()
    (planted / "tolvic_diagnostics.py").write_text("raise SystemExit('planted module ran')\n")
    monkeypatch.chdir(planted)
    monkeypatch.syspath_prepend(str(planted))
    monkeypatch.delitem(sys.modules, "tolvic_diagnostics", raising=False)
    plain = p.k_fold_cross_validate(X, Y, 4, 3, k=3)  # the planted file is never run
    assert "tolvic_diagnostics" not in sys.modules

    site_dir = tmp_path / "site"
    site_dir.mkdir()
    (site_dir / "tolvic_diagnostics.py").write_text(RECORDER)
    import site

    monkeypatch.setattr(site, "getsitepackages", lambda: [str(site_dir)])
    monkeypatch.setattr(site, "ENABLE_USER_SITE", False)
    result = p.k_fold_cross_validate(X, Y, 4, 3, k=3)
    calls = sys.modules["tolvic_diagnostics"].calls
    monkeypatch.delitem(sys.modules, "tolvic_diagnostics")
    accs = result["fold_accuracies"]
    assert calls == [("agent_memory", "mlp/kfold_accuracy", round(a, 6), i) for i, a in enumerate(accs)] + [
        ("agent_memory", "mlp/kfold_mean_accuracy", round(result["mean_accuracy"], 6), None),
        ("agent_memory", "mlp/kfold_std_accuracy", round(result["std_accuracy"], 6), None),
    ]
    assert len(plain["fold_accuracies"]) == len(accs)


# ---- evaluate_mlp_performance ------------------------------------------------------------------------

@pytest.fixture
def e(p):
    p.model2 = Veskarim.Transformer(vocab_size=4, d_model=8, n_heads=2, num_classes=3)
    return p


def summary(result):
    m, s = result["mean_accuracy"], result["std_accuracy"]
    return [
        "========= MLP Performance Evaluation Summary ============",
        f"[=>] MLP performance evaluation complete: mean accuracy={m:.2%}, std accuracy={s:.2%}",
        "[=>] Confusion matrix:",
        *str(result["confusion_matrix"]).splitlines(),
        f"[=>] Fold accuracies: {result['fold_accuracies']!r}",
        f"[=>] K-Fold CV complete: {m:.2%} ± {s:.2%}",
    ]


def test_evaluate_encodes_index_labels(e, capsys):
    X, _, y = data(12)
    result = e.evaluate_mlp_performance(X, y, {"a": 0, "b": 1, "c": 2}, k=3, seed=1)
    out = lines(capsys)
    assert out[0] == "[>] [train()] y sample is not properly one-hot encoded, one-hot encoding y sample..."
    assert out[1] == ("[=] evaluate_mlp_performance: derived input_dim=4, n_classes=3 from provided X/y "
                      "(shapes: X=(12, 4), y=(12,))")
    assert out[-len(summary(result)):] == summary(result)
    assert result["confusion_matrix"].shape == (3, 3) and result["confusion_matrix"].sum() == 12


def test_evaluate_one_axis_features_and_label_map_growth(e, capsys):
    X = [0.1, 0.9, 0.2, 0.8, 0.3, 0.7]
    e.evaluate_mlp_performance(X, np.array([0, 4, 0, 4, 1, 4]), {"a": 0, "b": 1, "c": 2}, k=2)
    out = lines(capsys)
    assert ("[⚠️] Warning: Proper Y onehot encoding fails, modifying number of classes to exactly match Y values to "
            "do one final one hot encoding...") in out
    assert "[=] evaluate_mlp_performance: derived input_dim=1, n_classes=5 from provided X/y (shapes: X=(6, 1), y=(6,))" in out
    assert not any("n_classes mismatch" in x for x in out)


def test_evaluate_one_hot_rows_of_another_width(e, capsys):
    X, Y, _ = data(8, classes=4)
    result = e.evaluate_mlp_performance(X, Y, None, k=2)
    out = lines(capsys)
    assert not any(x.startswith("[>] [train()]") for x in out)
    assert ("[⚠️] evaluate_mlp_performance: n_classes mismatch — model reports 3, y data implies 4. Using y-derived "
            "value (4) since k-fold must match the ACTUAL labels being evaluated.") in out
    assert result["confusion_matrix"].shape == (4, 4)


def test_evaluate_refuses_unusable_labels(e, capsys):
    with pytest.raises(IndexError, match="whole numbers"):
        e.evaluate_mlp_performance(np.zeros((4, 2)), np.array([0.5, 1.5, 0.5, 1.5]), None)
    assert e.model3 is not None


def test_ctrl_c_during_the_folds_puts_model3_back(p):
    import _thread
    import threading

    X, Y, _ = data(12)
    before = p.model3
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            p.k_fold_cross_validate(X, Y, 4, 3, k=3, epochs=10**8, log_to_diagnostics=False)
    finally:
        timer.join()
    assert p.model3 is before
    assert p.k_fold_cross_validate(X, Y, 4, 3, k=3, epochs=5, log_to_diagnostics=False)["confusion_matrix"].sum() == 12
