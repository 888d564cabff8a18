"""The async manager's prediction entry points end to end over the library's
own trained IntegratedPipeline and PipelinePredictionManager on the flows'
window titles (tests/data/flows_titles.csv): the text road and queued
callbacks answer predict_single's record, the advanced road the prediction
manager's triple over the fixture's labels, and the advanced batch report
covers every title within 100 %."""
import asyncio
import builtins
import contextlib
import csv
import io
import json
import pathlib
import shutil
import threading

import numpy as np
import pytest

import Veskarim

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
with open(DATA / "flows_titles.csv", newline="") as f:
    ROWS = list(csv.reader(f))[1:]
TEXTS = [t for t, _ in ROWS]
LABELS = [label for _, label in ROWS]
CLASSES = sorted(set(LABELS))
RULES = [tuple(r) for r in json.loads((DATA / "flows_rules.json").read_text())]

pytestmark = pytest.mark.skipif(not hasattr(Veskarim.IntegratedPipeline, "transformer_utilities"),
                                reason="the pipeline's training hook is not built yet")


def quiet(f, *a, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*a, **kw)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        work = tmp_path_factory.mktemp("work")
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        mp.chdir(work)
        shutil.copy(DATA / "flows_titles.csv", work / "labels.csv")

        def refuse(*a):
            raise AssertionError("the call asked at the console")

        mp.setattr(builtins, "input", refuse)
        p = Veskarim.IntegratedPipeline(memory_name="async_manager_real")
        p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = 150, 3, 3
        quiet(p.train, list(TEXTS), [CLASSES.index(label) for label in LABELS])
        quiet(p.transformer_utilities, datasets=list(zip(TEXTS, LABELS)), rules=[])
        pm = Veskarim.PipelinePredictionManager(p)
        m = Veskarim.PipelineAsyncManager(p, pm, security_level=Veskarim.SecurityLevel.DEVELOPMENT)
        m.config.max_cpu_percent = m.config.max_memory_percent = 1000.0
        assert quiet(m.start)
        yield m, p, pm
        quiet(m.stop)


def same_record(a, b):
    return (a["prediction"] == b["prediction"] and np.isclose(a["confidence"], b["confidence"], rtol=0, atol=1e-12)
            and np.allclose(a["probabilities"], b["probabilities"], rtol=0, atol=1e-12))


def test_text_road_and_queued_callbacks_answer_predict_single(trained):
    m, p, _ = trained
    titles = TEXTS[::6]
    want = {t: p.predict_single(t) for t in titles}
    for t in titles:
        assert same_record(quiet(m.predict, t, method="singlepass"), want[t])
    got, done = {}, threading.Event()

    def cb_for(t):
        def cb(r):
            got.setdefault(t, []).append(r)
            if len(got) == len(titles):
                done.set()
        return cb

    for t in titles:
        quiet(m.predict_async, t, callback=cb_for(t))
    assert done.wait(60) and m.wait_for_idle(30)
    assert all(len(v) == 1 and same_record(v[0], want[t]) for t, v in got.items())
    assert p.autonomous is True


def test_advanced_road_answers_the_triple(trained):
    m, p, pm = trained
    request = {"test_titles": [(t, label) for t, label in ROWS[:6]], "label_map": {c: i for i, c in enumerate(CLASSES)},
               "rules": RULES, "X": None, "y": None}
    triple = quiet(m.predict, request, timeout=120)
    assert isinstance(triple, tuple) and len(triple) == 3
    results, label, confidence = triple
    assert label in CLASSES and 0.0 <= confidence <= 1.0
    direct = quiet(m.advanced_prediction_method, pm, request["test_titles"], request["label_map"], RULES)
    assert direct[1] in CLASSES


def test_advanced_batch_reports_every_title(trained, capsys):
    m, p, pm = trained
    sample = ROWS[::4]
    summary = m.advanced_batch_prediction(sample, {c: i for i, c in enumerate(CLASSES)}, RULES)
    out = capsys.readouterr().out
    assert len(summary) == len(sample)
    for (title, _), line in zip(sample, summary):
        assert line.startswith(f"{title} -> ")
        label = line[len(title) + 4:line.index(" With ")]
        pct = float(line[line.index(" With ") + 6:line.index("% Confidence")])
        assert label in CLASSES and 0.0 <= pct <= 100.0
    assert "[=] Batch complete" in out


def test_text_road_through_an_agent_method_that_makes_its_coroutine(trained, monkeypatch, capsys):
    # An asynchronous agent whose request method is a plain callable handing back
    # an awaitable (as a bound method making a coroutine is): the text road and
    # the batch report get the awaited record, never the coroutine object.
    m, p, _ = trained
    agent = p.distribution
    monkeypatch.setattr(agent, "use_async", True)
    monkeypatch.setattr(agent, "request_prediction_async",
                        lambda agent_id, text, timeout=30.0, callback=None: asyncio.to_thread(p.predict_single, text))
    title = TEXTS[0]
    assert same_record(quiet(m.predict, title, method="singlepass"), p.predict_single(title))
    sample = ROWS[:3]
    summary = m.advanced_batch_prediction(sample, {c: i for i, c in enumerate(CLASSES)}, RULES)
    out = capsys.readouterr().out
    assert "Error in advanced batch prediction" not in out
    assert [line.split(" -> ")[0] for line in summary] == [t for t, _ in sample]
