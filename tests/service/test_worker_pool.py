"""The worker pool over a real result queue: health views, start and duplicate
start, predictions that answer, raise, return the wrong kind, raise their own
time-out or run past the limit; worker-level errors with back-off until a worker
dies; stop within milliseconds with idle and busy workers; 10,000 submissions
from 8 threads each with its own loop; the library's trained pipeline behind
the pool; Ctrl-C and a clean exit with work in flight."""
import asyncio
import logging
import threading
import time

import numpy as np
import pytest

import Veskarim as V
from queuehelp import until, wait_until, result_queue_time_scale, log_lines

S = V.RequestStatus


@pytest.fixture
def scale():
    """Shrinks the fixed times: the 30 s limit becomes 0.3 s, back-off pauses a hundredth."""
    with result_queue_time_scale(0.01) as factor:
        yield factor


def run(coro):
    return asyncio.run(coro)


lines = log_lines


def echo(texts, api_key=None, client_ip=None):
    return {"texts": texts, "api_key": api_key, "client_ip": client_ip}


# ---- construction and health ------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, workers, error", [
    ({"num_workers": 4.7}, 4, None), ({"num_workers": 0}, 0, None), ({"num_workers": -2}, 0, None),
    ({"num_workers": "4"}, None, "num_workers"), ({"max_consecutive_errors": "x"}, None, "max_consecutive_errors"),
])
def test_construction_and_health_before_start(kwargs, workers, error):
    q = V.AsyncResultQueue()
    if error:
        with pytest.raises(TypeError, match=error):
            V.WorkerPool(q, **kwargs)
        return
    pool = V.WorkerPool(q, **kwargs)
    assert pool.result_queue is q and pool.max_consecutive_errors == kwargs.get("max_consecutive_errors", 10)
    h = pool.get_health()
    assert list(h) == ["num_workers", "active_workers", "dead_workers", "worker_error_counts",
                       "worker_idle_seconds", "is_running"]
    assert h["active_workers"] == h["dead_workers"] == 0 and h["is_running"] is False
    assert h["worker_error_counts"] == [0] * workers and len(h["worker_idle_seconds"]) == workers
    # Stamps still 0.0: the idle figure is the clock itself.
    assert all(abs(s - time.time()) < 5 for s in h["worker_idle_seconds"])


def test_the_pool_serves_a_queue_that_is_its_own():
    with pytest.raises(TypeError, match="result_queue"):
        V.WorkerPool(object())


def test_start_runs_workers_and_the_queue_and_a_duplicate_start_only_warns(caplog):
    async def main():
        q = V.AsyncResultQueue()
        await q.start(webhook_url="http://127.0.0.1:9/keep")
        pool = V.WorkerPool(q, 3)
        await pool.start(echo)
        await pool.start(echo)
        h = pool.get_health()
        rid = await q.submit(["a"], api_key="key", client_ip="10.0.0.1")
        answer = await q.wait_for_result(rid, 5)
        await pool.stop()
        after = pool.get_health()
        return q, h, answer, after

    with caplog.at_level(logging.INFO, logger="Veskarim"):
        q, h, answer, after = run(main())
    assert answer == {"texts": ["a"], "api_key": "key", "client_ip": "10.0.0.1"}
    assert h["active_workers"] == 3 and h["is_running"] is True and h["worker_error_counts"] == [0, 0, 0]
    assert after["active_workers"] == after["dead_workers"] == 0 and after["is_running"] is False
    assert q._webhook_url == "http://127.0.0.1:9/keep"        # the running queue was not restarted
    out = lines(caplog, logging.INFO)
    assert out.count("✅ AsyncResultQueue started") == 1 and out.count("[=] WorkerPool started with 3 workers") == 1
    assert "[=] WorkerPool.start() called while already running — ignoring duplicate start" in out
    # The result's webhook delivery fails on its own thread and may log after the stop.
    assert [x for x in out if not x.startswith("[=] Webhook error")][-1] == "[=] WorkerPool stopped, all workers cleared"


def test_a_pool_of_no_workers_still_starts_the_queue(caplog):
    async def main():
        q = V.AsyncResultQueue()
        pool = V.WorkerPool(q, 0)
        await pool.start(echo)
        running = q._running
        await pool.stop()
        return running

    with caplog.at_level(logging.INFO, logger="Veskarim"):
        assert run(main()) is True
    assert "[=] WorkerPool started with 0 workers" in lines(caplog)


