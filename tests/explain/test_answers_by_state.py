"""Answers depend only on the input and the learned state: on one trained
pipeline that has learned corrections, random sequences of calls over the
prediction roads (from one thread and from eight) give each text the answer a
freshly loaded pipeline with the same learned state gives it, in this process
and in another one."""
import builtins
import contextlib
import io
import json
import os
import pathlib
import random
import subprocess
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))

import Veskarim  # noqa: E402
from subproc_env import subprocess_env  # noqa: E402
from _corrections import SHORT, correct, train_pipeline  # noqa: E402
from _titles import generate  # noqa: E402

NAME = "answers-by-state"


def _refuse(*a):
    raise RuntimeError("asked at the console")


def ask(manager, road, text):
    """One road's answer to one text: a row of class probabilities or a label."""
    pipe = manager.pipeline
    if road == "prediction_batch":
        return np.round(pipe.prediction_batch([text])[0], 9)
    if road == "predict_single":
        return pipe.predict_single(text)["prediction"]
    if road == "predict_proba":
        ids = np.array([pipe.encode(text, pipe.vocab)])
        X = np.asarray(pipe.tfidf.transform([text]).toarray(), dtype=float)
        return np.round(np.asarray(pipe.predict_proba(ids, X, type="Hybrid"))[0], 9)
    if road == "regular records":
        return manager.regular_prediction_method([text], dict(manager.label_map), [])[0]["predicted"]
    if road == "advanced records":
        records, _, _ = manager.advanced_prediction_method(titles=[text], label_map=dict(manager.label_map), rules=[])
        return records[0]["predicted"]
    if road == "simple pass":
        label, confidence = manager.simple_pass_prediction(pipe, [text], dict(manager.label_map), [])
        return label, round(float(confidence), 9)
    if road == "memory-augmented flow":
        # The classifier of this flow answers the rows a seeded split holds out
        # of the batch: a batch per text, that text's row first.
        i = KNN_BATCH.index(text)
        batch = KNN_BATCH[i:] + KNN_BATCH[:i]
        X = np.asarray(pipe.tfidf.transform(batch).toarray(), dtype=float)
        probs, _, label = manager.knn_forward_inference(X, np.zeros(len(batch), dtype=int), dict(manager.label_map))
        return label, np.round(np.asarray(probs, dtype=float), 9)
    if road == "explanation":
        # The explanation of the given rows (its recurrent part samples dropout
        # masks, so only its decision is compared).
        rows = pipe.mlp_predict([text])
        return pipe.ensemble.predict_single(text, rows, rows, None)["prediction"]
    raise ValueError(road)


ROADS = ("prediction_batch", "predict_single", "predict_proba", "regular records", "advanced records", "explanation",
         "simple pass", "memory-augmented flow")
KNN_BATCH = []  # the texts the memory-augmented flow is asked about, set by the fixture


# The roads whose learned state is all in the store (the memory-augmented
# classifier is kept by its prediction manager).
STORED_ROADS = tuple(r for r in ROADS if r != "memory-augmented flow")
PLACE = {}  # the store and working folder of the learned state, set by the fixture


def training_set():
    t, y = generate(700, seed=5)
    return t[:500], y[:500]


def fresh_manager(train_texts, train_labels):
    """A prediction manager over a new pipeline loading the learned state stored under NAME."""
    p2 = Veskarim.IntegratedPipeline(memory_name=NAME)
    p2.autonomous = True
    p2.freeze_learning = True
    for k, v in SHORT.items():
        setattr(p2, k, v)
    m2 = Veskarim.PipelinePredictionManager(p2)
    p2.transformer_utilities(datasets=list(zip(train_texts, train_labels)), rules=[], label_map=m2.label_map)
    return m2


def same(a, b):
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.shape == b.shape and np.allclose(a, b, atol=1e-7)
    return a == b


@pytest.fixture(scope="module")
def state(tmp_path_factory):
    work = tmp_path_factory.mktemp("state")
    t, y = generate(700, seed=5)
    (a, ya), b = training_set(), t[500:]
    saved = builtins.input
    builtins.input = _refuse
    try:
        # The store of this module's pipelines, in its own folder (the per-test
        # folder is set only after a module's fixtures).
        with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(io.StringIO()):
            mp.setenv("XDG_DATA_HOME", str(work / "xdg-data"))
            manager = train_pipeline(str(work), a, ya, SHORT, memory_name=NAME)
            correct(manager.pipeline, list(b[:3]), [y[500], y[501], "gardening"], ["?"] * 3)
            texts = list(b[:3]) + list(b[3:15])
            KNN_BATCH[:] = texts
            # What a freshly loaded pipeline answers, one new pipeline per road.
            want = {}
            for road in STORED_ROADS:
                m2 = fresh_manager(a, ya)
                want[road] = {t: ask(m2, road, t) for t in texts}
            PLACE.update(store=os.environ["XDG_DATA_HOME"], work=str(work))
            # The memory-augmented classifier is taught by a call of its flow and
            # kept by the manager, not by the store: its answers right after that
            # call are the ones every later call must give.
            lm = dict(manager.label_map)
            rows = np.asarray(manager.pipeline.tfidf.transform(list(a[:120])).toarray(), dtype=float)
            manager.knn_forward_inference(rows, np.array([lm[v] for v in ya[:120]]), lm, training=True)
            want["memory-augmented flow"] = {t: ask(manager, "memory-augmented flow", t) for t in texts}
    finally:
        builtins.input = saved
    yield manager, texts, want


