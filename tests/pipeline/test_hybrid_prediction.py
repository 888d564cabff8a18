"""hybrid_prediction with a hand-set ensemble: the console dialogue through a
monkeypatched input (exact "Y", a method name, an empty answer), the
autonomous road, the remembered answer only for the query whose agreement was
found, a given X kept while only y is derived, a list batch on the batch road, and the saved
memory read back with sqlite3."""
import builtins
import json

import numpy as np
import pytest

import Veskarim
from pipehelp import ColumnPipeline, lines, rows

MENU = ["= Prediction Method needed: ", "[1]. dynamic", "[2]. meta", "[3]. attention",
        "[-] Autonomous prediction give the model full control of its dynamic prediction, without any user input."]


class Ensemble:
    def __init__(self):
        self.calls = []

    def predict_ensemble(self, input_ids, X, y, method="dynamic", embedded=False):
        if method not in ("dynamic", "meta", "attention"):
            raise ValueError("Invalid ensemble method!")
        self.calls.append((method, np.asarray(X).tolist(), np.asarray(y).tolist(), embedded))
        return np.array([[0.25, 0.75]]), {}


class Pipeline(ColumnPipeline):
    def feature_generation(self, rules, dataset):
        return np.array([[9.0, 9.0]]), np.array([1]), None, None


@pytest.fixture
def p(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe = Pipeline("mem")
    pipe.ensemble = Ensemble()
    lines(capsys)
    return pipe


def answers(monkeypatch, *given):
    asked, queue = [], list(given)
    monkeypatch.setattr(builtins, "input", lambda prompt="": asked.append(prompt) or queue.pop(0))
    return asked


IDS, X, Y = np.array([[3, 4, 0]]), np.array([[0.5, 0.25]]), np.array([0])


@pytest.mark.parametrize("given, method, autonomous", [
    (("Y",), "dynamic", True), (("y", "meta"), "meta", False), (("N", ""), "dynamic", False),
])
def test_console_dialogue(p, capsys, monkeypatch, given, method, autonomous):
    asked = answers(monkeypatch, *given)
    got = p.hybrid_prediction(None, IDS, None, X=X, y=Y)
    assert np.allclose(got, [[0.25, 0.75]]) and p.ensemble.calls[-1][0] == method
    assert p.autonomous is autonomous and len(asked) == len(given)
    out = lines(capsys)
    assert out[0] == "🔄 No Matching Memory!" and out[1:6] == MENU and out[-1] == "🚀 Memory Added!"
    assert ("|| Invalid Method.. returning to dynamic prediction.." in out) == (given == ("N", ""))
    stored = rows("SELECT model_data, model_type FROM model_storage WHERE memory_name = 'mem' AND is_active = 1")
    assert stored[0][1] == "prediction" and set(json.loads(stored[0][0])) >= {"TW", "MW"}


def test_an_unknown_method_reaches_the_caller(p, monkeypatch):
    answers(monkeypatch, "N", "2")
    with pytest.raises(ValueError, match="Invalid ensemble method"):
        p.hybrid_prediction(None, IDS, None, X=X, y=Y)


def test_autonomous_and_features(p, capsys):
    p.autonomous = True
    p.hybrid_prediction(None, IDS, None, X=X)  # only y is missing: the given X is kept
    method, x, y, embedded = p.ensemble.calls[-1]
    assert (method, x, y, embedded) == ("dynamic", [[0.5, 0.25]], [1], True)
    assert lines(capsys)[1] == "[+] Autonomous dynamic prediction: "
    p.hybrid_prediction(None, IDS, None, y=Y, use_embedded=False)
    assert p.ensemble.calls[-1][1:] == ([[9.0, 9.0]], [0], False)


def test_features_of_the_plain_pipeline(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = Veskarim.IntegratedPipeline("mem")
    p.ensemble, p.autonomous = Ensemble(), True
    p.hybrid_prediction([("alpha", "a")], IDS, ["alpha beta", "gamma delta", "new words here"])
    method, x, y, embedded = p.ensemble.calls[-1]
    assert np.asarray(x).shape == (3, p.vocab_size) and y == [0, 1, 1]


def test_memory_answers_only_the_query_whose_agreement_was_found(p, capsys):
    class Classifier:
        output = np.zeros((4, 2))

        def predict(self, ids, embedded=False):
            return np.array([1]), np.array([[0.2, 0.8]]), np.full((1, 1, 2, 2), 0.5)

    class Dense:
        layers = []

        def forward(self, x, y=None):
            return np.array([[0.1, 0.9]])

    p.autonomous = True
    p.model2, p.model3 = Classifier(), Dense()
    p.predict_proba(IDS[0], X[0])
    assert p.agreement is True
    p.memory = {}
    p.modular_prediction_saving(IDS[0], X[0], np.array([0.6, 0.4]))
    n = len(p.ensemble.calls)
    assert np.allclose(p.hybrid_prediction(None, IDS[0], None, X=X[0], y=Y), [0.6, 0.4])
    assert len(p.ensemble.calls) == n
    p.memory = {}
    p.modular_prediction_saving(np.array([3, 4, 1]), X[0], np.array([0.6, 0.4]))
    other = np.array([3, 4, 1])  # remembered, but the agreement was found for another query
    assert np.allclose(p.hybrid_prediction(None, other, None, X=X[0], y=Y), [[0.25, 0.75]])
    assert len(p.ensemble.calls) == n + 1


class Rows:
    """A model that answers each row of its block with the row given for it."""

    def __init__(self, rows):
        self.rows = np.array(rows, dtype=np.float64)
        self.output = np.zeros((4, self.rows.shape[1]))  # the class count the pipeline reads

    def forward(self, x, y=None, embedded=False, training=True):
        out = self.rows[: len(x)].copy()
        return (out, None) if hasattr(self, "attention") else out


def test_a_list_batch_goes_to_the_batch_road(p):
    p.autonomous = True
    p.model3 = Rows([[0.9, 0.1], [0.55, 0.45], [0.2, 0.8]])
    p.model2 = Rows([[0.6, 0.4], [0.5, 0.5], [0.05, 0.95]])
    p.model2.attention = True
    got = p.hybrid_prediction(None, [[1, 2, 3], [4, 5, 6], [7, 8, 9]], None, X=np.zeros((3, 2)), y=np.zeros(3))
    # Per row the more confident model; the weak middle row alone goes to the ensemble.
    assert got.shape == (3, 2) and len(p.ensemble.calls) == 1
    assert np.allclose(got, [[0.9, 0.1], [0.25, 0.75], [0.05, 0.95]])
