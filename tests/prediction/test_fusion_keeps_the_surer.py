"""Fusion over the library's own trained pipeline never gives up a sure model for
an unsure one: after the tests' short training the attention classifier is
unsure of most titles while the dense network is sure of them, and the hybrid
probability road (one query and a block), and the advanced prediction's
records, answer with the dense network where it is the surer."""
import numpy as np
import pytest

from predhelp import FLOWS_LABELS as LABELS, FLOWS_RULES as RULES, FLOWS_TEXTS as TEXTS
from predhelp import flows_manager, needs_training_hook, places  # noqa: F401 (fixtures)

pytestmark = needs_training_hook


@pytest.fixture
def trained(flows_manager, capsys):
    m = flows_manager
    pipe = m.pipeline
    pipe.train(list(TEXTS), [m.label_map[c] for c in LABELS])
    pipe.transformer_utilities(datasets=list(zip(TEXTS, LABELS)), rules=[], label_map=m.label_map)
    assert "🎉 All Model Trained!" in capsys.readouterr().out
    return m


def models_rows(pipe, titles):
    ids = np.array([pipe.encode(t, pipe.vocab) for t in titles])
    X = np.asarray(pipe.tfidf.transform(titles), dtype=float)
    dense = pipe.mlp_predict(titles)
    attention = np.asarray(pipe.model2.forward(ids, embedded=False, training=False)[0])
    return ids, X, dense, attention


@pytest.mark.parametrize("block", [False, True])
def test_the_hybrid_road_keeps_a_sure_dense_network(trained, block):
    pipe = trained.pipeline
    titles = TEXTS[::2]
    ids, X, dense, attention = models_rows(pipe, titles)
    surer = dense.max(axis=1) > attention.max(axis=1)
    assert surer.sum() >= len(titles) // 2  # the fixture shows the case
    if block:
        rows = np.asarray(pipe.predict_proba(ids, X, type="Hybrid"))
    else:
        rows = np.vstack([np.asarray(pipe.predict_proba(ids[i:i + 1], X[i:i + 1], type="Hybrid"))
                          for i in range(len(titles))])
    # Where the dense network is surer than the fused row, its row answers; the fused
    # row answers only where the agreement boost or the calibration made it surer
    # still, so no answer is less sure than the dense network's.
    top, dense_top = rows.max(axis=1), dense.max(axis=1)
    assert np.all(top >= dense_top - 1e-12), (top, dense_top)
    kept = surer & ~(top > dense_top)
    np.testing.assert_array_equal(rows.argmax(axis=1)[kept], dense.argmax(axis=1)[kept])


def test_the_advanced_records_keep_a_sure_dense_network(trained, capsys):
    m = trained
    results, _, _ = m.advanced_prediction_method(titles=list(TEXTS), label_map=m.label_map, rules=RULES)
    assert "Error in advanced prediction method" not in capsys.readouterr().out
    for r in results:
        if r["mlp_confidence"] >= r["transformer_confidence"]:
            assert r["predicted"] == r["mlp_prediction"], r
    assert sum(r["predicted"] == label for r, label in zip(results, LABELS)) >= 0.9 * len(LABELS)
