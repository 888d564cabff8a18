"""Right answers end to end over the library's own pipeline, autonomous, on the
prediction flows' hand-written fixture of window titles (tests/data/flows_titles.csv,
four activities, and the rules of flows_rules.json): the dense network learns the
fixture, and neither flow lets another model's row overrule it without knowledge."""
import numpy as np
import pytest

import Veskarim
from predhelp import FLOWS_LABELS as LABELS, FLOWS_RULES as RULES, FLOWS_TEXTS as TEXTS  # noqa: F401
from predhelp import flows_manager, needs_training_hook, places  # noqa: F401 (fixtures)

pytestmark = needs_training_hook


@pytest.fixture
def manager(flows_manager):
    return flows_manager


def share_right(records, key):
    return sum(r.get(key) == label for r, label in zip(records, LABELS)) / len(LABELS)


def test_the_recurrent_rows_of_a_trained_pipeline_claim_no_class(manager, capsys):
    # The recurrent engine estimates how sure the models are (its bins are the
    # confidence levels "Low" .. "Extreme"), not which class is right: its rows
    # must not put the first bins' shares on the first classes.
    m = manager
    pipe = m.pipeline
    m.regular_prediction_method(list(TEXTS), m.label_map, RULES)
    assert "Error during prediction" not in capsys.readouterr().out
    bins = pipe.cache["label_bins"]
    assert list(bins) == ["Low", "Moderate", "High", "Extreme"]
    _, X = pipe.data_preparation(list(TEXTS), m.label_map)
    X = np.asarray(X)[: len(TEXTS)]
    L, hint = pipe.ensemble._get_lstm_probs(None, X, label_bins=bins)
    C = pipe.model2.output.shape[1]
    assert L.shape == (len(TEXTS), C) and np.isfinite(hint)
    np.testing.assert_allclose(L, 1.0 / C)
    # the engine reads each row as it was fitted on (one value per step), so its
    # estimates fall within the levels' range instead of outside every bin
    seq = X[0].reshape(-1, 1)
    report = pipe.lstm_engine.predict(seq, label_bins=bins)
    assert sum(report["label_confidence"].values()) > 0


def test_every_flow_answers_most_titles_right(manager, capsys):
    m = manager
    regular = m.regular_prediction_method(list(TEXTS), m.label_map, RULES)
    assert "Error during prediction" not in capsys.readouterr().out
    assert share_right(regular, "mlp_prediction") >= 0.9
    assert share_right(regular, "predicted") >= 0.9

    results, chosen, conf = m.advanced_prediction_method(titles=TEXTS, label_map=m.label_map, rules=RULES)
    assert "Error in advanced prediction method" not in capsys.readouterr().out
    assert [r["title"] for r in results] == TEXTS
    assert share_right(results, "mlp_prediction") >= 0.9
    # the fused answer keeps what the dense network knows
    assert share_right(results, "predicted") >= 0.9
    assert chosen in m.label_map and 0.0 <= conf <= 1.0


def test_the_regular_flow_trains_the_classifier_on_one_hot_rows_of_the_rule_labels(manager, capsys, monkeypatch):
    # Class indices read as rows are one weight per sample: the classifier then
    # learnt to answer one class, with certainty, for every title.
    seen = []
    train = Veskarim.Transformer.train

    def spy(self, X, Y, *a, **k):
        seen.append(np.array(Y))
        return train(self, X, Y, *a, **k)

    monkeypatch.setattr(Veskarim.Transformer, "train", spy)
    m = manager
    m.regular_prediction_method(list(TEXTS), m.label_map, RULES)
    assert "Error during prediction" not in capsys.readouterr().out
    (Y,) = seen
    C = len(m.label_map)
    assert Y.shape == (len(Y), C) and set(np.unique(Y)) == {0.0, 1.0}
    np.testing.assert_array_equal(Y.sum(axis=1), 1.0)
    # every activity of the fixture is among the targets, each under its own column
    assert {m.label_map[label] for label in LABELS} <= set(Y.argmax(axis=1).tolist())


def test_an_advanced_request_of_rows_alone_answers_without_falling_back(manager, capsys):
    m = manager
    pipe = m.pipeline
    _, X = pipe.data_preparation(list(TEXTS), m.label_map)
    X = np.asarray(X)[: len(TEXTS)]
    y = np.array([m.label_map[label] for label in LABELS])
    capsys.readouterr()
    results, chosen, conf = m.advanced_prediction_method(None, m.label_map, None, X=X, y=y)
    out = capsys.readouterr().out
    assert "Error in advanced prediction method" not in out
    assert results and all(r["predicted"] in m.label_map for r in results if r.get("is_valid", True))
    assert chosen in m.label_map and 0.0 <= conf <= 1.0
