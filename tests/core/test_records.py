"""Enumerations, SecurityError, the shared records and the singleton classes."""
import enum
import threading
import time

import pytest

import Veskarim as V

ENUMS = [
    (V.MessagePriority, enum.Enum, None, [("LOW", 0), ("NORMAL", 1), ("HIGH", 2), ("CRITICAL", 3)]),
    (V.WrapperState, enum.Enum, "Wrapper state machine.",
     [("UNINITIALIZED", "uninitialized"), ("STARTING", "starting"), ("RUNNING", "running"),
      ("STOPPING", "stopping"), ("STOPPED", "stopped"), ("ERROR", "error")]),
    (V.TrustLevel, enum.IntEnum, "Trust levels for peer agents",
     [("UNTRUSTED", 0), ("BASIC", 1), ("STANDARD", 2), ("HIGH", 3), ("FULL", 4)]),
    (V.RequestStatus, enum.Enum, None, [("PENDING", "pending"), ("PROCESSING", "processing"),
                                        ("COMPLETED", "completed"), ("FAILED", "failed"), ("TIMEOUT", "timeout")]),
    (V.SecurityLevel, enum.Enum, "Deployment security levels",
     [("DEVELOPMENT", "dev"), ("STAGING", "staging"), ("PRODUCTION", "prod"), ("HARDENED", "hardened")]),
    (V.AdminRole, enum.Enum, None, [("ADMIN", "admin"), ("OPERATOR", "operator"), ("AUDITOR", "auditor")]),
]


@pytest.mark.parametrize("cls,base,doc,members", ENUMS, ids=[e[0].__name__ for e in ENUMS])
def test_enumerations(cls, base, doc, members):
    assert issubclass(cls, base) and cls.__module__ == "Veskarim"
    assert cls.__doc__ == doc
    assert [(m.name, m.value) for m in cls] == members
    for name, value in members:
        assert cls(value) is cls[name] is getattr(cls, name)
    if base is enum.Enum:
        first = next(iter(cls))
        assert first != first.value and first != first.name
        with pytest.raises(TypeError):
            first < first  # noqa: B015 - plain members do not order


def test_trust_levels_order_as_integers():
    T = V.TrustLevel
    assert T.HIGH > T.STANDARD and T.HIGH == 3 and T.BASIC < T.STANDARD
    assert not (T.BASIC >= T.STANDARD)


def test_security_error_is_a_plain_exception():
    assert V.SecurityError.__bases__ == (Exception,)
    with pytest.raises(Exception) as info:
        raise V.SecurityError("Admin authentication required")
    assert type(info.value) is V.SecurityError and str(info.value) == "Admin authentication required"


def _msg(id_="m1", priority=None, created_at=None, **kw):
    extra = dict(kw)
    if priority is not None:
        extra["priority"] = priority
    if created_at is not None:
        extra["created_at"] = created_at
    return V.Message(id_, "predict_request", "a", "b", {"x": 1}, None, **extra)


