"""ApiKeyManager: issuing, validation, rotation, revocation, sweep and eviction."""
import base64
import hashlib
import logging
from collections import OrderedDict
from datetime import datetime, timedelta

import pytest

from Veskarim import ApiKeyManager, SecurityError

NOW = datetime(2026, 3, 1, 12, 0, 0)


@pytest.fixture
def clock():
    """Managers built here share a pinned local clock; clock.set(dt) moves it."""

    class Clock:
        now = NOW
        managers = []

        def make(self, *args, **kwargs):
            m = ApiKeyManager(*args, **kwargs)
            m._set_clock(self.now)
            self.managers.append(m)
            return m

        def set(self, when):
            self.now = when
            for m in self.managers:
                m._set_clock(when)

    return Clock()


def digest(key):
    return hashlib.sha256(key.encode("utf-8")).hexdigest()


def key_of(n):
    return f"provided-key-{n:04d}-abcdefgh"


def test_issued_keys(clock):
    m = clock.make()
    a, b = m.generate_key(), m.generate_key()
    assert a != b and len(a) == len(b) == 43
    assert len(base64.urlsafe_b64decode(a + "=")) == 32
    assert m.validate_key(a) and m.validate_key(b)
    assert m.get_stats() == {"total_keys": 2, "active_keys": 2, "inactive_keys": 0, "at_capacity": False}
    assert list(m.keys) == [digest(a), digest(b)]  # digests only, in registration order
    rec = m.keys[digest(a)]
    assert list(rec) == ["created_at", "last_used", "metadata", "is_active"]
    assert rec == {"created_at": NOW, "last_used": NOW, "metadata": {}, "is_active": True}
    assert a not in repr(m.keys) and b not in repr(m.keys)


@pytest.mark.parametrize(
    "key_value, outcome",
    [
        ("k" * 15, "short"),
        ("\U0001f600" * 15, "short"),  # 60 bytes but 15 characters
        ("k" * 16, "kept"),
        ("\U0001f600" * 16, "kept"),
        ("  padded token  ", "kept"),  # no trimming
        ("", "issued"),
        (None, "issued"),
    ],
)
def test_provided_keys(clock, key_value, outcome):
    m = clock.make()
    if outcome == "short":
        with pytest.raises(SecurityError) as ei:
            m.generate_key(key_value=key_value)
        assert str(ei.value) == "[-] Provided key must be a string of at least 16 characters"
        assert m.get_stats()["total_keys"] == 0
        return
    key = m.generate_key(key_value=key_value)
    if outcome == "kept":
        assert key == key_value
    else:
        assert len(key) == 43
    assert list(m.keys) == [digest(key)] and m.validate_key(key)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda m: m.generate_key(metadata=[("a", 1)]), "metadata"),
        (lambda m: m.generate_key(metadata=OrderedDict(a=1)), "metadata"),  # exactly a dict
        (lambda m: m.generate_key(key_value=12345678901234567890), "key_value"),
        (lambda m: m.generate_key(key_value=type("S", (str,), {})("x" * 20)), "key_value"),
        (lambda m: m.validate_key(None), "api_key"),
        (lambda m: m.validate_key(b"0123456789abcdef"), "api_key"),
        (lambda m: m.revoke_key(None), "api_key"),
        (lambda m: m.cleanup_expired("7"), "grace_period_days"),
        (lambda m: ApiKeyManager(rotation_days="30"), "rotation_days"),
        (lambda m: ApiKeyManager(max_keys=None), "max_keys"),
    ],
)
def test_argument_kinds(clock, call, name):
    m = clock.make()
    with pytest.raises(TypeError, match=name):
        call(m)
    assert m.get_stats()["total_keys"] == 0


def test_integer_arguments_truncate(clock):
    m = ApiKeyManager(rotation_days=29.9, max_keys=2.5)
    assert (m.rotation_days, m.max_keys) == (29, 2)
    assert ApiKeyManager.MIN_KEY_LENGTH == 16 and m.MIN_KEY_LENGTH == 16


# ---------------------------------------------------------------- re-registration


