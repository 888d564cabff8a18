"""Message queues under hostile use: colliding ids, cancelled publishers, loops that
close under a pending handler, failed starts, and reference cycles through handlers
and messages."""
import asyncio
import gc
import os
import weakref

import pytest

import Veskarim as V
from queuehelp import until, wait_until

# Set by tools/sanitize.sh for its runs.
SANITIZED = bool(os.environ.get("VESKARIM_SANITIZER"))


def output(proc):
    """The snippet's own output lines (the import's two status lines left out)."""
    assert proc.returncode == 0, proc.stderr[-2000:]
    return [line for line in proc.stdout.splitlines() if not line.startswith("[=] ")]


# ---- publications are told apart by publication, not by the text of their ids --------------

@pytest.mark.parametrize("first_id, second_id", [(5, "5"), ("x", "x"), (True, "True")])
def test_equal_id_texts_each_get_their_own_answer(make_msg, first_id, second_id):
    q = V.AsyncMessageQueue()
    gate = None

    async def handler(msg):
        await gate.wait()
        return msg.payload

    q.register_handler("echo", handler)

    async def main():
        nonlocal gate
        gate = asyncio.Event()
        first = asyncio.ensure_future(q.publish(make_msg(payload="first", id=first_id, timeout=5.0)))
        second = asyncio.ensure_future(q.publish(make_msg(payload="second", id=second_id, timeout=5.0)))
        await until(lambda: q.get_stats()["pending_count"] == 2)
        gate.set()
        return await asyncio.wait_for(asyncio.gather(first, second), 3)

    assert asyncio.run(main()) == ["first", "second"]
    assert q.get_stats()["pending_count"] == 0


def test_a_publisher_times_out_even_when_a_later_one_reuses_its_id(make_msg):
    q = V.AsyncMessageQueue()

    async def slow(msg):
        await asyncio.sleep(0.5)
        return msg.payload

    q.register_handler("slow", slow)

    async def main():
        first = asyncio.ensure_future(q.publish(make_msg("slow", payload=1, id="same", timeout=0.2)))
        await until(lambda: q.get_stats()["pending_count"] == 1)
        second = asyncio.ensure_future(q.publish(make_msg("slow", payload=2, id="same", timeout=5.0)))
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(first, 2)
        return await asyncio.wait_for(second, 3)

    assert asyncio.run(main()) == 2


# ---- publishers cancelled while they wait for room -------------------------------------------

def test_cancelled_publishers_waiting_for_room_leave_no_entry(make_msg):
    q = V.AsyncMessageQueue(max_size=1)
    gate = None

    async def handler(msg):
        await gate.wait()
        return msg.payload

    q.register_handler("t", handler)

    async def main():
        nonlocal gate
        gate = asyncio.Event()
        busy = asyncio.ensure_future(q.publish(make_msg("t", payload=0)))    # taken by the worker
        await until(lambda: q.get_stats()["pending_count"] == 1 and q.get_stats()["queue_size"] == 0)
        queued = asyncio.ensure_future(q.publish(make_msg("t", payload=1)))  # fills the queue
        await until(lambda: q.get_stats()["queue_size"] == 1)
        waiting = [asyncio.ensure_future(q.publish(make_msg("t", payload=i))) for i in range(2, 202)]
        await until(lambda: q.get_stats()["pending_count"] == 202)
        for w in waiting:
            w.cancel()
        await asyncio.gather(*waiting, return_exceptions=True)
        left = q.get_stats()["pending_count"]
        gate.set()
        return left, await asyncio.gather(busy, queued)

    assert asyncio.run(main()) == (2, [0, 1])
    assert q.get_stats()["pending_count"] == 0


# ---- a loop that closes under a pending coroutine handler ------------------------------------

def test_a_handler_left_on_a_closed_loop_does_not_wedge_the_queue(make_msg):
    q = V.AsyncMessageQueue()
    got = []

    async def slow(msg):
        await asyncio.sleep(0.2)
        return msg.payload

    q.register_handler("slow", slow)
    q.register_handler("echo", lambda m: m.payload)

    async def fire_and_forget():
        await q.publish_async(make_msg("slow", payload="kept"), callback=got.append)

    asyncio.run(fire_and_forget())  # the loop closes with the handler pending

    async def later():
        return await asyncio.wait_for(q.publish(make_msg("echo", payload="later")), 5)

    assert asyncio.run(later()) == "later"
    wait_until(lambda: got)
    assert got == ["kept"]  # not lost: retried away from the closed loop


# ---- a start that cannot create its threads ----------------------------------------------------