def to_wire(v):
    if isinstance(v, tuple):
        return {"tuple": [to_wire(x) for x in v]}
    if isinstance(v, np.ndarray):
        return {"row": v.tolist()}
    return v


def from_wire(v):
    if isinstance(v, dict) and "tuple" in v:
        return tuple(from_wire(x) for x in v["tuple"])
    if isinstance(v, dict) and "row" in v:
        return np.array(v["row"])
    return v


CHILD = """
import builtins, contextlib, io, json, os, random, sys
sys.path[:0] = [sys.argv[1], os.path.dirname(sys.argv[1])]
import test_answers_by_state as t
texts = json.loads(sys.argv[2])
builtins.input = t._refuse
with contextlib.redirect_stdout(io.StringIO()):
    m = t.fresh_manager(*t.training_set())
    calls = [(road, text) for road in t.STORED_ROADS for text in texts]
    random.Random(7).shuffle(calls)
    got = [[road, text, t.to_wire(t.ask(m, road, text))] for road, text in calls]
print(json.dumps(got))
"""


def test_a_separately_started_process_answers_as_this_one(state):
    """Another process loading the same store, asked every road in another
    order, gives each text the answers a fresh pipeline of this process gives."""
    manager, texts, want = state
    env = subprocess_env({"XDG_DATA_HOME": PLACE["store"]})
    here = str(pathlib.Path(__file__).resolve().parent)
    r = subprocess.run([sys.executable, "-c", CHILD, here, json.dumps(texts)], capture_output=True, text=True,
                       env=env, cwd=PLACE["work"], timeout=600)
    assert r.returncode == 0, r.stderr[-2000:]
    got = json.loads(r.stdout.strip().splitlines()[-1])
    wrong = [(road, text, v, want[road][text]) for road, text, v in got if not same(from_wire(v), want[road][text])]
    assert len(got) == len(STORED_ROADS) * len(texts)
    assert not wrong, wrong[:5]


@pytest.mark.parametrize("threads", [1, 8])
def test_random_calls_answer_as_a_fresh_pipeline(state, threads):
    # The advanced records grow the prediction manager's per-class tally as they
    # go; the simple pass's ensemble must answer as if they had not.
    manager, texts, want = state
    rng = random.Random(threads)
    calls = [(rng.choice(ROADS), rng.choice(texts)) for _ in range(24 * threads)]
    wrong, errors = [], []

    def work(part):
        try:
            for road, text in part:
                got = ask(manager, road, text)
                if not same(got, want[road][text]):
                    wrong.append((road, text, got, want[road][text]))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    saved = builtins.input
    builtins.input = _refuse
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            parts = [calls[i::threads] for i in range(threads)]
            ts = [threading.Thread(target=work, args=(p,)) for p in parts]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
    finally:
        builtins.input = saved
    assert not errors, errors
    assert not wrong, wrong[:5]


def test_other_roads_leave_the_batch_rows_as_they_were(state):
    """The simple pass and the hybrid probability road store their own rows in
    the prediction memory; the batch road never answers with them."""
    manager, texts, want = state
    pipe = manager.pipeline
    saved = builtins.input
    builtins.input = _refuse
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            before = pipe.prediction_batch(texts)
            for t in texts:
                manager.simple_pass_prediction(pipe, [t], dict(manager.label_map), [])
                ask(manager, "predict_proba", t)
                pipe.ensemble.predict_single(t, before[:1], before[:1], None)  # leaves a final confidence behind
                ask(manager, "predict_proba", t)
                np.testing.assert_allclose(pipe.prediction_batch([t]), before[texts.index(t):texts.index(t) + 1])
            np.testing.assert_allclose(pipe.prediction_batch(texts), before)
    finally:
        builtins.input = saved


class ExplainerRecorder:
    """The ensemble's explainer, noting on which thread each text was explained."""

    def __init__(self, inner):
        self.inner, self.seen, self.lock = inner, [], threading.Lock()

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def _get_prediction_details(self, text, *args, **kwargs):
        with self.lock:
            self.seen.append((threading.get_ident(), text))
        return self.inner._get_prediction_details(text, *args, **kwargs)


@contextlib.contextmanager
def recording(pipe):
    recorder, explainer, saved = ExplainerRecorder(pipe.ensemble.explainer), pipe.ensemble.explainer, builtins.input
    builtins.input = _refuse
    pipe.ensemble.explainer = recorder
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            yield recorder
    finally:
        builtins.input = saved
        pipe.ensemble.explainer = explainer


