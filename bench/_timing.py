"""Timing shared by the benchmarks."""
import time


def best_of(fn, repeats=3):
    """Runs fn `repeats` times; returns the best wall time in seconds and fn's last result."""
    best, result = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result
