"""Right answers on real short texts from every prediction road: a pipeline
trained on labelled utterances of the chatterbot-corpus (topics as labels, a
fixed stratified split, the tests' short settings) classifies the held-out
ones through each road as well as its own dense network does, and the dense
network about as well as scikit-learn's TfidfVectorizer(max_features=70) +
LogisticRegression. This is the quick form of bench/bench_accuracy.py, on the
same code (bench/_accuracy.py)."""
import os
import sys

import pytest

from predhelp import needs_training_hook

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import _accuracy  # noqa: E402
from _accuracy_data import chatterbot_topics  # noqa: E402

pytestmark = needs_training_hook

# Roads that answer one title a call are asked about this many held-out titles.
PER_CALL = 40


@pytest.fixture(scope="module")
def outcome(tmp_path_factory):
    from sklearn.model_selection import train_test_split

    texts, labels = chatterbot_topics()
    a, b, ya, yb = train_test_split(texts, labels, test_size=0.25, random_state=0, stratify=labels)
    work = tmp_path_factory.mktemp("accuracy")
    old = os.getcwd()
    titles = {}
    try:
        lines = _accuracy.evaluate(str(work), a, ya, b, yb, _accuracy.SHORT, per_call_limit=PER_CALL, titles=titles)
    finally:
        os.chdir(old)
    out = {name: {"accuracy": acc, "macro_f1": f1, "ece": ece, "n": n} for name, acc, f1, ece, n, _ in lines}
    # The dense network's accuracy on just the titles each road answered for: a
    # road asked about a few titles is measured against the same titles.
    _, mlp_labels = titles["mlp_predict"]
    for road, (positions, _) in titles.items():
        out[road]["mlp_on_same_titles"] = sum(mlp_labels[i] == yb[i] for i in positions) / max(len(positions), 1)
    return out


def test_the_dense_network_learns_what_the_logistic_regression_learns(outcome):
    reference = outcome["TF-IDF(70) + LogisticRegression"]["accuracy"]
    assert outcome["mlp_predict"]["accuracy"] >= reference - 0.06, outcome


@pytest.mark.parametrize("road", [r for r in _accuracy.ROADS if r != "mlp_predict"])
def test_every_road_answers_as_well_as_the_dense_network(outcome, road):
    got = outcome[road]
    assert got["n"] > 0, outcome
    # A road asked about every held-out title answers with the same models: a narrow margin. One
    # title a call is a small sample (a title weighs more); the memory-augmented flow is a model of
    # its own, on its split's small share of the titles.
    if got["n"] == outcome["mlp_predict"]["n"]:
        margin = 0.05
    else:
        margin = 0.15 if road == "knn flow" else 0.1
    assert got["accuracy"] >= got["mlp_on_same_titles"] - margin, (road, outcome)


@pytest.mark.parametrize("road", _accuracy.ROADS)
def test_every_road_says_how_sure_it_is(outcome, road):
    # a road that answers another model's or a stale class reads far above this
    assert outcome[road]["ece"] <= 0.3, (road, outcome)
