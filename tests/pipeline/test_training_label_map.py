"""transformer_utilities numbers every model's classes by the label map: a
dataset whose sorted labels differ from the map's order trains the dense
network and the attention classifier on the map's indices, labels the map
lacks join it, a map set on the pipeline serves when the call gives none, the
stored weights load back, and the advanced prediction's error-count
correction runs on the manager's tallies."""
import numpy as np
import pytest

import Veskarim
from pipehelp import DATASET, LABELS, TEXTS, lines

# Sorted, the labels would number break 0, work 1: the map says the reverse.
LABEL_MAP = {"work": 0, "break": 1}
RULES = [("report|code|email|write|design|debug|tests", "work"),
         ("break|lunch|youtube|game|music|coffee|social", "break")]


class Recording(Veskarim.IntegratedPipeline):
    """Always trains, with short runs; keeps the classifier's targets (the first
    value sanitised) and the dense network's labels (given to the recurrent set-up)."""

    def __init__(self):
        super().__init__()
        self.mlp_training_epochs = 150
        self.transformer_training_epochs = 3
        self.lstm_training_epochs = 3
        self.seen = {}

    def training_necessary_condition(self, input_ids, x):
        return False

    def _sanitize_string_chars(self, x):
        self.seen.setdefault("y_true", x)
        return super()._sanitize_string_chars(x)

    def lstm_setup_inference(self, X, y, input_ids=None):
        self.seen["y"] = np.asarray(y)
        return super().lstm_setup_inference(X, y, input_ids=input_ids)


@pytest.fixture
def p(capsys):
    pipe = Recording()
    pipe.train(TEXTS, [LABEL_MAP[x] for x in LABELS])
    capsys.readouterr()
    return pipe


def classes_of(rows):
    rows = np.asarray(rows)
    return rows.argmax(axis=1) if rows.ndim == 2 else rows


def test_both_models_learn_the_label_maps_indices(p, capsys):
    label_map = dict(LABEL_MAP)
    p.transformer_utilities(datasets=DATASET, rules=[], label_map=label_map)
    out = lines(capsys)
    assert "[=] Classes: {'work': 0, 'break': 1}" in out
    expected = [LABEL_MAP[x] for x in LABELS]
    np.testing.assert_array_equal(classes_of(p.seen["y_true"]), expected)
    np.testing.assert_array_equal(classes_of(p.seen["y"]), expected)
    assert label_map == LABEL_MAP and p.reverse_map == {0: "work", 1: "break"}
    assert p.model3.layers[-1].W.shape[1] == 2 and p.model2.output.shape[1] == 2
    # The dense network's class i is the map's label i.
    reverse = {i: k for k, i in LABEL_MAP.items()}
    predicted = [reverse[i] for i in p.mlp_predict(TEXTS).argmax(axis=1)]
    assert np.mean([a == b for a, b in zip(predicted, LABELS)]) >= 0.9


def test_labels_the_map_lacks_join_it_after_its_largest_index(p, capsys):
    label_map = {"work": 0}
    p.transformer_utilities(datasets=DATASET, rules=[], label_map=label_map)
    out = lines(capsys)
    assert label_map == {"work": 0, "break": 1}
    assert "[⚠️] transformer_utilities: labels ['break'] not in label_map — assigning new indices at the end" in out
    np.testing.assert_array_equal(classes_of(p.seen["y_true"]), [0, 1] * 6)
    np.testing.assert_array_equal(classes_of(p.seen["y"]), [0, 1] * 6)


def test_rule_labels_keep_the_map_and_add_other(p, capsys):
    # Texts labelled by rules: the one text no rule matches is "other", a new class at the end.
    texts = TEXTS + ["quarterly planning"]
    label_map = dict(LABEL_MAP)
    p.transformer_utilities(datasets=texts, rules=RULES, label_map=label_map, y_true=np.zeros(len(texts)))
    out = lines(capsys)
    assert label_map == {"work": 0, "break": 1, "other": 2} and p.reverse_map == {0: "work", 1: "break", 2: "other"}
    assert "[⚠️] mlp_training_features: labels ['other'] not in label_map — assigning new indices at the end" in out
    np.testing.assert_array_equal(classes_of(p.seen["y"]), [LABEL_MAP[x] for x in LABELS] + [2])
    assert p.model3.layers[-1].W.shape[1] == 3


def test_a_map_set_on_the_pipeline_serves_when_the_call_gives_none(p, capsys):
    p.label_map = dict(LABEL_MAP)
    p.transformer_utilities(datasets=DATASET, rules=[])
    expected = [LABEL_MAP[x] for x in LABELS]
    np.testing.assert_array_equal(classes_of(p.seen["y_true"]), expected)
    np.testing.assert_array_equal(classes_of(p.seen["y"]), expected)


@pytest.mark.parametrize("label_map", [["work", "break"], 3])
def test_a_label_map_that_is_no_mapping_is_refused(p, label_map):
    with pytest.raises(TypeError, match="label_map"):
        p.transformer_utilities(datasets=DATASET, rules=[], label_map=label_map)


def test_stored_weights_load_back(p, capsys):
    p.transformer_utilities(datasets=DATASET, rules=[], label_map=dict(LABEL_MAP))
    trained = p.model2.output.copy()
    fresh = Veskarim.IntegratedPipeline()
    fresh.freeze_learning = True
    capsys.readouterr()
    fresh.transformer_utilities(datasets=DATASET, rules=[], label_map=dict(LABEL_MAP))
    out = lines(capsys)
    assert "[>] Loading Weights for prediction..." in out and "[||] Transformer weights loaded!" in out
    np.testing.assert_array_equal(fresh.model2.output, trained)
    assert fresh.model3.layers[-1].W.shape[1] == 2 and fresh.reverse_map == {0: "work", 1: "break"}



def test_the_advanced_correction_runs_on_the_managers_tallies(tmp_path, monkeypatch, capsys):
    # The label file's map numbers break 0, work 1; the request's rules label the
    # label texts too, and "work" matches none of them: "other" joins the map.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "labels.csv").write_text("title,label\n" + "".join(f"{t},{k}\n" for t, k in zip(TEXTS, LABELS)))
    pipe = Veskarim.IntegratedPipeline()
    pipe.mlp_training_epochs = 150
    pipe.transformer_training_epochs = 3
    pipe.lstm_training_epochs = 3
    pipe.autonomous = True
    manager = Veskarim.PipelinePredictionManager(pipe)
    capsys.readouterr()
    results, chosen, _ = manager.advanced_prediction_method(titles=TEXTS, label_map=manager.label_map, rules=RULES)
    out = lines(capsys)
    assert manager.label_map == {"break": 0, "work": 1, "other": 2}
    assert not any(x.startswith("[!] Cant check and calibrate probs based on penalty") for x in out)
    assert len(manager.pred_counts) == 3 and manager.pred_counts.sum() > 0
    assert np.mean([r["mlp_prediction"] == k for r, k in zip(results, LABELS)]) >= 0.9