# ---- what a prediction can do ----------------------------------------------------------------------------

async def coroutine_predict(texts, api_key=None, client_ip=None):
    return {}


def raises_value_error(texts, api_key=None, client_ip=None):
    raise ValueError("no model for " + texts[0])


def raises_timeout(texts, api_key=None, client_ip=None):
    raise TimeoutError("own limit")


def returns_list(texts, api_key=None, client_ip=None):
    return ["not", "a", "dict"]


@pytest.mark.parametrize("predict, error, warned", [
    (raises_value_error, "no model for a", False),
    (returns_list, "result must be dict, not list", False),
    (coroutine_predict, "result must be dict, not coroutine", False),
    (raises_timeout, "timeout", True),
])
def test_failed_predictions_fail_their_request_with_its_text(caplog, predict, error, warned):
    async def main():
        q = V.AsyncResultQueue()
        pool = V.WorkerPool(q, 1)
        await pool.start(predict)
        rid = await q.submit(["a"])
        with pytest.raises(Exception, match=f"^{error}$"):
            await q.wait_for_result(rid, 5)
        ok_id = await q.submit(["b"])
        pool2_error = q._requests[rid].error
        await pool.stop()
        return q, rid, pool2_error, pool.get_health()

    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        q, rid, err, health = run(main())
    assert err == error and q.get_status(rid) is S.FAILED
    assert health["worker_error_counts"] == [0]
    timeouts = [m for m in lines(caplog, logging.WARNING) if "timed out" in m]
    assert bool(timeouts) is warned
    if warned:
        assert rid in timeouts[0] and "Worker 0" in timeouts[0]


def test_a_prediction_past_the_limit_fails_with_timeout_and_its_answer_is_dropped(scale, caplog):
    release = threading.Event()

    def slow(texts, api_key=None, client_ip=None):
        if texts == ["slow"]:
            release.wait(10)
        return {"t": texts}

    async def main():
        q = V.AsyncResultQueue()
        pool = V.WorkerPool(q, 1)
        await pool.start(slow)
        a = await q.submit(["slow"])
        with pytest.raises(Exception, match="^timeout$"):
            await q.wait_for_result(a, 5)
        # The worker goes on with the next request on another thread.
        b = await q.submit(["fast"])
        assert await q.wait_for_result(b, 5) == {"t": ["fast"]}
        release.set()
        await until(lambda: V._testing.worker_pool_busy_threads(pool) == 0)
        await asyncio.sleep(0.02)
        status = q.get_status(a)
        await pool.stop()
        return status, q.get_metrics()

    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        status, m = run(main())
    assert status is S.FAILED and (m["total_failed"], m["total_completed"]) == (1, 1)
    assert sum("timed out after 30s" in x for x in lines(caplog, logging.WARNING)) == 1


def test_worker_errors_back_off_and_a_worker_dies_at_the_limit(scale, caplog):
    async def main():
        q = V.AsyncResultQueue()
        pool = V.WorkerPool(q, 2, max_consecutive_errors=3)
        V._testing.worker_pool_fail_steps(pool, 3, "queue unreachable", worker=1)
        await pool.start(echo)
        await until(lambda: pool.get_health()["dead_workers"] == 1)
        h = pool.get_health()
        # The other worker still serves.
        rid = await q.submit(["x"])
        answer = await q.wait_for_result(rid, 5)
        await pool.stop()
        return h, answer

    with caplog.at_level(logging.ERROR, logger="Veskarim"):
        h, answer = run(main())
    assert answer["texts"] == ["x"]
    assert h["is_running"] is True and h["active_workers"] == 1 and h["worker_error_counts"] == [0, 3]
    errs = lines(caplog, logging.ERROR)
    assert sum(m.startswith("[!!] Worker ") and "exceeded 3 consecutive errors" in m for m in errs) == 1
    counted = [m for m in errs if m.startswith("[=] Worker ") and m.endswith("): queue unreachable")]
    assert counted == [f"[=] Worker 1 error ({n}/3): queue unreachable" for n in (1, 2, 3)]


