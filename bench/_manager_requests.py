"""The async manager's prediction requests (bench_async_manager.py): per-request
cost of the guarded synchronous entry from 32 threads, and of 10,000 queued
requests answered through callbacks, against the plain asyncio +
concurrent.futures transcription a competent user would write: the same four
guards in Python (hashlib, hmac, ipaddress, a locked token bucket; the guard
bench's PyGuards), the same input check (length and control characters), a
capacity test and statistics under a lock, the coroutine handed to an asyncio
loop on its own thread with run_coroutine_threadsafe under asyncio.wait_for,
and a bounded queue.Queue drained by one worker thread. Both sides ask the same
pipeline: a trivial stand-in (a coroutine that answers at once), and the
library's trained IntegratedPipeline (its predict_async_await coroutine on the
reference's side; the manager reaches the same batcher natively). Answers are
checked equal first. Several threads on each side: wall time."""
import asyncio
import concurrent.futures
import contextlib
import csv
import io
import os
import pathlib
import queue
import re
import tempfile
import threading
import time

import numpy as np

import Veskarim as V
from _harness import interleaved, row

THREADS = 32
PER_THREAD = 60
QUEUED = 10000
ALLOWED, BLOCKED = [], []
CONTROL = re.compile(r"[\x00-\x1f\x7f]")


class StandIn:
    """A pipeline whose prediction is trivial: the cost measured is the road's."""

    autonomous = True
    ensemble = None

    async def predict_async_await(self, text, timeout=30):
        return {"prediction": text, "confidence": 1.0}


class PyManager:
    """The transcription: guards, input check, capacity, attempts with a time
    limit on an asyncio loop thread, statistics, and a queue with a worker."""

    def __init__(self, pipe, guards, timeout=30.0, max_pending=10 ** 6):
        self.pipe, self.guards, self.timeout, self.max_pending = pipe, guards, timeout, max_pending
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.lock, self.task_lock = threading.RLock(), threading.Lock()
        self.pending, self.counter = {}, 0
        self.stats = {"total_requests": 0, "successful_requests": 0, "failed_requests": 0,
                      "timed_out_requests": 0, "avg_response_time": 0.0}
        self.queue = queue.Queue(1000)
        self.worker = threading.Thread(target=self.work, daemon=True)
        self.worker.start()

    def close(self):
        self.queue.put(None)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.worker.join()

    def add(self, fut):
        with self.task_lock:
            tid = f"[=] task_{self.counter}"
            self.counter += 1
            self.pending[tid] = fut
        return tid

    def remove(self, tid):
        with self.task_lock:
            self.pending.pop(tid, None)

    async def limited(self, text):
        return await asyncio.wait_for(self.pipe.predict_async_await(text), self.timeout)

    def predict(self, text, api_key=None, client_ip=None):
        if not self.guards.request(api_key, client_ip):
            raise V.SecurityError("[==] Request refused")
        if not isinstance(text, str) or len(text) > 10000:
            raise V.SecurityError("[-] Input must be a string")
        clean = CONTROL.sub("", text)
        with self.task_lock:
            if len(self.pending) >= self.max_pending:
                raise V.SecurityError("[--] Server at capacity - too many pending requests")
        with self.lock:
            self.stats["total_requests"] += 1
        start = time.time()
        fut = asyncio.run_coroutine_threadsafe(self.limited(clean), self.loop)
        tid = self.add(fut)
        try:
            answer = fut.result(self.timeout + 1)
        finally:
            self.remove(tid)
        with self.lock:
            self.stats["successful_requests"] += 1
            self.stats["avg_response_time"] = 0.1 * (time.time() - start) + 0.9 * self.stats["avg_response_time"]
        return answer

    def predict_async(self, text, callback=None):
        with self.task_lock:
            rid = f"[=] req_{self.counter}"
            self.counter += 1
        try:
            self.queue.put_nowait({"id": rid, "text": text, "callback": callback})
        except queue.Full:
            if callback:
                callback({"error": "queue_full", "success": False})
        return rid

    def work(self):
        while True:
            req = self.queue.get()
            if req is None:
                return
            fut = asyncio.run_coroutine_threadsafe(self.limited(req["text"]), self.loop)
            tid = self.add(fut)

            def done(f, req=req, tid=tid):
                self.remove(tid)
                try:
                    r = f.result()
                except Exception as e:  # noqa: BLE001 - the failure record
                    r = {"error": str(e), "success": False}
                if req["callback"]:
                    req["callback"](r)

            fut.add_done_callback(done)

    def idle(self):
        while self.pending or not self.queue.empty():
            time.sleep(0.0005)


def same(a, b):
    if set(a) != set(b):
        return False
    for k in a:
        x, y = a[k], b[k]
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            if not np.allclose(x, y, rtol=0, atol=1e-12):
                return False
        elif x != y and not (isinstance(x, float) and abs(x - y) < 1e-12):
            return False
    return True


def sync_from_threads(predict, texts):
    """Each of THREADS threads asks for its share of `texts`; answers in order."""
    out = [None] * len(texts)
    per = len(texts) // THREADS

    def worker(t):
        for i in range(t * per, (t + 1) * per):
            out[i] = predict(texts[i])

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return out