class TestMessage:
    def test_defaults_and_fresh_creation_time(self):
        before = time.time()
        a = _msg()
        b = _msg("m2")
        assert (a.priority, a.callback, a.retry_count, a.max_retries, a.timeout, a.trust) == (
            V.MessagePriority.NORMAL, None, 0, 3, 30.0, 1.0)
        assert before <= a.created_at <= b.created_at <= time.time()
        assert repr(a).startswith("Message(id='m1', type='predict_request', sender='a', recipient='b', "
                                  "payload={'x': 1}, timestamp=None, priority=<MessagePriority.NORMAL: 1>, ")

    def test_values_are_stored_unchanged(self):
        payload = {"k": [1, 2]}
        m = V.Message("i", 7, "s", "r", payload, "ts", timeout=5)
        assert m.payload is payload and m.type == 7 and type(m.timeout) is int

    def test_missing_required_field(self):
        with pytest.raises(TypeError):
            V.Message("i", "t", "s", "r", {})

    def test_trust_falls_on_each_expiry_check(self):
        m = _msg(timeout=0, created_at=time.time() - 1)
        seen = []
        for _ in range(8):
            assert m.is_expired is True
            seen.append((m.trust, m.proper_trust))
        assert [t for t, _ in seen] == [0.9, 0.8, 0.7000000000000001, 0.6000000000000001, 0.5000000000000001,
                                        0.40000000000000013, 0.30000000000000016, 0.20000000000000015]
        assert [p for _, p in seen] == [True] * 7 + [False]

    def test_fresh_message_is_not_expired_and_keeps_trust(self):
        m = _msg(created_at=time.time() + 100)
        assert m.age < 0 and m.is_expired is False and m.trust == 1.0

    def test_degrade_trust_on_read(self):
        m = _msg(trust=0.3)
        assert m.proper_trust is False
        assert m.degrade_trust is None
        assert m.trust == pytest.approx(0.2)

    def test_sorting_by_priority_value_then_age(self):
        P = V.MessagePriority
        msgs = [_msg(str(i), p, created_at=100.0 + i) for i, p in enumerate([P.CRITICAL, P.LOW, P.HIGH, P.NORMAL])]
        assert [m.priority for m in sorted(msgs)] == [P.LOW, P.NORMAL, P.HIGH, P.CRITICAL]
        old, new = _msg("z", created_at=1.0), _msg("a", created_at=2.0)
        assert sorted([new, old]) == [old, new]

    def test_comparisons_of_equal_times_and_equal_ids(self):
        a, b = _msg("a", created_at=5.0), _msg("b", created_at=5.0)
        assert (a < b, b < a, a > b, b > a, a >= b, a <= b, a == b) == (False, False, True, True, True, False, False)
        P = V.MessagePriority
        c, d = _msg("same", P.LOW, created_at=1.0), _msg("same", P.HIGH, created_at=1.0)
        assert c == d and not (c != d) and c <= d and d <= c and not (c > d) and not (d > c) and c < d

    def test_comparison_with_other_objects(self):
        m = _msg()
        assert (m == "m1") is False and (m != "m1") is True
        with pytest.raises(TypeError):
            m < 3  # noqa: B015

    def test_hash_follows_id(self):
        assert len({_msg("x"), _msg("x", created_at=3.0), _msg("y")}) == 2

    def test_bad_field_types_fail_on_use(self):
        m = _msg(created_at="yesterday")
        with pytest.raises(TypeError):
            m.age


class TestRecords:
    def test_async_task_defaults(self):
        t = V.AsyncTask("t1", None, 12.5)
        assert (t.callback, t.timeout) == (None, 30.0)
        assert repr(t) == "AsyncTask(id='t1', future=None, created_at=12.5, callback=None, timeout=30.0)"

    def test_async_request_defaults_and_expiry(self):
        r = V.AsyncRequest("r1", ["a"], None, "127.0.0.1")
        assert (r.callback, r.webhook_url, r.result, r.error, r.completed_at) == (None,) * 5
        assert r.status is V.RequestStatus.PENDING and abs(r.created_at - time.time()) < 5
        r.created_at = time.time() - 29.9
        assert r.is_expired is False
        r.created_at = time.time() - 30.5
        assert r.is_expired is True
        r.created_at = time.time() + 10
        assert r.age < 0 and r.is_expired is False

    @pytest.mark.parametrize("cls,args", [(V.AsyncRequest, ("r", [], None)), (V.AsyncTask, ("t", None)),
                                          (V.SecureMessage, ("i", "t", {}))])
    def test_required_fields(self, cls, args):
        with pytest.raises(TypeError):
            cls(*args)

    def test_equality_and_no_hash(self):
        a = V.AsyncRequest("r", ["x"], None, None, created_at=1.0)
        b = V.AsyncRequest("r", ["x"], None, None, created_at=1.0)
        assert a == b and a != V.AsyncRequest("r", ["y"], None, None, created_at=1.0)
        assert (a == V.AsyncTask("r", None, 1.0)) is False
        for rec in (a, V.AsyncTask("t", None, 1.0), V.SecureMessage("i", "t", {}, 1.0)):
            with pytest.raises(TypeError):
                {rec}

    def test_secure_message_signature_default(self):
        assert V.SecureMessage("i", "t", {}, 1.0).signature == ""

    def test_security_config(self):
        a, b = V.SecurityConfig(), V.SecurityConfig()
        assert a == b
        a.allowed_ips.append("10.0.0.1")
        assert a.allowed_ips == ["10.0.0.1"] and b.allowed_ips == [] and a != b
        c = V.SecurityConfig(max_text_length=20, admin_rate_limit=999, blocklisted_ips=["1.2.3.4"])
        assert (c.max_text_length, c.admin_rate_limit, list(c.blocklisted_ips)) == (20, 999, ["1.2.3.4"])
        assert c.bootstrap_token_hash is None and c.request_timeout == 30.0 and c.min_disk_space_mb == 100
        with pytest.raises(TypeError):
            V.SecurityConfig(no_such_field=1)
        assert "allowed_ips=['10.0.0.1']" in repr(a)


