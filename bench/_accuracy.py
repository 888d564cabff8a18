"""Accuracy of every prediction road of a trained pipeline on held-out titles,
against scikit-learn's TF-IDF + LogisticRegression (70 terms and all terms).
Shared by bench/bench_accuracy.py (public data sets, default and short
settings) and the quick variant in the test suite (a small fixture).

The pipeline is trained as the README's first example trains it: the
training titles and their labels are the manager's label file, `train` fits the
vectoriser and the dense network on them and `transformer_utilities` trains the
attention classifier and the recurrent engine on the same labelled pairs. Then
each road classifies the held-out titles:

- `mlp_predict`, `prediction_batch`, `predict_single` (one title a call) and
  `predict_proba(..., type="Hybrid")` (the titles' token ids and TF-IDF rows);
- the flows' records: `regular_prediction_method` and
  `advanced_prediction_method` over all held-out titles at once (no rules: the
  models' own labels stand), `simple_pass_prediction` one title a call (its
  answer is one label for the batch);
- `knn_forward_inference`: trained on the training titles' TF-IDF rows, then
  asked about the held-out rows' validation share (its seeded split).

Each road gives a label and a confidence per title; accuracy, macro-F1 and the
expected calibration error (10 equal-width bins of the top confidence) are
computed from them.
"""
import builtins
import contextlib
import csv
import io
import os
import time

import numpy as np

ROADS = ("mlp_predict", "prediction_batch", "predict_proba Hybrid", "predict_single", "regular records",
         "advanced records", "simple pass", "knn flow")
SHORT = {"mlp_training_epochs": 150, "transformer_training_epochs": 3, "lstm_training_epochs": 3}


def ece(confidence, correct, bins=10):
    """Expected calibration error of top-label confidences (equal-width bins,
    the last one closed)."""
    confidence = np.clip(np.asarray(confidence, dtype=float), 0.0, 1.0)
    correct = np.asarray(correct, dtype=float)
    which = np.minimum((confidence * bins).astype(int), bins - 1)
    total = 0.0
    for b in range(bins):
        sel = which == b
        if sel.any():
            total += sel.sum() * abs(correct[sel].mean() - confidence[sel].mean())
    return total / max(len(confidence), 1)


def scores(truth, predicted, confidence):
    from sklearn.metrics import f1_score

    truth, predicted = list(truth), list(predicted)
    correct = np.array([t == p for t, p in zip(truth, predicted)], dtype=float)
    return {"accuracy": float(correct.mean()) if len(correct) else float("nan"),
            "macro_f1": float(f1_score(truth, predicted, labels=sorted(set(truth)), average="macro", zero_division=0)),
            "ece": float(ece(confidence, correct)), "n": len(truth)}


LR70 = "TF-IDF(70) + LogisticRegression"


def baselines(train_texts, train_labels, test_texts, test_labels, answers=None):
    """Scores of the two references; `answers` (a dict), when given, receives
    each reference's (labels, confidences) per held-out title."""
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression

    out = {}
    for name, cap in ((LR70, 70), ("TF-IDF + LogisticRegression", None)):
        vec = TfidfVectorizer(max_features=cap)
        model = LogisticRegression(max_iter=2000).fit(vec.fit_transform(train_texts), train_labels)
        P = model.predict_proba(vec.transform(test_texts))
        labels, conf = model.classes_[P.argmax(axis=1)], P.max(axis=1)
        out[name] = scores(test_labels, labels, conf)
        if answers is not None:
            answers[name] = (list(labels), conf)
    return out


def knn_share(manager, n_titles, truth):
    """Positions of the held-out titles the memory-augmented flow answers for:
    its split's validation share (the split reads the labels only, so a column
    of positions splits as the rows do)."""
    label_map = dict(manager.label_map)
    y = np.array([label_map[c] for c in truth])
    positions = np.arange(n_titles, dtype=float).reshape(-1, 1)
    _, val, _, _ = manager._prepare_train_val_split(positions, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)
    return [int(i) for i in np.asarray(val).ravel()]


@contextlib.contextmanager
def _quiet(log):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        yield
    if log is not None:
        log.append(buf.getvalue())


def _refuse(*a):
    raise RuntimeError("the road asked at the console")


