"""The limiter and the key registry under 16 threads at once: counts stay exact."""
import threading
from datetime import datetime

from Veskarim import ApiKeyManager, InputSanitizer, RateLimiter

THREADS = 16


def run_threads(work):
    """Runs work(i) in 16 threads released together; returns their results by index."""
    barrier = threading.Barrier(THREADS)
    results, errors = [None] * THREADS, []

    def body(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


def test_global_limiter_grants_exactly_its_capacity():
    lim = RateLimiter(1000)
    lim._set_clock(lim.last_refill)  # no refill while the threads run
    granted = run_threads(lambda i: sum(lim.acquire() for _ in range(150)))
    assert sum(granted) == 1000
    assert lim.get_stats()["current_tokens"] == 0.0


def test_per_key_limiter_grants_exactly_per_key():
    lim = RateLimiter(50, per_key=True, max_keys=100)
    lim._set_clock(1_750_000_000.0)
    keys = [f"peer-{j}" for j in range(8)]

    def work(i):
        got = dict.fromkeys(keys, 0)
        for n in range(200):
            k = keys[(i + n) % len(keys)]
            got[k] += lim.acquire(k)
            lim.get_wait_time(k)
        return got

    results = run_threads(work)
    for k in keys:
        assert sum(r[k] for r in results) == 50
    assert lim.get_stats()["tracked_keys"] == len(keys)


def test_per_key_limiter_with_eviction_stays_bounded():
    lim = RateLimiter(5, per_key=True, max_keys=10)
    lim._set_clock(1_750_000_000.0)
    run_threads(lambda i: [lim.acquire(f"k{i}-{n}") for n in range(300)])
    assert lim.get_stats()["tracked_keys"] == 10
    assert len(lim._buckets) == 10


def test_key_registry_counts_stay_exact():
    m = ApiKeyManager(max_keys=100_000)
    m._set_clock(datetime(2026, 3, 1, 12, 0))

    def work(i):
        keys = [m.generate_key({"thread": i}) for _ in range(60)]
        valid = sum(m.validate_key(k) for k in keys)
        revoked = sum(m.revoke_key(k) for k in keys[::2])
        still = sum(m.validate_key(k) for k in keys)
        m.get_stats()
        return keys, valid, revoked, still

    results = run_threads(work)
    all_keys = [k for r in results for k in r[0]]
    assert len(set(all_keys)) == THREADS * 60
    assert [r[1:] for r in results] == [(60, 30, 30)] * THREADS
    assert m.get_stats() == {"total_keys": 960, "active_keys": 480, "inactive_keys": 480, "at_capacity": False}
    assert m.cleanup_expired(grace_period_days=-30) == 480


def test_key_registry_eviction_under_contention():
    m = ApiKeyManager(max_keys=50)

    def work(i):
        for _ in range(40):
            m.revoke_key(m.generate_key())
        return True

    run_threads(work)
    stats = m.get_stats()
    # every issue at capacity evicts one inactive entry, so the count holds at the bound
    assert stats == {"total_keys": 50, "active_keys": 0, "inactive_keys": 50, "at_capacity": True}


def test_sanitizer_from_many_threads():
    text = "  \\x41 a\x00b\tc \\u00e9  " * 200
    expected = InputSanitizer.sanitize_text(text, max_length=len(text))
    outs = run_threads(lambda i: {InputSanitizer.sanitize_text(text, max_length=len(text)) for _ in range(50)})
    assert all(o == {expected} for o in outs)