class TestSingleton:
    def test_one_instance_per_class(self, capsys):
        class Service(V.Singleton):
            pass

        a, b = Service(1), Service(2, key="ignored")
        assert a is b
        out = capsys.readouterr().out
        assert out.count("[===] Creating NEW Service instance (id: ") == 1
        Service.__init__(a)
        assert capsys.readouterr().out == f"[===] Reusing existing Service instance (id: {id(a)})\n"

        class Derived(Service):
            pass

        assert Derived() is not a and isinstance(Derived(), Service)
        V.SingletonMeta.clear_instance(Service)
        V.SingletonMeta.clear_instance(Service)  # no entry: nothing happens
        assert Service() is not a

    def test_get_instance_and_failing_constructor(self):
        class Flaky(metaclass=V.SingletonMeta):
            fail = True

            def __init__(self):
                if Flaky.fail:
                    raise RuntimeError("not yet")

        assert V.SingletonMeta.get_instance(Flaky) is None
        with pytest.raises(RuntimeError):
            Flaky()
        assert V.SingletonMeta.get_instance(Flaky) is None
        Flaky.fail = False
        assert Flaky() is V.SingletonMeta.get_instance(Flaky)

    def test_nested_first_creation_does_not_deadlock(self):
        class Inner(metaclass=V.SingletonMeta):
            pass

        class Outer(metaclass=V.SingletonMeta):
            def __init__(self):
                self.inner = Inner()

        assert Outer().inner is Inner()

    def test_concurrent_first_calls_construct_once(self):
        made = []

        class Slow(metaclass=V.SingletonMeta):
            def __init__(self):
                time.sleep(0.01)
                made.append(self)

        out = []
        threads = [threading.Thread(target=lambda: out.append(Slow())) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(made) == 1 and all(o is made[0] for o in out)


def split_params(text):
    """Splits a parameter list at the commas outside brackets."""
    out, depth, cur = [], 0, ""
    for ch in text:
        depth += ch in "[(" and 1 or ch in "])" and -1 or 0
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    return out + [cur.strip()]


RECORDS = [(V.Message, ("m", "t", "s", "r", {}, None)), (V.AsyncTask, ("t", None, 0.0)),
           (V.AsyncRequest, ("r", [], None, None)), (V.SecureMessage, ("i", "t", {}, 0.0)), (V.SecurityConfig, ())]


@pytest.mark.parametrize("cls,required", RECORDS, ids=[c.__name__ for c, _ in RECORDS])
def test_constructor_signature_shows_the_fields_and_their_defaults(cls, required):
    """help() shows each field in order with the default a record really gets."""
    head = cls.__init__.__doc__.splitlines()[0]
    assert head.startswith("__init__(self, ") and head.endswith(") -> None")
    params = [p.split(": ", 1) for p in split_params(head[len("__init__(self, "):-len(") -> None")])]
    fields = cls.__match_args__ if hasattr(cls, "__match_args__") else None
    assert [name for name, _ in params] == list(fields or [name for name, _ in params])
    record = cls(*required)
    for name, rest in params[len(required):]:
        default = rest.partition(" = ")[2]
        assert default, f"{name} has no default"
        value = getattr(record, name)
        if default == "...":
            continue  # made anew for each record
        shown = f"{type(value).__name__}.{value.name}" if isinstance(value, enum.Enum) else repr(value)
        assert default == shown, name
