"""The request batcher with stand-in pipelines: ids, batch sizes and order,
the wait for company, delivery through callbacks and get_result, failing
batches and callbacks, the sweep by age, a coroutine prediction_batch through
the bridge, 10,000 requests from 32 threads and from 1,000 asyncio tasks each
answered with its own row (batches within max_batch_size, never two at once),
a wait on the worker's own thread refused, and a clean exit with requests in
flight."""
import asyncio
import contextlib
import logging
import textwrap
import threading
import time

import numpy as np
import pytest

import Veskarim


class StandIn:
    """prediction_batch answering each text with [len(text), index in batch];
    it records the batch sizes, the start times and whether two batches overlap."""

    def __init__(self, delay=0.0, rows=None, gate=None):
        self.sizes, self.started, self.delay, self.rows = [], [], delay, rows
        self.gate = gate  # when set, each batch holds until the event is set
        self.active, self.overlap = 0, False
        self.lock = threading.Lock()

    @contextlib.contextmanager
    def batch(self, texts):
        with self.lock:
            self.active += 1
            self.overlap |= self.active > 1
            self.sizes.append(len(texts))
            self.started.append(time.monotonic())
        try:
            yield
        finally:
            with self.lock:
                self.active -= 1

    def prediction_batch(self, texts):
        with self.batch(texts):
            if self.gate is not None:
                self.gate.wait(30)
            if self.delay:
                time.sleep(self.delay)
            out = np.array([[float(len(t)), float(i)] for i, t in enumerate(texts)])
            return out if self.rows is None else out[: self.rows]


def settle(b, timeout=5.0):
    end = time.monotonic() + timeout
    while (b.processing or b.request_queue) and time.monotonic() < end:
        time.sleep(0.005)


def test_ids_and_the_first_requests_wait_for_company():
    s = StandIn()
    b = Veskarim.AutoBatcherAutomation(s)
    assert (b.next_id, b.processing, b.max_batch_size, b.max_wait_ms) == (0, False, 32, 50)
    t0 = time.monotonic()
    first = b.add_request("abc")
    assert first == 0 and b.add_request("de") == 1 and b.next_id == 2
    assert np.array_equal(b.get_result(first), [3, 0]) and np.array_equal(b.get_result(1), [2, 1])
    assert s.sizes == [2] and s.started[0] - t0 >= 0.045  # the pause of max_wait_ms, shared by both
    assert b.get_result(first) is None  # collected once only
    assert b.get_result(12345, timeout=None) is None  # never issued: at once


def test_a_full_batch_goes_at_once_and_the_rest_in_order():
    s = StandIn()
    b = Veskarim.AutoBatcherAutomation(s, max_wait_ms=200)
    got = {}
    t0 = time.monotonic()
    ids = [b.add_request("x" * i, lambda row, i=i: got.setdefault(i, row)) for i in range(70)]
    settle(b)
    assert ids == list(range(70)) and s.sizes == [32, 32, 6]
    assert s.started[0] - t0 < 0.15  # 32 waiting requests do not wait for the pause
    assert all(np.array_equal(got[i], [i, i % 32]) for i in range(70))
    assert all(b.get_result(i) is None for i in ids)  # the values went to the callbacks
    assert b.result_events == {} and b.results == {}


@pytest.mark.parametrize("max_batch_size, sizes", [(1, [1, 1, 1]), (2, [2, 1])])
def test_small_batches_and_no_pause(max_batch_size, sizes):
    s = StandIn()
    b = Veskarim.AutoBatcherAutomation(s, max_batch_size=max_batch_size, max_wait_ms=0)
    ids = [b.add_request(t) for t in ("a", "bb", "ccc")]
    assert [b.get_result(i)[0] for i in ids] == [1, 2, 3]
    assert sum(s.sizes) == 3 and max(s.sizes) <= max_batch_size and len(s.sizes) >= len(sizes)


def test_a_request_during_a_running_batch_goes_to_the_next():
    gate = threading.Event()
    s = StandIn(gate=gate)
    b = Veskarim.AutoBatcherAutomation(s, max_wait_ms=1000)
    a = b.add_request("a")
    end = time.monotonic() + 30
    while not s.started and time.monotonic() < end:
        time.sleep(0.005)
    assert s.started  # the first batch is running (held at the gate)
    c = b.add_request("cc")
    time.sleep(1.2)  # longer than the wait for company
    released = time.monotonic()
    gate.set()
    assert b.get_result(a)[0] == 1 and b.get_result(c)[0] == 2 and s.sizes == [1, 1]
    # It waited through the running batch already: no second pause of a second.
    assert s.started[1] - released < 0.8


def test_get_result_times_out_and_the_callback_still_receives():
    s = StandIn(gate=threading.Event())
    b = Veskarim.AutoBatcherAutomation(s, max_wait_ms=0)
    seen = threading.Event()
    i = b.add_request("late", lambda row: seen.set())
    t0 = time.monotonic()
    # The batch is held for up to 30 s: the wait ends at its own time-out.
    assert b.get_result(i, timeout=0.05) is None and time.monotonic() - t0 < 10
    s.gate.set()
    assert seen.wait(5)
    s.gate = threading.Event()
    j = b.add_request("also late")
    assert b.get_result(j, timeout=0.01) is None
    s.gate.set()
    settle(b)
    assert j not in b.results  # a value nobody waits for any more is dropped


