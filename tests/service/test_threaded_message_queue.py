import logging
import threading

import pytest

import Veskarim as V
from queuehelp import wait_until


@pytest.fixture
def tq():
    queues = []

    def make(**kw):
        q = V.ThreadedMessageQueue(**kw)
        queues.append(q)
        return q

    yield make
    for q in queues:
        q.stop(timeout=1.0)


class Boom(Exception):
    pass


ERR = Boom("handler error")


def raises(msg):
    raise ERR


@pytest.mark.parametrize(
    "handler, expect, processed, failed",
    [
        (lambda m: 42, 42, 1, 0),
        (lambda m: None, None, 1, 0),
        (raises, ERR, 0, 1),                  # counted once, by the worker
        (lambda m: ERR, ERR, 0, 1),           # an error returned instead of raised
    ],
    ids=["value", "none", "raises", "returns-error"],
)
def test_blocking_publish_outcomes_and_counters(tq, make_msg, handler, expect, processed, failed):
    q = tq(worker_threads=2)
    q.register_handler("t", handler)
    q.start()
    if isinstance(expect, Exception):
        with pytest.raises(Boom) as ei:
            q.publish(make_msg("t"), timeout=5.0)
        assert ei.value is expect
    else:
        assert q.publish(make_msg("t"), timeout=5.0) == expect
    st = q.get_stats()
    assert (st["messages_processed"], st["messages_failed"]) == (processed, failed)