# ---- stop ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("busy", [False, True])
def test_stop_takes_milliseconds_with_idle_and_busy_workers(busy):
    release = threading.Event()

    def stuck(texts, api_key=None, client_ip=None):
        release.wait(10)
        return {}

    async def main():
        q = V.AsyncResultQueue()
        pool = V.WorkerPool(q, 4)
        await pool.start(stuck)
        ids = []
        if busy:
            ids = [await q.submit([i]) for i in range(6)]
            await until(lambda: V._testing.worker_pool_busy_threads(pool) == 4)
        t0 = time.monotonic()
        await pool.stop()
        took = time.monotonic() - t0
        statuses = [q.get_status(i) for i in ids]
        release.set()
        return took, statuses

    took, statuses = run(main())
    assert took < 0.5
    if busy:
        assert statuses.count(S.FAILED) == 4 and statuses.count(S.PENDING) == 2


def test_stop_under_traffic_ends_every_request_a_worker_took(caplog):
    """8 threads, each with its own loop, keep a small queue full while 4 workers
    answer at once; the pool stops a few milliseconds in, round after round. Every
    request a worker had taken is then predicted or failed with "cancelled", the
    others still wait in the pending queue, submitters that find no room are told
    "Queue stopped", and a restarted queue calls back every cancelled request."""
    rounds, threads = 60, 8
    caplog.set_level(logging.WARNING, logger="Veskarim")
    predicted, refused, calls = [], [], {}
    lock = threading.Lock()
    current, busy = [None], [False] * threads
    done = threading.Event()

    def predict(texts, api_key=None, client_ip=None):
        predicted.append(texts[0])
        return {"echo": texts[0]}

    def callback(request_id, result, error):
        with lock:
            calls.setdefault(request_id, []).append((result, error))

    def submitter(k):
        async def main():
            i = 0
            while not done.is_set():
                busy[k] = True
                q = current[0]
                if q is None:
                    busy[k] = False
                    await asyncio.sleep(0.0005)
                    continue
                batch = [q.submit([f"{k}-{i + j}"], callback=callback) for j in range(16)]
                i += 16
                got = await asyncio.wait_for(asyncio.gather(*batch, return_exceptions=True), 10)
                refused.extend(g for g in got if not isinstance(g, str))
                busy[k] = False
        asyncio.run(main())

    async def one_round():
        q = V.AsyncResultQueue(max_size=8)
        pool = V.WorkerPool(q, 4)
        await pool.start(predict)
        predicted.clear()
        current[0] = q
        await until(lambda: len(predicted) > 20)
        await pool.stop()
        current[0] = None
        # Submissions still in flight end at once (queued, or told "Queue stopped"),
        # and a prediction that ended just as the stop came may still be reporting.
        await until(lambda: not any(busy) and q.get_metrics()["processing"] == 0, timeout=2)
        requests = q._requests                  # before the pending queue: nothing leaves it now
        pending = {r.request_id for r in q._pending_queue}
        finished = {}
        for rid, r in requests.items():
            if rid in pending:
                assert r.status is S.PENDING
            else:
                assert (r.status, r.error) in ((S.COMPLETED, None), (S.FAILED, "cancelled")), (rid, r.status, r.error)
                finished[rid] = r
        # The requests failed at the stop are delivered by the restarted queue.
        cancelled = [rid for rid, r in finished.items() if r.status is S.FAILED]
        await q.start()
        await until(lambda: all(rid in calls for rid in cancelled), timeout=5)
        await q.stop()
        for rid, r in finished.items():
            got = calls.pop(rid, None)
            if r.status is S.FAILED:
                assert got == [(None, "cancelled")]
            else:   # a delivery the queue's stop cut short is not made again
                assert got in (None, [(r.result, None)])

    subs = [threading.Thread(target=submitter, args=(k,), daemon=True) for k in range(threads)]
    for t in subs:
        t.start()
    try:
        for _ in range(rounds):
            run(one_round())
    finally:
        done.set()
        for t in subs:
            t.join(10)
    assert not calls and not any(t.is_alive() for t in subs)
    assert all(type(e) is RuntimeError and str(e) == "Queue stopped" for e in refused)
    assert not [m for m in lines(caplog, logging.WARNING) if "Worker" in m]


# ---- many submitters ---------------------------------------------------------------------------------------------