def test_a_failing_batch_reaches_every_request_and_the_next_batch_runs(caplog):
    caplog.set_level(logging.INFO, logger="Veskarim")
    s = StandIn()
    fail = [True]
    real = s.prediction_batch

    def predict(texts):
        if fail[0]:
            fail[0] = False
            raise ValueError("boom")
        return real(texts)

    s.prediction_batch = predict
    b = Veskarim.AutoBatcherAutomation(s, max_wait_ms=20)
    errors = []
    with_cb = b.add_request("a", errors.append)
    plain = b.add_request("b")
    assert b.get_result(plain) is None
    settle(b)
    assert len(errors) == 1 and isinstance(errors[0], ValueError) and str(errors[0]) == "boom"
    assert "[!] Batch processing failed: boom" in caplog.messages
    later = b.add_request("ccc")
    assert b.get_result(later)[0] == 3
    assert with_cb == 0


def test_fewer_rows_than_requests_and_a_raising_callback(caplog):
    caplog.set_level(logging.ERROR, logger="Veskarim")
    s = StandIn(rows=1)
    b = Veskarim.AutoBatcherAutomation(s, max_wait_ms=30)
    got = []

    def bad(row):
        raise RuntimeError("callback broke")

    first = b.add_request("a", bad)
    second = b.add_request("bb", got.append)
    third = b.add_request("ccc")
    assert b.get_result(third) is None
    settle(b)
    assert got == [None] and s.sizes == [3]
    assert f"[!] Callback failed for request {first}: callback broke" in caplog.messages
    assert second == first + 1


def test_cleanup_sweeps_by_age_only(caplog):
    caplog.set_level(logging.INFO, logger="Veskarim")
    b = Veskarim.AutoBatcherAutomation(StandIn(), max_wait_ms=0)
    ids = [b.add_request(t) for t in ("a", "b", "c")]
    settle(b)
    b.cleanup_stale()  # delivered just now: kept for their requesters
    assert sorted(b.results) == ids and all(b.result_events.values())
    assert not [m for m in caplog.messages if "Cleaned up" in m]
    time.sleep(0.05)
    b.cleanup_stale(max_age_seconds=0.01)
    assert b.results == {} and b.result_events == {}
    assert "[=] Cleaned up 3 stale results" in caplog.messages
    assert b.get_result(ids[0]) is None


def test_a_coroutine_prediction_batch_runs_through_the_bridge():
    class Async:
        async def prediction_batch(self, texts):
            await asyncio.sleep(0)
            return [np.array([len(t), 0.5]) for t in texts]

    b = Veskarim.AutoBatcherAutomation(Async(), max_wait_ms=0)
    i = b.add_request("four")
    assert np.array_equal(b.get_result(i), [4, 0.5])


def test_a_coroutine_callback_runs_on_the_submitters_loop(caplog):
    caplog.set_level(logging.ERROR, logger="Veskarim")
    b = Veskarim.AutoBatcherAutomation(StandIn(), max_wait_ms=0)

    async def main():
        loop, got, done = asyncio.get_running_loop(), [], asyncio.Event()

        async def callback(row):
            got.append((row, asyncio.get_running_loop() is loop))
            done.set()

        async def broken(row):
            raise RuntimeError("async callback broke")

        b.add_request("abcd", callback)
        failing = b.add_request("e", broken)
        await asyncio.wait_for(done.wait(), 5)
        for _ in range(100):
            if caplog.messages:
                break
            await asyncio.sleep(0.01)
        return got, failing

    got, failing = asyncio.run(main())
    assert np.array_equal(got[0][0], [4, 0]) and got[0][1] is True
    assert f"[!] Callback failed for request {failing}: async callback broke" in caplog.messages


def test_host_views_and_direct_worker_calls():
    s = StandIn()
    b = Veskarim.AutoBatcherAutomation(s, max_wait_ms=300)
    b.add_request("q", print)
    queued = list(b.request_queue)
    assert [set(r) for r in queued] == [{"id", "text", "callback", "timestamp"}]
    assert queued[0]["text"] == "q" and queued[0]["callback"] is print
    got = []
    b._process_batch([{"id": 99, "text": "zz", "callback": got.append}])
    b._deliver_result({"id": 100, "callback": got.append}, np.array([1.0]))
    b._deliver_result({"id": 101, "callback": got.append}, None, error=KeyError("k"))
    assert np.array_equal(got[0], [2, 0]) and got[1][0] == 1.0 and isinstance(got[2], KeyError)
    b._start_processing()  # a worker runs already: nothing more
    settle(b)
    assert s.sizes == [1, 1]


# ---- many callers ---------------------------------------------------------------------------------


