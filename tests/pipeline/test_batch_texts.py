"""A batch's explanations read the batch's own texts. A chunk of more than 100
rows goes to the weighted ensemble, which explains each row it is handed by its
text: the text the caller gave for that row, never the texts another call left
on the pipeline, nor those another thread predicts at the same time."""
import contextlib
import io
import pathlib
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from _accuracy import SHORT, train_pipeline  # noqa: E402
from bench_tfidf import titles  # noqa: E402  (window titles: "<document> - <application>")

ROWS = 104  # one chunk, over the 100 rows that send it to the ensemble


def label(t):
    return t.rsplit(" - ", 1)[1]


@pytest.fixture
def pipe(tmp_path):
    train = titles(300, seed=3)
    with contextlib.redirect_stdout(io.StringIO()):
        manager = train_pipeline(str(tmp_path), train, [label(t) for t in train], SHORT, memory_name="batch-texts")
    p = manager.pipeline
    p._calculate_optimal_batch_size = lambda ids, X: ROWS
    return p


def inputs(out):
    """The texts of the decisions explained (the later side of each decision
    comparison), leaving out a batch the ensemble's attention memory recalls
    (explained with the texts it was saved with)."""
    seen, recalled = set(), False
    for line in out.splitlines():
        if line.startswith("[+] Attention memory retrieved!"):
            recalled = True
        elif line.startswith("📊 Batch Summary:"):
            recalled = False
        elif line.startswith("[=] Input: ") and not recalled:
            seen.add(line[len("[=] Input: "):])
    return seen


def test_the_explanations_name_the_batch_texts_not_those_left_on_the_pipeline(pipe):
    texts = titles(ROWS, seed=5)
    pipe.texts = [f"decoy title {i} - Slack" for i in range(ROWS)]  # another call's texts, of the same length
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        rows = pipe.prediction_batch(texts)
    assert rows.shape[0] == ROWS and not np.isnan(rows).any()
    out = buf.getvalue()
    assert "decoy" not in out
    seen = inputs(out)
    assert len(seen) > ROWS // 2 and seen <= set(texts)


class PerThread(io.TextIOBase):
    """A stdout that keeps what each thread writes apart."""

    def __init__(self):
        self.parts, self.lock = {}, threading.Lock()

    def write(self, s):
        with self.lock:
            self.parts.setdefault(threading.get_ident(), []).append(s)
        return len(s)

    def text(self, ident):
        return "".join(self.parts.get(ident, []))


def test_two_threads_each_explain_their_own_texts(pipe):
    batches = [titles(ROWS, seed=6), titles(ROWS, seed=7)]
    assert not set(batches[0]) & set(batches[1])
    out, idents, rows, errors = PerThread(), [None, None], [None, None], []
    start = threading.Barrier(2)

    def run(i):
        idents[i] = threading.get_ident()
        start.wait()
        try:
            rows[i] = pipe.prediction_batch(batches[i])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    with contextlib.redirect_stdout(out):
        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    assert not errors
    for i in range(2):
        assert rows[i].shape[0] == ROWS and not np.isnan(rows[i]).any()
        seen = inputs(out.text(idents[i]))
        # The first comparison of a call may show the decision before it (the
        # other call's last) as its later side; every other text is its own.
        assert len(seen & set(batches[i])) > ROWS // 2 and len(seen - set(batches[i])) <= 1
