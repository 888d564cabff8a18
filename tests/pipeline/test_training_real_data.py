"""Real short texts: the English dialog corpus of the chatterbot-corpus
package (utterances labelled by their file's topic), four topics, a fixed
stratified split. A pipeline trained through train and transformer_utilities
classifies the held-out utterances with mlp_predict about as well as
scikit-learn's TfidfVectorizer(max_features=70) + LogisticRegression."""
import glob
import os

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

import chatterbot_corpus
import yaml

import Veskarim

TOPICS = ("AI", "coding", "emotion", "psychology")


def utterances():
    """(text, topic) of every utterance of the chosen topics that only one topic uses."""
    root = os.path.join(os.path.dirname(chatterbot_corpus.__file__), "data", "english")
    seen = {}
    for path in sorted(glob.glob(os.path.join(root, "*.yml"))):
        with open(path, encoding="utf-8") as f:
            doc = yaml.safe_load(f)
        topic = doc["categories"][0]
        for conversation in doc["conversations"]:
            for text in conversation:
                if isinstance(text, str) and text.strip():
                    seen.setdefault(text.strip(), set()).add(topic)
    return [(t, next(iter(c))) for t, c in seen.items() if len(c) == 1 and next(iter(c)) in TOPICS]


@pytest.fixture(scope="module")
def split():
    data = utterances()
    texts, topics = [t for t, _ in data], [c for _, c in data]
    assert len(data) > 600 and sorted(set(topics)) == sorted(TOPICS)
    return train_test_split(texts, topics, test_size=0.25, random_state=0, stratify=topics)


def test_dense_network_matches_tfidf_logistic_regression(split, capsys):
    X_train, X_test, y_train, y_test = split
    vec = TfidfVectorizer(max_features=70)
    baseline = LogisticRegression(max_iter=1000).fit(vec.fit_transform(X_train), y_train)
    reference = baseline.score(vec.transform(X_test), y_test)

    index = {c: i for i, c in enumerate(sorted(TOPICS))}
    p = Veskarim.IntegratedPipeline()
    p.transformer_training_epochs = 2
    p.lstm_training_epochs = 2
    # A gentler step than the default 0.1 keeps the dense network's result
    # from swinging with its random start (held-out accuracy 69-72 % here).
    p.mlp_lr = 0.03
    p.train(X_train, [index[c] for c in y_train])
    p.transformer_utilities(datasets=list(zip(X_train, y_train)), rules=[])
    out = capsys.readouterr().out
    assert "🎉 All Model Trained!" in out and "[=] Transformer Training allowed, Reason: " in out
    predicted = p.mlp_predict(X_test).argmax(axis=1)
    accuracy = float(np.mean(predicted == [index[c] for c in y_test]))
    assert accuracy >= reference - 0.07, (accuracy, reference)
