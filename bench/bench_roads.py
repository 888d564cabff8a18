"""The pipeline's batch road as a user meets it, on the library's own pipeline
trained on 1,000 generated window titles (bench/_titles.py, ten activities; the
short training settings of the accuracy benchmark), against scikit-learn's
TfidfVectorizer + LogisticRegression fitted on the same titles:

1. 10,000 new titles at once: `prediction_batch(titles)` and the row's best
   class, against `model.predict(vectorizer.transform(titles))`. Only the
   prediction is timed on both sides; each includes its own vectorisation.
2. One title a call, 200 titles: `prediction_batch([title])` against
   `model.predict(vectorizer.transform([title]))`; again over 50 titles with
   the store on the disk.
3. Eight threads predicting on one pipeline against one thread doing the same
   calls alone (`prediction_batch` of 10 titles a call, 1,600 titles in all):
   titles a second, the ratio is the eight threads' rate over the one thread's.

The two classifiers are different models, so their answers cannot be equal:
both must label every title, and their accuracies on the titles' own labels
are printed beside the times (ours must give the same rows on every run, and
the same rows on eight threads as on one: rows that differ in their last bits
only are counted in the eight threads' note). Wall time, one compute thread per
side (OPENBLAS_NUM_THREADS=1). The batch road also writes its prediction memory
to the store, one commit per 64 titles; the store is kept on a memory file
system (/dev/shm, where there is one) so the road's own work shows; on a disk
each commit also waits for its flush, which the disk decides: the one-title
case shows that too.

Aims: at most 3x scikit-learn's time for the 10,000 titles (a ratio of 0.33),
at most 1.5x for one title (0.67), eight threads at least 2x one thread's rate.
"""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import threading
import time

# One compute thread per side and per caller, whatever the run's setting: the
# reference's predict runs on one thread, and the threads case adds its own.
os.environ["OPENBLAS_NUM_THREADS"] = os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

from _accuracy import SHORT, train_pipeline  # noqa: E402
from _harness import interleaved, main_guard, row  # noqa: E402
from _titles import generate  # noqa: E402

RUN_ONCE = True  # the thread counts are the benchmark's own
N_TRAIN, N_BATCH, N_ONE, N_ONE_DISK = 1000, 10_000, 200, 50
N_THREADS, PER_CALL, N_THREADED = 8, 10, 1600


def quiet(fn):
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        return fn()


def sklearn_model(texts, labels):
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression

    vec = TfidfVectorizer()
    return vec, LogisticRegression(max_iter=2000).fit(vec.fit_transform(texts), labels)


def run_threads(pipe, calls, n_threads):
    """Rows of every call, the calls shared out among n_threads threads; (rows, seconds)."""
    rows = [None] * len(calls)
    errors = []
    start = threading.Barrier(n_threads + 1)

    def work(k):
        try:
            start.wait()
            for i in range(k, len(calls), n_threads):
                rows[i] = np.asarray(pipe.prediction_batch(calls[i]))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(n_threads)]
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        for t in threads:
            t.start()
        start.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        dt = time.perf_counter() - t0
    if errors:
        raise SystemExit(f"{n_threads} threads: {errors[0]!r}; not timing")
    return rows, dt


def trained(base, train_texts, train_labels):
    """A pipeline trained in a new folder under `base` (its store there too)."""
    work = tempfile.mkdtemp(prefix="veskarim-bench-roads-", dir=base)
    os.environ["XDG_DATA_HOME"] = work
    return train_pipeline(work, train_texts, train_labels, SHORT, memory_name="bench_roads").pipeline, work


def one_title_case(pipe, ref_labels, titles, where):
    names = dict(pipe.reverse_map)

    def ours():
        with contextlib.redirect_stdout(io.StringIO()):
            for x in titles:
                names[int(np.asarray(pipe.prediction_batch([x])).argmax())]

    t = interleaved({"ours": ours, "ref": lambda: [ref_labels([x]) for x in titles]}, repeats=5, warmup=1)
    per = lambda pair: (pair[0] / len(titles), pair[1] / len(titles))  # noqa: E731
    case = "one title a call" + (", store on disk" if where.endswith("disk") else "")
    row("batch road", case, per(t["ours"]), per(t["ref"]), REFERENCE, aim=0.67,
        thread_count=1, note=f"time per title over {len(titles)} calls; {where}")


