"""The result queue on its own: submission with back-pressure, hand-over to
workers, waiting with time limits, completion and failure (final once reached),
the result processor's counters, callbacks and waiters, the expiry sweep and
retention through the time-scale hook, and races between completion, expiry and
time-outs that must still deliver each request once."""
import asyncio
import logging
import threading
import time
import uuid

import pytest

import Veskarim as V
from queuehelp import until, wait_until, result_queue_time_scale

S = V.RequestStatus


@pytest.fixture
def scale():
    """Shrinks the queue's fixed times (age limit 30 s -> 0.3 s, retention 3600 s -> 36 s)."""
    with result_queue_time_scale(0.01) as factor:
        yield factor


def run(coro):
    return asyncio.run(coro)


async def debug_lines_on(caplog):
    """Sets the logger to DEBUG and waits until the library writes debug lines
    (it reads the logger's level a few times a second)."""
    caplog.set_level(logging.DEBUG, logger="Veskarim")
    probe = V.AsyncResultQueue()
    await until(lambda: asyncio.ensure_future(probe.submit(["probe"])) and
                any(r.getMessage().startswith("[=] Submitted request") for r in caplog.records))
    caplog.clear()


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == "Veskarim" and r.levelno >= level]


# ---- construction and arguments -----------------------------------------------------------------

def test_new_queue_defaults_and_metrics():
    q = V.AsyncResultQueue()
    assert q._cleanup_interval == 60 and q._running is False and q._streaming_queue is None
    assert q._webhook_url is None and q._storage_enabled is False and q._storage_path is None
    m = q.get_metrics()
    assert list(m) == ["total_completed", "total_failed", "total_callbacks", "total_webhooks",
                       "avg_processing_time", "pending_count", "completion_count", "total_requests",
                       "pending", "processing", "completed", "failed", "timeout"]
    assert m == dict.fromkeys(m, 0) and type(m["avg_processing_time"]) is float
    assert type(m["total_completed"]) is int


@pytest.mark.parametrize("kwargs, name", [({"max_size": "10"}, "max_size"), ({"cleanup_interval": None},
                                                                              "cleanup_interval")])
def test_integer_arguments_refuse_non_numbers(kwargs, name):
    with pytest.raises(TypeError, match=name):
        V.AsyncResultQueue(**kwargs)


@pytest.mark.parametrize("field", ["api_key", "client_ip", "webhook_url"])
def test_submit_refuses_non_text_fields_before_registering(field):
    q = V.AsyncResultQueue()
    with pytest.raises(TypeError, match=field):
        q.submit(["t"], **{field: 5})
    assert q._requests == {} and q._result_futures == {}


@pytest.mark.parametrize("call", [lambda q: q.get_status(None), lambda q: q.get_result(3),
                                  lambda q: q.wait_for_result(None), lambda q: q.complete("x", [1]),
                                  lambda q: q.complete(None, {}), lambda q: q._mark_failed("x", None)])
def test_typed_parameters_are_refused_with_a_type_error(call):
    with pytest.raises(TypeError):
        call(V.AsyncResultQueue())


# ---- submission, hand-over, waiting --------------------------------------------------------------

def test_submit_registers_a_pending_request_with_a_uuid4_id_and_hands_out_in_order():
    async def main():
        q = V.AsyncResultQueue()
        ids = [await q.submit([f"t{i}"], api_key="k", client_ip="1.2.3.4") for i in range(3)]
        for rid in ids:
            assert uuid.UUID(rid).version == 4 and str(uuid.UUID(rid)) == rid
        assert len(set(ids)) == 3
        assert [r.request_id for r in q._pending_queue] == ids
        assert q._result_futures == dict.fromkeys(ids, "pending")
        got = [await q.get_pending() for _ in ids]
        # The worker gets the registry's own record.
        assert [r.request_id for r in got] == ids and got[0] is q._requests[ids[0]]
        assert got[0].texts == ["t0"] and got[0].api_key == "k" and got[0].client_ip == "1.2.3.4"
        assert got[0].status is S.PENDING

    run(main())


