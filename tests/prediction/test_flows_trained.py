"""The prediction flows over a pipeline already trained on the user's labelled
titles (the label file's): asked about titles, they answer with the models as
trained. They neither label the titles by their rules and retrain every model
on those labels, nor refit the TF-IDF vectoriser on the titles they classify
(the dense network would read other columns), nor grow the label map."""
import numpy as np
import pytest

from predhelp import FLOWS_LABELS as LABELS, FLOWS_RULES as RULES, FLOWS_TEXTS as TEXTS
from predhelp import flows_manager, needs_training_hook, places  # noqa: F401 (fixtures)

pytestmark = needs_training_hook

QUERIES = ["vim debugging the parser again", "reply to the client email", "Zoom standup meeting agenda",
           "coffee and music on YouTube", "git commit in the terminal", "lunch break playlist"]


@pytest.fixture
def trained(flows_manager, capsys):
    m = flows_manager
    pipe = m.pipeline
    label_map = m.label_map
    pipe.train(list(TEXTS), [label_map[c] for c in LABELS])
    pipe.transformer_utilities(datasets=list(zip(TEXTS, LABELS)), rules=[], label_map=label_map)
    assert "🎉 All Model Trained!" in capsys.readouterr().out
    return m


def snapshot(pipe, m):
    return {"weights": [np.array(layer.W) for layer in pipe.model3.layers],
            "terms": dict(pipe.tfidf.vocabulary_), "labels": dict(m.label_map),
            "classifier": np.array(pipe.model2.W_q)}


def run(m, flow, titles):
    pipe = m.pipeline
    if flow == "regular":
        return m.regular_prediction_method(list(titles), m.label_map, RULES)
    if flow == "advanced":
        return m.advanced_prediction_method(titles=list(titles), label_map=m.label_map, rules=RULES)[0]
    return m.simple_pass_prediction(pipe, list(titles), m.label_map, RULES)


