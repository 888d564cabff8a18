"""RateLimiter: token buckets (global and per key) driven by a pinned clock."""
import logging
import random

import pytest

from Veskarim import RateLimiter

T0 = 1_750_000_000.0


def pinned(rpm=60, per_key=False, max_keys=1000):
    """A limiter whose clock stands still until the test moves it."""
    lim = RateLimiter(rpm, per_key=per_key, max_keys=max_keys)
    t = lim.last_refill if not per_key else T0
    lim._set_clock(t)
    return lim, t


class BucketModel:
    """Plain-Python token bucket with the limiter's arithmetic, as the reference."""

    def __init__(self, rpm, t0):
        self.rpm, self.tokens, self.last = rpm, float(rpm), t0

    def acquire(self, now):
        elapsed = max(0.0, now - self.last)
        self.tokens = min(self.rpm, self.tokens + elapsed * (self.rpm / 60.0))
        self.last = now
        if self.tokens >= 1:
            self.tokens -= 1
            return True
        return False


# ---------------------------------------------------------------- admission


@pytest.mark.parametrize(
    "rpm, step, expected",
    [
        (60, 0.25, 60 + 60),  # full burst, then one token per second for 60 s
        (60, 1.0, 60 + 60),
        (120, 0.125, 120 + 120),
        (30, 0.5, 30 + 30),
        (15, 1.0, 15 + 15),
        (6000, 0.0625, 6000 + 6000),  # 6.25 tokens arrive per step
        (90, 4.0, 90 + 90),
    ],
)
def test_simulated_minute_admits_burst_plus_rate(rpm, step, expected):
    # steps are binary fractions, so the pinned clock's arithmetic is exact
    lim, t0 = pinned(rpm)
    granted = sum(lim.acquire() for _ in range(rpm + 5))  # the burst at t0
    assert granted == rpm
    for i in range(1, round(60 / step) + 1):
        lim._set_clock(t0 + i * step)
        for _ in range(rpm + 1):  # take everything there is at this instant
            if not lim.acquire():
                break
            granted += 1
    assert granted == expected


def test_refill_after_idle_is_capped_at_capacity():
    lim, t0 = pinned(60)
    assert sum(lim.acquire() for _ in range(61)) == 60
    lim._set_clock(t0 + 30)
    assert sum(lim.acquire() for _ in range(40)) == 30
    lim._set_clock(t0 + 3600 * 24)
    assert sum(lim.acquire() for _ in range(200)) == 60


@pytest.mark.parametrize("seed", range(6))
def test_random_schedule_matches_reference_bucket(seed):
    rng = random.Random(seed)
    rpm = rng.choice([1, 7, 60, 600])
    lim, t = pinned(rpm)
    model = BucketModel(rpm, t)
    for _ in range(2000):
        t += rng.choice([0.0, 0.0, rng.uniform(0, 0.2), rng.uniform(0, 5), -rng.uniform(0, 2)])
        lim._set_clock(t)
        assert lim.acquire() == model.acquire(t)
    assert lim.tokens == model.tokens
    assert lim.get_stats()["current_tokens"] == round(model.tokens, 2)


def test_keys_in_global_and_per_key_mode():
    g, _ = pinned(2)
    assert [g.acquire("a"), g.acquire("b"), g.acquire("c")] == [True, True, False]

    pk, _ = pinned(2, per_key=True)
    # no key, None and "" all draw from "_default"
    assert [pk.acquire(), pk.acquire(None), pk.acquire("")] == [True, True, False]
    assert pk.acquire("_default") is False
    assert [pk.acquire("peer-1"), pk.acquire("peer-1"), pk.acquire("peer-1")] == [True, True, False]
    assert list(pk._buckets) == ["_default", "peer-1"]


def test_lone_surrogate_keys_are_distinct_buckets():
    lim, _ = pinned(1, per_key=True)
    assert lim.acquire("\ud800") and lim.acquire("\ud801")
    assert not lim.acquire("\ud800")
    assert list(lim._buckets) == ["\ud800", "\ud801"]


# ---------------------------------------------------------------- eviction


