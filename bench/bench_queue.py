"""AsyncMessageQueue against two asyncio queues a Python programmer would write:
the same queue shaped like the Part (a PriorityQueue, a worker that polls with
wait_for(get(), 1.0), a future per publish awaited with the message's time
limit) and a lean one (a worker that simply awaits get(), a future per
publish). Cases: sequential round trips, many concurrent publishers,
fire-and-forget publish_async with a callback, and round trips through a
coroutine handler. Every side must return the handler's answer."""
import asyncio
import itertools
import time
from dataclasses import dataclass, field

import Veskarim as V
from _harness import interleaved, main_guard, row

RUN_ONCE = True  # no BLAS: one thread per side
N_SEQ, N_PAR = 2000, 10000


@dataclass
class PyMessage:
    id: str
    type: str
    payload: object
    priority: int = 1
    timeout: float = 30.0
    retry_count: int = 0
    max_retries: int = 3
    trust: float = 1.0
    created_at: float = field(default_factory=time.time)
    callback: object = None


class PartQueue:
    """Shaped like the Part: polling worker, checks, a future per publish awaited
    with the message's time limit."""

    def __init__(self):
        self.queue = asyncio.PriorityQueue(0)
        self.pending = {}
        self.handlers = {}
        self.counter = itertools.count()
        self.worker = None
        self.running = False

    def _ensure(self):
        if not self.running:
            self.running = True
            self.worker = asyncio.get_running_loop().create_task(self._worker())

    async def publish(self, msg):
        self._ensure()
        if time.time() - msg.created_at > msg.timeout or msg.trust <= 0.3:
            raise TimeoutError(msg.id)
        fut = asyncio.get_running_loop().create_future()
        self.pending[msg.id] = fut
        await self.queue.put((-msg.priority, next(self.counter), msg))
        return await asyncio.wait_for(fut, msg.timeout)

    async def publish_async(self, msg, callback=None):
        self._ensure()
        msg.callback = callback
        await self.queue.put((-msg.priority, next(self.counter), msg))

    async def _worker(self):
        while self.running:
            try:
                _, _, msg = await asyncio.wait_for(self.queue.get(), 1.0)
            except (asyncio.TimeoutError, asyncio.CancelledError):
                continue
            await self._dispatch(msg)

    async def _dispatch(self, msg):
        try:
            h = self.handlers[msg.type]
            result = h(msg)
            if asyncio.iscoroutine(result):
                result = await result
            fut = self.pending.pop(msg.id, None)
            if fut is not None and not fut.done():
                fut.set_result(result)
            elif msg.callback:
                msg.callback(result)
        except Exception as e:  # noqa: BLE001 - mirrors the queue's catch-all
            fut = self.pending.pop(msg.id, None)
            if fut is not None and not fut.done():
                fut.set_exception(e)

    async def stop(self):
        self.running = False
        self.worker.cancel()


class LeanQueue(PartQueue):
    """The least a competent user would write: the worker awaits get() and the
    publisher its future, no polling, no time limit."""

    async def publish(self, msg):
        self._ensure()
        fut = asyncio.get_running_loop().create_future()
        self.pending[msg.id] = fut
        self.queue.put_nowait((-msg.priority, next(self.counter), msg))
        return await fut

    async def publish_async(self, msg, callback=None):
        self._ensure()
        msg.callback = callback
        self.queue.put_nowait((-msg.priority, next(self.counter), msg))

    async def _worker(self):
        while True:
            _, _, msg = await self.queue.get()
            await self._dispatch(msg)


def handler(msg):
    return msg.payload


async def coro_handler(msg):
    return msg.payload


def make_py(i):
    return PyMessage(str(i), "echo", i)


def make_vk(i):
    return V.Message(str(i), "echo", "bench", "bench", i, None)


def make_queue(kind, coro=False):
    h = coro_handler if coro else handler
    if kind == "ours":
        q = V.AsyncMessageQueue(max_size=0)
        q.register_handler("echo", h)
        return q, make_vk
    q = PartQueue() if kind == "part" else LeanQueue()
    q.handlers["echo"] = h
    return q, make_py


async def round_trips(q, make, n):
    await q.publish(make(-1))  # the worker is running before the clock starts
    msgs = [make(i) for i in range(n)]
    t0 = time.perf_counter()
    for m in msgs:
        r = await q.publish(m)
    dt = time.perf_counter() - t0
    assert r == n - 1
    return dt


async def concurrent(q, make, n):
    await q.publish(make(-1))
    msgs = [make(i) for i in range(n)]
    loop = asyncio.get_running_loop()
    t0 = time.perf_counter()
    tasks = [loop.create_task(q.publish(m)) for m in msgs]
    for t in tasks:
        await t
    dt = time.perf_counter() - t0
    assert tasks[-1].result() == n - 1
    return dt


async def fire_and_forget(q, make, n):
    await q.publish(make(-1))
    msgs = [make(i) for i in range(n)]
    done = asyncio.Event()
    got = []

    def callback(result):
        got.append(result)
        if len(got) == n:
            done.set()

    t0 = time.perf_counter()
    for m in msgs:
        await q.publish_async(m, callback)
    await done.wait()
    dt = time.perf_counter() - t0
    assert sorted(got) == list(range(n))
    return dt


def case(kind, body, n, coro=False):
    def run():
        q, make = make_queue(kind, coro)

        async def main():
            try:
                return await body(q, make, n)
            finally:
                await q.stop()

        times.append(asyncio.run(main()) / n)

    times = []
    return run, times


def measure(body, n, coro=False, repeats=5):
    fns, results = {}, {}
    for kind in ("ours", "part", "lean"):
        fns[kind], results[kind] = case(kind, body, n, coro)
    interleaved(fns, repeats=repeats, warmup=1)
    import statistics
    return {k: (min(v[1:]), statistics.median(v[1:])) for k, v in results.items()}


def run():
    import logging
    logging.getLogger("Veskarim").setLevel(logging.WARNING)
    cases = [("round trip", round_trips, N_SEQ, False, 2, 1.2),
             ("publish, 10,000 concurrent publishers", concurrent, N_PAR, False, 2, 1.2),
             ("publish_async with callback", fire_and_forget, N_PAR, False, None, None),
             ("round trip, coroutine handler", round_trips, N_SEQ, True, None, 1.0)]
    for label, body, n, coro, aim_part, aim_lean in cases:
        t = measure(body, n, coro)
        row("message queue", label + ", per message", t["ours"], t["part"], "asyncio, Part-shaped", aim=aim_part,
            thread_count=1)
        row("message queue", label + ", per message", t["ours"], t["lean"], "asyncio, lean worker", aim=aim_lean,
            thread_count=1)


if __name__ == "__main__":
    main_guard(run)