def test_a_cancelled_get_pending_passes_the_cancellation_on_and_takes_nothing():
    async def main():
        q = V.AsyncResultQueue()
        waiting = asyncio.ensure_future(q.get_pending())
        await asyncio.sleep(0)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        rid = await q.submit(["x"])
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(q.get_pending(), 0.0)
        # The time-out above withdrew nothing: the request is still there for the next taker.
        assert (await q.get_pending()).request_id == rid

    run(main())


def test_a_hand_off_to_a_taker_cancelled_before_it_saw_it_goes_back_to_the_front():
    async def main():
        q = V.AsyncResultQueue()
        taker = asyncio.ensure_future(q.get_pending())
        await asyncio.sleep(0)
        first = await q.submit(["first"])   # handed to the waiting taker...
        taker.cancel()                      # ...which is cancelled before it resumes
        with pytest.raises(asyncio.CancelledError):
            await taker
        second = await q.submit(["second"])
        assert [(await q.get_pending()).request_id for _ in range(2)] == [first, second]

    run(main())


def test_full_queue_makes_submit_wait_and_cancellation_unregisters_the_request():
    async def main():
        q = V.AsyncResultQueue(max_size=2.9)   # capacity 2
        a = await q.submit(["a"])
        await q.submit(["b"])
        blocked = asyncio.ensure_future(q.submit(["c"]))
        await asyncio.sleep(0.01)
        assert not blocked.done() and len(q._requests) == 3
        blocked.cancel()
        with pytest.raises(asyncio.CancelledError):
            await blocked
        assert len(q._requests) == 2 and len(q._result_futures) == 2
        waiting = asyncio.ensure_future(q.submit(["d"]))
        await asyncio.sleep(0.01)
        assert (await q.get_pending()).request_id == a    # makes room
        d = await waiting
        assert [r.request_id for r in q._pending_queue][-1] == d

    run(main())


def test_stop_ends_submitters_waiting_for_room_with_queue_stopped():
    async def main():
        q = V.AsyncResultQueue(max_size=1)
        await q.submit(["a"])
        blocked = asyncio.ensure_future(q.submit(["b"]))
        await asyncio.sleep(0.01)
        await q.stop()
        with pytest.raises(RuntimeError, match="Queue stopped"):
            await blocked
        assert len(q._requests) == 1

    run(main())


@pytest.mark.parametrize("stopper", ["queue", "pool"])
def test_no_submitter_waits_for_room_in_a_stopped_queue(stopper):
    """A full queue whose workers are stuck: the stop ends the submitters waiting for
    room, and later submitters of this loop or of another thread's loop are told
    "Queue stopped" at once instead of waiting for a restart."""
    release = threading.Event()

    def stuck(texts, api_key=None, client_ip=None):
        release.wait(10)
        return {"echo": texts[0]}

    def from_another_thread(q):
        out = []

        def main():
            try:
                asyncio.run(asyncio.wait_for(q.submit(["other thread"]), 3))
            except BaseException as e:
                out.append(e)
        t = threading.Thread(target=main)
        t.start()
        t.join(10)
        return out

    async def main():
        q = V.AsyncResultQueue(max_size=2)
        pool = V.WorkerPool(q, 1)
        await pool.start(stuck)
        first = await q.submit(["taken"])
        await until(lambda: q.get_status(first) is S.PROCESSING)
        kept = [await q.submit([t]) for t in ("b", "c")]
        waiting = [asyncio.ensure_future(q.submit([t])) for t in ("d", "e")]
        await asyncio.sleep(0.05)
        assert not any(w.done() for w in waiting)
        await (q.stop() if stopper == "queue" else pool.stop())
        for w in waiting:
            with pytest.raises(RuntimeError, match="^Queue stopped$"):
                await asyncio.wait_for(w, 3)
        with pytest.raises(RuntimeError, match="^Queue stopped$"):
            await asyncio.wait_for(q.submit(["later"]), 3)
        [other] = await asyncio.to_thread(from_another_thread, q)
        assert type(other) is RuntimeError and str(other) == "Queue stopped"
        assert set(q._requests) == {first, *kept}
        # A restart makes room again: the kept requests run and a new one is queued.
        await pool.stop()
        release.set()
        await pool.start(stuck)
        assert [await q.wait_for_result(i, 5) for i in kept] == [{"echo": "b"}, {"echo": "c"}]
        assert await q.wait_for_result(await asyncio.wait_for(q.submit(["new"]), 3), 5) == {"echo": "new"}
        await pool.stop()

    run(main())


