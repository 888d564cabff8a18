"""The coroutine bridge seen from the host: coroutines made by C++ work (here the
message queue's publish) and host callables called from C++ (its handlers)."""
import asyncio
import datetime
import os
import threading

import pytest

import Veskarim as V

PKG_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(V.__file__)))
ENV = {"PYTHONPATH": os.pathsep.join([PKG_ROOT, os.environ.get("PYTHONPATH", "")])}


def msg(type_="echo", payload=None, **kw):
    return V.Message(kw.pop("id", f"b{id(payload)}-{type_}"), type_, "s", "r", payload, datetime.datetime.now(), **kw)


class Echo:
    """An AsyncMessageQueue with one plain handler that records its calls."""

    def __init__(self):
        self.q = V.AsyncMessageQueue()
        self.calls = []
        self.q.register_handler("echo", lambda m: self.calls.append(m.payload) or m.payload)

    def publish(self, m):
        return self.q.publish(m)


@pytest.fixture
def queue():
    return Echo()


def test_nothing_runs_until_awaited(queue):
    coro = queue.publish(msg(payload=1))
    assert asyncio.iscoroutine(coro)
    assert queue.q._counter == 0 and queue.calls == [] and queue.q.get_stats()["is_running"] is False
    coro.close()  # a coroutine never awaited is simply dropped
    assert asyncio.run(queue.publish(msg(payload=2))) == 2
    assert queue.calls == [2]


async def _via_task(c):
    return await asyncio.create_task(c)


async def _via_gather(c):
    (r,) = await asyncio.gather(c)
    return r


async def _via_wait_for(c):
    return await asyncio.wait_for(c, 5)


async def _via_ensure_future(c):
    return await asyncio.ensure_future(c)


async def _via_await(c):
    return await c


@pytest.mark.parametrize("runner", [_via_task, _via_gather, _via_wait_for, _via_ensure_future, _via_await])
def test_asyncio_accepts_the_coroutines(queue, runner):
    assert asyncio.run(runner(queue.publish(msg(payload="x")))) == "x"


def test_asyncio_run_takes_the_coroutine_itself(queue):
    assert asyncio.run(queue.publish(msg(payload=3))) == 3


def test_misuse_of_a_coroutine_object(queue):
    async def twice():
        c = queue.publish(msg(payload=4))
        await c
        await c

    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(twice())
    with pytest.raises(TypeError):
        queue.publish(msg(payload=5)).send(1)
    with pytest.raises(RuntimeError):
        queue.publish(msg(payload=6)).send(None)  # no running loop


def test_cancelling_the_awaiting_task_withdraws_the_cpp_wait(caplog):
    """After a cancel, the C++ side no longer waits: the message's time limit
    passes without counting or logging a time-out."""
    q = V.AsyncMessageQueue()
    gate = {}

    async def held(m):
        await gate["ev"].wait()
        return "late"

    q.register_handler("held", held)

    async def main():
        gate["ev"] = asyncio.Event()
        task = asyncio.create_task(q.publish(msg("held", id="c1", timeout=0.1)))
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(TimeoutError):  # wait_for cancels the same way
            await asyncio.wait_for(q.publish(msg("held", id="c2", timeout=0.1)), 0.02)
        await asyncio.sleep(0.2)  # past both time limits
        assert sorted(q.pending) == ["c1", "c2"]  # the entries wait for the worker
        assert q.get_stats()["messages_expired"] == 0
        gate["ev"].set()
        await asyncio.sleep(0.05)

    asyncio.run(main())
    assert not any("timed out" in m for m in caplog.messages)
    assert q.get_stats()["pending_count"] == 0


def test_exceptions_cross_both_ways_unchanged():
    q = V.AsyncMessageQueue()

    class Odd(Exception):
        pass

    err = Odd("carried", 42)

    async def raises(m):
        raise err

    q.register_handler("r", raises)
    q.register_handler("ok", lambda m: m.payload)

    async def main():
        with pytest.raises(Odd) as ei:
            await q.publish(msg("r", max_retries=0))
        assert ei.value is err and ei.value.args == ("carried", 42)
        with pytest.raises(Warning):
            await q.publish(msg("ok", trust=0.1))

    asyncio.run(main())


def test_host_callables_run_where_they_belong():
    """Coroutine handlers run on the publisher's own loop; plain handlers run on
    the loop threads that drive the worker (no thread of the queue's own)."""
    q = V.AsyncMessageQueue()
    q.register_handler("plain", lambda m: threading.get_ident())

    async def where(m):
        return asyncio.get_running_loop()

    q.register_handler("coro", where)
    out = {}

    def run(t):
        async def main():
            return (threading.get_ident(), asyncio.get_running_loop(),
                    await q.publish(msg("plain", id=f"p{t}")), await q.publish(msg("coro", id=f"c{t}")))

        out[t] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(t,)) for t in range(3)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(10)
    assert len(out) == 3
    publisher_threads = {v[0] for v in out.values()}
    for thread_id, loop, plain_thread, coro_loop in out.values():
        assert coro_loop is loop
        assert plain_thread in publisher_threads  # the worker runs where publishers' loops run


def test_work_finished_by_another_thread_while_the_first_step_makes_its_future(run_python):
    """The first step of a publish that waits makes its future with the loop's
    create_future, host code that lets the GIL go. Another thread's worker, holding
    the GIL through a run of plain handlers, may serve the message meanwhile: both
    must go on (they deadlocked when the future was made under the bridge's lock)."""
    proc = run_python(r"""
import asyncio, datetime, faulthandler, threading, time, Veskarim as V
faulthandler.dump_traceback_later(60, exit=True)
q = V.AsyncMessageQueue()
go, held = threading.Event(), threading.Event()
def handler(m):
    if m.payload == "gate":  # keeps the other thread's worker busy until the future is asked for
        held.set()
        go.wait(30)
    return m.payload
q.register_handler("echo", handler)
def message(payload):
    return V.Message(str(payload), "echo", "s", "r", payload, datetime.datetime.now())
class SlowFutureLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        go.set()
        time.sleep(0.3)  # the GIL goes to the worker, which serves this loop's message
        return super().create_future()
out = {}
other = threading.Thread(target=lambda: out.setdefault("gate", asyncio.run(q.publish(message("gate")))))
other.start()
held.wait(30)
loop = SlowFutureLoop()
out["mine"] = loop.run_until_complete(q.publish(message(7)))
loop.close()
other.join()
print(sorted(out.items()))
""", env=ENV)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().endswith("[('gate', 'gate'), ('mine', 7)]")


EXIT_CASES = {
    "async-handler-never-returns": r"""
import asyncio, threading, Veskarim as V
q = V.AsyncMessageQueue()
async def never(m):
    await asyncio.Event().wait()
q.register_handler("never", never)
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
fut = asyncio.run_coroutine_threadsafe(q.publish(V.Message("x", "never", "s", "r", None, None)), loop)
try:
    fut.result(0.2)
except TimeoutError:
    print("waiting")
""",
    "threaded-worker-busy": r"""
import time, Veskarim as V
q = V.ThreadedMessageQueue(worker_threads=2)
q.register_handler("slow", lambda m: time.sleep(60))
q.start()
q.publish_async(V.Message("x", "slow", "s", "r", None, None))
time.sleep(0.1)
print("waiting")
""",
}


@pytest.mark.parametrize("code", EXIT_CASES.values(), ids=EXIT_CASES.keys())
def test_interpreter_exit_with_work_in_flight(run_python, code):
    proc = run_python(code, env=ENV)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().endswith("waiting")
