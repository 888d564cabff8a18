"""AsyncResultQueue + WorkerPool against what a Python programmer would write:
the queue and pool transcribed as the Parts shape them in asyncio (an
asyncio.Queue of pending requests, an asyncio.Lock around the registry, a future
per request, a result processor and worker tasks that poll with wait_for(get(),
1.0), the prediction through run_in_executor with wait_for(..., 30)), and a lean
concurrent.futures version (a ThreadPoolExecutor of four threads, one future per
request awaited through run_in_executor). Cases: 10,000 requests in flight at
once (submit, pool, wait_for_result) and one request's round trip. Every side
must give each request its own answer."""
import asyncio
import concurrent.futures
import functools
import statistics
import time
import uuid

import Veskarim as V
from _harness import interleaved, main_guard, row

RUN_ONCE = True  # no BLAS: the sides differ in threads only (4 prediction threads each)
N_PAR, N_SEQ, WORKERS = 10000, 1000, 4


def predict(texts, api_key=None, client_ip=None):
    return {"n": len(texts), "first": texts[0], "key": api_key}


# ---- the Parts' shape in asyncio ----------------------------------------------------------------

class PyRequest:
    __slots__ = ("request_id", "texts", "api_key", "client_ip", "callback", "webhook_url", "created_at", "status",
                 "result", "error", "completed_at")

    def __init__(self, request_id, texts, api_key, client_ip):
        self.request_id, self.texts, self.api_key, self.client_ip = request_id, texts, api_key, client_ip
        self.callback = self.webhook_url = self.result = self.error = self.completed_at = None
        self.created_at = time.time()
        self.status = "pending"


class PartQueue:
    def __init__(self, max_size=1000):
        self._requests = {}
        self._pending_queue = asyncio.Queue(maxsize=max_size)
        self._completion_queue = asyncio.Queue()
        self._result_futures = {}
        self._lock = asyncio.Lock()
        self._running = False
        self._metrics = {"total_completed": 0, "total_failed": 0, "avg_processing_time": 0.0}

    async def start(self):
        self._running = True
        self._processor = asyncio.create_task(self._result_processor())

    async def stop(self):
        self._running = False
        self._processor.cancel()
        await asyncio.gather(self._processor, return_exceptions=True)

    async def submit(self, texts, api_key=None, client_ip=None):
        rid = str(uuid.uuid4())
        async with self._lock:
            self._requests[rid] = PyRequest(rid, texts, api_key, client_ip)
            self._result_futures[rid] = asyncio.get_running_loop().create_future()
        await self._pending_queue.put(self._requests[rid])
        return rid

    async def get_pending(self):
        try:
            return await self._pending_queue.get()
        except asyncio.CancelledError:
            return None

    async def wait_for_result(self, rid, timeout=30):
        async with self._lock:
            fut = self._result_futures.get(rid)
        try:
            return await asyncio.wait_for(fut, timeout)
        finally:
            async with self._lock:
                self._result_futures.pop(rid, None)

    async def complete(self, rid, result):
        async with self._lock:
            r = self._requests[rid]
            r.status, r.result, r.completed_at = "completed", result, time.time()
            pt = r.completed_at - r.created_at
            self._metrics["avg_processing_time"] = 0.1 * pt + 0.9 * self._metrics["avg_processing_time"]
            self._completion_queue.put_nowait(r)

    async def _mark_failed(self, rid, error):
        async with self._lock:
            r = self._requests.get(rid)
            if r:
                r.status, r.error, r.completed_at = "failed", error, time.time()
                self._completion_queue.put_nowait(r)
            fut = self._result_futures.get(rid)
            if fut and not fut.done():
                fut.set_exception(Exception(error))

    async def _result_processor(self):
        while self._running:
            try:
                r = await asyncio.wait_for(self._completion_queue.get(), 1.0)
            except asyncio.TimeoutError:
                continue
            self._metrics["total_completed" if r.error is None else "total_failed"] += 1
            fut = self._result_futures.get(r.request_id)
            if fut and not fut.done():
                if r.error:
                    fut.set_exception(Exception(r.error))
                else:
                    fut.set_result(r.result)
                self._result_futures.pop(r.request_id, None)