def test_wait_for_result_unknown_and_completed_requests():
    async def main():
        q = V.AsyncResultQueue()
        with pytest.raises(ValueError, match=r"^\[=\] Unknown request_id: nope$"):
            await q.wait_for_result("nope")
        await q.start()
        rid = await q.submit(["x"])
        await q.complete(rid, {"label": 1})
        assert await q.wait_for_result(rid, 5) == {"label": 1}
        # Delivered already: the record answers, as often as asked.
        assert await q.wait_for_result(rid) == {"label": 1}
        assert await q.wait_for_result(rid) == {"label": 1}
        assert q.get_result(rid) == {"label": 1} and q.get_status(rid) is S.COMPLETED
        await q.stop()

    run(main())


def test_worker_failure_nobody_waited_for_is_told_once_then_the_id_is_unknown():
    async def main():
        q = V.AsyncResultQueue()
        rid = await q.submit(["x"])
        await q._mark_failed(rid, "model exploded")
        assert q._result_futures == {rid: "failed"}
        with pytest.raises(Exception, match="^model exploded$") as e:
            await q.wait_for_result(rid)
        assert type(e.value) is Exception
        with pytest.raises(ValueError, match="Unknown request_id"):
            await q.wait_for_result(rid)
        assert q.get_result(rid) is None and q.get_status(rid) is S.FAILED

    run(main())


def test_a_timed_out_wait_fails_the_request_for_good():
    async def main():
        q = V.AsyncResultQueue()
        await q.start()
        rid = await q.submit(["x"])
        t0 = time.monotonic()
        with pytest.raises(TimeoutError):
            await q.wait_for_result(rid, 1)
        assert time.monotonic() - t0 >= 0.9
        r = q._requests[rid]
        assert r.status is S.FAILED and r.error == "Request timeout" and r.completed_at is not None
        assert rid not in q._result_futures
        await until(lambda: q.get_metrics()["total_failed"] == 1)
        # Still queued; a worker that takes it now skips it, and a late completion changes nothing.
        assert [p.request_id for p in q._pending_queue] == [rid]
        await q.complete(rid, {"late": True})
        assert r.status is S.FAILED and r.result is None
        await asyncio.sleep(0.05)
        m = q.get_metrics()
        assert (m["total_failed"], m["total_completed"], m["completion_count"]) == (1, 0, 0)
        await q.stop()

    run(main())


def test_waiters_are_independent_one_time_out_fails_the_others_without_cancelling_them():
    async def main():
        q = V.AsyncResultQueue()
        rid = await q.submit(["x"])
        long = asyncio.ensure_future(q.wait_for_result(rid, 10))
        await asyncio.sleep(0)
        with pytest.raises(TimeoutError):
            await q.wait_for_result(rid, 1)
        with pytest.raises(Exception, match="^Request timeout$") as e:
            await long
        assert not isinstance(e.value, asyncio.CancelledError)
        assert q._result_futures == {}

    run(main())


def test_a_cancelled_waiter_leaves_the_others_waiting():
    async def main():
        q = V.AsyncResultQueue()
        await q.start()
        rid = await q.submit(["x"])
        a = asyncio.ensure_future(q.wait_for_result(rid, 10))
        b = asyncio.ensure_future(q.wait_for_result(rid, 10))
        await asyncio.sleep(0.01)
        a.cancel()
        await q.complete(rid, {"ok": 1})
        assert await b == {"ok": 1}
        assert a.cancelled() and q._result_futures == {}
        await q.stop()

    run(main())


# ---- completion, terminal statuses, counters ---------------------------------------------------------

def test_complete_of_an_unknown_id_only_warns(caplog):
    async def main():
        q = V.AsyncResultQueue()
        await q.complete("ghost", {"x": 1})
        assert q.get_metrics()["completion_count"] == 0

    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        run(main())
    assert "[=] Request ghost not found" in messages(caplog, logging.WARNING)