def test_ten_thousand_requests_from_32_threads():
    s = StandIn()
    b = Veskarim.AutoBatcherAutomation(s, max_wait_ms=5)
    wrong, done = [], []

    def caller(k):
        for j in range(10000 // 32 + (k < 10000 % 32)):
            text = "t" * (1 + (k * 7 + j) % 50)
            row = b.get_result(b.add_request(text), timeout=None)
            if row is None or row[0] != len(text):
                wrong.append((k, j, row))
        done.append(k)

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert len(done) == 32 and wrong == []
    assert sum(s.sizes) == 10000 and max(s.sizes) <= 32 and not s.overlap


class Pipeline(Veskarim.IntegratedPipeline):
    """A real pipeline whose batch prediction is a stand-in: the batcher
    calls it through the bridge, the records name labels from reverse_map."""

    def prediction_batch(self, texts):
        with self.standin.batch(texts):
            return np.array([[0.25, 0.75] if len(t) % 2 else [0.8, 0.2] for t in texts])


@pytest.fixture
def standin_pipeline(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = Pipeline("batcher_mem")
    p.standin = StandIn()
    p.reverse_map = {0: "work", 1: "break"}
    return p


def test_ten_thousand_requests_from_a_thousand_asyncio_tasks(standin_pipeline):
    p = standin_pipeline
    p.batcher.max_wait_ms = 5

    async def task(k):
        wrong = []
        for j in range(10):
            text = "x" * (1 + (k + j) % 9)
            got = await p.predict_async_await(text)
            if got["prediction"] != ("break" if len(text) % 2 else "work") or got["confidence"] != max(
                    got["probabilities"]):
                wrong.append((k, j, got))
        return wrong

    async def main():
        return await asyncio.gather(*(task(k) for k in range(1000)))

    assert all(w == [] for w in asyncio.run(main()))
    sizes = p.standin.sizes
    assert sum(sizes) == 10000 and max(sizes) <= 32 and not p.standin.overlap
    assert len(sizes) <= 10000 // 32 * 2  # the tasks share batches


def test_waiting_on_the_worker_thread_is_refused(standin_pipeline, capsys):
    p = standin_pipeline
    p.batcher.max_wait_ms = 0
    answers = []
    done = threading.Event()
    p.batcher.add_request("x", lambda row: (answers.append(p.predict_single("again")), done.set()))
    assert done.wait(5) and answers == [None]
    assert "[=] error in automatic batcher: a request cannot wait for the batcher on the batcher's own worker " \
           "thread" in capsys.readouterr().out


EXIT_SCRIPT = """
import threading, time
import numpy as np
import Veskarim as V

class Slow:
    def prediction_batch(self, texts):
        busy.set()
        time.sleep(0.2)
        return np.ones((len(texts), 2))

busy = threading.Event()
b = V.AutoBatcherAutomation(Slow(), max_batch_size=4, max_wait_ms=1)
for i in range(200):
    b.add_request(str(i), lambda row: None)
def waiter():
    while True:
        b.get_result(b.add_request("w"), timeout=None)
for _ in range(4):
    threading.Thread(target=waiter, daemon=True).start()
assert busy.wait(30)
print("END", flush=True)
"""


def test_a_clean_exit_with_requests_in_flight(run_python):
    t0 = time.monotonic()
    proc = run_python(textwrap.dedent(EXIT_SCRIPT))
    assert proc.returncode == 0, proc.stderr
    assert "END" in proc.stdout and "Fatal" not in proc.stderr
    assert time.monotonic() - t0 < 60


CTRL_C_SCRIPT = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # as an interactive user has it
import numpy as np
import Veskarim as V

class Slow:
    def __init__(self):
        self.delay = 3.0
    def prediction_batch(self, texts):
        time.sleep(self.delay)
        return np.ones((len(texts), 2))

s = Slow()
b = V.AutoBatcherAutomation(s, max_wait_ms=0)
print("READY", flush=True)
start = time.monotonic()
try:
    b.get_result(b.add_request("x"), timeout=None)
except KeyboardInterrupt:
    print("INTERRUPTED", round(time.monotonic() - start, 2), flush=True)
s.delay = 0
assert b.get_result(b.add_request("again"), timeout=10)[0] == 1
print("USABLE", flush=True)
"""


def test_ctrl_c_ends_a_wait_for_the_batcher(tmp_path):
    import signal
    import subprocess
    import sys

    from subproc_env import subprocess_env

    p = subprocess.Popen([sys.executable, "-c", CTRL_C_SCRIPT], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=subprocess_env(), cwd=tmp_path)
    def line_after(prefix):
        while True:
            line = p.stdout.readline()
            assert line, p.stderr.read()
            if line.startswith(prefix):
                return line.split()

    try:
        line_after("READY")
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        line = line_after("INTERRUPTED")
        assert 0.3 <= float(line[1]) < 1.5  # long before the 3 s prediction ended
        line_after("USABLE")
        assert p.wait(timeout=30) == 0, p.stderr.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()
        p.stderr.close()