FAILED_START = r"""
import os, resource
import Veskarim as V

def threads():
    return len(os.listdir("/proc/self/task"))

q = V.ThreadedMessageQueue(worker_threads=500)
before = threads()
vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm + 200 * 2**20, resource.RLIM_INFINITY))
try:
    q.start()
except RuntimeError as e:
    print("RuntimeError", e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
s = q.get_stats()
print(s["is_running"], s["active_workers"], s["workers"], threads() - before)
ok = V.ThreadedMessageQueue(worker_threads=2)
ok.register_handler("echo", lambda m: m.payload)
ok.start()
print(ok.publish(V.Message("m", "echo", "s", "r", 42, None), timeout=5))
ok.stop()
"""


@pytest.mark.skipif(SANITIZED, reason="address-space limits do not work with a sanitizer's shadow memory")
def test_a_start_that_cannot_create_its_threads_leaves_the_queue_stopped(run_python):
    assert output(run_python(FAILED_START)) == ["RuntimeError can't start new thread", "False 0 0 0", "42"]


# ---- the library's own host calls never hold a queue's lock ---------------------------------

# A publisher reading the logger's level (host code, and the host may hand its lock
# to another thread in there) while a second publisher, holding the host's lock,
# starts the queue: neither may wait for the other. The level look-up is slowed for
# the first publisher only, so the second one arrives while it is inside.
LEVEL_READ_MEETS_A_PUBLISHER = """
import asyncio, logging, threading, time
import Veskarim as V

q = V.AsyncMessageQueue(max_size=100)
q.register_handler("echo", lambda m: m.payload * 2)
logger = logging.getLogger("Veskarim")
real_level = logger.getEffectiveLevel
inside, first = threading.Event(), []

def level():
    if threading.get_ident() in first and not inside.is_set():
        inside.set()
        time.sleep(1.0)  # the host's lock is free meanwhile
    return real_level()

logger.getEffectiveLevel = level

def first_publisher():
    first.append(threading.get_ident())
    async def main():
        n = 0
        while not inside.is_set():  # until a publication reads the level afresh
            n += 1
            assert await q.publish(V.Message(f"a{n}", "echo", "s", "r", n, None)) == 2 * n
    asyncio.run(main())

t = threading.Thread(target=first_publisher)
t.start()
assert inside.wait(30)
print(asyncio.run(q.publish(V.Message("b", "echo", "s", "r", 21, None))), flush=True)
t.join()
print("done", flush=True)
"""


def test_a_publisher_reading_the_log_level_does_not_block_another(run_python):
    assert output(run_python(LEVEL_READ_MEETS_A_PUBLISHER)) == ["42", "done"]


# ---- reference cycles through host objects held in C++ ---------------------------------------

class Owner:
    """The everyday pattern: an object whose queue handler is one of its own methods."""

    def __init__(self, queue_class):
        self.q = queue_class()
        self.q.register_handler("x", self.handle)

    def handle(self, msg):
        return msg.payload


class Box:
    pass


def _message_cycle(box):
    box.record = V.Message("m", "t", "s", "r", box, None)


def _message_callback_cycle(box):
    box.record = V.Message("m", "t", "s", "r", None, None, callback=box.method)


def _task_cycle(box):
    box.record = V.AsyncTask("t", box, 0.0)


def _request_cycle(box):
    box.record = V.AsyncRequest("r", ["text"], "key", "127.0.0.1", callback=box)


def _secure_cycle(box):
    box.record = V.SecureMessage("s", "t", {"back": box}, 0.0)


Box.method = lambda self, result: None


@pytest.mark.parametrize("make", [lambda: Owner(V.AsyncMessageQueue), lambda: Owner(V.ThreadedMessageQueue)],
                         ids=["async_queue", "threaded_queue"])
def test_an_owner_whose_method_is_a_queue_handler_is_collected(make):
    ref = weakref.ref(make())
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("cycle", [_message_cycle, _message_callback_cycle, _task_cycle, _request_cycle,
                                   _secure_cycle])
def test_records_referring_back_to_their_owner_are_collected(cycle):
    box = Box()
    cycle(box)
    ref = weakref.ref(box)
    del box
    gc.collect()
    assert ref() is None


def test_a_running_queue_keeps_its_handler_owner_until_stopped():
    owner = Owner(V.ThreadedMessageQueue)
    owner.q.start()
    ref = weakref.ref(owner)
    q = owner.q
    del owner
    gc.collect()
    assert ref() is not None  # its workers still serve the handler
    assert q.publish(V.Message("m", "x", "s", "r", 3, None), timeout=5) == 3
    q.stop()
    del q
    gc.collect()
    assert ref() is None
