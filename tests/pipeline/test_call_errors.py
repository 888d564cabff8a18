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


@pytest.mark.parametrize("texts, labels, error, message", [
    ([1, 2] * 6, INDEX, TypeError, r"train's texts must be str, not int 1 \(X\[0\]\)"),
    (TEXTS[:-1] + [None], INDEX, TypeError, r"not NoneType None \(X\[11\]\)"),
    (TEXTS, [0] * 12, ValueError, "at least two classes, but every label is class 0"),
    (TEXTS, ["1"] * 12, ValueError, "every label is class 1"),
])
def test_train_names_texts_that_are_not_texts_and_a_single_class(fresh, texts, labels, error, message):
    with pytest.raises(error, match=message):
        fresh.train(texts, labels)
    assert fresh.mlp.layers == []


def test_train_refuses_classes_numbered_from_one(fresh, capsys):
    with pytest.raises(ValueError, match=r"class indices must run from 0 to 1 for 2 classes, but 6 label\(s\) lie "
                                         r"outside, the first 2 at sample 0: number the classes 0, 1, 2"):
        fresh.train(TEXTS, [i + 1 for i in INDEX])
    out = capsys.readouterr().out
    assert out.count("skipping onehot assignment") == 6 and "Done Training MLP" not in out
    assert fresh.mlp.layers == []


@pytest.mark.parametrize("X, error, message", [
    ([], ValueError, "mlp_predict needs at least one text or feature row, got an empty list"),
    ((), ValueError, "got an empty tuple"),
    ([42], ValueError, r"texts, or feature rows as a 2-D array \(samples x features\), not list of shape \(1,\)"),
    (np.zeros((0, 5)), ValueError, r"not ndarray of shape \(0, 5\)"),
    (np.zeros(5), ValueError, r"not ndarray of shape \(5,\)"),
    (["write the report", 42], TypeError, "texts or feature rows, not both: X\\[1\\] is int 42"),
])
def test_mlp_predict_names_what_it_was_given(fresh, X, error, message):
    fresh.train(TEXTS, INDEX)
    with pytest.raises(error, match=message):
        fresh.mlp_predict(X)


@pytest.mark.parametrize("texts, error, message", [
    ([42, 3.5], TypeError, r"texts\[0\] must be str, not int"),
    (["write the report", b"bytes"], TypeError, r"texts\[1\] must be str, not bytes"),
    ([""], ValueError, r"prediction_batch needs a text with words to classify, not '' \(texts\[0\]\)"),
    (["write the report", "  "], ValueError, r"not '  ' \(texts\[1\]\)"),
])
def test_prediction_batch_refuses_what_predict_single_refuses(fresh, texts, error, message):
    fresh.train(TEXTS, INDEX)
    with pytest.raises(error, match=message):
        fresh.prediction_batch(texts)
    for t in texts:
        if not isinstance(t, str) or not t.strip():
            with pytest.raises(error):
                fresh.predict_single(t)
