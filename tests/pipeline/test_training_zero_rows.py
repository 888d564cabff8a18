"""Texts that hold none of the vectoriser's terms: the dense network that the
training step teaches reads their rows as its predictions will read them (all
zero), so it learns what such texts are. A filler row made up for training only
would teach it rows no prediction ever gives."""
import numpy as np
import pytest

import Veskarim

pytestmark = pytest.mark.skipif(not hasattr(Veskarim.IntegratedPipeline, "transformer_utilities"),
                                reason="the pipeline's training hook is not built yet")

# Two activities of 35 recurring words each (the 70 terms the vectoriser keeps)
# and a third whose titles are words used once, outside those terms.
WORK = [f"work{i}" for i in range(35)]
PLAY = [f"play{i}" for i in range(35)]


def titles(words, n, rng):
    """n titles of 4 words, every word used at least once when n >= 9."""
    order = list(words) + list(rng.choice(words, 4 * n - len(words)))
    return [" ".join(order[4 * k:4 * k + 4]) for k in range(n)]


@pytest.fixture
def trained(capsys):
    rng = np.random.default_rng(0)
    rare = [f"once{i} only{i} seen{i}" for i in range(40)]
    texts = titles(WORK, 40, rng) + titles(PLAY, 40, rng) + rare
    labels = ["work"] * 40 + ["play"] * 40 + ["other"] * 40
    label_map = {"other": 0, "play": 1, "work": 2}
    p = Veskarim.IntegratedPipeline()
    p.autonomous = True
    p.mlp_training_epochs = 300
    p.transformer_training_epochs = 1
    p.lstm_training_epochs = 1
    p.initialize_fitting(texts)
    p.transformer_utilities(datasets=list(zip(texts, labels)), rules=[], label_map=label_map)
    out = capsys.readouterr().out
    assert "🎉 All Model Trained!" in out
    return p, label_map


def test_texts_without_terms_are_learnt_as_the_zero_rows_they_are(trained):
    p, label_map = trained
    assert len(p.tfidf.vocabulary_) == 70 and not any(w.startswith("once") for w in p.tfidf.vocabulary_)
    unseen = [f"never{i} heard{i}" for i in range(20)]
    rows = p.mlp_predict(unseen)
    assert (rows.argmax(axis=1) == label_map["other"]).all(), rows
    rng = np.random.default_rng(1)
    for words, label in ((WORK, "work"), (PLAY, "play")):
        assert (p.mlp_predict(titles(words, 10, rng)).argmax(axis=1) == label_map[label]).all()
