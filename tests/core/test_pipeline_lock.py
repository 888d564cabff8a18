"""The pipeline construction lock behaves as threading.Lock, hostile arguments
included: the same results and the same exception types."""
import threading
import time

import pytest

import Veskarim as V

LOCK = V._integrated_pipeline_lock


def outcome(lock, call):
    try:
        result = call(lock)
    except Exception as e:
        return type(e)
    if result is True:
        lock.release()
    return result


ACQUIRE_CASES = {
    "default": lambda l: l.acquire(),
    "non_blocking": lambda l: l.acquire(False),
    "timeout_zero": lambda l: l.acquire(timeout=0),
    "timeout_int": lambda l: l.acquire(timeout=2),
    "timeout_minus_one": lambda l: l.acquire(timeout=-1),
    "timeout_bool": lambda l: l.acquire(timeout=True),
    "timeout_inf": lambda l: l.acquire(timeout=float("inf")),
    "timeout_minus_inf": lambda l: l.acquire(timeout=float("-inf")),
    "timeout_very_negative": lambda l: l.acquire(timeout=-1e12),
    "non_blocking_with_huge_timeout": lambda l: l.acquire(blocking=False, timeout=1e300),
    "timeout_huge": lambda l: l.acquire(timeout=1e300),
    "timeout_past_max": lambda l: l.acquire(timeout=threading.TIMEOUT_MAX * 2),
    "timeout_huge_int": lambda l: l.acquire(timeout=2**70),
    "timeout_nan": lambda l: l.acquire(timeout=float("nan")),
    "timeout_negative": lambda l: l.acquire(timeout=-2),
    "timeout_negative_fraction": lambda l: l.acquire(timeout=-0.5),
    "timeout_text": lambda l: l.acquire(timeout="1"),
    "timeout_none": lambda l: l.acquire(timeout=None),
    "non_blocking_with_timeout": lambda l: l.acquire(blocking=False, timeout=1),
    "blocking_as_int": lambda l: l.acquire(blocking=0),
}


@pytest.mark.parametrize("name", list(ACQUIRE_CASES))
def test_acquire_arguments_as_threading_lock(name):
    call = ACQUIRE_CASES[name]
    assert outcome(LOCK, call) == outcome(threading.Lock(), call)
    assert not LOCK.locked()


@pytest.mark.parametrize("lock", [LOCK, threading.Lock()], ids=["pipeline", "threading"])
def test_release_of_an_unlocked_lock_raises(lock):
    with pytest.raises(RuntimeError, match="release unlocked lock"):
        lock.release()


def test_a_held_lock_times_out_and_another_thread_may_release_it():
    assert LOCK.acquire()
    try:
        start = time.monotonic()
        assert LOCK.acquire(timeout=0.1) is False
        assert 0.08 <= time.monotonic() - start < 2
        got = []
        waiter = threading.Thread(target=lambda: got.append(LOCK.acquire(timeout=5)))
        waiter.start()
        time.sleep(0.05)
    finally:
        LOCK.release()
    waiter.join()
    assert got == [True] and LOCK.locked()
    threading.Thread(target=LOCK.release).start()  # released by another thread, as threading.Lock allows
    deadline = time.monotonic() + 5
    while LOCK.locked() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not LOCK.locked()
