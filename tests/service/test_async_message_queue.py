import asyncio
import logging
import threading

import pytest

import Veskarim as V
from queuehelp import until

P = V.MessagePriority


def run(coro):
    return asyncio.run(coro)


def gate_handler(events):
    """A coroutine handler that records the payload and waits for the gate."""

    async def handler(msg):
        events.append(msg.payload)
        await events.gate.wait()
        return msg.payload

    return handler


class Recorder(list):
    """Payloads the gate handler took, in order, and the gate it waits at."""

    def __init__(self):
        super().__init__()
        self.gate = None
        self._grew = None

    def append(self, x):
        super().append(x)
        if self._grew is not None:
            self._grew.set()

    async def reached(self, n, timeout=5.0):
        """Waits until the handler has taken n payloads."""

        async def wait():
            while len(self) < n:
                self._grew = asyncio.Event()
                await self._grew.wait()

        await asyncio.wait_for(wait(), timeout)


# ---- results and errors reaching the publisher -------------------------------------------------

def _plain(msg):
    return {"echo": msg.payload}


async def _coro(msg):
    await asyncio.sleep(0)
    return {"echo": msg.payload}


@pytest.mark.parametrize("handler", [_plain, _coro], ids=["plain", "coroutine"])
def test_publish_returns_the_handlers_own_object(make_msg, handler):
    seen = []

    def keep(msg):
        seen.append(handler(msg))
        return seen[-1]

    async def keep_coro(msg):
        seen.append(await handler(msg))
        return seen[-1]

    q = V.AsyncMessageQueue()
    q.register_handler("echo", keep if handler is _plain else keep_coro)

    r = run(q.publish(make_msg(payload=7)))
    assert r == {"echo": 7} and r is seen[0]
    st = q.get_stats()
    assert st["messages_processed"] == 1 and st["messages_failed"] == 0
    assert 0 < st["avg_latency"] < 1


def test_handler_errors_retry_then_dead_letter_with_the_same_error_object(make_msg):
    raised = []
    calls = {"flaky": 0}

    def always(msg):
        raised.append(ValueError(f"bad {len(raised)}"))
        raise raised[-1]

    def flaky(msg):
        calls["flaky"] += 1
        if calls["flaky"] <= 2:
            raise KeyError("not yet")
        return "ok"

    q = V.AsyncMessageQueue()
    q.register_handler("always", always)
    q.register_handler("flaky", flaky)
    q.register_handler("once", always)

    async def main():
        with pytest.raises(ValueError) as ei:
            await q.publish(make_msg("always", id="a"))
        assert ei.value is raised[-1]
        assert await q.publish(make_msg("flaky", id="f")) == "ok"
        with pytest.raises(ValueError):
            await q.publish(make_msg("once", id="o", max_retries=0))

    run(main())
    st = q.get_stats()
    # 4 attempts of "a", 2 failures of "f", 1 attempt of "o"
    assert (st["messages_failed"], st["messages_retried"], st["messages_processed"]) == (7, 5, 1)
    dlq = q.get_dead_letter_queue()
    assert [(e["message"].id, e["error"], e["retry_count"]) for e in dlq] == [("a", "bad 3", 3), ("o", "bad 4", 0)]
    assert list(dlq[0]) == ["message", "error", "timestamp", "retry_count"]


