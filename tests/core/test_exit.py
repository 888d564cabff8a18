"""Interpreter exit with native work in flight: every case ends its script while
library threads (or host daemon threads inside library calls) are still busy. The
process must exit with status 0, print no fatal error, and end within about a
second of the script's last line. A case marks its work as in flight (`busy`)
and the script ends only then, however slow the machine."""
import os
import re
import textwrap
import time

import pytest

MODEL = """
    rng = np.random.default_rng(0)
"""

CASES = {
    # 10,000 queued messages whose payloads and callbacks are host objects.
    "threaded_queue_backlog": """
        q = V.ThreadedMessageQueue(max_size=0, worker_threads=4)
        q.register_handler("echo", lambda m: m.payload)
        q.start()
        out = []
        for i in range(10000):
            q.publish_async(V.Message(f"m{i}", "echo", "s", "r", [i] * 10, None), callback=out.append)
    """,
    # Workers still inside a host handler when the exit's one-second wait ends.
    "threaded_queue_slow_handler": """
        q = V.ThreadedMessageQueue(max_size=0, worker_threads=2)
        q.register_handler("slow", lambda m: busy.set() or time.sleep(1.1) or m.payload)
        q.start()
        for i in range(4):
            q.publish_async(V.Message(f"m{i}", "slow", "s", "r", [i], None), callback=print)
        wait_busy()
    """,
    # Host daemon threads looping over methods that release the GIL.
    "hnsw_search_in_daemon_thread": """
        h = V.HNSW(16, seed=1)
        for v in rng.random((2000, 16)):
            h.insert(v)
        q = rng.random(16)
        def loop():
            while True:
                h.search(q, 10)
                busy.set()
        daemon(loop)
        wait_busy()
    """,
    "memory_retrieve_in_daemon_thread": """
        m = V.PerHeadMemory(2, 8, capacity=500)
        m.write(rng.random((1, 2, 400, 8)), rng.random((1, 2, 400, 8)))
        Q = rng.random((4, 2, 16, 8))
        def loop():
            while True:
                m.retrieve(Q)
                busy.set()
        daemon(loop)
        wait_busy()
    """,
    "pipeline_lock_waits_in_daemon_threads": """
        lock = V._integrated_pipeline_lock
        lock.acquire()
        daemon(lock.acquire)
        def poll():
            while True:
                lock.acquire(timeout=0.001)
                busy.set()
        daemon(poll)
        wait_busy()
    """,
    "blocking_publish_in_daemon_thread": """
        q = V.ThreadedMessageQueue(worker_threads=1)
        q.register_handler("never", lambda m: threading.Event().wait())
        q.start()
        def loop():
            while True:
                try:
                    q.publish(V.Message("p", "never", "s", "r", None, None), timeout=0.01)
                except TimeoutError:
                    busy.set()
        daemon(loop)
        wait_busy()
    """,
    "async_queue_on_daemon_loop": """
        q = V.AsyncMessageQueue(max_size=0)
        async def coro(m):
            await asyncio.sleep(0.001)
            return m.payload
        q.register_handler("echo", lambda m: m.payload)
        q.register_handler("coro", coro)
        def loop():
            async def main():
                i = 0
                while True:
                    i += 1
                    await q.publish(V.Message(f"a{i}", ("echo", "coro")[i % 2], "s", "r", [i], None))
                    await q.publish_async(V.Message(f"b{i}", "coro", "s", "r", [i], None), callback=print)
                    if i == 20:  # both handlers and the callbacks have run
                        busy.set()
            asyncio.run(main())
        daemon(loop)
        wait_busy()
    """,
    # Native threads and the shared executor's threads taking the GIL over
    # and over, each keeping its thread state: threads that end during the
    # exit free theirs, the rest leave theirs to the interpreter.
    "native_threads_taking_the_gil": """
        def take(*_):
            busy.set()
            time.sleep(0.0005)
        from Veskarim import _testing as T
        T.native_gil_takes(take, threads=8, takes=10**6, wait=False)
        T.native_gil_takes(take, threads=200, takes=1, wait=False)
        T.executor_gil_takes(take, takes=10**5, wait=False)
        wait_busy()
    """,
    "training_in_daemon_thread": """
        X = rng.normal(size=(200, 8))
        y = np.eye(3)[rng.integers(0, 3, size=200)]
        net = V.MLP()
        net.add(V.Dense(X, 8, 32, activation="relu"))
        net.add(V.Dense(X, 32, 3, activation="relu"))
        def train():
            busy.set()
            net.train(X, y, epochs=10**8, verbose=False)
        daemon(train)
        wait_busy()
    """,
}

SCRIPT = """
import asyncio, os, sys, threading, time
import numpy as np
import Veskarim as V
rng = np.random.default_rng(0)

busy = threading.Event()

def daemon(fn):
    threading.Thread(target=fn, daemon=True).start()

def wait_busy():
    assert busy.wait(60), "the work never started"

{body}
# One write of its own line: host threads may be printing at this moment.
sys.stdout.flush()
os.write(1, f"\\nEND {{time.monotonic()}}\\n".encode())
"""


@pytest.mark.parametrize("name", list(CASES))
def test_exit_with_native_work_in_flight(name, run_python):
    proc = run_python(SCRIPT.format(body=textwrap.dedent(CASES[name])))
    ended = time.monotonic()
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "Fatal Python error" not in proc.stderr and "terminate called" not in proc.stderr, proc.stderr[-3000:]
    end_line = re.search(r"^END (\S+)$", proc.stdout, re.MULTILINE)
    assert end_line, proc.stdout[-2000:]
    # One second for the library's threads, a little for the interpreter's own
    # shutdown (more under a sanitizer, tools/sanitize.sh).
    assert ended - float(end_line.group(1)) < (10.0 if os.environ.get("VESKARIM_SANITIZER") else 2.0)