def test_average_processing_time_starts_at_the_first_sample():
    async def main():
        q = V.AsyncResultQueue()
        ids = [await q.submit([i]) for i in range(2)]
        for rid, age in zip(ids, (2.0, 1.0)):
            q._requests[rid].created_at = time.time() - age
            await q.complete(rid, {})
            if age == 2.0:
                assert q.get_metrics()["avg_processing_time"] == pytest.approx(2.0, abs=0.05)
        assert q.get_metrics()["avg_processing_time"] == pytest.approx(0.1 * 1.0 + 0.9 * 2.0, abs=0.05)

    run(main())


@pytest.mark.parametrize("first, then", [("fail", "complete"), ("complete", "fail"), ("fail", "fail"),
                                         ("complete", "complete")])
def test_a_terminal_status_is_final_and_the_request_is_delivered_once(first, then):
    calls = []

    async def main():
        q = V.AsyncResultQueue()
        await q.start()
        rid = await q.submit(["x"], callback=lambda *a: calls.append(a))
        for step in (first, then):
            if step == "fail":
                await q._mark_failed(rid, f"error {len(calls)}")
            else:
                await q.complete(rid, {"n": 1})
        await until(lambda: len(calls) == 1)
        await asyncio.sleep(0.05)
        m = q.get_metrics()
        await q.stop()
        return rid, m, q.get_status(rid)

    rid, m, status = run(main())
    assert len(calls) == 1 and m["total_callbacks"] == 1
    if first == "fail":
        assert calls == [(rid, None, "error 0")] and status is S.FAILED
        assert (m["total_failed"], m["total_completed"]) == (1, 0)
    else:
        assert calls == [(rid, {"n": 1}, None)] and status is S.COMPLETED
        assert (m["total_failed"], m["total_completed"]) == (0, 1)


def test_a_failure_with_an_empty_text_still_fails_its_waiter():
    async def main():
        q = V.AsyncResultQueue()
        await q.start()
        rid = await q.submit(["x"])
        w = asyncio.ensure_future(q.wait_for_result(rid, 5))
        await asyncio.sleep(0)
        await q._mark_failed(rid, "")
        with pytest.raises(Exception) as e:
            await w
        assert str(e.value) == ""
        await q.stop()

    run(main())


# ---- the processor: callbacks and their loops -------------------------------------------------------

def test_callbacks_plain_off_the_loop_coroutine_on_the_submitters_loop(caplog):
    seen = []

    async def main():
        await debug_lines_on(caplog)
        q = V.AsyncResultQueue()
        await q.start()
        loop = asyncio.get_running_loop()
        loop_thread = threading.get_ident()

        def plain(rid, result, error):
            seen.append(("plain", threading.get_ident() != loop_thread, result, error))

        async def coro(rid, result, error):
            seen.append(("coro", asyncio.get_running_loop() is loop, result, error))

        def broken(rid, result, error):
            raise KeyError("boom")

        a = await q.submit(["a"], callback=plain)
        b = await q.submit(["b"], callback=coro)
        c = await q.submit(["c"], callback=broken)
        await q.complete(a, {"a": 1})
        await q._mark_failed(b, "bad")
        await q.complete(c, {"c": 1})
        # A waiter hears of its request after the callback ran; a failing callback stops nothing.
        assert await q.wait_for_result(c, 5) == {"c": 1}
        await until(lambda: q.get_metrics()["total_callbacks"] == 3)
        await q.stop()

    run(main())
    assert ("plain", True, {"a": 1}, None) in seen and ("coro", True, None, "bad") in seen
    lines = messages(caplog)
    assert any(m.startswith("[=] Callback failed for ") and m.endswith(": 'boom'") for m in lines)
    assert sum(m.startswith("[=] Callback executed for ") for m in lines) == 2
    assert any(" processed - [=] Success: False, [=] Time: " in m for m in lines)


