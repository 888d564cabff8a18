"""The request batcher on a trained pipeline and on a trivial stand-in.

1. 64 threads predicting texts through the batcher (predict_single) against the
   same 64 threads each predicting its own text directly (prediction_batch of
   one text). Prints texts/s and the per-request p50/p99 latency of both sides
   and the throughput ratio; the p99 is compared with its bound, max_wait_ms
   plus two batch predictions of max_batch_size texts.
2. 1,000 asyncio tasks awaiting predict_async_await against the same batching
   written in plain asyncio (a list of waiting futures, flushed when 32 wait or
   when the oldest has waited 50 ms) over the same prediction_batch, with a
   trivial stand-in prediction_batch (inline on the loop, as its author would
   write it) and with the real pipeline (on the loop's default executor).

Both sides must give every text the same row before anything is timed.
"""
import asyncio
import os
import random
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

import Veskarim as V
from _harness import interleaved, main_guard, quiet, row

RUN_ONCE = True  # threads are the benchmark's own: one run
TITLES = {0: ["code", "python", "debug", "compile", "github", "editor"],
          1: ["youtube", "netflix", "music", "video", "game", "movie"],
          2: ["zoom", "meeting", "standup", "call", "teams", "sync"]}
FILL = ["window", "app", "the", "new", "tab", "document", "online", "v2"]
N_THREADS, PER_THREAD, N_TASKS = 64, 12, 1000


def titles(seed, n):
    rng = random.Random(seed)
    return [(" ".join(rng.sample(TITLES[i % 3], 2) + rng.sample(FILL, 2)), i % 3) for i in range(n)]


def trained_pipeline():
    d = tempfile.mkdtemp()
    os.environ["XDG_DATA_HOME"] = d
    os.chdir(d)
    with quiet():
        p = V.IntegratedPipeline("bench_batcher")
        p.autonomous = True
        data = titles(0, 90)
        p.train([t for t, _ in data], [str(c) for _, c in data])
        p.text_encoder([t for t, _ in data])
        p.model2 = V.Transformer(len(p.vocab) + 2, d_model=16, n_heads=2, num_classes=3)
    return p


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(q * (len(xs) - 1))))]


def threads_case(p, texts):
    """64 threads through the batcher, and the same threads predicting directly."""
    latencies = {"batcher": [], "direct": []}

    def run(side):
        lat = latencies[side]
        lock = threading.Lock()

        def worker(k):
            mine = []
            for j in range(PER_THREAD):
                t = texts[(k * PER_THREAD + j) % len(texts)]
                t0 = time.perf_counter()
                if side == "batcher":
                    p.predict_single(t)
                else:
                    p.prediction_batch([t])
                mine.append(time.perf_counter() - t0)
            with lock:
                lat.extend(mine)

        ts = [threading.Thread(target=worker, args=(k,)) for k in range(N_THREADS)]
        with quiet():
            for t in ts:
                t.start()
            for t in ts:
                t.join()

    # Equal rows first (the memory cleared, so neither side answers from it).
    with quiet():
        for t in texts[:8]:
            p.memory = {}
            a = p.predict_single(t)["probabilities"]
            p.memory = {}
            b = p.prediction_batch([t])[0]
            if not np.allclose(a, b):
                raise SystemExit("batcher and direct prediction differ; not timing")
        p.memory = {}
        t0 = time.perf_counter()
        p.prediction_batch(texts[:32])
        one_batch = time.perf_counter() - t0
    times = interleaved({"batcher": lambda: run("batcher"), "direct": lambda: run("direct")}, repeats=3)
    n = N_THREADS * PER_THREAD
    rate = {k: (n / v[0], n / v[1]) for k, v in times.items()}
    bound = p.batcher.max_wait_ms / 1000 + 2 * one_batch
    for side in ("batcher", "direct"):
        lat = latencies[side]
        print(f"{side:>8}: {rate[side][1]:,.0f} texts/s, p50 {percentile(lat, 0.5) * 1e3:.1f} ms, "
              f"p99 {percentile(lat, 0.99) * 1e3:.1f} ms", file=sys.stderr)
    print(f"p99 bound (max_wait_ms + 2 batch predictions of 32): {bound * 1e3:.1f} ms", file=sys.stderr)
    p99 = percentile(latencies["batcher"], 0.99)
    row("batcher", "64 threads: batcher vs direct", rate["batcher"], rate["direct"],
        "each thread its own prediction_batch", aim=5, unit="texts/s", higher_is_better=True,
        thread_count=N_THREADS, note=f"p99 {p99 * 1e3:.0f} ms, bound {bound * 1e3:.0f} ms")


