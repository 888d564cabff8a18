"""The scenario's own sequence over the library's real pipeline: the sample
trained with `train` alone, then the prediction flows with the scenario's 20
titles and 42 keyword rules. The flows answer with the dense network the user
trained (as well as `mlp_predict`, and as well as a plain scikit-learn
TF-IDF + logistic regression on the same sample), and they neither refit the
vectoriser, retrain a model nor grow the label map from the rules. Two
deployments over such pipelines answer each other's peer-assisted predictions
in every request form the sender builds, over the agents' TLS links."""
import asyncio
import json
import pathlib
import socket

import numpy as np
import pytest

import Veskarim

from examplehelp import PAIRS, RULES, SAMPLE, TITLES, dense_answers, quiet, trained_as_the_scenario


def reference_accuracy():
    """A plain scikit-learn TF-IDF (70 terms) + logistic regression on the sample."""
    import csv

    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression

    with open(SAMPLE, newline="") as f:
        rows = list(csv.DictReader(f))
    vec = TfidfVectorizer(max_features=70)
    X = vec.fit_transform([r["window_title"] for r in rows])
    clf = LogisticRegression(max_iter=1000).fit(X, [r["label"] for r in rows])
    return sum(p == e for p, (_, e) in zip(clf.predict(vec.transform(TITLES)), PAIRS))


@pytest.fixture(scope="module")
def trained(tmp_path_factory, agent_cert_folder):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        mp.chdir(agent_cert_folder)
        yield trained_as_the_scenario()


def test_the_scenario_inputs_are_the_fixed_set():
    assert len(PAIRS) == 20 and len(RULES) == 42


@pytest.mark.parametrize("call", ["titles", "pairs"], ids=["without expected labels", "with expected labels"])
def test_the_advanced_flow_answers_with_the_trained_dense_network(trained, call):
    p, m, label_map = trained
    before_map, before_vocab = dict(label_map), dict(p.tfidf.vocabulary_)
    mlp = dense_answers(p, label_map)
    titles = TITLES if call == "titles" else PAIRS
    (results, label, confidence), out = quiet(m.advanced_prediction_method, titles, label_map, RULES, X=None, y=None,
                                              show_proba=True, top_k=4, use_transformer=True, return_attention=True)
    # Nothing retrained, refitted or grown from the rules.
    assert "Training Transformer" not in out and "MLP Training started" not in out
    assert "auto-labeling via rules" not in out and "not in label_map" not in out
    assert p.model2 is None and p.model3 is None
    assert label_map == before_map and len(label_map) == 17
    assert dict(p.tfidf.vocabulary_) == before_vocab
    assert "Error in advanced prediction method" not in out and "unknown_" not in out
    # Every record is the dense network's answer, as sure as the network is.
    assert [r["predicted"] for r in results] == mlp
    assert all(r["predicted"] == r["mlp_prediction"] and r["confidence"] >= r["mlp_confidence"] - 1e-12
               for r in results)
    assert all(0.0 <= r["confidence"] <= 1.0 for r in results) and 0.0 <= confidence <= 1.0
    right = sum(a == e for a, (_, e) in zip(mlp, PAIRS))
    assert right >= reference_accuracy()
    if call == "pairs":
        assert f"📊 Accuracy: {right}/20 = {right / 20:.1%}" in out


@pytest.mark.parametrize("use_transformer", [False, True])
def test_the_regular_flow_answers_with_the_trained_dense_network(trained, use_transformer):
    p, m, label_map = trained
    before_map, before_vocab = dict(label_map), dict(p.tfidf.vocabulary_)
    results, out = quiet(m.regular_prediction_method, PAIRS, label_map, RULES, X=None, y=None,
                         use_transformer=use_transformer)
    assert "Error during prediction" not in out and "unknown_" not in out
    assert label_map == before_map and dict(p.tfidf.vocabulary_) == before_vocab and p.model3 is None
    assert [r["predicted"] for r in results] == dense_answers(p, label_map)


