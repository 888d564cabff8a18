"""Waiting in the queue tests: for a condition on the running loop, or in a plain thread."""
import asyncio
import contextlib
import logging
import time

import Veskarim as V


async def until(pred, timeout=5.0):
    """Lets the loop run until pred() holds; fails after timeout seconds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not pred():
        assert loop.time() < deadline, "the queue did not reach the state the test waits for"
        await asyncio.sleep(0.001)


def wait_until(pred, timeout=5.0):
    """Blocks this thread until pred() holds; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "the queue did not reach the state the test waits for"
        time.sleep(0.001)


def log_lines(caplog, level=logging.DEBUG):
    """The library's own log messages at `level` or above, in order."""
    return [r.getMessage() for r in caplog.records if r.name == "Veskarim" and r.levelno >= level]


@contextlib.contextmanager
def result_queue_time_scale(factor):
    """Scales the result queue's and worker pool's fixed times for the block's duration."""
    old = V._testing.result_queue_time_scale(factor)
    try:
        yield factor
    finally:
        V._testing.result_queue_time_scale(old)
