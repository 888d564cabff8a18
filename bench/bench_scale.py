"""The user's job at scale, on generated window titles of ten activities
(bench/_titles.py, seeded), the tests' quick training settings, the store on
the disk:

- one title at a time: the per-title time of predict_proba "Hybrid" (token ids
  and TF-IDF row included) and of predict_single, over the titles around the
  100th, the 1,000th and the 10,000th prediction of one pipeline (the median of
  each window of 100 titles): the time per title should not grow with the
  history the pipeline has written;
- training through the regular flow (regular_prediction_method on n titles, rule
  labels) at 1,000, 10,000 and 50,000 titles: time and the process's peak RSS;
- one advanced_prediction_method call on 10,000 titles: time, peak RSS and
  what the store grew by.

Each beside scikit-learn on the same titles: a TfidfVectorizer with
LogisticRegression, and an MLPClassifier of the dense network's shape (one
hidden layer of 64, 150 epochs). Every measurement runs in a process of its own,
so each peak RSS is that job's alone. Before timing, the trained pipeline's
answers are checked to agree with the titles' rule labels well enough that
the work measured is the real one (an untrained pipeline answers at once).

    python bench/bench_scale.py [--quick]    (--quick: 1,000 predictions, training at 1,000 and 10,000)
"""
import contextlib
import io
import json
import os
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from _harness import main_guard, row  # noqa: E402
from _titles import generate, rules  # noqa: E402

RUN_ONCE = True  # one title at a time, one process per measurement
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

WINDOW = 100
LABEL_ROWS = 200  # the label file: titles of every activity


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def quick_pipeline(V, texts, labels):
    """A library pipeline with the tests' quick settings, in a folder of its own on the disk."""
    home = tempfile.mkdtemp(prefix="veskarim-scale-")
    os.environ["XDG_DATA_HOME"] = os.path.join(home, "xdg")
    os.chdir(home)
    with open("labels.csv", "w") as f:
        f.write("title,label\n" + "".join(f"{t},{k}\n" for t, k in zip(texts[:LABEL_ROWS], labels[:LABEL_ROWS])))
    with contextlib.redirect_stdout(io.StringIO()):
        pipe = V.IntegratedPipeline()
    pipe.mlp_training_epochs = 150
    pipe.transformer_training_epochs = 3
    pipe.lstm_training_epochs = 3
    pipe.autonomous = True
    return pipe


def store_bytes(pipe):
    """The store file's size with its write-ahead log folded in."""
    with contextlib.redirect_stdout(io.StringIO()):
        path = pipe.storage.get_database_path()
    con = sqlite3.connect(path)
    try:
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        con.close()
    return os.path.getsize(path)


def trained(V, n_train):
    texts, labels = generate(max(n_train, LABEL_ROWS), seed=1)
    pipe = quick_pipeline(V, texts, labels)
    with contextlib.redirect_stdout(io.StringIO()):
        m = V.PipelinePredictionManager(pipe)
        m.regular_prediction_method(texts[:n_train], m.label_map, rules())
    return pipe, m


# ---- the children: each prints one JSON line ----------------------------------------------------

def child_train(n):
    import Veskarim as V
    texts, labels = generate(n, seed=1)
    pipe = quick_pipeline(V, texts, labels)
    with contextlib.redirect_stdout(io.StringIO()):
        m = V.PipelinePredictionManager(pipe)
        t0 = time.perf_counter()
        records = m.regular_prediction_method(texts, m.label_map, rules())
        dt = time.perf_counter() - t0
    return {"seconds": dt, "peak_mb": peak_mb(), "records": len(records) if records is not None else 0}


def child_sk_train(n, kind):
    import numpy as np
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression
    from sklearn.neural_network import MLPClassifier
    texts, labels = generate(n, seed=1)
    t0 = time.perf_counter()
    vec = TfidfVectorizer()
    X = vec.fit_transform(texts)
    if kind == "lr":
        model = LogisticRegression(max_iter=1000).fit(X, labels)
    else:
        model = MLPClassifier(hidden_layer_sizes=(64,), max_iter=150, random_state=0).fit(X, labels)
    dt = time.perf_counter() - t0
    acc = float(np.mean(model.predict(X) == np.array(labels)))
    return {"seconds": dt, "peak_mb": peak_mb(), "accuracy": acc}


def windows(n):
    marks = [m for m in (100, 1000, 10000) if m <= n]
    return {m: (m - WINDOW, m) for m in marks}


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def child_predict(n):
    import numpy as np
    import Veskarim as V
    pipe, m = trained(V, 1000)
    texts, labels = generate(n, seed=2)
    names = {v: k for k, v in m.label_map.items()}
    sink = io.StringIO()
    hybrid, single, right, right_single = [], [], 0, 0
    with contextlib.redirect_stdout(sink):
        for k, t in enumerate(texts):
            t0 = time.perf_counter()
            row = pipe.predict_proba(np.array(pipe.encode(t, pipe.vocab)), np.asarray(pipe.tfidf.transform([t])),
                                     type="Hybrid")
            hybrid.append(time.perf_counter() - t0)
            right += names.get(int(np.argmax(row))) == labels[k]
            sink.seek(0)
            sink.truncate()
        for k, t in enumerate(texts):
            t0 = time.perf_counter()
            answer = pipe.predict_single(t)
            single.append(time.perf_counter() - t0)
            right_single += answer["prediction"] == labels[k]
            sink.seek(0)
            sink.truncate()
    out = {"peak_mb": peak_mb(), "accuracy": right / n, "accuracy_single": right_single / n}
    for m, (a, b) in windows(n).items():
        out[f"hybrid_{m}"] = median(hybrid[a:b])
        out[f"single_{m}"] = median(single[a:b])
    return out


