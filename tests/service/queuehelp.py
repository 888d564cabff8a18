"""Waiting in the queue tests: for a condition on the running loop, or in a plain thread."""
import asyncio
import time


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