def run_threads(n, work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    ts = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors, errors


def flow_call(manager, road, texts):
    """One call of a road over a list of texts; the texts its records name."""
    pipe, label_map = manager.pipeline, dict(manager.label_map)
    if road == "simple pass":
        manager.simple_pass_prediction(pipe, texts, label_map, [])
        return []
    if road == "regular records":
        return [r["title"] for r in manager.regular_prediction_method(texts, label_map, []) or []]
    if road == "advanced records":
        records, _, _ = manager.advanced_prediction_method(titles=texts, label_map=label_map, rules=[])
        return [r["title"] for r in records or []]
    if road == "prediction_batch":
        pipe.prediction_batch(texts)
        return []
    raise ValueError(road)


@pytest.mark.parametrize("rows", [12, 120])
@pytest.mark.parametrize("road", ["simple pass", "regular records", "advanced records", "prediction_batch"])
def test_threads_explain_their_own_texts(state, road, rows):
    """Flows on other texts at the same time on one pipeline: each call's
    explanations and records speak of that call's texts only."""
    manager, _, _ = state
    threads = 4
    pool, _ = generate(threads * rows, seed=100 + rows)
    own = [list(pool[i * rows:(i + 1) * rows]) for i in range(threads)]
    ident, named = {}, {}
    barrier = threading.Barrier(threads)

    def work(i):
        ident[threading.get_ident()] = i
        barrier.wait()
        for _ in range(2):
            named.setdefault(i, []).extend(flow_call(manager, road, own[i]))

    with recording(manager.pipeline) as recorder:
        run_threads(threads, work)
    # The simple pass also predicts a row per label text, after the titles' rows.
    labels = set(dict(manager.label_map))
    foreign = [(ident[t], text) for t, text in recorder.seen if text not in own[ident[t]] and text not in labels]
    assert not foreign, (len(foreign), len(recorder.seen), foreign[:3])
    for i, texts in named.items():
        assert set(texts) <= set(own[i])


@pytest.mark.parametrize("threads", [1, 4])
def test_rows_without_texts_explain_no_other_calls_texts(state, threads):
    """A flow given feature rows without their texts explains no text at all:
    not the texts an earlier call (or another thread's call) left on the
    pipeline."""
    manager, _, _ = state
    pipe, label_map = manager.pipeline, dict(manager.label_map)
    pool, labels = generate(threads * 20 + 600, seed=21)
    rows_texts, rows_labels = pool[-600:], labels[-600:]
    X = np.asarray(pipe.tfidf.transform(list(rows_texts)).toarray(), dtype=float)
    y = np.array([label_map.get(v, 0) for v in rows_labels])
    phase = {}

    def work(i):
        own = list(pool[i * 20:(i + 1) * 20])
        for _ in range(2):
            phase[threading.get_ident()] = "titles"
            manager.regular_prediction_method(own, label_map, [])
            phase[threading.get_ident()] = "rows"
            manager.simple_pass_prediction(pipe, None, label_map, [], X=X, y=y)

    with recording(pipe) as recorder:
        original = recorder._get_prediction_details

        def noting(text, *args, **kwargs):
            if phase.get(threading.get_ident()) == "rows":
                stale.append(text)
            return original(text, *args, **kwargs)

        stale = []
        recorder._get_prediction_details = noting
        run_threads(threads, work)
    assert not stale, (len(stale), stale[:3])


def test_a_batch_over_100_rows_explains_its_own_texts_on_four_threads(state):
    """prediction_batch in chunks of more than 100 rows asks the weighted
    ensemble for every fresh row; four calls at once on one pipeline, while its
    `texts` hold a third call's texts of the same length: each explanation
    reads its own call's texts only."""
    manager, _, _ = state
    pipe = manager.pipeline
    threads, rows = 4, 120
    pool, _ = generate(threads * rows, seed=300)
    own = [list(pool[i * rows:(i + 1) * rows]) for i in range(threads)]
    ident = {}
    barrier = threading.Barrier(threads)

    def work(i):
        ident[threading.get_ident()] = i
        barrier.wait()
        pipe.prediction_batch(own[i])

    saved_texts = pipe.texts
    pipe.texts = [f"a third call's title {k}" for k in range(rows)]
    pipe._calculate_optimal_batch_size = lambda ids, X=None: rows  # one chunk per call
    try:
        with recording(pipe) as recorder:
            run_threads(threads, work)
    finally:
        del pipe._calculate_optimal_batch_size
        pipe.texts = saved_texts
    assert {ident[t] for t, _ in recorder.seen} == set(range(threads))
    foreign = [(ident[t], text) for t, text in recorder.seen if text not in own[ident[t]]]
    assert not foreign, (len(foreign), len(recorder.seen), foreign[:3])