def test_single_and_probability_roads_answer_from_the_dense_network(trained):
    p, m, label_map = trained
    quiet(m.regular_prediction_method, PAIRS, label_map, RULES, X=None, y=None, use_transformer=False)
    record, _ = quiet(p.predict_single, TITLES[2])
    assert isinstance(record["prediction"], str) and record["prediction"] == dense_answers(p, label_map)[2]
    rows = p.tfidf.transform([TITLES[2]])
    rows = np.asarray(rows.toarray() if hasattr(rows, "toarray") else rows)
    ids = np.array([p.encode(TITLES[2], p.vocab)])
    probs, _ = quiet(p.predict_proba, ids, rows, type="Hybrid")
    probs = np.asarray(probs)
    assert probs.shape == (1, 17) and np.all((probs >= 0) & (probs <= 1)) and np.isclose(probs.sum(), 1.0)
    assert np.argmax(probs) == label_map[dense_answers(p, label_map)[2]]


# ---- two deployments asking each other over TLS -------------------------------------------------

TOKEN = "cluster-token-of-the-tests-0123456789"
KEY = "fallback-secret-of-the-tests"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def deploy(pipe, manager, name, peers=()):
    pipe.distribution.port = free_port()
    pipe.distribution.predict_manager = manager
    pathlib.Path(f"{name}.json").write_text(json.dumps({"known_peers": [list(p) for p in peers]}))
    d, _ = quiet(Veskarim.CohesiveAgentDeployment, pipe, "mem", str(SAMPLE), "window_title", "label",
                 security_level="DEVELOPMENT", secret_key=KEY, shared_auth_token=TOKEN,
                 trusted_networks=["127.0.0.0/8"], peer_discovery_port=free_port(socket.SOCK_DGRAM),
                 peer_config=f"{name}.json", predict_manager=manager)
    am = d.async_manager
    am.config.max_cpu_percent = am.config.max_memory_percent = 1000.0
    return d


def request_form(label_map):
    return {"test_titles": PAIRS[:4], "label_map": label_map, "rules": RULES, "X": None, "y": None,
            "use_transformer": True}


def test_two_deployments_answer_each_others_peer_predictions_in_every_form(tmp_path, monkeypatch,
                                                                           agent_cert_folder):
    monkeypatch.delenv("DISCOVERY_SECRET", raising=False)
    old = Veskarim._testing.deployment_time_scale(0.2)
    try:
        a_pipe, a_manager, label_map = trained_as_the_scenario("peer_a")
        b_pipe, b_manager, _ = trained_as_the_scenario("peer_b")
        for p in (a_pipe, b_pipe):
            assert p.distribution.enable_ssl
        monkeypatch.chdir(tmp_path)
        b = deploy(b_pipe, b_manager, "b_known")
        labels = set(label_map)

        async def main():
            await b.start()
            a = deploy(a_pipe, a_manager, "a_known",
                       peers=[("127.0.0.1", b.pipeline.distribution.socket.getsockname()[1])])
            try:
                await a.start()
                forms = {
                    "text": await a.predict_with_peers(TITLES[2], method="basic", disable_sync=True),
                    "texts": await a.predict_with_peers([TITLES[2]], method="basic", disable_sync=True),
                    "request": await a.predict_with_peers(request_form(label_map), method="advanced",
                                                          disable_sync=True),
                }
            finally:
                await a.shutdown()
                await b.shutdown()
            return forms

        (forms), out = quiet(asyncio.run, main())
    finally:
        Veskarim._testing.deployment_time_scale(old)
    assert "Prediction failed" not in out and "KeyError" not in out
    for form, got in forms.items():
        assert got["peer_count"] == 1, (form, got)
        assert got["prediction"] in labels and 0.0 < got["confidence"] <= 1.0, (form, got)
    assert forms["text"]["prediction"] == forms["texts"]["prediction"] == dense_answers(a_pipe, label_map)[2]