def test_unhandled_type_fails_the_publisher_and_is_dead_lettered(make_msg, caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    q = V.AsyncMessageQueue()

    async def main():
        with pytest.raises(Exception) as ei:
            await q.publish(make_msg("nobody", id="n1"))
        return ei.value

    err = run(main())
    assert type(err) is Exception and str(err) == "No handler for nobody"
    (entry,) = q.get_dead_letter_queue()
    assert entry["error"] == "[!] No handler for nobody" and entry["retry_count"] == 0
    st = q.get_stats()
    assert st["messages_failed"] == st["messages_retried"] == st["messages_processed"] == 0
    assert "[-] No handler for message type: nobody" in caplog.messages
    assert "[-] Error processing message n1: No handler for nobody" in caplog.messages


# ---- checks before queueing --------------------------------------------------------------------

@pytest.mark.parametrize(
    "latency, trust, error, trust_after",
    [
        (0.0, 0.3, Warning, 0.3),     # 0.3 itself is not enough
        (0.3, 0.35, Warning, 0.25),   # high latency lowers trust first
        (0.25, 0.35, None, 0.35),     # exactly 0.25 is not high
        (0.3, 1.0, None, 0.9),
    ],
)
def test_trust_checks_at_publish(make_msg, latency, trust, error, trust_after):
    q = V.AsyncMessageQueue(latency_smoothing=1.0)
    q._update_stats(latency, True)
    q.register_handler("echo", lambda m: m.trust)
    msg = make_msg(trust=trust)

    async def main():
        return await q.publish(msg)

    if error:
        with pytest.raises(error, match=r"\[!\] Message is not properly Trusted!"):
            run(main())
        assert q.get_stats()["pending_count"] == 0
    else:
        assert run(main()) == pytest.approx(trust_after)
    assert msg.trust == pytest.approx(trust_after)
    assert q._counter == 1


def test_expired_message_is_refused_before_queueing(make_msg, caplog):
    import time

    q = V.AsyncMessageQueue()
    msg = make_msg(id="old", timeout=5.0, created_at=time.time() - 10)
    with pytest.raises(TimeoutError, match=r"^\[-\] Message old already expired$"):
        run(q.publish(msg))
    st = q.get_stats()
    assert st["queue_size"] == st["pending_count"] == st["messages_expired"] == 0
    assert msg.trust == pytest.approx(0.9)
    assert q._counter == 1


def test_publish_times_out_and_a_late_result_reaches_nobody(make_msg, caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    done = []

    async def slow(msg):
        await asyncio.sleep(0.4)
        done.append(msg.id)
        return "late"

    q = V.AsyncMessageQueue()
    q.register_handler("slow", slow)

    async def main():
        with pytest.raises(TimeoutError):
            await q.publish(make_msg("slow", id="s", timeout=0.1))
        assert q.get_stats()["pending_count"] == 0
        await until(lambda: q.get_stats()["messages_processed"] == 1)

    run(main())
    assert done == ["s"]
    st = q.get_stats()
    assert st["messages_expired"] == 1 and st["messages_processed"] == 1
    assert "[-] Message s timed out after 0.1s" in caplog.messages


def test_message_that_expired_while_waiting_is_orphaned(make_msg):
    rec = Recorder()
    q = V.AsyncMessageQueue()
    q.register_handler("gate", gate_handler(rec))
    q.register_handler("echo", lambda m: m.payload)
    delivered = []

    async def main():
        rec.gate = asyncio.Event()
        first = asyncio.create_task(q.publish(make_msg("gate", payload=1)))
        await rec.reached(1)
        # waits behind the blocked worker longer than its own life
        await q.publish_async(make_msg(id="stale", timeout=0.05), callback=delivered.append)
        await asyncio.sleep(0.15)
        rec.gate.set()
        await first
        await until(lambda: q.get_stats()["dlq_size"] == 1)

    run(main())
    assert delivered == []
    (entry,) = q.get_dead_letter_queue()
    assert entry["message"].id == "stale"
    assert entry["error"] == "Orphaned message - expired before processing"
    assert set(entry) == {"message", "error", "timestamp"}
    assert q.get_stats()["messages_expired"] == 1


# ---- order, bounds and callbacks ------------------------------------------------------------------

def test_highest_priority_is_served_first_then_arrival_order(make_msg):
    rec = Recorder()
    q = V.AsyncMessageQueue()
    q.register_handler("gate", gate_handler(rec))
    order = []
    q.register_handler("rec", lambda m: order.append((m.priority.name, m.payload)))

    async def main():
        rec.gate = asyncio.Event()
        blocker = asyncio.create_task(q.publish(make_msg("gate", payload=0)))
        await rec.reached(1)
        for i, p in enumerate([P.LOW, P.CRITICAL, P.NORMAL, P.LOW, P.HIGH]):
            await q.publish_async(make_msg("rec", payload=i, priority=p))
        assert [item[0] for item in q.queue] == [3, 2, 1, 0, 0]
        rec.gate.set()
        await blocker
        await until(lambda: len(order) == 5)

    run(main())
    assert order == [("CRITICAL", 1), ("HIGH", 4), ("NORMAL", 2), ("LOW", 0), ("LOW", 3)]


def test_full_queue_holds_publishers_back_until_the_worker_takes_an_item(make_msg):
    rec = Recorder()
    q = V.AsyncMessageQueue(max_size=1)
    q.register_handler("gate", gate_handler(rec))

    async def main():
        rec.gate = asyncio.Event()
        busy = asyncio.create_task(q.publish(make_msg("gate", payload="busy")))
        await rec.reached(1)
        waiting = asyncio.create_task(q.publish_async(make_msg("gate", payload="waiting")))
        held = asyncio.create_task(q.publish_async(make_msg("gate", payload="held")))
        await asyncio.wait_for(waiting, 1.0)
        await asyncio.sleep(0.05)  # time in which held must not get in
        assert not held.done()
        rec.gate.set()
        await busy
        await asyncio.wait_for(held, 1.0)
        await rec.reached(3)

    run(main())
    assert rec == ["busy", "waiting", "held"]


def test_callback_failure_does_not_run_a_successful_handler_again(make_msg, caplog):
    calls = []
    q = V.AsyncMessageQueue()
    q.register_handler("echo", lambda m: calls.append(m.payload) or "done")

    def bad_callback(result):
        raise RuntimeError("callback broke")

    got = []

    async def main():
        await q.publish_async(make_msg(payload=1), callback=bad_callback)
        await q.publish_async(make_msg(payload=2), callback=got.append)
        await until(lambda: got == ["done"])

    run(main())
    assert calls == [1, 2] and got == ["done"]
    st = q.get_stats()
    assert (st["messages_processed"], st["messages_failed"], st["messages_retried"]) == (2, 0, 0)


def test_retry_into_a_full_queue_is_dead_lettered_instead_of_blocking(make_msg):
    q = V.AsyncMessageQueue(max_size=1)
    gate = {}

    async def fails_after_gate(msg):
        gate["entered"].set()
        await gate["ev"].wait()
        raise ValueError("boom")

    q.register_handler("fail", fails_after_gate)
    q.register_handler("echo", lambda m: m.payload)

    async def main():
        gate["ev"], gate["entered"] = asyncio.Event(), asyncio.Event()
        failing = asyncio.create_task(q.publish(make_msg("fail", id="f")))
        await asyncio.wait_for(gate["entered"].wait(), 5)
        other = asyncio.create_task(q.publish(make_msg(payload="next")))  # fills the queue
        await until(lambda: q.get_stats()["queue_size"] == 1)
        gate["ev"].set()
        with pytest.raises(ValueError, match="boom"):
            await asyncio.wait_for(failing, 2.0)
        assert await asyncio.wait_for(other, 2.0) == "next"

    run(main())
    (entry,) = q.get_dead_letter_queue()
    assert entry["message"].id == "f" and entry["retry_count"] == 0


# ---- stop, cancellation and restart -------------------------------------------------------------

def test_stop_fails_every_waiting_publisher_and_a_restart_serves_what_is_left(make_msg, caplog):
    caplog.set_level(logging.INFO, logger="Veskarim")
    cancelled = []

    async def never(msg):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.append(msg.id)
            raise

    q = V.AsyncMessageQueue()
    q.register_handler("never", never)
    q.register_handler("echo", lambda m: m.payload)
    got = []

    async def main():
        a = asyncio.create_task(q.publish(make_msg("never", id="a")))
        b = asyncio.create_task(q.publish(make_msg(id="b", payload="b")))
        await until(lambda: q.get_stats()["pending_count"] == 2 and q.get_stats()["queue_size"] == 1)
        await q.publish_async(make_msg(id="c", payload="c"), callback=got.append)
        await q.stop(timeout=0.1)
        results = await asyncio.gather(a, b, return_exceptions=True)
        assert [(type(r), str(r)) for r in results] == [(RuntimeError, "Queue stopped")] * 2
        st = q.get_stats()
        assert st["pending_count"] == 0 and st["is_running"] is False and st["queue_size"] == 2
        # a new publish starts a new worker, which serves what was left
        assert await q.publish(make_msg(payload="again")) == "again"
        await until(lambda: got == ["c"])

    run(main())
    assert cancelled == ["a"] and got == ["c"]
    assert "[=] Worker task cancelled" in caplog.messages
    assert caplog.messages.count("[=] Async message queue stopped") == 1


def test_stop_of_a_queue_that_never_started(caplog):
    caplog.set_level(logging.INFO, logger="Veskarim")
    q = V.AsyncMessageQueue()
    run(q.stop())
    assert caplog.messages == ["[=] Stopping message queue...", "[=] Async message queue stopped"]


def test_start_is_lazy_and_happens_once(make_msg, caplog):
    caplog.set_level(logging.INFO, logger="Veskarim")
    q = V.AsyncMessageQueue()
    q.register_handler("echo", lambda m: m.payload)
    assert q.get_stats()["is_running"] is False

    async def main():
        return await asyncio.gather(q.publish(make_msg(payload=1)), q.publish(make_msg(payload=2)), q.start())

    assert run(main()) == [1, 2, None]
    assert caplog.messages.count("[=] Async message queue worker started") == 1


# ---- registration and statistics ----------------------------------------------------------------

@pytest.mark.parametrize("bad", [None, b"echo", 3])
def test_register_handler_needs_a_text_type(bad):
    q = V.AsyncMessageQueue()
    with pytest.raises(TypeError):
        q.register_handler(bad, print)
    assert q.handlers == {}


def test_register_handler_replaces_and_logs(caplog):
    caplog.set_level(logging.INFO, logger="Veskarim")
    q = V.AsyncMessageQueue()
    q.register_handler("t", print)
    q.register_handler("t", repr)
    assert q.handlers == {"t": repr}
    assert caplog.messages == ["[=] Registered handler for t"] * 2


def test_statistics_layout_latency_average_and_dead_letter_bound(make_msg):
    q = V.AsyncMessageQueue(dead_letter_queue_size=2)
    assert list(q.get_stats().items()) == [
        ("messages_processed", 0), ("messages_failed", 0), ("messages_retried", 0), ("messages_expired", 0),
        ("avg_latency", 0.0), ("messages_untrusted", 0), ("pending_count", 0), ("queue_size", 0),
        ("dlq_size", 0), ("is_running", False)]
    q._update_stats(0.5, True)
    assert q.get_stats()["avg_latency"] == pytest.approx(0.1)
    q._update_stats(0.5, False)
    st = q.get_stats()
    assert st["avg_latency"] == pytest.approx(0.18)
    assert (st["messages_processed"], st["messages_failed"]) == (2, 1)
    for i in range(3):
        q._dead_letter_message(make_msg(id=f"d{i}"), ValueError(f"e{i}"))
    assert [e["message"].id for e in q.get_dead_letter_queue()] == ["d1", "d2"]
    with pytest.raises(TypeError):
        q._dead_letter_message(make_msg(), "not an exception")
    with pytest.raises(TypeError):
        q._update_stats("slow", True)
    st_copy = q.get_stats()
    st_copy["messages_processed"] = 99
    assert q.get_stats()["messages_processed"] == 2


def test_zero_sized_dead_letter_store_keeps_nothing(make_msg, caplog):
    caplog.set_level(logging.ERROR, logger="Veskarim")
    q = V.AsyncMessageQueue(dead_letter_queue_size=0)
    q._dead_letter_message(make_msg(id="x"), ValueError("e"))
    assert q.get_dead_letter_queue() == [] and q.get_stats()["dlq_size"] == 0
    assert caplog.messages == ["[=] Message x sent to DLQ after 0 retries"]


# ---- driven from plain threads --------------------------------------------------------------------

def test_one_queue_driven_from_several_threads_each_with_its_own_loop(make_msg):
    q = V.AsyncMessageQueue()
    q.register_handler("echo", lambda m: (m.payload, threading.get_ident()))

    async def coro_handler(msg):
        await asyncio.sleep(0)
        return msg.payload, asyncio.get_running_loop()

    q.register_handler("loop", coro_handler)
    results, errors = {}, []

    def worker(t):
        async def main():
            loop = asyncio.get_running_loop()
            plain = await asyncio.gather(*(q.publish(make_msg(payload=(t, i))) for i in range(50)))
            coro = await q.publish(make_msg("loop", payload=t))
            return plain, coro, loop

        try:
            results[t] = asyncio.run(main())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert errors == []
    for t, (plain, coro, loop) in results.items():
        assert [p for p, _ in plain] == [(t, i) for i in range(50)]
        # a coroutine handler runs on the loop of the publisher that sent the message
        assert coro == (t, loop)


def test_none_is_refused_where_a_message_is_expected():
    q = V.AsyncMessageQueue()
    t = V.ThreadedMessageQueue(worker_threads=0)
    calls = [lambda: run(q.publish(None)), lambda: run(q.publish_async(None)),
             lambda: q._handle_orphaned_message(None), lambda: t.publish(None, timeout=0.0),
             lambda: t.publish_async(None)]
    for call in calls:
        with pytest.raises(TypeError, match="message must be a Message"):
            call()


def test_the_async_worker_coroutine_wakes_the_worker(make_msg):
    async def main():
        q = V.AsyncMessageQueue()
        q.register_handler("echo", lambda m: m.payload)
        await q._worker()
        assert await q.publish(make_msg("echo", 5)) == 5
        await q.stop()

    asyncio.run(main())


# ---- where handlers run, and answers that need no wait ---------------------------------------

async def _no_wait(msg):
    return msg.payload


@pytest.mark.parametrize("handler", [
    lambda msg: msg.payload,
    pytest.param(_no_wait, marks=pytest.mark.skipif(
        not hasattr(asyncio, "eager_task_factory"), reason="eager tasks need Python 3.12")),
], ids=["plain", "coroutine"])
def test_publish_answered_at_once_completes_within_the_call(make_msg, handler):
    # An idle worker on the publisher's loop serves the message inside publish: the
    # publisher gets its answer before anything else on the loop runs.
    q = V.AsyncMessageQueue()
    q.register_handler("echo", handler)

    async def main():
        await q.publish(make_msg(payload=0))
        ran = []
        asyncio.get_running_loop().call_soon(ran.append, "other")
        answers = [await q.publish(make_msg(payload=i)) for i in range(1, 4)]
        assert (answers, ran) == ([1, 2, 3], [])
        await asyncio.sleep(0)
        assert ran == ["other"] and q.get_stats()["pending_count"] == 0

    run(main())


def test_coroutine_handler_is_a_task_of_the_publishers_loop(make_msg):
    seen = []

    async def handler(msg):
        seen.append((asyncio.get_running_loop(), asyncio.current_task() is not None, threading.get_ident()))
        await asyncio.sleep(0.01)
        return msg.payload * 2

    q = V.AsyncMessageQueue()
    q.register_handler("double", handler)

    async def main():
        got = await asyncio.gather(*(q.publish(make_msg("double", payload=i)) for i in range(3)))
        return got, asyncio.get_running_loop()

    got, loop = run(main())
    assert got == [0, 2, 4]
    assert seen == [(loop, True, threading.get_ident())] * 3
