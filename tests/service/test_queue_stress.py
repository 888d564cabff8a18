import os

import Veskarim

# the subprocess imports the same build of the package as this test run
PKG_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(Veskarim.__file__)))
ENV = {"PYTHONPATH": os.pathsep.join([PKG_ROOT, os.environ.get("PYTHONPATH", "")])}

STRESS = r"""
import asyncio, sys, threading
import Veskarim as V

THREADS, PER = 8, 1250
threaded_q = V.ThreadedMessageQueue(max_size=100, worker_threads=4)
async_q = V.AsyncMessageQueue(max_size=100)
for q in (threaded_q, async_q):
    q.register_handler("echo", lambda m: m.payload * 2)

async def twice(m):
    await asyncio.sleep(0)
    return m.payload * 2

async_q.register_handler("echo_coro", twice)
threaded_q.start()
wrong = []

def blocking(t):
    for i in range(PER):
        v = t * PER + i
        r = threaded_q.publish(V.Message(f"t{v}", "echo", "s", "r", v, None), timeout=60.0)
        if r != 2 * v:
            wrong.append(("threaded", v, r))

def on_loop(t):
    async def main():
        vals = [t * PER + i for i in range(PER)]
        kinds = ["echo", "echo_coro"]
        rs = await asyncio.gather(*(async_q.publish(V.Message(f"a{v}", kinds[v % 2], "s", "r", v, None, timeout=60.0))
                                    for v in vals))
        wrong.extend(("async", v, r) for v, r in zip(vals, rs) if r != 2 * v)
    asyncio.run(main())

for target in (blocking, on_loop):
    threads = [threading.Thread(target=target, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
print(len(wrong), threaded_q.get_stats()["messages_processed"], async_q.get_stats()["messages_processed"])
# A publish_async whose handler never returns, and both queues left running: exit
# must neither hang nor crash.
threaded_q.register_handler("forever", lambda m: threading.Event().wait())
threaded_q.publish_async(V.Message("f", "forever", "s", "r", None, None))
sys.stdout.flush()
"""


def test_ten_thousand_messages_from_eight_threads_then_a_clean_exit(run_python):
    proc = run_python(STRESS, env=ENV)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split()[-3:] == ["0", "10000", "10000"], proc.stdout[-2000:]
