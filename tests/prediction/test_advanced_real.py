"""advanced_prediction_method over the library's own pipeline, autonomous, on the
prediction flows' hand-written fixture of window titles (tests/data/flows_titles.csv,
four activities, and the rules of flows_rules.json): models trained by the call's
training hook, a titled request answered with a label of the label map, and two
requests on two threads at once."""
import threading

import pytest

import Veskarim

from predhelp import FLOWS_LABELS as LABELS, FLOWS_RULES as RULES, FLOWS_TEXTS as TEXTS  # noqa: F401
from predhelp import flows_manager, needs_training_hook, places  # noqa: F401 (fixtures)

pytestmark = needs_training_hook


@pytest.fixture
def manager(flows_manager):
    return flows_manager


def test_a_titled_request_answers_with_a_label_of_the_label_map(manager, capsys):
    results, chosen, conf = manager.advanced_prediction_method(titles=TEXTS, label_map=manager.label_map,
                                                               rules=RULES)
    out = capsys.readouterr().out
    assert "Error in advanced prediction method" not in out
    assert chosen in manager.label_map and 0.0 <= conf <= 1.0
    assert [r["title"] for r in results] == TEXTS
    assert all(r["mlp_prediction"] in manager.label_map for r in results)
    # With ranked lists: the same keys in the same order in every record, each holding dicts of its own.
    results, _, _ = manager.advanced_prediction_method(titles=TEXTS, label_map=manager.label_map, rules=RULES,
                                                       show_proba=True)
    keys = ("title", "expected", "predicted", "confidence", "predicted_idx", "mlp_prediction", "mlp_confidence",
            "models_agree", "sec_predicted", "sec_confidence", "sec_index", "transformer_prediction",
            "transformer_confidence", "top_predictions", "mlp_top", "transformer_top")
    assert {tuple(r) for r in results} == {keys}
    assert all(r["sec_predicted"] is None and r["sec_index"] is None and r["sec_confidence"] == 0.0 for r in results)
    entries = [t for r in results for k in keys[-3:] for t in r[k]]
    assert entries and all(list(t) == ["label", "confidence"] for t in entries)
    assert len({id(t) for t in entries}) == len(entries)


def test_the_training_hook_leaves_the_classifier_named_by_the_label_map(manager, capsys):
    # The hook trains the attention classifier on the label map's classes; encoding
    # the call's texts afterwards must neither resize its head nor rename its classes.
    pipe = manager.pipeline
    for titles, labels in ((TEXTS, LABELS), (TEXTS[::3], LABELS[::3])):
        results, chosen, _ = manager.advanced_prediction_method(titles=titles, label_map=manager.label_map,
                                                                rules=RULES)
        assert "Error in advanced prediction method" not in capsys.readouterr().out
        label_map = manager.label_map
        assert pipe.model2.output.shape[1] == len(label_map)
        assert dict(pipe.reverse_map) == {i: label for label, i in label_map.items()}
        assert pipe.model2.token_embedding.shape[0] >= len(pipe.vocab)
        assert [r["title"] for r in results] == titles and chosen in label_map
        for key in ("predicted", "mlp_prediction", "transformer_prediction"):
            assert all(r[key] in label_map for r in results), key
        right = sum(r["mlp_prediction"] == label for r, label in zip(results, labels))
        assert right >= 0.9 * len(titles)


def test_two_requests_on_two_threads_at_once(manager, capsys):
    manager.advanced_prediction_method(titles=TEXTS, label_map=manager.label_map, rules=RULES)
    answers, errors = [None, None], []
    start = threading.Barrier(2)

    def ask(k):
        try:
            start.wait(10)
            answers[k] = manager.advanced_prediction_method(titles=TEXTS[k::2], label_map=manager.label_map,
                                                            rules=RULES)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=ask, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads)
    for k in range(2):
        results, chosen, conf = answers[k]
        assert [r["title"] for r in results] == TEXTS[k::2]
        assert chosen in manager.label_map
    assert "Error in advanced prediction method" not in capsys.readouterr().out


def test_a_failing_stage_falls_back_to_the_library_regular_flow(manager, capsys):
    def unavailable(*a, **kw):
        raise RuntimeError("hybrid probabilities unavailable")

    manager.pipeline.predict_proba = unavailable
    results, chosen, conf = manager.advanced_prediction_method(titles=TEXTS[:5], label_map=manager.label_map,
                                                               rules=RULES)
    out = capsys.readouterr().out
    assert ("[!] Error in advanced prediction method: hybrid probabilities unavailable, Initiating regular "
            "prediction method...") in out
    assert "[= ! =] Error in all prediction method" not in out
    # The regular flow's own records, its first answer returned.
    assert [r["title"] for r in results] == TEXTS[:5]
    assert (chosen, conf) == (results[0]["predicted"], results[0]["confidence"])
    assert chosen in manager.label_map


def test_rules_naming_a_label_the_training_did_not_have(manager, capsys):
    # The pipeline trained on the label file's four classes; texts no rule matches
    # would be labelled "other", a class the training never had. The trained
    # dense network answers as it is: the rules neither label the titles nor
    # retrain a model nor grow the label map, and the call does not fall back to
    # the regular flow.
    label_map = dict(manager.label_map)
    manager.pipeline.train(TEXTS, [label_map[label] for label in LABELS])
    trained = set(label_map)
    titles = [(TEXTS[k], LABELS[k]) for k in range(0, len(TEXTS), 6)] + [("renewing the car insurance", "other")]
    results, chosen, conf = manager.advanced_prediction_method(titles, label_map, RULES, show_proba=True)
    out = capsys.readouterr().out
    assert "Error in advanced prediction method" not in out
    assert set(label_map) == trained and "Training Transformer" not in out
    assert [r["title"] for r in results] == [t for t, _ in titles]
    assert chosen in label_map and 0.0 <= conf <= 1.0
    for r in results:
        assert r["predicted"] in label_map and r["mlp_prediction"] in label_map
        assert all(t["label"] in label_map for t in r["top_predictions"])
    right = sum(r["mlp_prediction"] == label for r, (_, label) in zip(results[:-1], titles))
    assert right >= len(titles) - 2


def test_the_result_display_shows_the_returned_records(manager, capsys):
    # A batch without expected labels has its result display written from the
    # call's native records: the lines are those the manager's display prints
    # of the records the call returns. A subclass's own display is still the
    # one asked, with those records.
    results, _, _ = manager.advanced_prediction_method(titles=TEXTS, label_map=manager.label_map, rules=RULES)
    out = capsys.readouterr().out
    assert "[=] Getting Results..." in out and "Error" not in out
    assert manager.display_hybrid_results({"X_samples": None, "input_ids": None}, 0, results) == (0, 0)
    shown = capsys.readouterr().out
    assert shown.count("📌") == len(TEXTS) and "[=] Displaying Test Performance Results....\n" + shown in out

    asked = []

    class Shown(Veskarim.PipelinePredictionManager):
        def display_hybrid_results(self, payload, predicted_index, results, top_k=3, verbose=False):
            asked.append([r["title"] for r in results])
            return (0, 0)

    other = Shown(manager.pipeline)
    capsys.readouterr()
    other.advanced_prediction_method(titles=TEXTS, label_map=other.label_map, rules=RULES)
    assert asked == [TEXTS] and "📌" not in capsys.readouterr().out