class PartPool:
    def __init__(self, queue, num_workers=WORKERS):
        self.queue, self.num_workers, self._workers, self._running = queue, num_workers, [], False

    async def start(self, fn):
        self._running = True
        self._workers = [asyncio.create_task(self._worker(fn, i)) for i in range(self.num_workers)]
        await self.queue.start()

    async def stop(self):
        self._running = False
        await self.queue.stop()
        for w in self._workers:
            w.cancel()
        await asyncio.gather(*self._workers, return_exceptions=True)

    async def _worker(self, fn, idx):
        loop = asyncio.get_running_loop()
        while self._running:
            try:
                r = await asyncio.wait_for(self.queue.get_pending(), 1.0)
            except asyncio.TimeoutError:
                continue
            if r is None:
                continue
            async with self.queue._lock:
                r.status = "processing"
            try:
                call = functools.partial(fn, r.texts, api_key=r.api_key, client_ip=r.client_ip)
                result = await asyncio.wait_for(loop.run_in_executor(None, call), 30.0)
                await self.queue.complete(r.request_id, result)
            except asyncio.TimeoutError:
                await self.queue._mark_failed(r.request_id, "timeout")
            except Exception as e:
                await self.queue._mark_failed(r.request_id, str(e))


# ---- sides --------------------------------------------------------------------------------------------

class Side:
    """One way to run requests: `open` on the running loop, `ask` one request, `close`."""

    def __init__(self, kind):
        self.kind = kind

    async def open(self):
        loop = asyncio.get_running_loop()
        if self.kind == "ours":
            self.q = V.AsyncResultQueue()
            self.pool = V.WorkerPool(self.q, WORKERS)
            await self.pool.start(predict)
        elif self.kind == "part":
            loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(WORKERS))
            self.q = PartQueue()
            self.pool = PartPool(self.q)
            await self.pool.start(predict)
        else:
            self.executor = concurrent.futures.ThreadPoolExecutor(WORKERS)

    async def ask(self, texts, api_key=None):
        if self.kind == "lean":
            loop = asyncio.get_running_loop()
            call = functools.partial(predict, texts, api_key=api_key, client_ip=None)
            return await loop.run_in_executor(self.executor, call)
        rid = await self.q.submit(texts, api_key=api_key)
        return await self.q.wait_for_result(rid, 30)

    async def close(self):
        if self.kind == "lean":
            self.executor.shutdown()
        else:
            await self.pool.stop()


async def in_flight(side, n):
    await side.ask(["warm"])
    texts = [[f"title {i}"] for i in range(n)]
    t0 = time.perf_counter()
    got = await asyncio.gather(*(side.ask(t, api_key=str(i)) for i, t in enumerate(texts)))
    dt = time.perf_counter() - t0
    assert got == [predict(t, api_key=str(i)) for i, t in enumerate(texts)]
    return dt


async def one_by_one(side, n):
    await side.ask(["warm"])
    t0 = time.perf_counter()
    for i in range(n):
        r = await side.ask([f"title {i}"])
    dt = time.perf_counter() - t0
    assert r == predict([f"title {n - 1}"])
    return dt


def case(kind, body, n):
    times = []

    def run():
        side = Side(kind)

        async def main():
            await side.open()
            try:
                return await body(side, n)
            finally:
                await side.close()

        times.append(asyncio.run(main()) / n)

    return run, times


def check_answers_equal():
    async def answers(kind):
        side = Side(kind)
        await side.open()
        try:
            return await asyncio.gather(*(side.ask([f"t{i}", "x"], api_key=f"k{i}") for i in range(200)))
        finally:
            await side.close()

    ours, part, lean = (asyncio.run(answers(k)) for k in ("ours", "part", "lean"))
    assert ours == part == lean, "the sides answer differently"


def run():
    import logging
    logging.getLogger("Veskarim").setLevel(logging.WARNING)
    check_answers_equal()
    for label, body, n, aim_part, aim_lean in [
            ("10,000 requests in flight (submit, pool, wait_for_result)", in_flight, N_PAR, 2, 1),
            ("one request's round trip", one_by_one, N_SEQ, 2, 1)]:
        fns, results = {}, {}
        for kind in ("ours", "part", "lean"):
            fns[kind], results[kind] = case(kind, body, n)
        interleaved(fns, repeats=5, warmup=1)
        t = {k: (min(v[1:]), statistics.median(v[1:])) for k, v in results.items()}
        row("result queue", label + ", per request", t["ours"], t["part"], "asyncio, Part-shaped", aim=aim_part,
            thread_count=WORKERS)
        row("result queue", label + ", per request", t["ours"], t["lean"], "concurrent.futures, lean",
            aim=aim_lean, thread_count=WORKERS)


if __name__ == "__main__":
    main_guard(run)
