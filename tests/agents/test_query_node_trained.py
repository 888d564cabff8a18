"""The ensemble's node registry over the library's own pipeline trained on the flows'
window titles: every ensemble prediction admits "PredictEnsemble", and only the first
admission (the one that adds it to the table) writes a stored row."""
import json
import os
import pathlib
import shutil
import sqlite3
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "prediction"))
from predhelp import DATA, FLOWS_LABELS, FLOWS_TEXTS, needs_training_hook, places, quick_pipeline  # noqa: F401,E402

pytestmark = needs_training_hook

QUERIES = ["vim debugging the parser again", "reply to the client email", "Zoom standup meeting agenda",
           "lunch break playlist"]


def node_rows():
    con = sqlite3.connect(os.path.join(os.environ["XDG_DATA_HOME"], "Veskarim", "activity_log.db"))
    try:
        return con.execute("SELECT node_data, node_id, is_active FROM node_storage WHERE memory_name = ? "
                           "ORDER BY id", ("agent_memory",)).fetchall()
    finally:
        con.close()


@pytest.fixture
def trained(places, monkeypatch, capsys):
    shutil.copy(DATA / "flows_titles.csv", places["cwd"] / "labels.csv")
    monkeypatch.setattr("builtins.input", lambda *a: pytest.fail("the call asked at the console"))
    import Veskarim
    m = Veskarim.PipelinePredictionManager(quick_pipeline())
    pipe, label_map = m.pipeline, m.label_map
    pipe.train(list(FLOWS_TEXTS), [label_map[c] for c in FLOWS_LABELS])
    pipe.transformer_utilities(datasets=list(zip(FLOWS_TEXTS, FLOWS_LABELS)), rules=[], label_map=label_map)
    assert "🎉 All Model Trained!" in capsys.readouterr().out
    return pipe, len(label_map)


def ensemble_prediction(pipe, classes, title):
    X = pipe.tfidf.transform([title])
    X = np.asarray(X.toarray() if hasattr(X, "toarray") else X)
    ids = np.asarray(pipe.transformer_input_encoding([(title, "coding")]))[:1]
    return pipe.hybrid_prediction(None, ids, None, X=X, y=np.zeros((1, classes)), use_embedded=False)


def test_ensemble_predictions_admit_the_component_and_store_it_once(trained, capsys):
    pipe, classes = trained
    reg = pipe.ensemble.query_node
    for title in QUERIES:
        rows = np.asarray(ensemble_prediction(pipe, classes, title))
        assert rows.shape == (1, classes) and np.isfinite(rows).all()
    out = capsys.readouterr().out.splitlines()
    admitted = [x for x in out if x.startswith("🚀 Node ") and x.endswith(" is now active with the Master node")]
    assert len(admitted) == len(QUERIES)
    (ident,) = reg.nodes
    assert reg.nodes[ident] == "PredictEnsemble" and reg._trust_scores == {ident: 1.0}
    assert len({x.split()[2] for x in admitted}) == 1  # one identity throughout
    rows = node_rows()
    assert len(rows) == 1 and rows[0][2] == 1
    assert json.loads(rows[0][0]) == {str(ident): "PredictEnsemble"} and rows[0][1] == str(ident)


def test_every_ensemble_prediction_is_explained_however_many_came_before(trained, capsys):
    """The prediction component is the ensemble's own, not a connection: the
    registry's rate limit (30 admissions a minute per identity) never decides
    whether a prediction is explained, and so which confidence score the next
    query reads. External peers stay rate limited (tests/agents/test_agent_peers.py)."""
    pipe, classes = trained
    pipe.ensemble.query_node._rate_limiter._set_clock(1_000_000.0)  # no token comes back while the test runs
    capsys.readouterr()
    for i in range(31):
        ensemble_prediction(pipe, classes, QUERIES[i % len(QUERIES)])
    out = capsys.readouterr().out
    assert "rate-limited" not in out and "No agreement established" not in out
    assert out.count("[✅] Agreement established, generating explainability features.") == 31