def test_eviction_removes_least_recently_refilled_bucket():
    lim, t0 = pinned(5, per_key=True, max_keys=2)
    for i, k in enumerate("abc"):
        lim._set_clock(t0 + i)
        lim.acquire(k)
    assert list(lim._buckets) == ["b", "c"]
    lim._set_clock(t0 + 3)
    lim.acquire("b")  # b is now the most recently seen
    lim._set_clock(t0 + 4)
    lim.acquire("d")
    assert list(lim._buckets) == ["b", "d"]


def test_eviction_tie_goes_to_first_inserted():
    lim, t0 = pinned(5, per_key=True, max_keys=2)
    lim.acquire("a")
    lim.acquire("b")  # same instant as a
    lim._set_clock(t0 + 1)
    lim.acquire("c")
    assert list(lim._buckets) == ["b", "c"]


@pytest.mark.parametrize("max_keys", [0, -3, 1])
def test_non_positive_max_keys_keeps_at_most_one_bucket(max_keys):
    lim, _ = pinned(5, per_key=True, max_keys=max_keys)
    for k in "abcd":
        assert lim.acquire(k)
        assert lim.get_stats()["tracked_keys"] == 1
    assert list(lim._buckets) == ["d"]


def test_evicted_key_that_returns_starts_from_a_full_bucket():
    lim, t0 = pinned(2, per_key=True, max_keys=1)
    assert [lim.acquire("a"), lim.acquire("a"), lim.acquire("a")] == [True, True, False]
    lim.acquire("b")  # evicts a
    assert lim.acquire("a")


# ---------------------------------------------------------------- wait time and stats


def test_wait_time_after_refused_call():
    lim, t0 = pinned(60)
    assert lim.get_wait_time() == 0.0
    for _ in range(60):
        lim.acquire()
    lim._set_clock(t0 + 0.4)
    assert lim.acquire() is False
    assert lim.get_wait_time() == pytest.approx(0.6)
    # the wait shrinks as time passes, without another acquire
    lim._set_clock(t0 + 0.9)
    assert lim.get_wait_time() == pytest.approx(0.1)
    lim._set_clock(t0 + 1.0)
    assert lim.get_wait_time() == 0.0
    # the question changes nothing: the bucket still holds its 0.4 tokens
    assert lim.tokens == pytest.approx(0.4)


def test_wait_time_per_key_creates_no_bucket():
    lim, t0 = pinned(30, per_key=True)
    assert lim.get_wait_time("never-seen") == 0.0
    assert lim.get_stats()["tracked_keys"] == 0
    for _ in range(30):
        lim.acquire("k")
    assert lim.get_wait_time("k") == pytest.approx(2.0)  # one token at 0.5 per second
    assert lim.get_wait_time() == 0.0  # "_default" has no bucket yet
    assert lim.get_stats()["tracked_keys"] == 1


def test_stats_shapes():
    lim, _ = pinned(60)
    for _ in range(3):
        lim.acquire()
    stats = lim.get_stats()
    assert list(stats) == ["mode", "current_tokens", "requests_per_minute"]
    assert stats == {"mode": "global", "current_tokens": 57.0, "requests_per_minute": 60}
    assert type(stats["current_tokens"]) is float

    pk = RateLimiter(10, per_key=True, max_keys=7)
    pk.acquire("x")
    stats = pk.get_stats()
    assert list(stats) == ["mode", "tracked_keys", "max_keys", "requests_per_minute"]
    assert stats == {"mode": "per_key", "tracked_keys": 1, "max_keys": 7, "requests_per_minute": 10}


def test_mode_attributes():
    g = RateLimiter(60)
    assert (g.requests_per_minute, g.per_key, g.max_keys, g.tokens) == (60, False, 1000, 60.0)
    assert not hasattr(g, "_buckets")
    pk = RateLimiter(60, per_key="yes")
    assert pk.per_key is True
    assert not hasattr(pk, "tokens") and not hasattr(pk, "last_refill")
    assert pk._buckets == {}


# ---------------------------------------------------------------- clock moving backward