REFERENCE = "sklearn TF-IDF + LogisticRegression"


def main():
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    where = "store in memory" if shm else "store on disk"
    train_texts, train_labels = generate(N_TRAIN, seed=0)
    texts, labels = generate(N_BATCH, seed=1)
    pipe, work = trained(shm, train_texts, train_labels)
    names = dict(pipe.reverse_map)
    vec, model = sklearn_model(train_texts, train_labels)

    def ours_labels(batch):
        rows = np.asarray(pipe.prediction_batch(batch))
        return [names[int(i)] for i in rows.argmax(axis=1)]

    def ref_labels(batch):
        return model.predict(vec.transform(batch))

    # The check: both label every title; ours gives the same rows again.
    first = np.asarray(quiet(lambda: pipe.prediction_batch(texts)))
    again = np.asarray(quiet(lambda: pipe.prediction_batch(texts)))
    if first.shape != (N_BATCH, len(names)) or not np.array_equal(first, again):
        raise SystemExit("prediction_batch gave other rows on a second run; not timing")
    ours_acc = np.mean([names[int(i)] == y for i, y in zip(first.argmax(axis=1), labels)])
    ref_acc = np.mean(np.asarray(ref_labels(texts)) == np.asarray(labels))

    t = interleaved({"ours": lambda: quiet(lambda: ours_labels(texts)), "ref": lambda: ref_labels(texts)},
                    repeats=5, warmup=1)
    row("batch road", f"prediction_batch, {N_BATCH:,} titles", t["ours"], t["ref"], REFERENCE, aim=0.33,
        thread_count=1, note=f"accuracy ours {ours_acc:.3f}, scikit-learn {ref_acc:.3f}; {where}")

    one_title_case(pipe, ref_labels, texts[:N_ONE], where)

    calls = [texts[i:i + PER_CALL] for i in range(0, N_THREADED, PER_CALL)]
    alone, _ = run_threads(pipe, calls, 1)
    together, _ = run_threads(pipe, calls, N_THREADS)
    differ = [i for i, (a, b) in enumerate(zip(alone, together)) if not np.array_equal(a, b)]
    worst = max((float(np.max(np.abs(alone[i] - together[i]))) for i in differ), default=0.0)
    if worst > 1e-12:
        raise SystemExit(f"{N_THREADS} threads gave other rows than one thread in {len(differ)} of {len(calls)} "
                         f"calls (calls {differ[:8]}, by up to {worst:.3g}); not timing")
    # Rows that differ in their last bits only are reported with the figures.
    bits = f"; {len(differ)} of {len(calls)} calls differ from one thread's rows by up to {worst:.1g}" if differ else ""
    rates = {1: [], N_THREADS: []}
    for _ in range(3):
        for n in rates:
            rates[n].append(N_THREADED / run_threads(pipe, calls, n)[1])
    best = lambda rs: (max(rs), float(np.median(rs)))  # noqa: E731  (min time = highest rate)
    row("batch road", f"{N_THREADS} threads on one pipeline", best(rates[N_THREADS]), best(rates[1]),
        "the same calls on 1 thread", aim=2, unit="titles/s", higher_is_better=True, thread_count=N_THREADS,
        note=f"prediction_batch of {PER_CALL} titles a call, {N_THREADED:,} titles; "
             f"{len(os.sched_getaffinity(0))} processors; {where}{bits}")
    shutil.rmtree(work, ignore_errors=True)

    if shm:  # one title a call waits for its commit's flush on a disk: that case again with the store there
        pipe, work = trained(None, train_texts, train_labels)
        one_title_case(pipe, ref_labels, texts[:N_ONE_DISK], "store on disk")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main_guard(main))