def test_start_and_stop_lines_and_double_calls(caplog):
    async def main():
        q = V.AsyncResultQueue()
        await q.stop()
        await q.start()
        await q.start()
        await q.stop()
        await q.stop()

    with caplog.at_level(logging.INFO, logger="Veskarim"):
        run(main())
    lines = [m for m in messages(caplog, logging.INFO) if "AsyncResultQueue" in m or "processor" in m]
    assert lines == ["✅ AsyncResultQueue stopped", "✅ AsyncResultQueue started", "[=] Result processor started",
                     "[=] Result processor stopped", "✅ AsyncResultQueue stopped", "✅ AsyncResultQueue stopped"]


def test_start_settings_and_the_stream_queue_across_restarts():
    async def main():
        q = V.AsyncResultQueue()
        await q.start(storage_path="")
        assert q._storage_enabled is False and q._storage_path == "" and q._streaming_queue is None
        await q.stop()
        await q.start(enable_streaming=True, webhook_url="http://127.0.0.1:9/x")
        first = q._streaming_queue
        assert isinstance(first, asyncio.Queue) and q._webhook_url == "http://127.0.0.1:9/x"
        await q.stop()
        await q.start()
        assert q._streaming_queue is first and q._webhook_url is None
        await q.stop()
        await q.start(enable_streaming=True)
        assert q._streaming_queue is not first
        assert await q.get_result_stream() is q._streaming_queue
        await q.stop()

    run(main())


def test_requests_submitted_before_a_stop_reach_workers_after_a_restart():
    async def main():
        q = V.AsyncResultQueue()
        await q.start()
        rid = await q.submit(["x"])
        await q.stop()
        await q.start()
        r = await q.get_pending()
        await q.complete(r.request_id, {"ok": True})
        assert await q.wait_for_result(rid, 5) == {"ok": True}
        await q.stop()

    run(main())


# ---- expiry sweep and retention ---------------------------------------------------------------------------

@pytest.mark.parametrize("age, status, expired", [(0.29, S.PENDING, False), (0.31, S.PENDING, True),
                                                   (0.31, S.PROCESSING, True), (0.5, S.COMPLETED, False),
                                                   (0.5, S.FAILED, False)])
def test_expiry_at_its_boundary(scale, caplog, age, status, expired):
    async def main():
        q = V.AsyncResultQueue()
        rid = await q.submit(["x"])
        r = q._requests[rid]
        r.status = status
        r.created_at = time.time() - age
        V._testing.result_queue_sweep(q)
        return q, rid, r

    with caplog.at_level(logging.INFO, logger="Veskarim"):
        q, rid, r = run(main())
    if expired:
        assert r.status is S.TIMEOUT and r.error == "Request expired" and r.completed_at is not None
        assert [x.request_id for x in q._completion_queue] == [rid] and rid not in q._result_futures
        assert "[=] Cleaned up 1 expired requests" in messages(caplog, logging.INFO)
    else:
        assert r.status is status and q._completion_queue == []
        assert not any("Cleaned up" in m for m in messages(caplog))


@pytest.mark.parametrize("finished_ago, kept", [(35.9, True), (36.1, False)])
def test_retention_at_its_boundary_takes_the_future_with_the_request(scale, finished_ago, kept):
    async def main():
        q = V.AsyncResultQueue()
        rid = await q.submit(["x"])
        await q._mark_failed(rid, "e")          # settled, nobody waited: the future stays
        q._requests[rid].completed_at = time.time() - finished_ago
        V._testing.result_queue_sweep(q)
        return q, rid

    q, rid = run(main())
    assert (rid in q._requests) is kept and (rid in q._result_futures) is kept


def test_an_expired_request_fails_its_waiter_once_and_stays_timed_out(scale):
    async def main():
        q = V.AsyncResultQueue(cleanup_interval=1)   # sweeps every 10 ms at this scale
        await q.start()
        calls = []
        rid = await q.submit(["x"], callback=lambda *a: calls.append(a))
        with pytest.raises(TimeoutError, match=f"^Request {rid} expired$"):
            await q.wait_for_result(rid, 30)
        await until(lambda: len(calls) == 1)
        await asyncio.sleep(0.05)
        await q.complete(rid, {"late": 1})   # the worker's late answer changes nothing
        await asyncio.sleep(0.05)
        r = q._requests[rid]
        m = q.get_metrics()
        await q.stop()
        return r, calls, m, rid

    r, calls, m, rid = run(main())
    assert r.status is S.TIMEOUT and r.error == "Request expired"
    assert calls == [(rid, None, "Request expired")] and m["total_failed"] == 1 and m["total_completed"] == 0


