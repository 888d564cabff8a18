"""The prediction flows end to end over the library's own pipeline, on the small
hand-written fixture of window titles (tests/data/flows_titles.csv, four
activities) and rules over the same words with the label file's labels."""
import builtins
import json
import pathlib
import shutil

import numpy as np
import pytest

import Veskarim
from predhelp import places, quick_pipeline  # noqa: F401 (fixture)

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
RULES = [tuple(r) for r in json.loads((DATA / "flows_rules.json").read_text())]
QUERIES = ["vim debugging the parser again", ("reply to the client email", "email"),
           ("Zoom standup meeting", "meeting"), "coffee and music on YouTube"]

pytestmark = pytest.mark.skipif(not hasattr(Veskarim.IntegratedPipeline, "transformer_utilities"),
                                reason="the pipeline's training hook is not built yet")


@pytest.fixture
def real(places, monkeypatch):
    shutil.copy(DATA / "flows_titles.csv", places["cwd"] / "labels.csv")

    def refuse(*a):
        raise AssertionError("the flow asked at the console")

    monkeypatch.setattr(builtins, "input", refuse)
    return Veskarim.PipelinePredictionManager(quick_pipeline())


def test_regular_flow_answers_every_title_with_a_label_of_the_label_map(real, capsys):
    m = real
    titles = list(m.titles)
    out = m.regular_prediction_method(titles + QUERIES, m.label_map, RULES, show_proba=True)
    printed = capsys.readouterr().out
    assert "Error during prediction" not in printed
    assert len(out) == len(titles) + len(QUERIES)
    assert [r["title"] for r in out[-4:]] == [q[0] if isinstance(q, tuple) else q for q in QUERIES]
    for r in out:
        assert r["predicted"] in m.label_map and r["mlp_prediction"] in m.label_map
        assert 0.0 <= r["confidence"] <= 1.0
        # a class of the models that the label map lacks is shown as unknown_<index>
        assert all(t["label"] in m.label_map or t["label"].startswith("unknown_") for t in r["top_predictions"])
    assert "🎯 HYBRID PREDICTION RESULTS (MLP + Transformer)" in printed
    # the explanation step reads the titles the flow encoded
    assert "Cant get explainability features" not in printed
    assert m.pipeline.texts == [q[0] if isinstance(q, tuple) else q for q in titles + QUERIES]
    # Every record has the same keys in the same order, and holds dicts of its own.
    assert {tuple(r) for r in out} == {("title", "expected", "predicted", "confidence", "index", "mlp_prediction",
                                        "mlp_confidence", "transformer_prediction", "transformer_confidence",
                                        "top_predictions", "mlp_top_predictions", "transformer_top_predictions")}
    assert [list(t) for t in out[0]["top_predictions"]] == [["label", "confidence"]] * len(out[0]["top_predictions"])
    entries = [t for r in out for k in ("top_predictions", "mlp_top_predictions") for t in r[k]]
    assert len({id(t) for t in entries}) == len(entries)
    out[0]["top_predictions"][0]["label"] = "changed"
    assert all(r["top_predictions"][0]["label"] != "changed" for r in out[1:])


LONG = "git rebase and merge the parser branch " * 4  # more words than the classifier reads


@pytest.mark.parametrize("flow", ["regular", "advanced"])
def test_titles_encoded_once_give_the_answers_and_lines_of_encoding_them_again(real, capsys, flow):
    """The flows take the titles' token ids from the rows as trained when their
    texts are the titles' own; a replaced encode is asked for each encoding."""
    m = real
    # (An expected label would be offered to the verified-answer cache, which the advanced call reads.)
    titles = list(m.titles)[:12] + [LONG, ("reply to the client email", "email") if flow == "regular" else "mail", LONG]
    call = (lambda: m.regular_prediction_method(titles, m.label_map, RULES, show_proba=True)) if flow == "regular" \
        else (lambda: m.advanced_prediction_method(titles=titles, label_map=m.label_map, rules=RULES)[0])
    for _ in range(3):  # trains the models and fills what the first predictions store; the calls below only read
        call()
    capsys.readouterr()
    errors, preds = m.error_counts.copy(), m.pred_counts.copy()
    own = call()
    own_lines = capsys.readouterr().out.splitlines()
    pipe = m.pipeline
    encoded = []
    base = type(pipe).encode
    pipe.encode = lambda text, vocab: encoded.append(text) or base(pipe, text, vocab)
    m.error_counts[:], m.pred_counts[:] = errors, preds
    try:
        again = call()
    finally:
        del pipe.encode
    again_lines = capsys.readouterr().out.splitlines()
    assert encoded.count(LONG) >= 4  # each encoding asks the replaced encode
    assert sum("[!] Truncated" in line for line in own_lines) == sum("[!] Truncated" in line for line in again_lines) >= 4
    assert own_lines == again_lines
    assert [(r["title"], r["predicted"], r["confidence"]) for r in own] == \
        [(r["title"], r["predicted"], r["confidence"]) for r in again]
    assert pipe.texts == [t[0] if isinstance(t, tuple) else t for t in titles]


def test_simple_pass_answers_with_a_label_of_the_label_map(real, capsys):
    m = real
    label, conf = m.simple_pass_prediction(m.pipeline, list(m.titles) + QUERIES, m.label_map, RULES)
    assert "Error during robust prediction" not in capsys.readouterr().out
    assert label in m.label_map and 0.0 <= conf <= 1.0


def test_flows_after_training_keep_the_classifier_and_cover_new_words(real, capsys):
    m = real
    pipe = m.pipeline
    m.regular_prediction_method(list(m.titles), m.label_map, RULES)
    assert "Error during prediction" not in capsys.readouterr().out
    # the label texts "break" and "coding" match no rule: the label map gains "other"
    assert len(m.label_map) == 5 and pipe.model2.output.shape[1] == 5
    # the queries bring words the trained classifier has never seen
    label, conf = m.simple_pass_prediction(pipe, list(m.titles) + QUERIES, m.label_map, RULES)
    assert "Error during robust prediction" not in capsys.readouterr().out
    assert label in m.label_map and 0.0 <= conf <= 1.0
    assert pipe.model2.output.shape[1] == 5
    assert pipe.model2.token_embedding.shape[0] >= len(pipe.vocab)


def test_memory_augmented_flow_trains_then_predicts(real, capsys):
    m = real
    pipe = m.pipeline
    # a regular run trains the pipeline's models first, which settles its class count
    m.regular_prediction_method(list(m.titles), m.label_map, RULES)
    texts, X = pipe.data_preparation(list(m.titles), m.label_map)
    y = np.asarray(m.y_raw)
    X = X[: len(y)]
    capsys.readouterr()
    losses, accs, none = m.knn_forward_inference(X, y, m.label_map, training=True)
    assert "Error initating kNN forward Inference" not in capsys.readouterr().out
    assert none is None
    model = pipe.knn_tf
    if losses is None:
        pytest.skip("the model's own gate refused training on this fixture")
    assert len(losses) == len(accs) == pipe.transformer_training_epochs
    probs, attn, label = m.knn_forward_inference(X, y, m.label_map)
    assert "Error initating kNN forward Inference" not in capsys.readouterr().out
    assert pipe.knn_tf is model
    assert label in m.label_map or label == "Unknown"
    assert probs.shape[1] == pipe._get_num_classes() and np.allclose(probs.sum(axis=1), 1.0)