def queued(predict_async, idle, texts):
    """All `texts` queued from 16 threads (at most 800 waiting), answers by callback."""
    out, slots = [None] * len(texts), threading.Semaphore(800)
    per = len(texts) // 16
    left, lock, all_done = [len(texts)], threading.Lock(), threading.Event()

    def cb_for(i):
        def cb(r):
            out[i] = r
            slots.release()
            with lock:
                left[0] -= 1
                if left[0] == 0:
                    all_done.set()
        return cb

    def worker(t):
        for i in range(t * per, (t + 1) * per):
            slots.acquire()
            predict_async(texts[i], callback=cb_for(i))

    with contextlib.redirect_stdout(io.StringIO()):
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(16)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        idle()
        all_done.wait(120)  # a task leaves the registry before its callback runs
    return out


def trained_pipeline():
    data = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
    with open(data / "flows_titles.csv", newline="") as f:
        rows = list(csv.reader(f))[1:]
    texts, labels = [t for t, _ in rows], [label for _, label in rows]
    classes = sorted(set(labels))
    p = V.IntegratedPipeline(memory_name="bench_async_manager")
    p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = 150, 3, 3
    p.autonomous = True
    with contextlib.redirect_stdout(io.StringIO()):
        p.train(list(texts), [classes.index(label) for label in labels])
    return p, texts


def bench_pipeline(name, pipe, titles, make_guards):
    m = V.PipelineAsyncManager(pipe, object(), security_level=V.SecurityLevel.PRODUCTION,
                               config=V.SecurityConfig(rate_limit_requests=10 ** 9, admin_rate_limit=10 ** 9,
                                                       allowed_ips=list(ALLOWED), blocklisted_ips=list(BLOCKED),
                                                       max_pending_tasks=10 ** 6, max_cpu_percent=1000.0,
                                                       max_memory_percent=1000.0, rate_limit_per_ip=False))
    with contextlib.redirect_stdout(io.StringIO()):
        if not m.start():
            raise SystemExit("async manager requests: the manager did not start")
    key = m._default_api_key
    py = PyManager(pipe, make_guards(key))
    try:
        n_sync = THREADS * PER_THREAD
        sync_texts = [titles[i % len(titles)] + f" #{i}" for i in range(n_sync)]
        q_texts = [titles[i % len(titles)] + f" q{i}" for i in range(QUEUED)]

        def ours_sync():
            return sync_from_threads(lambda t: m.predict(t, api_key=key, client_ip="10.0.0.1", method="singlepass"),
                                     sync_texts)

        def ref_sync():
            return sync_from_threads(lambda t: py.predict(t, api_key=key, client_ip="10.0.0.1"), sync_texts)

        def ours_queued():
            return queued(m.predict_async, lambda: m.wait_for_idle(120), q_texts)

        def ref_queued():
            return queued(py.predict_async, py.idle, q_texts)

        for ours, ref, what in ((ours_sync, ref_sync, "predict"), (ours_queued, ref_queued, "predict_async")):
            a, b = ours(), ref()
            if len(a) != len(b) or not all(x is not None and y is not None and same(x, y) for x, y in zip(a, b)):
                raise SystemExit(f"async manager requests ({name}, {what}): the answers differ; not timing")
        t = interleaved({"ours_sync": ours_sync, "ref_sync": ref_sync}, repeats=5)
        load = os.getloadavg()[0]
        row("async manager", f"predict from {THREADS} threads, per request, {name} (load {load:.0f})",
            (t["ours_sync"][0] / n_sync, t["ours_sync"][1] / n_sync),
            (t["ref_sync"][0] / n_sync, t["ref_sync"][1] / n_sync),
            "asyncio + concurrent.futures, Python guards", aim=3 if name == "stand-in" else 1, thread_count=THREADS)
        t = interleaved({"ours_q": ours_queued, "ref_q": ref_queued}, repeats=3)
        row("async manager", f"{QUEUED:,} queued requests, per request, {name} (load {load:.0f})",
            (t["ours_q"][0] / QUEUED, t["ours_q"][1] / QUEUED), (t["ref_q"][0] / QUEUED, t["ref_q"][1] / QUEUED),
            "asyncio + concurrent.futures, queue.Queue worker", aim=3 if name == "stand-in" else 1,
            thread_count=16)
    finally:
        py.close()
        with contextlib.redirect_stdout(io.StringIO()):
            m.stop()


def run_requests(make_guards, allowed, blocked):
    global ALLOWED, BLOCKED
    ALLOWED, BLOCKED = allowed, blocked
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        old = os.environ.get("XDG_DATA_HOME")
        os.environ["XDG_DATA_HOME"] = tmp
        try:
            bench_pipeline("stand-in", StandIn(), ["mail in outlook", "zoom call", "vim parser tests"], make_guards)
            pipe, titles = trained_pipeline()
            bench_pipeline("trained pipeline", pipe, titles, make_guards)
        finally:
            if old is None:
                os.environ.pop("XDG_DATA_HOME", None)
            else:
                os.environ["XDG_DATA_HOME"] = old
            os.chdir(here)