def test_ten_thousand_submissions_from_eight_threads_each_answered_once():
    per_thread, threads = 1250, 8
    calls = []
    lock = threading.Lock()

    def predict(texts, api_key=None, client_ip=None):
        with lock:
            calls.append(texts[0])
        return {"echo": texts[0]}

    q = V.AsyncResultQueue(max_size=64)
    pool = V.WorkerPool(q, 4)
    started = threading.Event()
    stop_loop = None

    def host():
        nonlocal stop_loop

        async def main():
            nonlocal stop_loop
            stop_loop = asyncio.Event()
            await pool.start(predict)
            started.set()
            await stop_loop.wait()
            await pool.stop()

        asyncio.run(main())

    home = threading.Thread(target=host)
    home.start()
    assert started.wait(10)
    results = {}

    def submitter(k):
        async def main():
            async def one(i):
                rid = await q.submit([f"{k}-{i}"])
                return f"{k}-{i}", await q.wait_for_result(rid, 60)
            return await asyncio.gather(*(one(i) for i in range(per_thread)))
        results[k] = asyncio.run(main())

    subs = [threading.Thread(target=submitter, args=(k,)) for k in range(threads)]
    for t in subs:
        t.start()
    for t in subs:
        t.join(120)
    wait_until(lambda: q.get_metrics()["total_completed"] == per_thread * threads)
    m = q.get_metrics()
    stop_loop._loop.call_soon_threadsafe(stop_loop.set)
    home.join(10)
    answers = [pair for k in range(threads) for pair in results[k]]
    assert len(answers) == per_thread * threads
    assert all(r == {"echo": text} for text, r in answers)
    assert sorted(calls) == sorted(text for text, _ in answers)     # each predicted once
    assert m["total_failed"] == 0 and m["completed"] == per_thread * threads


# ---- the library's trained pipeline behind the pool ----------------------------------------------------------------

def test_a_pool_over_the_trained_pipeline_answers_as_direct_calls(tmp_path, monkeypatch):
    import csv
    import pathlib
    with open(pathlib.Path(__file__).parent.parent / "data" / "flows_titles.csv", newline="") as f:
        rows = list(csv.reader(f))[1:]
    names = sorted({l for _, l in rows})
    texts, labels = [t for t, _ in rows], [str(names.index(l)) for _, l in rows]
    pipe = V.IntegratedPipeline()
    pipe.autonomous = True
    pipe.train(texts, labels)
    pipe.text_encoder(texts)
    pipe.model2 = V.Transformer(len(pipe.vocab) + 2, d_model=16, n_heads=2, num_classes=len(names))
    direct = {}
    for t in texts:
        pipe.memory = {}
        direct[t] = pipe.predict_single(t)
    pipe.memory = {}

    def predict(texts, api_key=None, client_ip=None):
        pipe.memory = {}
        out = pipe.predict_single(texts[0])
        return {"prediction": out["prediction"], "probabilities": np.asarray(out["probabilities"]).tolist()}

    async def main():
        q = V.AsyncResultQueue()
        pool = V.WorkerPool(q, 4)
        await pool.start(predict)
        ids = [await q.submit([t]) for t in texts]
        got = await asyncio.gather(*(q.wait_for_result(i, 60) for i in ids))
        await pool.stop()
        return got

    got = run(main())
    for t, g in zip(texts, got):
        assert g["prediction"] == direct[t]["prediction"]
        assert np.allclose(g["probabilities"], direct[t]["probabilities"], atol=1e-9)


# ---- Ctrl-C and exit ---------------------------------------------------------------------------------------------------

def test_ctrl_c_ends_a_waiting_program_and_exit_with_work_in_flight_is_clean(run_python):
    code = r"""
import asyncio, os, signal, threading, time, Veskarim as V

def stuck(texts, api_key=None, client_ip=None):
    time.sleep(30)
    return {}

async def main():
    q = V.AsyncResultQueue()
    pool = V.WorkerPool(q, 2)
    await pool.start(stuck)
    ids = [await q.submit([i]) for i in range(5)]
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    await q.wait_for_result(ids[0], 60)

try:
    asyncio.run(main())
except KeyboardInterrupt:
    print("interrupted")

async def leave_running():
    q = V.AsyncResultQueue()
    pool = V.WorkerPool(q, 2)
    await pool.start(stuck)
    for i in range(3):
        await q.submit([i])
    await asyncio.sleep(0.2)
    print("leaving")

asyncio.run(leave_running())
"""
    t0 = time.monotonic()
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = [l for l in proc.stdout.splitlines() if not l.startswith("[=] ")]
    assert out == ["interrupted", "leaving"]
    assert time.monotonic() - t0 < 20