def test_cleanup_request_removes_after_the_retention_time(scale):
    async def main():
        q = V.AsyncResultQueue()
        rid = await q.submit(["x"])
        V._testing.result_queue_time_scale(0.0001)  # 3600 s -> 0.36 s
        try:
            await q._cleanup_request(rid)
            assert rid in q._requests
            await until(lambda: rid not in q._requests)
        finally:
            V._testing.result_queue_time_scale(0.01)
        assert q.get_status(rid) is None and q.get_result(rid) is None

    run(main())


# ---- races: one delivery per request ------------------------------------------------------------------------

def test_completion_failure_expiry_and_time_outs_racing_deliver_each_request_once(scale):
    n = 400
    delivered = []
    lock = threading.Lock()

    def callback(rid, result, error):
        with lock:
            delivered.append(rid)

    async def main():
        q = V.AsyncResultQueue()
        await q.start()
        ids = [await q.submit([i], callback=callback) for i in range(n)]
        for rid in ids[::3]:
            q._requests[rid].created_at = time.time() - 1.0   # old enough to expire

        def hammer(part, kind):
            async def go():
                for rid in part:
                    if kind == "complete":
                        await q.complete(rid, {"r": rid})
                    elif kind == "fail":
                        await q._mark_failed(rid, "worker failed")
                    else:
                        V._testing.result_queue_sweep(q)
            asyncio.run(go())

        threads = [threading.Thread(target=hammer, args=(ids[k::2], kind))
                   for k in range(2) for kind in ("complete", "fail", "sweep")]
        waits = [q.wait_for_result(rid, 0) for rid in ids[1::5]]
        for t in threads:
            t.start()
        await asyncio.gather(*waits, return_exceptions=True)
        for t in threads:
            await asyncio.to_thread(t.join)
        await until(lambda: len(delivered) >= n, timeout=10)
        await asyncio.sleep(0.05)
        m = q.get_metrics()
        await q.stop()
        return ids, m

    ids, m = run(main())
    assert sorted(delivered) == sorted(ids)
    assert m["total_completed"] + m["total_failed"] == n and m["completion_count"] == 0
    assert m["completed"] == m["total_completed"]


def test_the_submit_debug_line_shortens_long_texts(caplog):
    long_texts = ["ä" * 300, "second"]

    async def main():
        await debug_lines_on(caplog)
        q = V.AsyncResultQueue()
        rid = await q.submit(long_texts)
        short = await q.submit(["a", "b"])
        return rid, short

    rid, short = run(main())
    out = [m for m in messages(caplog) if m.startswith("[=] Submitted request ")]
    shown = out[0][len(f"[=] Submitted request {rid}: "):]
    assert shown.endswith("...") and repr(long_texts).startswith(shown[:-3]) and len(shown) <= 103
    assert out[1] == f"[=] Submitted request {short}: ['a', 'b']"


def test_get_result_refuses_a_stored_result_that_is_not_a_dict():
    async def main():
        q = V.AsyncResultQueue()
        rid = await q.submit(["x"])
        await q.complete(rid, {"ok": 1})
        q._requests[rid].result = [1, 2]
        with pytest.raises(TypeError, match="dict.*list"):
            q.get_result(rid)

    run(main())


def test_a_queue_in_a_cycle_through_its_callbacks_is_collected():
    import gc
    import weakref

    class Owner:
        def on_result(self, rid, result, error):
            pass

    async def main():
        owner = Owner()
        owner.q = V.AsyncResultQueue()
        await owner.q.start()
        await owner.q.submit(["x"], callback=owner.on_result)
        await owner.q.stop()
        return weakref.ref(owner)

    ref = run(main())
    # The processor lets go of the queue once its coroutine has ended on the queue's loop.
    wait_until(lambda: gc.collect() >= 0 and ref() is None)
