"""Round-trip latency and throughput of AsyncMessageQueue.publish with a trivial
handler, against the same queue written in plain asyncio with a PriorityQueue."""
import asyncio
import itertools
import time
from dataclasses import dataclass, field

import Veskarim as V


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


class PyQueue:
    """The reference: one worker task, a PriorityQueue of (priority, counter, message),
    a future per publisher awaited with a time limit."""

    def __init__(self, max_size=1000):
        self.queue = asyncio.PriorityQueue(max_size)
        self.pending = {}
        self.handlers = {}
        self.counter = itertools.count()
        self.worker = None
        self.running = False

    async def publish(self, msg):
        if not self.running:
            self.running = True
            self.worker = asyncio.create_task(self._worker())
        if time.time() - msg.created_at > msg.timeout or msg.trust <= 0.3:
            raise TimeoutError(msg.id)
        fut = asyncio.get_running_loop().create_future()
        self.pending[msg.id] = fut
        await self.queue.put((-msg.priority, next(self.counter), msg))
        return await asyncio.wait_for(fut, msg.timeout)

    async def _worker(self):
        while self.running:
            try:
                _, _, msg = await asyncio.wait_for(self.queue.get(), 1.0)
            except (asyncio.TimeoutError, asyncio.CancelledError):
                continue
            try:
                result = self.handlers[msg.type](msg)
                fut = self.pending.pop(msg.id, None)
                if fut is not None and not fut.done():
                    fut.set_result(result)
                elif getattr(msg, "callback", None):
                    msg.callback(result)
            except Exception as e:  # noqa: BLE001 - the reference mirrors the queue's catch-all
                fut = self.pending.pop(msg.id, None)
                if fut is not None and not fut.done():
                    fut.set_exception(e)

    async def publish_async(self, msg, callback=None):
        if not self.running:
            self.running = True
            self.worker = asyncio.create_task(self._worker())
        msg.callback = callback
        await self.queue.put((-msg.priority, next(self.counter), msg))

    async def stop(self):
        self.running = False
        self.worker.cancel()


def handler(msg):
    return msg.payload


def make_py(i):
    return PyMessage(str(i), "echo", i)


def make_vk(i):
    return V.Message(str(i), "echo", "bench", "bench", i, None)


async def run_case(queue, make, n_seq, n_par):
    await queue.publish(make(-1))  # start the worker outside the timing
    msgs = [make(i) for i in range(n_seq)]
    t0 = time.perf_counter()
    for m in msgs:
        await queue.publish(m)
    seq = (time.perf_counter() - t0) / n_seq
    msgs = [make(i) for i in range(n_par)]
    loop = asyncio.get_running_loop()
    t0 = time.perf_counter()
    # n_par publishers at once, each its own task (no gather bookkeeping on top)
    tasks = [loop.create_task(queue.publish(m)) for m in msgs]
    for t in tasks:
        await t
    par = n_par / (time.perf_counter() - t0)
    assert tasks[-1].result() == n_par - 1
    # fire and forget: publish_async with a callback, until the last answer is in
    msgs = [make(i) for i in range(n_par)]
    done = asyncio.Event()
    count = [0]

    def callback(result):
        count[0] += 1
        if count[0] == n_par:
            done.set()

    t0 = time.perf_counter()
    for m in msgs:
        await queue.publish_async(m, callback)
    await done.wait()
    fire = n_par / (time.perf_counter() - t0)
    await queue.stop()
    return seq, par, fire


def best(make_queue, make, repeats=3, n_seq=3000, n_par=20000):
    lat, thr, fire = float("inf"), 0.0, 0.0
    for _ in range(repeats):
        q = make_queue()
        s, p, f = asyncio.run(run_case(q, make, n_seq, n_par))
        lat, thr, fire = min(lat, s), max(thr, p), max(fire, f)
    return lat, thr, fire


def main():
    def py_queue():
        q = PyQueue(max_size=0)
        q.handlers["echo"] = handler
        return q

    def vk_queue():
        q = V.AsyncMessageQueue(max_size=0)
        q.register_handler("echo", handler)
        return q

    import logging
    logging.getLogger("Veskarim").setLevel(logging.WARNING)
    py_lat, py_thr, py_fire = best(py_queue, make_py)
    vk_lat, vk_thr, vk_fire = best(vk_queue, make_vk)
    print(f"asyncio PriorityQueue : round trip {py_lat * 1e6:8.1f} us, publish {py_thr:8.0f} msg/s, "
          f"publish_async {py_fire:8.0f} msg/s")
    print(f"Veskarim queue        : round trip {vk_lat * 1e6:8.1f} us, publish {vk_thr:8.0f} msg/s, "
          f"publish_async {vk_fire:8.0f} msg/s")
    print(f"round-trip latency ratio (asyncio / Veskarim): {py_lat / vk_lat:.2f}x")
    print(f"publish throughput speed-up vs asyncio: {vk_thr / py_thr:.2f}x")
    print(f"publish_async throughput speed-up vs asyncio: {vk_fire / py_fire:.2f}x")

if __name__ == "__main__":
    main()