@pytest.mark.parametrize("flow", ["regular", "advanced", "simple pass"])
def test_a_flow_predicts_with_the_trained_models_and_changes_none_of_them(trained, flow, capsys):
    m = trained
    pipe = m.pipeline
    before = snapshot(pipe, m)
    expected = pipe.mlp_predict(QUERIES)
    out = run(m, flow, QUERIES)
    printed = capsys.readouterr().out
    assert "Error" not in printed and "Training Transformer with" not in printed
    after = snapshot(pipe, m)
    assert after["terms"] == before["terms"] and after["labels"] == before["labels"]
    for a, b in zip(after["weights"], before["weights"]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(after["classifier"], before["classifier"])
    # the dense network still reads the columns it was trained on
    np.testing.assert_allclose(pipe.mlp_predict(QUERIES), expected)
    names = {i: c for c, i in m.label_map.items()}
    if flow == "regular":
        assert [r["mlp_prediction"] for r in out] == [names[int(i)] for i in expected.argmax(axis=1)]
        assert [r["predicted"] for r in out] == [r["mlp_prediction"] for r in out]
    elif flow == "advanced":
        assert [r["title"] for r in out] == QUERIES
        assert [r["mlp_prediction"] for r in out] == [names[int(i)] for i in expected.argmax(axis=1)]
    else:
        assert out[0] in m.label_map


def test_many_titles_hear_the_classifier_as_its_own_forward_pass(trained, capsys):
    # Enough titles for the classifier's pass to run in blocks, whose attention
    # weights the titled records never read: the records' classifier answers are
    # still those of its forward pass, and the classifier keeps what that pass keeps.
    m = trained
    pipe = m.pipeline
    titles = [f"{q} {i}" for i in range(50) for q in QUERIES]
    out = m.regular_prediction_method(titles, m.label_map, RULES)
    assert "Error" not in capsys.readouterr().out
    kept = sorted(pipe.model2.cache)
    ids = np.array([pipe.encode(t, pipe.vocab) for t in titles])
    probs, weights = pipe.model2.forward(ids, QVR=pipe.model2.QVR_Encoder(ids), training=False)
    assert weights.shape[0] == len(titles) and sorted(pipe.model2.cache) == kept
    names = {i: c for c, i in m.label_map.items()}
    assert [r["transformer_confidence"] for r in out] == probs.max(axis=1).tolist()
    assert [r["transformer_prediction"] for r in out] == [names[int(i)] for i in probs.argmax(axis=1)]


def test_a_flow_over_an_untrained_pipeline_still_trains_on_its_rule_labels(flows_manager, capsys):
    m = flows_manager
    out = m.regular_prediction_method(list(TEXTS), m.label_map, RULES)
    printed = capsys.readouterr().out
    assert "🎉 All Model Trained!" in printed and len(out) == len(TEXTS)


def test_the_advanced_flow_hears_the_attention_classifier_on_the_titles_token_ids(trained, capsys):
    # The classifier learned token ids with their padding masked; asked about
    # padded embedded rows instead it reads the padding as words and gives
    # other rows (one class for every title on real text). The records carry
    # its answer on the ids, as the other roads ask it, and the later stages
    # get ids too (a memory entry of 3-D rows would be refused).
    m = trained
    pipe = m.pipeline
    names = {i: c for c, i in m.label_map.items()}
    ids = np.array([pipe.encode(t, pipe.vocab) for t in QUERIES])
    own = np.asarray(pipe.model2.forward(ids, training=False)[0])
    out = run(m, "advanced", QUERIES)
    printed = capsys.readouterr().out
    assert "not 3-D" not in printed and "Failed to save memory" not in printed
    assert [r["transformer_prediction"] for r in out] == [names[int(i)] for i in own.argmax(axis=1)]
    np.testing.assert_allclose([r["transformer_confidence"] for r in out], own.max(axis=1), rtol=1e-6)


@pytest.mark.parametrize("count", [1, len(QUERIES)])
def test_the_hybrid_re_evaluation_keeps_the_feature_space(trained, capsys, count):
    # The decision chain re-evaluates with the request's rows and no labels:
    # the labels come from the rules; the vectoriser is not refitted on the
    # request's texts (the dense network would read other columns from then on).
    m = trained
    pipe = m.pipeline
    before = snapshot(pipe, m)
    expected = pipe.mlp_predict(QUERIES)
    titles = QUERIES[:count]
    ids = np.array([pipe.encode(t, pipe.vocab) for t in titles])
    X = np.asarray(pipe.tfidf.transform(titles), dtype=float)
    rows = np.atleast_2d(pipe.hybrid_prediction(RULES, ids, list(titles), X=X, y=None, use_embedded=False))
    assert rows.shape == (count, len(m.label_map))
    assert snapshot(pipe, m)["terms"] == before["terms"]
    np.testing.assert_allclose(pipe.mlp_predict(QUERIES), expected)


@pytest.mark.parametrize("road", ["library encode", "caller's encode"])
def test_the_regular_flow_reads_the_titles_token_ids_as_encode_gives_them(trained, capsys, monkeypatch, road):
    # The titles' ids are those of the pipeline's encode, title by title: a
    # title of more words than fit is cut (its line printed, in title order), a
    # blank title or one of unknown words pads. An encode of the caller's, set
    # on the pipeline, is the one asked.
    m = trained
    pipe = m.pipeline
    long_a = " ".join(["vim"] * 40)
    long_b = " ".join(["zoom meeting"] * 20)
    titles = [long_a, QUERIES[0], "   ", "qqq zzz xxx", long_b, ("reply to the client email", "email")]
    texts = [t[0] if isinstance(t, tuple) else t for t in titles]
    want = np.array([pipe.encode(t, pipe.vocab) for t in texts])
    cut_lines = [line for line in capsys.readouterr().out.splitlines() if "Truncated" in line]
    assert len(cut_lines) == 2
    asked = []
    if road == "caller's encode":
        own = pipe.encode
        monkeypatch.setattr(pipe, "encode", lambda text, vocab: asked.append(text) or own(text, vocab))
    seen = {}
    measure = pipe.anisotropy_measurement
    monkeypatch.setattr(pipe, "anisotropy_measurement", lambda ids: seen.update(ids=ids) or measure(ids))
    out = m.regular_prediction_method(titles, m.label_map, RULES)
    printed = capsys.readouterr().out
    assert len(out) == len(titles) and "Error" not in printed
    assert seen["ids"].dtype == np.int64
    np.testing.assert_array_equal(seen["ids"], want)
    assert list(pipe.texts) == texts
    # the titles' lines, once for the titles with the label names and once for the titles alone
    assert [line for line in printed.splitlines() if "Truncated" in line] == cut_lines * 2
    if road == "caller's encode":
        assert asked == texts + list(m.label_map) + texts


def test_a_long_report_keeps_every_title_in_order_with_its_own_record(trained, capsys):
    # Enough titles for the records and their report to be made in blocks: each
    # title's lines follow the one before, say its own record, and the accuracy
    # counts every expected label.
    m = trained
    pipe = m.pipeline
    names = {i: c for c, i in m.label_map.items()}
    texts = [f"{q} {i}" for i in range(70) for q in QUERIES]
    truth = pipe.mlp_predict(texts).argmax(axis=1)
    # every third title expects another label than the dense network's
    titles = [(t, names[int(c)] if k % 3 else names[(int(c) + 1) % len(names)])
              for k, (t, c) in enumerate(zip(texts, truth))]
    out = m.regular_prediction_method(titles, m.label_map, RULES, show_proba=True)
    printed = capsys.readouterr().out
    assert [r["title"] for r in out] == texts
    at = printed.index("HYBRID PREDICTION RESULTS")
    right = 0
    for (title, expected), r in zip(titles, out):
        mark = "✓" if r["predicted"] == expected else "✗"
        right += mark == "✓"
        block = (f"\n\n📌 '{title}'\n   Expected: {expected} {mark}\n   🎯 FINAL PREDICTION: {r['predicted']} "
                 f"({r['confidence']:.1%})\n   ⚡ MLP: {r['mlp_prediction']} ({r['mlp_confidence']:.1%})")
        found = printed.find(block, at)
        assert found >= 0, title
        at = found + len(block)
        top = "".join(f"\n      {j}. {t['label']:<20} {'█' * int(t['confidence'] * 20)} {t['confidence']:.1%}"
                      for j, t in enumerate(r["top_predictions"], 1))
        assert printed.find("\n\n   🔍 Top possibilities (calibrated):" + top, at) >= 0
    assert 0 < right < len(titles)
    assert f"📊 Accuracy: {right}/{len(titles)} = {right / len(titles):.1%}" in printed


class Understated(list):
    """A list of titles whose length says fewer titles than iterating it yields."""

    def __len__(self):
        return super().__len__() - 2


def test_titles_that_yield_more_than_their_length_get_one_record_each_of_those_counted(trained, capsys):
    # The report is written on a thread of its own while the records are made:
    # both keep to the titles the length counts, in order, each title's lines
    # saying its own record (the batch's anisotropy reads every title yielded).
    m = trained
    titles = [f"{q} {k}" for k in range(3) for q in QUERIES]
    out = m.regular_prediction_method(Understated(titles), m.label_map, RULES, show_proba=True)
    printed = capsys.readouterr().out
    assert [r["title"] for r in out] == titles[:-2]
    at = printed.index("HYBRID PREDICTION RESULTS")
    for r in out:
        block = (f"\n\n📌 '{r['title']}'\n   🎯 FINAL PREDICTION: {r['predicted']} ({r['confidence']:.1%})"
                 f"\n   ⚡ MLP: {r['mlp_prediction']} ({r['mlp_confidence']:.1%})")
        found = printed.find(block, at)
        assert found >= 0, r["title"]
        at = found + len(block)
    assert titles[-1] not in printed[printed.index("HYBRID PREDICTION RESULTS"):]
