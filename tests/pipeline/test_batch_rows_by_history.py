"""A batch's rows depend only on its texts and the learned state: on the
library's own pipeline trained on generated window titles, whatever the
prediction memory answered for some of a call's texts (and so whichever rows
went to the models with them), and whether eight threads or one ask, every
call gets the very rows (bit for bit) it gets alone. The dense network's rows
are the same alone and in any batch, which is what makes that hold; so are
predict_proba's rows in any block."""
import builtins
import contextlib
import io
import pathlib
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))

from _accuracy import SHORT, _refuse, train_pipeline  # noqa: E402
from _titles import generate  # noqa: E402

PER_CALL, CALLS, ROUNDS = 10, 48, 2


@pytest.fixture(scope="module")
def pipe(tmp_path_factory):
    work = tmp_path_factory.mktemp("rows-by-history")
    texts, labels = generate(600, seed=0)
    with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(io.StringIO()):
        mp.setenv("XDG_DATA_HOME", str(work / "xdg"))
        mp.chdir(work)
        mp.setattr(builtins, "input", _refuse)
        return train_pipeline(str(work), texts, labels, SHORT, memory_name="rows-by-history").pipeline


@pytest.fixture(scope="module")
def titles():
    return generate(CALLS * PER_CALL, seed=1)[0]


def batch(pipe, texts):
    with contextlib.redirect_stdout(io.StringIO()):
        return np.asarray(pipe.prediction_batch(list(texts)))


def on_eight_threads(pipe, calls):
    """The rows of every call, the calls shared out among eight threads that start together."""
    rows, errors = [None] * len(calls), []
    start = threading.Barrier(8)

    def work(k):
        try:
            start.wait()
            for i in range(k, len(calls), 8):
                rows[i] = np.asarray(pipe.prediction_batch(calls[i]))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    with contextlib.redirect_stdout(io.StringIO()):
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors, errors[0]
    return rows


def test_dense_rows_are_alike_alone_and_in_any_batch(pipe, titles):
    X = np.asarray(pipe.tfidf.transform(titles[:40]), dtype=float)
    dense = pipe.model3
    with contextlib.redirect_stdout(io.StringIO()):
        whole = np.asarray(dense.forward(X))
        for start, stop in [(0, 1), (5, 6), (3, 10), (1, 10), (0, 9), (7, 20), (2, 33), (11, 40)]:
            part = np.asarray(dense.forward(X[start:stop]))
            assert np.array_equal(part, whole[start:stop]), (start, stop)


def test_predict_proba_rows_are_alike_in_any_block(pipe, titles):
    ids = np.array([pipe.encode(t, pipe.vocab) for t in titles[:40]], dtype="int64")
    X = np.asarray(pipe.tfidf.transform(titles[:40]), dtype=float)

    def proba(start, stop):
        with contextlib.redirect_stdout(io.StringIO()):
            return np.asarray(pipe.predict_proba(ids[start:stop], X[start:stop], type="Hybrid"))

    whole = proba(0, 40)
    for start, stop in [(0, 1), (9, 10), (3, 10), (1, 10), (0, 9), (7, 20), (2, 33), (11, 40)]:
        assert np.array_equal(proba(start, stop), whole[start:stop]), (start, stop)


def test_a_call_gets_its_rows_whatever_the_memory_answered_before(pipe, titles):
    """The memory keeps the first fresh row of the latest call: asked again,
    a call's first text is answered from memory and its other texts go to the
    models without it."""
    differ = []
    for size in (2, 4, 6, 8, 10):  # an odd number of rows left for the models
        for k in range(0, 400, 40):
            call = titles[k:k + size]
            pipe.memory = {}
            alone = batch(pipe, call)
            if not np.array_equal(batch(pipe, call), alone):
                differ.append(call)
    assert not differ, differ[:3]


def test_eight_threads_get_the_rows_one_thread_gets(pipe, titles):
    calls = [titles[i:i + PER_CALL] for i in range(0, len(titles), PER_CALL)]
    alone = [batch(pipe, c) for c in calls]
    for _ in range(ROUNDS):
        rows = on_eight_threads(pipe, calls)
        differ = [i for i in range(len(calls)) if not np.array_equal(rows[i], alone[i])]
        assert not differ, [calls[i] for i in differ[:3]]


def test_eight_threads_leave_one_call_s_pair_in_the_memory(pipe, titles):
    """Predictions run side by side and each saves its first fresh row: the
    memory then holds one call's answer under both keys, the token ids and
    the feature row of one same text with the one row it was given."""
    calls = [titles[i:i + PER_CALL] for i in range(0, len(titles), PER_CALL)]
    pipe.memory = {}
    on_eight_threads(pipe, calls)
    memory = pipe.memory
    (ids, out_ids), (rows, out_rows) = memory["TW"], memory["MW"]
    assert np.array_equal(np.asarray(out_ids), np.asarray(out_rows))
    X = np.asarray(pipe.tfidf.transform(titles), dtype=float)
    same = [i for i, t in enumerate(titles)
            if np.array_equal(np.ravel(ids), pipe.encode(t, pipe.vocab)) and np.allclose(np.ravel(rows), X[i])]
    assert same, "the memory pairs the token ids of one text with the feature row of another"
    pipe.memory = {}
    assert np.array_equal(np.ravel(out_ids), batch(pipe, [titles[same[0]]])[0])