def test_unhandled_type_and_unstarted_queue_end_in_the_time_limit(tq, make_msg, caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    q = tq(worker_threads=1)
    with pytest.raises(TimeoutError, match=r"^\[!\] Message early timed out$"):
        q.publish(make_msg("t", id="early"), timeout=0.1)
    got = []
    q.register_handler("t", lambda m: m.payload)
    assert q.publish_async(make_msg("t", payload="queued while stopped"), callback=got.append) is True
    q.start()
    with pytest.raises(TimeoutError, match=r"^\[!\] Message lost timed out$"):
        q.publish(make_msg("nobody", id="lost"), timeout=0.2)
    wait_until(lambda: got and q.get_stats()["messages_failed"] == 2
               and "[=] No handler for message type: nobody" in caplog.messages)
    # the early message is handled once a worker runs; its answer goes nowhere
    assert got == ["queued while stopped"]
    assert "[=] No handler for message type: nobody" in caplog.messages
    assert q.get_stats()["messages_failed"] == 2


def test_full_queue(tq, make_msg, caplog):
    caplog.set_level(logging.ERROR, logger="Veskarim")
    q = tq(max_size=1, worker_threads=0)
    assert q.publish_async(make_msg(id="a")) is True
    assert q.publish_async(make_msg(id="b")) is False
    with pytest.raises(TimeoutError, match=r"^\[!\] Queue full, could not enqueue message c$"):
        q.publish(make_msg(id="c"), timeout=0.05)
    assert caplog.messages == ["[=] Queue full, cannot publish message b"]
    st = q.get_stats()
    assert (st["messages_processed"], st["messages_failed"], st["queue_size"]) == (0, 0, 1)
    unbounded = tq(max_size=0, worker_threads=0)
    assert all(unbounded.publish_async(make_msg()) for _ in range(2000))


def test_callback_failures_are_reported_to_the_callback_then_counted_per_worker(tq, make_msg, caplog):
    caplog.set_level(logging.ERROR, logger="Veskarim")
    q = tq(worker_threads=1)
    q.register_handler("t", lambda m: "answer")
    seen = []

    def once_bad(res):
        seen.append(res)
        if res == "answer":
            raise ValueError("callback broke")

    def always_bad(res):
        seen.append(res)
        raise ValueError("again")

    q.start()
    q.publish_async(make_msg("t"), callback=once_bad)
    q.publish_async(make_msg("t"), callback=always_bad)
    assert q.publish(make_msg("t"), timeout=5.0) == "answer"  # served after both
    assert seen[0] == "answer" and isinstance(seen[1], ValueError)
    assert seen[2] == "answer" and isinstance(seen[3], ValueError)
    st = q.get_stats()
    assert st["worker_errors"] == {0: 1} and st["messages_failed"] == 2
    assert "[=] Worker 0 handler failed: callback broke" in caplog.messages
    assert "[=] Worker 0 error: again" in caplog.messages


def test_stop_wakes_waiting_publishers_and_abandons_a_stuck_worker(tq, make_msg, caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    release, entered = threading.Event(), threading.Event()
    q = tq(worker_threads=1)
    q.register_handler("stuck", lambda m: (entered.set(), release.wait(10)))
    q.start()
    outcome = []

    def publisher():
        try:
            outcome.append(q.publish(make_msg("stuck"), timeout=30.0))
        except Exception as e:  # noqa: BLE001 - recorded for the test
            outcome.append(e)

    th = threading.Thread(target=publisher)
    th.start()
    assert entered.wait(5)  # the publisher now waits for the stuck handler's answer
    q.stop(timeout=0.1)
    th.join(5)
    assert not th.is_alive()
    assert isinstance(outcome[0], RuntimeError) and str(outcome[0]) == "Queue stopped"
    st = q.get_stats()
    assert (st["active_workers"], st["workers"], st["is_running"]) == (0, 0, False)
    assert any("did not stop within 0.1s" in m for m in caplog.messages)
    release.set()


def test_lifecycle_stats_and_restart(tq, make_msg, caplog):
    caplog.set_level(logging.INFO, logger="Veskarim")
    q = tq(worker_threads=3)
    assert list(q.get_stats().items()) == [("messages_processed", 0), ("messages_failed", 0),
                                           ("active_workers", 0), ("queue_size", 0), ("workers", 0),
                                           ("is_running", False)]
    q.stop()  # never started: nothing happens
    assert not any("threaded message queue" in m for m in caplog.messages)
    q.register_handler("t", lambda m: m.payload)
    q.start()
    q.start()
    assert "[=] ThreadedMessageQueue already running — ignoring duplicate start" in caplog.messages
    assert q.get_stats()["workers"] == 3
    q.stop()
    caplog.clear()
    q.start()
    assert q.publish(make_msg("t", payload=5), timeout=5.0) == 5
    assert q.get_stats()["active_workers"] == 3
    with pytest.raises(TypeError):
        q.register_handler(None, print)


def test_a_worker_run_by_the_host_serves_until_its_event_is_set(tq, make_msg):
    q = tq(worker_threads=0)
    q.register_handler("echo", lambda m: m.payload * 2)
    q._worker(0, threading.Event())  # not running: returns at once
    q.start()
    stop = threading.Event()
    worker = threading.Thread(target=q._worker, args=(7, stop))
    worker.start()
    assert [q.publish(make_msg("echo", n), timeout=5.0) for n in range(3)] == [0, 2, 4]
    stop.set()
    worker.join(timeout=5.0)
    assert not worker.is_alive()
    assert q.get_stats()["messages_processed"] == 3



def test_worker_threads_show_their_names_to_logging(tq, make_msg, caplog):
    """Records from native worker threads carry the thread's own name, both the
    queue's lines and those of host handler code running in the worker."""
    caplog.set_level(logging.INFO)
    q = tq(worker_threads=2)

    def handler(m):
        logging.getLogger("host.handler").info("handled %s", m.id)
        return threading.current_thread().name

    q.register_handler("t", handler)
    q.start()
    names = {q.publish(make_msg("t", id=f"n{k}"), timeout=10) for k in range(20)}
    q.stop(timeout=5)
    assert names <= {"ThreadedMQ-0", "ThreadedMQ-1"} and names
    workers = [r for r in caplog.records if r.getMessage().startswith("[=] Worker started: ")]
    assert sorted(r.threadName for r in workers) == ["ThreadedMQ-0", "ThreadedMQ-1"]
    handled = [r for r in caplog.records if r.name == "host.handler"]
    assert len(handled) == 20 and {r.threadName for r in handled} == names