def train_pipeline(workdir, train_texts, train_labels, settings=None, memory_name=None, log=None):
    """A manager over a new, autonomous pipeline trained on the labelled titles
    (the label file is written to `workdir`, which becomes the working folder)."""
    import Veskarim

    os.chdir(workdir)
    with open(os.path.join(workdir, "labels.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["title", "label"])
        w.writerows(zip(train_texts, train_labels))
    with _quiet(log):
        pipe = Veskarim.IntegratedPipeline()
        if memory_name:
            pipe.memory_name = memory_name
        pipe.autonomous = True
        for k, v in (settings or {}).items():
            setattr(pipe, k, v)
        manager = Veskarim.PipelinePredictionManager(pipe)
        label_map = manager.label_map
        pipe.train(list(train_texts), [label_map[c] for c in train_labels])
        pipe.transformer_utilities(datasets=list(zip(train_texts, train_labels)), rules=[], label_map=label_map)
    return manager


def _rows_answers(rows, names):
    rows = np.asarray(rows, dtype=float)
    idx = rows.argmax(axis=1)
    return [names.get(int(i), f"unknown_{int(i)}") for i in idx], rows.max(axis=1)


def run_roads(manager, test_texts, test_labels, roads=ROADS, per_call_limit=None, log=None):
    """{road: (labels, confidences, truth, seconds)} for the held-out titles.
    Roads that answer one title per call are asked about the first
    `per_call_limit` titles only (all when None)."""
    pipe = manager.pipeline
    label_map = dict(manager.label_map)
    names = {i: c for c, i in label_map.items()}
    titles, truth = list(test_texts), list(test_labels)
    n_one = len(titles) if per_call_limit is None else min(per_call_limit, len(titles))
    saved_input = builtins.input
    builtins.input = _refuse
    out = {}
    try:
        for road in roads:
            t0 = time.perf_counter()
            want = truth
            with _quiet(log):
                if road == "mlp_predict":
                    labels, conf = _rows_answers(pipe.mlp_predict(titles), names)
                elif road == "prediction_batch":
                    labels, conf = _rows_answers(pipe.prediction_batch(titles), names)
                elif road == "predict_proba Hybrid":
                    ids = np.array([pipe.encode(t, pipe.vocab) for t in titles])
                    X = np.asarray(pipe.tfidf.transform(titles), dtype=float)
                    labels, conf = _rows_answers(pipe.predict_proba(ids, X, type="Hybrid"), names)
                elif road == "predict_single":
                    answers = [pipe.predict_single(t) for t in titles[:n_one]]
                    labels = [a["prediction"] for a in answers]
                    conf = [a["confidence"] for a in answers]
                    want = truth[:n_one]
                elif road == "regular records":
                    records = manager.regular_prediction_method(titles, label_map, [])
                    labels = [r["predicted"] for r in records]
                    conf = [r["confidence"] for r in records]
                elif road == "advanced records":
                    records, _, _ = manager.advanced_prediction_method(titles=titles, label_map=label_map, rules=[])
                    labels = [r["predicted"] for r in records or []]
                    conf = [r["confidence"] for r in records or []]
                elif road == "simple pass":
                    answers = [manager.simple_pass_prediction(pipe, [t], label_map, []) for t in titles[:n_one]]
                    labels = [a[0] for a in answers]
                    conf = [0.0 if a[1] is None else a[1] for a in answers]
                    want = truth[:n_one]
                elif road == "knn flow":
                    labels, conf, want = _knn_road(manager, titles, truth)
            out[road] = (list(labels), np.asarray(conf, dtype=float), want, time.perf_counter() - t0)
    finally:
        builtins.input = saved_input
    return out


def _knn_road(manager, titles, truth):
    """The memory-augmented flow learns the training titles' TF-IDF rows (the
    manager keeps the model it trained), then classifies the held-out titles'
    rows. It answers for its seeded split's validation share of the rows it is
    given; the same split of the held-out labels says which titles those are."""
    pipe = manager.pipeline
    label_map = dict(manager.label_map)
    names = {i: c for c, i in label_map.items()}
    train_texts = list(manager.titles)
    train_y = np.array([label_map[c] for c in _file_labels(manager)])
    manager.knn_forward_inference(np.asarray(pipe.tfidf.transform(train_texts), dtype=float), train_y, label_map,
                                  training=True)
    X = np.asarray(pipe.tfidf.transform(titles), dtype=float)
    y = np.array([label_map[c] for c in truth])
    rows, _, _ = manager.knn_forward_inference(X, y, label_map)
    if len(rows) == 0:
        return [], [], []
    _, _, _, y_val = manager._prepare_train_val_split(X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)
    labels, conf = _rows_answers(rows, names)
    return labels, conf, [names[int(i)] for i in np.asarray(y_val).ravel()]


def _file_labels(manager):
    """The label file's labels, in the order of the manager's titles."""
    with open("labels.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))[1:]
    return [label for _, label in rows]


def evaluate(workdir, train_texts, train_labels, test_texts, test_labels, settings=None, roads=ROADS,
             per_call_limit=None, log=None, titles=None):
    """[(name, accuracy, macro-F1, ECE, n, seconds)]: the two baselines, then
    every road of a pipeline trained with `settings`. `titles` (a dict), when
    given, receives each road's held-out titles as positions in `test_texts`
    and its labels for them, so two roads can be compared on the same titles."""
    answers = {}
    lines = [(name, s["accuracy"], s["macro_f1"], s["ece"], s["n"], None)
             for name, s in baselines(train_texts, train_labels, test_texts, test_labels, answers).items()]
    t0 = time.perf_counter()
    manager = train_pipeline(workdir, train_texts, train_labels, settings, log=log)
    lines.append(("training", float("nan"), float("nan"), float("nan"), len(train_texts), time.perf_counter() - t0))
    for road, (labels, conf, want, secs) in run_roads(manager, test_texts, test_labels, roads, per_call_limit,
                                                      log).items():
        if labels:
            s = scores(want[:len(labels)], labels, conf)
        else:
            s = {"accuracy": 0.0, "macro_f1": 0.0, "ece": float("nan"), "n": 0}
        lines.append((road, s["accuracy"], s["macro_f1"], s["ece"], s["n"], secs))
        if titles is not None and road != "knn flow":
            titles[road] = (list(range(len(labels))), list(labels))
        if road == "knn flow" and labels:
            # The flow answers for a small share of the titles: the 70-term
            # reference on the same titles is its yardstick.
            with _quiet(log):
                share = knn_share(manager, len(test_texts), test_labels)
            if [test_labels[i] for i in share] != list(want):
                raise AssertionError("the knn flow's share is not the titles its labels name")
            if titles is not None:
                titles[road] = (list(share), list(labels))
            ref_labels, ref_conf = answers[LR70]
            s = scores([test_labels[i] for i in share], [ref_labels[i] for i in share], ref_conf[share])
            lines.append((LR70 + ", knn flow's titles", s["accuracy"], s["macro_f1"], s["ece"], s["n"], None))
    return lines
