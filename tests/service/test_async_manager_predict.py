"""The async manager's prediction entry points over stand-ins: the input forms
and the guard order of predict, its attempts and statistics, both bridges'
limits and cancellation, the queued road's ids and callbacks, the batch
entries' type rules and the direct advanced method."""
import asyncio
import concurrent.futures as cf
import contextlib
import gc
import io
import logging
import threading

import numpy as np
import pytest

import Veskarim as V
from mgrhelp import audit_lines, place_token
from predhelp_async import Agent, Pipe, PredictionManager, make, started, stats

REQUEST = {"test_titles": [("mail in outlook", "work")], "label_map": {"work": 0, "break": 1},
           "rules": [], "X": None, "y": None}


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One running manager over a stand-in pipeline for the tests that only read answers."""
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path_factory.mktemp("shared"))
        pipe = Pipe()
        m = started(pipe)
        yield m, pipe
        m.stop()


@pytest.fixture
def m(shared, capsys):
    mgr, pipe = shared
    pipe.seen.clear()
    pipe.distribution.calls.clear()
    return mgr


# ---- input forms -------------------------------------------------------------------------------------


@pytest.mark.parametrize("texts, road_gets", [
    ("mail\x00 in outlook", "mail in outlook"),          # a text is one item, cleaned
    (["a", ("b", 1)], ["a", "b"]),                      # tuple items stand for their first item
    (("first", "second"), "first"),                     # a tuple input stands for its first item
    ("x" * 10000, "x" * 10000),
])
def test_the_road_receives_a_cleaned_copy(m, texts, road_gets):
    before = repr(texts)
    answer = m.predict(texts, method="singlepass")
    assert answer == {"prediction": road_gets}
    assert m.pipeline.seen == [road_gets]
    assert repr(texts) == before  # the caller's input is left as it was


@pytest.mark.parametrize("texts, reason, length", [
    (["a", 1], "[-] Input must be a string", 2),
    ([], "[==] Input validation failed - empty text", 0),
    ((), "[==] Input validation failed - empty text", 0),
    ("", "[==] Input validation failed - empty text", 0),
    ("x" * 10001, "[-] Text exceeds maximum length of 10000", 10001),
    (["x" * 10001], "[-] Text exceeds maximum length of 10000", 1),
    ({**REQUEST, "test_titles": (("t", "work"),)}, "[-] test_titles must be a list of (title, label) pairs", 5),
    ({**REQUEST, "test_titles": [("t" * 10001, "work")]}, "[-] Text exceeds maximum length of 10000", 5),
    ({**REQUEST, "test_titles": [(3, "work")]}, "[-] Input must be a string", 5),
    ({**REQUEST, "label_map": [("work", 0)]}, "[-] label_map must be a dict", 5),
    ({**REQUEST, "rules": "r"}, "[-] rules must be a list", 5),
    ({**REQUEST, "X": np.zeros((2, 2, 2))}, "[-] X must have at most 2 dimensions", 5),
    ({**REQUEST, "X": np.zeros((10001, 1001))}, "[-] X is too large", 5),
    ({**REQUEST, "y": np.array(["a"], dtype=object)}, "[-] y must hold numbers", 5),
])
def test_refused_inputs_raise_and_are_audited(m, texts, reason, length):
    with pytest.raises(V.SecurityError) as e:
        m.predict(texts)
    assert str(e.value) == reason
    entry = m._audit_log[-1]
    assert entry["event"] == "input_rejected"
    assert entry["details"] == {"reason": reason, "original_length": length}
    assert m.pipeline.seen == [] and m.pipeline.distribution.calls == []


def test_request_dictionary_roads(m):
    before = repr(REQUEST)
    triple = m.predict(dict(REQUEST, X=np.ones((1, 3)), y=[0]))
    assert triple == ("results", "label", 0.5)
    call = m.pipeline.distribution.calls[-1]
    # the agent's local road: the manager reads the advanced prediction's triple
    assert call["agent_id"] == "local" and call["use_transformer"] is False
    assert call["manager"] is m.prediction_manager and call["timeout"] == m.default_timeout
    assert call["test_titles"] == [("mail in outlook", "work")] and call["y"] == [0]
    m.predict(dict(REQUEST, agent_id="local", use_transformer=1))
    assert m.pipeline.distribution.calls[-1]["agent_id"] == "local"
    assert m.pipeline.distribution.calls[-1]["use_transformer"] is True
    # any other method takes the text road with the dictionary
    assert m.predict(REQUEST, method="singlepass")["prediction"]["label_map"] == REQUEST["label_map"]
    assert repr(REQUEST) == before


def test_a_dictionary_lacking_a_key_is_no_request(m, capsys):
    partial = {k: v for k, v in REQUEST.items() if k != "y"}
    audited = len(m._audit_log)
    assert m.predict(partial) is None  # read by position, which a dictionary cannot do
    assert "[-] Error in predict function: 0" in capsys.readouterr().out
    assert len(m._audit_log) == audited and m.pipeline.distribution.calls == []


def test_first_call_switches_the_pipeline_to_unattended_mode(capsys):
    pipe = Pipe()
    mgr = make(pipe)
    try:
        mgr.predict_async("x")  # every entry does it, the queued one too
        assert pipe.autonomous is True and pipe.ensemble.explainer.supervised_learning is False
        assert capsys.readouterr().out.count("[=+=] Initiating Autonomous prediction handling...") == 1
        mgr.predict("y", method="singlepass")
        assert "Initiating Autonomous" not in capsys.readouterr().out
    finally:
        mgr.stop()


@pytest.mark.parametrize("setup, kw, text", [
    (lambda mg: mg.config.blocklisted_ips.append("unknown"), {}, "[==] IP not allowed"),
    (lambda mg: mg.config.blocklisted_ips.append("10.0.0.9"), {"client_ip": "10.0.0.9"}, "[==] IP not allowed"),
    (lambda mg: setattr(mg.config, "require_api_key", True), {"api_key": "wrong"}, "[==] Authentication failed"),
])
def test_guards_refuse_with_security_error(setup, kw, text, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe()
    mgr = make(pipe)
    setup(mgr)
    with pytest.raises(V.SecurityError, match=text.replace("[", r"\[").replace("]", r"\]")):
        mgr.predict("hello", **kw)
    assert pipe.seen == [] and stats(mgr)["total_requests"] == 0
    assert mgr.is_running is False  # refused before the start


def test_rate_limit_refusal_comes_before_authentication(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mgr = make(level=V.SecurityLevel.STAGING)
    mgr.config.require_api_key = True
    refusals = []
    for _ in range(125):
        with pytest.raises(V.SecurityError) as e:
            mgr.predict("hello", api_key="wrong")
        refusals.append(str(e.value))
    assert refusals[:120] == ["[==] Authentication failed"] * 120
    assert set(refusals[120:]) == {"[==] Rate limit exceeded"}


def test_capacity_refusal(m):
    ids = []
    for _ in range(m.config.max_pending_tasks):
        ids.append(m._add_task(cf.Future(), 30.0))
    try:
        before = stats(m)["total_requests"]
        with pytest.raises(V.SecurityError, match="Server at capacity"):
            m.predict("hello")
        assert m._audit_log[-1]["event"] == "resource_limit"
        assert m._audit_log[-1]["details"] == {"reason": "max_pending_tasks"}
        assert stats(m)["total_requests"] == before
    finally:
        for i in ids:
            m._remove_task(i)


def test_text_preview_holds_the_first_64_characters(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe(fails=1)
    mgr = started(pipe)
    try:
        mgr.predict(["a" * 100, "b" * 10], retries=1, method="singlepass")
        details = audit_lines()[-1]["details"]
        assert details == {"error": "model failed", "text_preview": ["a" * 64, "b" * 10]}
    finally:
        mgr.stop()


# ---- attempts and statistics ---------------------------------------------------------------------------


def test_attempts_warnings_and_statistics(tmp_path, monkeypatch, caplog, capsys):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe(fails=5)
    mgr = started(pipe)
    try:
        with caplog.at_level(logging.WARNING, logger="Veskarim"):
            assert mgr.predict("t", method="singlepass") is None          # 3 attempts fail
            assert mgr.predict("t", retries=3, method="singlepass") == {"prediction": "t"}  # 2 fail, 1 succeeds
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert warnings == ["[-] Request failed (attempt 1/3): model failed",
                            "[-] Request failed (attempt 2/3): model failed",
                            "[-] Request failed (attempt 3/3): model failed",
                            "[-] Request failed (attempt 1/3): model failed",
                            "[-] Request failed (attempt 2/3): model failed"]
        out = capsys.readouterr().out
        assert out.count("[-] Error in predict function: model failed") == 1
        assert stats(mgr) == {"total_requests": 2, "successful_requests": 1, "failed_requests": 5,
                              "timed_out_requests": 0}
        assert 0 < mgr.get_stats()["avg_response_time"] < 1.0
        assert [e["event"] for e in mgr._audit_log].count("prediction_failed") == 5
        # no attempt at all
        assert mgr.predict("t", retries=-1, method="singlepass") is None
        assert "[-] Unexpected error in retry loop" in capsys.readouterr().out
    finally:
        mgr.stop()


def test_time_outs_are_counted_and_reported(tmp_path, monkeypatch, caplog, capsys):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe(delay=30)
    mgr = started(pipe)
    try:
        with caplog.at_level(logging.WARNING, logger="Veskarim"):
            assert mgr.predict("slow", timeout=0.2, retries=2, method="singlepass") is None
        assert "[-] Error in predict function: [-] Prediction timed out after 0.2s" in capsys.readouterr().out
        assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
            "[-] Request timed out (attempt 1/2)", "[-] Request timed out (attempt 2/2)"]
        assert stats(mgr)["timed_out_requests"] == 2
        assert audit_lines()[-1]["details"] == {"error": "Request timed out", "text_preview": "slow"}
        assert pipe.cancelled.wait(5)  # the coroutine's own limit cancels the work
        assert mgr.wait_for_idle(5)
    finally:
        mgr.stop()


def test_a_failure_answer_of_the_agent_layer_is_a_failed_attempt(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe(agent=Agent(answer={"prediction": None, "result": None}))
    mgr = started(pipe)
    try:
        assert mgr.predict(REQUEST, retries=2) is None
        assert len(pipe.distribution.calls) == 2
        assert stats(mgr)["failed_requests"] == 2 and stats(mgr)["successful_requests"] == 0
    finally:
        mgr.stop()


def test_a_manager_that_cannot_start_answers_none(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    mgr = make(level=V.SecurityLevel.HARDENED)
    mgr.config.require_api_key = False
    assert mgr.predict("t") is None
    assert "[-] Error in predict function: [-] AsyncWrapper not running and failed to start" in capsys.readouterr().out
    with pytest.raises(RuntimeError, match=r"\[-\] Wrapper not running and failed to start"):
        mgr.predict_batch([])


# ---- bridges and coroutines ----------------------------------------------------------------------------


def test_bridges_without_a_loop(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mgr = make()
    for call in (lambda: mgr._predict_sync("t", 1), lambda: mgr._advanced_predict_sync([], {}, [])):
        with pytest.raises(RuntimeError, match=r"\[-\] Event loop not available"):
            call()
    assert len(mgr._pending_tasks) == 0


def test_advanced_bridge_wait_runs_out_and_cancels_the_work(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    agent = Agent(delay=60)
    mgr = started(Pipe(agent=agent))
    try:
        with pytest.raises(TimeoutError) as e:
            mgr._advanced_predict_sync([], {}, [], timeout=0.2)
        assert str(e.value) == ""
        assert agent.cancelled.wait(5)       # the agent's request is cancelled, not left running
        assert len(mgr._pending_tasks) == 0  # and its capacity is free
        assert agent.calls[0]["timeout"] == 0.2 and agent.calls[0]["agent_id"] == "local"
    finally:
        mgr.stop()


def test_bridge_answers_and_errors(m, capsys):
    assert m._predict_sync("a", 5) == {"prediction": "a"}
    assert m._advanced_predict_sync([("t", "work")], {"work": 0}, [], agent_id="local") == ("results", "label", 0.5)
    with pytest.raises(TypeError, match="test_titles"):
        m._advanced_predict_sync((), {}, [])
    with pytest.raises(TypeError, match="label_map"):
        m.advanced_predict_async_await([], None, [])
    assert len(m._pending_tasks) == 0


def test_coroutines_are_real_and_limited(m, capsys):
    assert asyncio.iscoroutine(c := m._predict_with_timeout("x", 5))
    assert asyncio.run(c) == {"prediction": "x"}
    m.pipeline.delay = 5
    try:
        with pytest.raises(TimeoutError, match=r"^\[-\] Prediction timed out after 0\.1s$"):
            asyncio.run(m._predict_with_timeout("x", 0.1))
    finally:
        m.pipeline.delay = 0
    assert asyncio.run(m.advanced_predict_async_await([], {}, [], agent_id="a")) == ("results", "label", 0.5)
    m.pipeline.distribution.fail = ValueError("agent down")
    try:
        assert asyncio.run(m.advanced_predict_async_await([], {}, [])) is None
        assert "[!] Error in asynchronous advanced prediction: agent down" in capsys.readouterr().out
    finally:
        m.pipeline.distribution.fail = None


class Watched(Pipe):
    """A pipeline whose prediction of "slow" runs for an hour unless it is cancelled."""

    def __init__(self):
        super().__init__()
        self.events = []

    async def predict_async_await(self, text, timeout=30):
        if text != "slow":
            return {"prediction": text}
        self.events.append("start")
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            self.events.append("cancelled")
            raise
        self.events.append("finished")


@pytest.mark.parametrize("limit", [-1.0, 1e-6])
def test_a_limit_that_runs_out_while_the_work_starts_still_stops_it(tmp_path, monkeypatch, capsys, limit):
    # The limit's timer can fire before the work's start has returned its stop
    # hook; the work must be stopped all the same, not left running.
    monkeypatch.chdir(tmp_path)
    pipe = Watched()
    mgr = started(pipe, max_retries=1)
    try:
        assert mgr.predict("slow", timeout=limit) is None
        # Both predictions run on the same host loop, in order: once the second
        # has answered, the first has met its cancellation (or never started).
        assert mgr.predict("next", timeout=10) == {"prediction": "next"}
        assert pipe.events in ([], ["start", "cancelled"])
    finally:
        mgr.stop()


def test_a_prediction_whose_limit_runs_out_before_its_loop_takes_it_up_never_starts(tmp_path, monkeypatch, capsys):
    # The host loop is held up by another prediction while the limit runs out:
    # the late prediction is dropped unstarted, not started and cancelled at its
    # first wait after the work queued behind it has answered.
    monkeypatch.chdir(tmp_path)
    entered, release = threading.Event(), threading.Event()

    class Held(Watched):
        async def predict_async_await(self, text, timeout=30):
            if text == "hold":
                entered.set()
                release.wait(30)  # blocks the host loop on purpose
                return {"prediction": text}
            return await super().predict_async_await(text, timeout)

    pipe = Held()
    mgr = started(pipe, max_retries=1)
    with cf.ThreadPoolExecutor(1) as pool:
        try:
            held = pool.submit(mgr.predict, "hold", timeout=30)
            assert entered.wait(30)
            assert mgr.predict("slow", timeout=0.05) is None
            release.set()
            assert held.result(30) == {"prediction": "hold"}
            assert mgr.predict("next", timeout=10) == {"prediction": "next"}
            assert pipe.events == []
        finally:
            release.set()
            mgr.stop()


def test_a_prediction_that_outlives_its_manager_releases_it_safely(tmp_path, monkeypatch, capsys):
    # The pipeline swallows the cancellation of a timed-out prediction and ends
    # only after its manager has been stopped and dropped: the last references to
    # the manager's loop and to the prediction's time limit go then, from the host
    # loop's thread (a use after free of the loop under the address sanitizer).
    monkeypatch.chdir(tmp_path)
    release, ended = threading.Event(), threading.Event()

    class Stubborn(Pipe):
        async def predict_async_await(self, text, timeout=30):
            if text != "stubborn":
                return {"prediction": text}
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                await asyncio.get_running_loop().run_in_executor(None, release.wait, 30)
            ended.set()
            return {"prediction": text}

    mgr = started(Stubborn(), max_retries=1)
    assert mgr.predict("stubborn", timeout=0.05) is None
    mgr.stop()
    del mgr
    gc.collect()
    release.set()
    assert ended.wait(30)
    # Later host calls run behind the stubborn one's report on the same host loop.
    other = started(Stubborn(), max_retries=1)
    try:
        assert other.predict("next", timeout=10) == {"prediction": "next"}
    finally:
        other.stop()


def test_blocking_entries_refuse_the_loop_thread(m):
    seen = []
    done = threading.Event()

    def on_loop():
        try:
            m.predict("x")
        except RuntimeError as e:
            seen.append(str(e))
        done.set()

    m._loop.call_soon_threadsafe(on_loop)
    assert done.wait(5)
    assert seen and "event-loop thread" in seen[0]


# ---- the queued road -----------------------------------------------------------------------------------


def test_request_ids_share_the_task_counter(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mgr = make(level=V.SecurityLevel.HARDENED)  # its start is refused: requests wait in the queue
    assert mgr.predict_async("a") == "[=] req_0"
    assert mgr.predict_async("b") == "[=] req_1"
    assert mgr._add_task(cf.Future(), 1.0) == "[=] task_2"
    assert mgr.predict_async("c") == "[=] req_3"
    assert mgr._request_queue.qsize() == 3


def test_queue_full_answers_the_callback_at_once(tmp_path, monkeypatch, caplog, capsys):
    monkeypatch.chdir(tmp_path)
    mgr = make(level=V.SecurityLevel.HARDENED)
    for i in range(1000):
        mgr.predict_async(str(i))
    got = []
    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        rid = mgr.predict_async("one more", callback=got.append)
    assert rid == "[=] req_1000" and got == [{"error": "queue_full", "success": False}]
    assert "[=] Request queue full, rejecting request [=] req_1000" in caplog.text
    assert capsys.readouterr().out.count("[===] request Queued... ") == 1001
    assert mgr._request_queue.qsize() == 1000


@pytest.mark.parametrize("args", [(1, 2), ("x", ()), ("x", None, []), ("x", None, None, ())])
def test_predict_async_argument_types(args, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mgr = make(level=V.SecurityLevel.HARDENED)
    if args == (1, 2):
        with pytest.raises(TypeError, match="test_titles"):
            mgr.predict_async(1, 2)
        return
    with pytest.raises(TypeError):
        mgr.predict_async(*args)
    assert mgr._task_counter == 0


def test_submit_without_a_loop_answers_event_loop_unavailable(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    mgr = make()
    got = []
    with caplog.at_level(logging.ERROR, logger="Veskarim"):
        mgr._submit_request({"id": "r", "text": "t", "callback": got.append})
    assert got == [{"error": "event_loop_unavailable", "success": False}]
    assert "[-] Cannot submit request: event loop not available" in caplog.text
    with pytest.raises(TypeError, match="request"):
        mgr._submit_request(["not", "a", "dict"])


def test_queued_requests_reach_their_callbacks_once(m, caplog):
    results, lock, done = {}, threading.Lock(), threading.Event()

    def cb_for(i):
        def cb(r):
            with lock:
                results.setdefault(i, []).append(r)
                if len(results) == 20:
                    done.set()
        return cb

    for i in range(20):
        m.predict_async(f"text {i}", callback=cb_for(i))
    assert done.wait(10) and m.wait_for_idle(10)
    assert results == {i: [{"prediction": f"text {i}"}] for i in range(20)}


def test_a_raising_callback_is_called_once_and_logged(m, caplog):
    calls, done = [], threading.Event()

    def cb(r):
        calls.append(r)
        done.set()
        raise ValueError("callback broke")

    with caplog.at_level(logging.ERROR, logger="Veskarim"):
        m.predict_async("x", callback=cb)
        assert done.wait(10)
        assert wait_until(lambda: "[-] Async request failed: callback broke" in caplog.text)
    assert m.wait_for_idle(10)
    assert calls == [{"prediction": "x"}]


def test_submit_on_the_advanced_road(m, caplog):
    got, done = [], threading.Event()
    m._submit_request({"id": "r", "test_titles": [("t", "work")], "label_map": {"work": 0}, "rules": [],
                       "X": [[1.0]], "callback": lambda r: (got.append(r), done.set())}, method="advanced")
    assert done.wait(10)
    assert got == [("results", "label", 0.5)]
    call = m.pipeline.distribution.calls[-1]
    assert call["X"] == [[1.0]] and call["y"] is None and call["agent_id"] == "local"
    with pytest.raises(TypeError, match="test_titles"):
        m._submit_request({"id": "r", "test_titles": None, "label_map": None, "rules": None}, method="advanced")


def test_a_failed_queued_prediction_gets_the_failure_record(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe(fails=1, error=KeyError("gone"))
    mgr = started(pipe)
    try:
        got, done = [], threading.Event()
        with caplog.at_level(logging.ERROR, logger="Veskarim"):
            mgr.predict_async("x", callback=lambda r: (got.append(r), done.set()))
            assert done.wait(10) and mgr.wait_for_idle(10)
        assert got == [{"error": "'gone'", "success": False}]
        assert "[-] Async request failed: 'gone'" in caplog.text
    finally:
        mgr.stop()


def test_stop_cancels_queued_work_and_tells_the_callback(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe(delay=60)
    mgr = started(pipe)
    got, done = [], threading.Event()
    mgr.predict_async("x", callback=lambda r: (got.append(r), done.set()))
    assert wait_until(lambda: len(mgr._pending_tasks) == 1)
    mgr.stop(timeout=0.1)
    assert done.wait(5)
    assert got[0]["success"] is False
    assert pipe.cancelled.wait(5)


def test_idle_waits_for_a_request_the_worker_is_handing_over(tmp_path, monkeypatch):
    # Taken from the queue but not yet a tracked task: the manager is not idle.
    monkeypatch.chdir(tmp_path)
    handing, release = threading.Event(), threading.Event()

    class SlowHandOver(Pipe):
        @property
        def autonomous(self):
            if threading.current_thread() is not threading.main_thread():  # the queue worker
                handing.set()
                release.wait(10)
            return True

        @autonomous.setter
        def autonomous(self, value):
            pass

    mgr = make(SlowHandOver())
    assert mgr.start(method="advanced")
    try:
        got, done = [], threading.Event()
        mgr.predict_async("x", test_titles=[("t", "work")], label_map={"work": 0}, rules=[],
                          callback=lambda r: (got.append(r), done.set()))
        assert handing.wait(10)
        assert mgr._request_queue.qsize() == 0 and mgr._pending_tasks == {}
        assert mgr.wait_for_idle(0.05) is False
        release.set()
        assert done.wait(10) and mgr.wait_for_idle(10) is True
        assert got == [("results", "label", 0.5)]
    finally:
        release.set()
        mgr.stop()


def wait_until(pred, seconds=10.0):
    ev = threading.Event()
    for _ in range(int(seconds / 0.01)):
        if pred():
            return True
        ev.wait(0.01)
    return pred()


# ---- batch entries and the direct advanced method ------------------------------------------------------


def test_batch_entries(m):
    assert m.predict_batch([]) == []
    assert m.predict_batch(["a", "b"]) == [{"prediction": "a"}, {"prediction": "b"}]
    with pytest.raises(TypeError, match="texts"):
        m.predict_batch(("a",))
    with pytest.raises(TypeError, match="timeout"):
        m.predict_batch(["a"], timeout="soon")
    m.pipeline.seen.clear()
    with pytest.raises(TypeError, match="str or None"):
        m.predict_batch(["a", 3])
    assert m.pipeline.seen == ["a"]
    assert m.single_pass_predict_batch(("c", "d"), 5) == [{"prediction": "c"}, {"prediction": "d"}]
    assert m.single_pass_predict_batch(iter(["e"]), 5) == [{"prediction": "e"}]
    with pytest.raises(TypeError):
        m.single_pass_predict_batch(["a"])


@pytest.mark.parametrize("method, header, passed, extra", [
    ("Transformer_included", "== PREDICTION 1: (advanced predictions with expected labels transformer included)",
     [("t1", "work"), ("t2", "break")], {"top_k": 4, "use_transformer": True, "return_attention": False}),
    ("advanced", "== PREDICTION 2: (titles only without transformer) ==", ["t1", "t2"], {}),
    (None, "== PREDICTION 2: (titles only without transformer) ==", ["t1", "t2"], {}),
])
def test_advanced_prediction_method(m, capsys, method, header, passed, extra):
    pm = PredictionManager()
    out = m.advanced_prediction_method(pm, [("t1", "work"), ("t2", "break")], {"work": 0}, [], X=None, y=[1],
                                       method=method)
    assert out == (["r"], "label", 0.75)
    args, kw = pm.calls[0]
    assert args == (passed, {"work": 0}, [])
    assert kw == {"X": None, "y": [1], "show_proba": True, **extra}
    assert header in capsys.readouterr().out


def test_advanced_prediction_method_failure(m, caplog):
    with caplog.at_level(logging.ERROR, logger="Veskarim"):
        assert m.advanced_prediction_method(PredictionManager(answer=(1, 2)), [], {}, []) == (None, None, 0.0)
    assert "[-] Advanced prediction failed: not enough values to unpack (expected 3, got 2)" in caplog.text


# ---- load ----------------------------------------------------------------------------------------------


def test_many_threads_each_get_their_own_answers(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe()
    mgr = started(pipe)
    try:
        mgr.config.max_pending_tasks = 10000
        mgr.config.admin_rate_limit = 1000  # an admin is not rate limited
        token = place_token(mgr)
        wrong = []

        def worker(t):
            for i in range(100):
                text = f"thread {t} request {i}"
                if mgr.predict(text, api_key=token, method="singlepass") != {"prediction": text}:
                    wrong.append(text)

        threads = [threading.Thread(target=worker, args=(t,)) for t in range(32)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert wrong == []
        assert stats(mgr) == {"total_requests": 3200, "successful_requests": 3200, "failed_requests": 0,
                              "timed_out_requests": 0}
        assert mgr.wait_for_idle(10)
    finally:
        mgr.stop()


def test_ten_thousand_queued_requests_from_sixteen_threads(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe = Pipe()
    mgr = started(pipe)
    try:
        slots = threading.Semaphore(800)  # keeps the producers within the queue's bound
        got, lock = {}, threading.Lock()

        def callback_for(text):
            def cb(r):
                with lock:
                    got.setdefault(text, []).append(r)
                slots.release()
            return cb

        def worker(t):
            for i in range(625):
                slots.acquire()
                text = f"{t}:{i}"
                mgr.predict_async(text, callback=callback_for(text))

        with contextlib.redirect_stdout(io.StringIO()):
            threads = [threading.Thread(target=worker, args=(t,)) for t in range(16)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            assert mgr.wait_for_idle(60)
        # a task leaves the registry before its callback runs: the last answers may follow the idle state
        assert wait_until(lambda: len(got) == 10000)
        assert all(v == [{"prediction": k}] for k, v in got.items())
        assert stats(mgr)["total_requests"] == 0  # the queued road keeps no statistics
    finally:
        mgr.stop()


def test_queued_requests_to_a_manager_stopped_right_after_its_start_are_served(tmp_path, monkeypatch, caplog):
    # Started, stopped within the minimum interval between starts, then asked
    # to queue requests (as the async wrapper scenario does): the first request
    # waits out the interval and starts the manager, the others find it running,
    # and every request is served (none refused as "too frequent").
    monkeypatch.chdir(tmp_path)
    m = make(Pipe())
    m.config.min_start_interval = 3.0
    try:
        assert m.start()
        m.stop()
        with contextlib.redirect_stdout(io.StringIO()):
            for i in range(5):
                m.predict_async(f"[=] Request {i}")
        assert m.is_running is True
        assert m.wait_for_idle(timeout=30) is True
    finally:
        m.stop()
    assert not [r for r in caplog.records if "Start too frequent" in r.getMessage()]
