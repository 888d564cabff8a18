"""Learning from corrections, measured on a labelled set: a pipeline trained as
the README shows answers the held-out texts; 20 of its wrong answers are
corrected through the explanation module's learning step; then every road
answers the corrected texts and the other held-out texts again, in the same
process and in a restarted one (a new pipeline loading what the store keeps).
Shared by bench/bench_corrections.py and the quick test."""
import builtins
import contextlib
import io
import os
import time

import numpy as np

from _accuracy import SHORT, _quiet, _refuse, train_pipeline  # noqa: F401
from _accuracy_data import unambiguous


def joke_languages(min_count=25):
    """The jokes of the `pyjokes` package labelled by their language (languages
    with at least `min_count` distinct jokes; a joke told in two languages'
    lists is left out)."""
    from pyjokes.pyjokes import all_jokes

    seen = {}
    for lang, categories in sorted(all_jokes.items()):
        for joke in categories.get("all", []):
            if isinstance(joke, str) and joke.strip():
                seen.setdefault(joke.strip(), set()).add(lang)
    return unambiguous(seen, min_count)


def _names(manager):
    return {i: c for c, i in dict(manager.label_map).items()}


ROADS = ("prediction_batch", "predict_single", "predict_proba", "advanced records", "regular records", "simple pass")


def road_labels(manager, texts, roads=ROADS):
    """{road: [label per text]} of the roads that answer a list of texts."""
    import Veskarim  # noqa: F401

    pipe = manager.pipeline
    out = {}
    saved = builtins.input
    builtins.input = _refuse
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            for road in roads:
                names = dict(pipe.reverse_map)
                if road == "prediction_batch":
                    rows = pipe.prediction_batch(list(texts))
                    out[road] = [names.get(int(i)) for i in rows.argmax(axis=1)]
                elif road == "predict_single":
                    out[road] = [pipe.predict_single(t)["prediction"] for t in texts]
                elif road == "predict_proba":
                    labels = []
                    for t in texts:
                        ids = np.array([pipe.encode(t, pipe.vocab)])
                        X = np.asarray(pipe.tfidf.transform([t]).toarray(), dtype=float)
                        labels.append(names.get(int(np.asarray(pipe.predict_proba(ids, X, type="Hybrid")).argmax())))
                    out[road] = labels
                elif road == "advanced records":
                    records, _, _ = manager.advanced_prediction_method(titles=list(texts),
                                                                       label_map=dict(manager.label_map), rules=[])
                    out[road] = [r["predicted"] for r in records or []]
                elif road == "regular records":
                    records = manager.regular_prediction_method(list(texts), dict(manager.label_map), [])
                    out[road] = [r["predicted"] for r in records or []]
                elif road == "simple pass":
                    # One text a call: the pass answers with one label.
                    out[road] = [manager.simple_pass_prediction(pipe, [t], dict(manager.label_map), [])[0]
                                 for t in texts]
    finally:
        builtins.input = saved
    return out


def correct(pipe, texts, labels, answers):
    """Corrects each text through the explanation module's learning step; returns the printed lines."""
    import Veskarim

    module = Veskarim.ExplainabilityModule(pipe, pipe.ensemble)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        for t, y, a in zip(texts, labels, answers):
            module._learn_from_feedback(t, y, {"final_label": a, "final_confidence": 0.1}, batch_size=2)
    return buf.getvalue()


def sklearn_refit(train_texts, train_labels, test_texts, fixed_texts, fixed_labels):
    """scikit-learn's TF-IDF + LogisticRegression refitted with the corrections added."""
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression

    def fit(texts, labels):
        vec = TfidfVectorizer()
        return vec, LogisticRegression(max_iter=2000).fit(vec.fit_transform(texts), labels)

    from threadpoolctl import threadpool_limits

    # Small fits: one BLAS thread is fastest (many threads spin on a busy machine).
    with threadpool_limits(1):
        vec0, before = fit(list(train_texts), list(train_labels))
        vec, model = fit(list(train_texts) + list(fixed_texts), list(train_labels) + list(fixed_labels))
    return list(before.predict(vec0.transform(test_texts))), list(model.predict(vec.transform(test_texts)))


def run(workdir, train_texts, train_labels, test_texts, test_labels, settings=None, n_fix=20, memory_name=None,
        restart=True):
    """The figures of one set: a dict of accuracies and counts."""
    import Veskarim

    memory_name = memory_name or f"corrections-{os.getpid()}-{time.time_ns()}"
    t0 = time.perf_counter()
    manager = train_pipeline(workdir, train_texts, train_labels, settings, memory_name=memory_name)
    pipe = manager.pipeline
    train_secs = time.perf_counter() - t0
    before = road_labels(manager, test_texts, roads=("prediction_batch",))["prediction_batch"]
    wrong = [i for i, (a, y) in enumerate(zip(before, test_labels)) if a != y]
    fix = wrong[:: max(1, len(wrong) // n_fix)][:n_fix]
    rest = [i for i in range(len(test_texts)) if i not in set(fix)]
    fixed_texts = [test_texts[i] for i in fix]
    fixed_labels = [test_labels[i] for i in fix]
    t0 = time.perf_counter()
    log = correct(pipe, fixed_texts, fixed_labels, [before[i] for i in fix])
    learn_secs = time.perf_counter() - t0
    acc_before = float(np.mean([before[i] == test_labels[i] for i in rest]))

    def figures(mgr):
        corrected = road_labels(mgr, fixed_texts)
        after = road_labels(mgr, [test_texts[i] for i in rest], roads=("prediction_batch",))["prediction_batch"]
        return ({road: sum(a == y for a, y in zip(ls, fixed_labels)) for road, ls in corrected.items()},
                float(np.mean([a == test_labels[i] for a, i in zip(after, rest)])),
                sum(a != before[i] for a, i in zip(after, rest)))

    right, acc_after, changed = figures(manager)
    out = {"n_train": len(train_texts), "n_test": len(test_texts), "n_fix": len(fix), "train_s": train_secs,
           "learn_s": learn_secs, "acc_before": acc_before, "right_after": right, "acc_after": acc_after,
           "changed": changed, "updated_lines": log.count("(model weights updated)"),
           "unchanged_lines": log.count("model weights unchanged")}
    if restart:
        with _quiet(None):
            p2 = Veskarim.IntegratedPipeline(memory_name=memory_name)
            p2.autonomous = True
            p2.freeze_learning = True
            for k, v in (settings or {}).items():
                setattr(p2, k, v)
            m2 = Veskarim.PipelinePredictionManager(p2)
            p2.transformer_utilities(datasets=list(zip(train_texts, train_labels)), rules=[],
                                     label_map=m2.label_map)
        r2, acc2, ch2 = figures(m2)
        out.update({"right_restart": r2, "acc_restart": acc2, "changed_restart": ch2})
    sk_before, sk_after = sklearn_refit(train_texts, train_labels, test_texts, fixed_texts, fixed_labels)
    out["sklearn_right_after"] = sum(sk_after[i] == test_labels[i] for i in fix)
    out["sklearn_acc_before"] = float(np.mean([sk_before[i] == test_labels[i] for i in rest]))
    out["sklearn_acc_after"] = float(np.mean([sk_after[i] == test_labels[i] for i in rest]))
    return out