def test_clock_backward_global(caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    lim, t0 = pinned(60)
    for _ in range(60):
        lim.acquire()
    lim._set_clock(t0 - 2.5)
    assert lim.acquire() is False  # nothing added for the backward interval
    assert [r.getMessage() for r in caplog.records] == [
        "[!] RateLimiter: system clock moved backward by 2.500s \u2014 ignoring this interval for refill"
    ]
    assert lim.last_refill == t0 - 2.5
    lim._set_clock(t0 - 1.5)  # one second after the set-back reading
    assert lim.acquire() is True
    assert lim.acquire() is False
    assert len(caplog.records) == 1


def test_clock_backward_per_key(caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    lim, t0 = pinned(60, per_key=True)
    lim.acquire("peer")
    lim._set_clock(t0 - 0.0004)
    lim.acquire("peer")
    lim._set_clock(t0 - 1)
    lim.acquire("\udc80")
    lim.acquire("\udc80")  # the new bucket starts at the new reading: no warning
    assert [r.getMessage() for r in caplog.records] == [
        "[!] RateLimiter[peer]: clock moved backward by 0.000s \u2014 ignoring interval"
    ]
    lim._set_clock(t0 - 3)
    lim.acquire("\udc80")
    assert caplog.records[-1].getMessage() == (
        "[!] RateLimiter[\\udc80]: clock moved backward by 2.000s \u2014 ignoring interval"
    )


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("rpm, shown", [(0, "0"), (-5, "-5"), (-5.7, "-5"), (0.9, "0"), (False, "0")])
def test_non_positive_rate_is_refused(rpm, shown):
    with pytest.raises(ValueError) as ei:
        RateLimiter(rpm)
    assert str(ei.value) == "[-] requests_per_minute must be > 0, got " + shown


@pytest.mark.parametrize("rpm, stored", [(60.9, 60), (1.0, 1), (True, 1), (10**30, 2**63 - 1)])
def test_rate_is_truncated_to_an_integer(rpm, stored):
    assert RateLimiter(rpm).requests_per_minute == stored


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"requests_per_minute": "60"}, "requests_per_minute"),
        ({"requests_per_minute": None}, "requests_per_minute"),
        ({"max_keys": [1]}, "max_keys"),
        ({"max_keys": 3j}, "max_keys"),
    ],
)
def test_wrong_argument_kinds_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=name):
        RateLimiter(**kwargs)


def test_float_nan_rate_is_refused():
    with pytest.raises(ValueError):
        RateLimiter(float("nan"))


@pytest.mark.parametrize("key", [5, b"peer", ["k"], 1.5])
@pytest.mark.parametrize("per_key", [False, True])
def test_key_must_be_text_or_none(key, per_key):
    lim = RateLimiter(10, per_key=per_key)
    with pytest.raises(TypeError, match="key"):
        lim.acquire(key)
    with pytest.raises(TypeError, match="key"):
        lim.get_wait_time(key)
    assert lim.get_stats()["requests_per_minute"] == 10


def test_internal_halves_belong_to_their_mode():
    g, _ = pinned(1)
    assert g._acquire_global() is True and g._acquire_global() is False
    with pytest.raises(AttributeError):
        g._acquire_keyed("a")
    pk, _ = pinned(1, per_key=True)
    assert pk._acquire_keyed("") is True  # the halves take the key as given
    assert list(pk._buckets) == [""]
    with pytest.raises(TypeError):
        pk._acquire_keyed(None)
    with pytest.raises(AttributeError):
        pk._acquire_global()
    pk._evict_oldest_bucket()
    pk._evict_oldest_bucket()  # empty: nothing happens
    assert pk._buckets == {}


@pytest.mark.parametrize("per_key", [False, True])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_clock_is_refused_and_limiting_goes_on(per_key, bad):
    lim, t = pinned(rpm=2, per_key=per_key)
    with pytest.raises(ValueError, match="finite"):
        lim._set_clock(bad)
    key = "k" if per_key else None
    assert [lim.acquire(key) for _ in range(3)] == [True, True, False]