def test_registering_an_active_key_again_keeps_its_age(clock, caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    m = clock.make()
    k = key_of(1)
    m.generate_key({"v": 1}, k)
    clock.set(NOW + timedelta(days=10))
    assert m.validate_key(k)
    assert m.generate_key({"v": 2}, k) == k
    assert [r.getMessage() for r in caplog.records] == [
        "[!] generate_key: key hash collision with an already-active key \u2014 overwriting metadata"
    ]
    rec = m.keys[digest(k)]
    assert rec["metadata"] == {"v": 2} and rec["is_active"]
    assert rec["created_at"] == NOW  # the age is not reset
    assert rec["last_used"] == NOW + timedelta(days=10)
    assert m.get_stats()["total_keys"] == 1
    clock.set(NOW + timedelta(days=30))
    assert not m.validate_key(k)  # rotation still counts from the first registration


@pytest.mark.parametrize("retire", ["revoke", "rotate"])
def test_a_retired_key_is_not_revived(clock, caplog, retire):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    m = clock.make(rotation_days=30)
    k = key_of(2)
    m.generate_key(None, k)
    if retire == "revoke":
        assert m.revoke_key(k)
    else:
        clock.set(NOW + timedelta(days=30))
        assert not m.validate_key(k)
    before = m.keys
    with pytest.raises(SecurityError):
        m.generate_key({"again": True}, k)
    assert m.keys == before
    assert not m.validate_key(k)
    assert caplog.records == []
    assert k not in str(m.keys)


# ---------------------------------------------------------------- validation and rotation


@pytest.mark.parametrize(
    "rotation_days, age, valid",
    [
        (30, timedelta(days=29, hours=23), True),
        (30, timedelta(days=30), False),
        (30, timedelta(days=45), False),
        (0, timedelta(0), False),
        (0, -timedelta(microseconds=1), True),  # a clock set back before created_at: age -1
        (-1, -timedelta(days=1), False),
        (1, timedelta(hours=23, minutes=59), True),
    ],
)
def test_rotation_age(clock, rotation_days, age, valid):
    m = clock.make(rotation_days=rotation_days)
    k = m.generate_key()
    clock.set(NOW + age)
    assert m.validate_key(k) is valid
    rec = m.keys[digest(k)]
    assert rec["is_active"] is valid
    assert rec["last_used"] == (NOW + age if valid else None)
    if not valid:
        clock.set(NOW)
        assert m.validate_key(k) is False  # an over-age key stays retired
        assert m.get_stats() == {"total_keys": 1, "active_keys": 0, "inactive_keys": 1, "at_capacity": False}


def test_validation_refusals(clock):
    m = clock.make()
    k = m.generate_key()
    assert m.validate_key("") is False
    assert m.validate_key(k[:-1]) is False
    assert m.validate_key(k + " ") is False
    assert m.validate_key("\ud800" * 20) is False
    assert m.validate_key(k) is True


def test_revocation(clock):
    m = clock.make()
    k = m.generate_key()
    assert m.revoke_key("") is False
    assert m.revoke_key(key_of(9)) is False
    assert m.revoke_key(k) is True
    assert m.revoke_key(k) is True  # already inactive
    assert m.validate_key(k) is False
    assert m.keys[digest(k)]["created_at"] == NOW
    with pytest.raises(UnicodeEncodeError):
        m.revoke_key("\udc00" * 20)
    with pytest.raises(UnicodeEncodeError):
        m.generate_key(key_value="\udc00" * 20)
    assert m.get_stats()["total_keys"] == 1


# ---------------------------------------------------------------- sweep and eviction


def test_cleanup_expired(clock, caplog):
    caplog.set_level(logging.INFO, logger="Veskarim")
    m = clock.make()
    ages = {"old-inactive": 37, "young-inactive": 36, "old-active": 400, "older-inactive": 90}
    keys = {}
    for name, days in ages.items():
        clock.set(NOW - timedelta(days=days))
        keys[name] = m.generate_key(key_value=name + "-0123456789")
    clock.set(NOW)
    for name in ("old-inactive", "young-inactive", "older-inactive"):
        m.revoke_key(keys[name])
    assert m.cleanup_expired() == 2
    assert list(m.keys) == [digest(keys["young-inactive"]), digest(keys["old-active"])]
    assert [r.getMessage() for r in caplog.records] == ["[=] Cleaned up 2 expired API key entries"]
    caplog.clear()
    assert m.cleanup_expired() == 0
    assert caplog.records == []
    assert m.cleanup_expired(grace_period_days=6) == 1  # 36 >= 30 + 6
    assert list(m.keys) == [digest(keys["old-active"])]


def test_full_registry_evicts_oldest_inactive(clock, caplog):
    caplog.set_level(logging.WARNING, logger="Veskarim")
    m = clock.make(max_keys=2)
    a, b = m.generate_key(), m.generate_key()
    c = m.generate_key()
    assert caplog.records[-1].getMessage() == (
        "[!] ApiKeyManager at max_keys=2 capacity with no inactive keys to evict \u2014 consider raising "
        "max_keys or auditing why so many keys remain active"
    )
    assert m.get_stats() == {"total_keys": 3, "active_keys": 3, "inactive_keys": 0, "at_capacity": True}
    m.revoke_key(b)
    m.revoke_key(a)  # a and b share created_at: a was registered first and goes first
    caplog.clear()
    d = m.generate_key()
    assert list(m.keys) == [digest(b), digest(c), digest(d)]
    assert caplog.records == []
    clock.set(NOW - timedelta(days=1))
    e = m.generate_key()  # evicts b, the only inactive entry
    assert digest(b) not in m.keys
    m.revoke_key(c)
    m.revoke_key(e)  # e comes after c but was registered a day earlier
    clock.set(NOW)
    m.generate_key()
    assert digest(e) not in m.keys and digest(c) in m.keys


def test_metadata_is_the_callers_dictionary(clock):
    m = clock.make()
    meta = {"type": "shared"}
    k = m.generate_key(meta)
    meta["source"] = "cluster"
    assert m.keys[digest(k)]["metadata"] is meta
    empty = {}
    k2 = m.generate_key(empty)
    stored = m.keys[digest(k2)]["metadata"]
    assert stored == {} and stored is not empty
    stored["later"] = 1  # the record's own new dictionary
    assert m.keys[digest(k2)]["metadata"] == {"later": 1}


@pytest.mark.parametrize("max_keys, at_capacity", [(10000, False), (0, True), (-5, True)])
def test_empty_registry_stats(max_keys, at_capacity):
    stats = ApiKeyManager(max_keys=max_keys).get_stats()
    assert list(stats) == ["total_keys", "active_keys", "inactive_keys", "at_capacity"]
    assert stats == {"total_keys": 0, "active_keys": 0, "inactive_keys": 0, "at_capacity": at_capacity}


def test_keys_can_be_replaced(clock):
    m = clock.make()
    k = m.generate_key({"type": "default"})
    other = clock.make()
    other.keys = m.keys  # records carry over
    assert other.validate_key(k)
    m.keys = {}
    assert m.get_stats()["total_keys"] == 0 and not m.validate_key(k)
    m.generate_key(key_value="cluster-token-0123456789")
    assert m.validate_key("cluster-token-0123456789")
    with pytest.raises(ValueError):
        m.keys = {"not-a-digest": {"created_at": NOW}}
    with pytest.raises(TypeError):
        m.keys = {digest(k): {"created_at": "2026-01-01"}}
    assert m.get_stats()["total_keys"] == 1


def test_no_key_text_reaches_the_log(clock, caplog):
    caplog.set_level(logging.DEBUG, logger="Veskarim")
    m = clock.make(max_keys=1)
    keys = [m.generate_key(), m.generate_key(key_value="secret-token-value-0001")]
    m.generate_key(key_value="secret-token-value-0001")
    for k in keys:
        m.validate_key(k)
        m.revoke_key(k)
    clock.set(NOW + timedelta(days=400))
    m.cleanup_expired()
    assert caplog.records
    text = "\n".join(r.getMessage() for r in caplog.records)
    for k in keys:
        assert k not in text and k[:8] not in text