class AsyncioBatcher:
    """The same batching in plain asyncio: waiting futures, flushed when
    max_batch_size wait or when the oldest has waited max_wait seconds."""

    def __init__(self, predict, in_executor, max_batch=32, max_wait=0.05):
        self.predict, self.in_executor = predict, in_executor
        self.max_batch, self.max_wait = max_batch, max_wait
        self.waiting, self.timer, self.running = [], None, False

    async def submit(self, text):
        fut = asyncio.get_running_loop().create_future()
        self.waiting.append((text, fut))
        self._schedule()
        return await fut

    def _schedule(self):
        if self.running or not self.waiting:
            return
        if len(self.waiting) >= self.max_batch:
            if self.timer:
                self.timer.cancel()
                self.timer = None
            self.running = True
            asyncio.get_running_loop().create_task(self._flush())
        elif self.timer is None:
            self.timer = asyncio.get_running_loop().call_later(self.max_wait, self._due)

    def _due(self):
        self.timer = None
        if not self.running and self.waiting:
            self.running = True
            asyncio.get_running_loop().create_task(self._flush())

    async def _flush(self):
        batch, self.waiting = self.waiting[: self.max_batch], self.waiting[self.max_batch:]
        texts = [t for t, _ in batch]
        if self.in_executor:
            rows = await asyncio.get_running_loop().run_in_executor(None, self.predict, texts)
        else:
            rows = self.predict(texts)
        for (_, fut), r in zip(batch, rows):
            fut.set_result(r)
        self.running = False
        self._schedule()


class StandIn(V.IntegratedPipeline):
    """A pipeline whose prediction_batch is trivial."""

    def prediction_batch(self, texts):
        return np.array([[len(t) % 3 / 2, 1 - len(t) % 3 / 2] for t in texts])


def tasks_case(name, p, texts, in_executor):
    ref = AsyncioBatcher(p.prediction_batch, in_executor)

    async def ours():
        return await asyncio.gather(*(p.predict_async_await(t) for t in texts))

    async def theirs():
        return await asyncio.gather(*(ref.submit(t) for t in texts))

    with quiet():
        p.memory = {}
        a = [r["probabilities"] for r in asyncio.run(ours())]
        p.memory = {}
        b = asyncio.run(theirs())
    if not all(np.allclose(x, y) for x, y in zip(a, b)):
        raise SystemExit(f"{name}: the batcher and the asyncio batcher differ; not timing")

    def run(coro):
        with quiet():
            p.memory = {}
            asyncio.run(coro())

    times = interleaved({"ours": lambda: run(ours), "ref": lambda: run(theirs)}, repeats=5)
    n = len(texts)
    row("batcher", f"{name}" if "tasks" in name else f"1,000 tasks, {name}", (n / times["ours"][0], n / times["ours"][1]),
        (n / times["ref"][0], n / times["ref"][1]), "asyncio batcher", aim=2 if name.startswith("stand-in") else 1,
        unit="texts/s", higher_is_better=True, thread_count=1)


def main():
    p = trained_pipeline()
    texts = [t for t, _ in titles(1, 256)]
    threads_case(p, texts)
    tasks_case("trained pipeline", p, [texts[i % len(texts)] for i in range(N_TASKS)], in_executor=True)
    with quiet():
        s = StandIn("bench_standin")
    tasks_case("stand-in", s, [texts[i % len(texts)] for i in range(N_TASKS)], in_executor=False)
    # 1,000 tasks end with a partial batch that both sides hold for max_wait_ms, which bounds the
    # ratio with a trivial prediction; 1,024 tasks fill every batch and show the batching's own cost.
    tasks_case("stand-in, 1,024 tasks (full batches only)", s, [texts[i % len(texts)] for i in range(1024)],
               in_executor=False)


if __name__ == "__main__":
    main_guard(main)
