"""Mistakes at the call are clear errors that name them, raised before any
work, instead of answers that look like predictions: an untrained dense
network asked for rows, a text without words, training labels that are no
class indices or do not pair with the texts."""
import numpy as np
import pytest

import Veskarim
from pipehelp import LABELS, TEXTS, build

INDEX = [["break", "work"].index(label) for label in LABELS]


@pytest.fixture
def fresh(capsys):
    p, _ = build(capsys)
    p.autonomous = True
    p.mlp_training_epochs = 20
    return p


@pytest.mark.parametrize("network", ["none", "mlp untrained", "model3 untrained"])
def test_mlp_predict_refuses_an_untrained_dense_network(fresh, network):
    if network == "mlp untrained":
        fresh.initialize_model_encoding(np.zeros((2, 4)), [0, 1])
    elif network == "model3 untrained":
        fresh.initialize_model_(np.zeros((2, 4)), 4, 2)
    with pytest.raises(RuntimeError, match="mlp_predict needs a trained dense network.*train the pipeline first"):
        fresh.mlp_predict(["write the report"])
    assert not hasattr(fresh.tfidf, "vocabulary_") or network != "none"  # refused before fitting anything


def test_mlp_predict_answers_once_trained(fresh):
    fresh.train(TEXTS, INDEX)
    rows = fresh.mlp_predict(TEXTS)
    assert rows.shape == (len(TEXTS), 2) and np.allclose(rows.sum(axis=1), 1.0)


@pytest.mark.parametrize("labels, error, message", [
    (LABELS, TypeError, "class indices .* not str 'work'"),
    (INDEX[:-1], ValueError, "one label per text: got 12 texts and 11 labels"),
    (INDEX + [0], ValueError, "got 12 texts and 13 labels"),
    ([0.5] + INDEX[1:], TypeError, "not float 0.5"),
    ([None] + INDEX[1:], TypeError, "not NoneType None"),
    ("0101", TypeError, "sequence of class indices, not str"),
    (7, TypeError, "sequence of class indices, not int"),
])
def test_train_names_labels_that_are_no_class_indices(fresh, labels, error, message):
    with pytest.raises(error, match=message):
        fresh.train(TEXTS, labels)
    assert fresh.mlp.layers == []  # nothing was set up


@pytest.mark.parametrize("labels", [INDEX, [str(i) for i in INDEX], [float(i) for i in INDEX], np.array(INDEX)])
def test_train_takes_class_indices_in_their_usual_forms(fresh, labels):
    fresh.train(TEXTS, labels)
    assert fresh.mlp.layers[-1].W.shape[1] == 2


@pytest.mark.parametrize("text", ["", "   ", "\n\t"])
def test_predict_single_refuses_a_text_without_words(fresh, text):
    fresh.train(TEXTS, INDEX)
    with pytest.raises(ValueError, match="predict_single needs a text with words"):
        fresh.predict_single(text)