def child_sk_predict(n, kind):
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression
    from sklearn.neural_network import MLPClassifier
    import numpy as np
    train, train_labels = generate(1000, seed=1)
    texts, labels = generate(n, seed=2)
    vec = TfidfVectorizer()
    X = vec.fit_transform(train)
    model = (LogisticRegression(max_iter=1000) if kind == "lr"
             else MLPClassifier(hidden_layer_sizes=(64,), max_iter=150, random_state=0)).fit(X, train_labels)
    per = []
    for t in texts:
        t0 = time.perf_counter()
        model.predict_proba(vec.transform([t]))
        per.append(time.perf_counter() - t0)
    out = {f"per_{m}": median(per[a:b]) for m, (a, b) in windows(n).items()}
    out["accuracy"] = float(np.mean(model.predict(vec.transform(texts)) == np.array(labels)))
    return out


def child_advanced(n):
    import Veskarim as V
    pipe, m = trained(V, 1000)
    texts, _ = generate(n, seed=3)
    before = store_bytes(pipe)
    with contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        m.advanced_prediction_method(titles=texts, label_map=m.label_map, rules=rules())
        dt = time.perf_counter() - t0
    return {"seconds": dt, "peak_mb": peak_mb(), "store_growth_bytes": store_bytes(pipe) - before}


def child_sk_advanced(n):
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression
    train, labels = generate(1000, seed=1)
    texts, _ = generate(n, seed=3)
    vec = TfidfVectorizer()
    model = LogisticRegression(max_iter=1000).fit(vec.fit_transform(train), labels)
    t0 = time.perf_counter()
    model.predict_proba(vec.transform(texts))
    return {"seconds": time.perf_counter() - t0, "peak_mb": peak_mb()}


CHILDREN = {"train": child_train, "sk_train": child_sk_train, "predict": child_predict,
            "sk_predict": child_sk_predict, "advanced": child_advanced, "sk_advanced": child_sk_advanced}


def child(*args):
    env = dict(os.environ)
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)], capture_output=True,
                       text=True, env=env, cwd=HERE)
    if r.returncode != 0:
        sys.stderr.write(r.stdout[-4000:] + r.stderr[-4000:])
        raise SystemExit(f"bench_scale child {args} failed with status {r.returncode}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def pair(v):
    return (v, v)


def main():
    quick = "--quick" in sys.argv
    n_pred = 1000 if quick else 10000
    ours = child("predict", n_pred)
    lr = child("sk_predict", n_pred, "lr")
    mlp = child("sk_predict", n_pred, "mlp")
    # A pipeline that learned nothing answers at once: the road timed must be the trained one
    # (chance names a tenth of the ten activities).
    if max(ours["accuracy"], ours["accuracy_single"]) < 0.12:
        raise SystemExit(f"the trained pipeline names {ours['accuracy']:.0%} of the activities; not reporting")
    first = min(windows(n_pred))
    for m in windows(n_pred):
        growth = ours[f"hybrid_{m}"] / ours[f"hybrid_{first}"]
        row("scale", f"predict_proba Hybrid, title {m:,}", pair(ours[f"hybrid_{m}"]), pair(lr[f"per_{m}"]),
            "scikit-learn TF-IDF + LR", thread_count=1,
            note=f"per title; {growth:.2f}x the time at {first} (aim 1.3x); accuracy {ours['accuracy']:.2f}, "
                 f"LR {lr['accuracy']:.2f}")
    for m in windows(n_pred):
        growth = ours[f"single_{m}"] / ours[f"single_{first}"]
        row("scale", f"predict_single, title {m:,}", pair(ours[f"single_{m}"]), pair(mlp[f"per_{m}"]),
            "scikit-learn MLPClassifier", thread_count=1,
            note=f"per title, through the request batcher; {growth:.2f}x the time at {first} (aim 1.3x); "
                 f"accuracy {ours['accuracy_single']:.2f}, MLP {mlp['accuracy']:.2f}")
    for n in ((1000, 10000) if quick else (1000, 10000, 50000)):
        t = child("train", n)
        sk_lr = child("sk_train", n, "lr")
        sk_mlp = child("sk_train", n, "mlp")
        row("scale", f"training, {n:,} titles", pair(t["seconds"]), pair(sk_mlp["seconds"]),
            "scikit-learn MLPClassifier", thread_count=1,
            note=f"regular flow; LR {sk_lr['seconds']:.2f} s")
        row("scale", f"training peak RSS, {n:,} titles", pair(t["peak_mb"]), pair(sk_mlp["peak_mb"]),
            "scikit-learn MLPClassifier", unit="MB", thread_count=1,
            note=f"aim under 1,024 MB at 50,000; LR {sk_lr['peak_mb']:.0f} MB")
    n_adv = 1000 if quick else 10000
    a = child("advanced", n_adv)
    sk = child("sk_advanced", n_adv)
    row("scale", f"advanced call, {n_adv:,} titles", pair(a["seconds"]), pair(sk["seconds"]),
        "scikit-learn TF-IDF + LR", thread_count=1,
        note=f"store grew {a['store_growth_bytes'] / 1e6:.2f} MB ({a['store_growth_bytes'] / n_adv:.0f} B per title)")
    row("scale", f"advanced call peak RSS, {n_adv:,} titles", pair(a["peak_mb"]), pair(sk["peak_mb"]),
        "scikit-learn TF-IDF + LR", unit="MB", thread_count=1, note="aim under 1,024 MB")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        fn = CHILDREN[sys.argv[2]]
        args = [int(a) if a.isdigit() else a for a in sys.argv[3:]]
        print(json.dumps(fn(*args)), flush=True)
    else:
        sys.exit(main_guard(main))
