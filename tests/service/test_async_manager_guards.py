"""The async manager's request guards: admin roles, the IP block and allow lists
(checked against the host's ipaddress module), the global, per-IP and admin
rate limits, API-key authentication, and the guards of one request in order."""
import ipaddress
import random
import threading
import time

import pytest

import Veskarim as V
from mgrhelp import audit_lines, events, make, place_token

L, R = V.SecurityLevel, V.AdminRole


@pytest.fixture(autouse=True)
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def pin(limiter):
    """Stops a limiter's refill: its clock stands still from now on."""
    limiter._set_clock(time.time() + 1)
    return limiter


# ---- admin roles --------------------------------------------------------------------------------

@pytest.mark.parametrize("role,required,expected", [
    (R.ADMIN, R.ADMIN, True), (R.ADMIN, R.OPERATOR, True), (R.ADMIN, R.AUDITOR, True),
    (R.OPERATOR, R.ADMIN, False), (R.OPERATOR, R.OPERATOR, True), (R.OPERATOR, R.AUDITOR, True),
    (R.AUDITOR, R.ADMIN, False), (R.AUDITOR, R.OPERATOR, False), (R.AUDITOR, R.AUDITOR, True),
])
def test_verify_admin_ranks_roles(role, required, expected):
    m = make()
    token = place_token(m, role)
    assert m._verify_admin(token, required) is expected
    # Only an ADMIN token counts as admin for the request guards and as an API key.
    assert m._is_admin_token(token) is (role == R.ADMIN)
    assert m._authenticate(token) is (role == R.ADMIN)


@pytest.mark.parametrize("token", [None, "", "never-issued-token-0123456789abcdef", "x"])
def test_verify_admin_refuses_unknown_tokens(token):
    m = make()
    place_token(m)
    assert not m._verify_admin(token) and not m._is_admin_token(token)
    assert m._audit_log == []


def test_admin_keys_edits_reach_the_guards_at_once():
    m = make()
    token = place_token(m, R.OPERATOR)
    assert not m._verify_admin(token, R.ADMIN)
    key = next(iter(m.admin_keys))
    m.admin_keys[key] = {"role": R.ADMIN, "created_at": None, "created_by": None}
    assert m._verify_admin(token, R.ADMIN) and m.admin_keys[key]["role"] is R.ADMIN
    del m.admin_keys[key]
    assert not m._verify_admin(token, R.AUDITOR)


@pytest.mark.parametrize("record,error", [
    ({"role": "admin"}, TypeError),
    ({"created_by": "x"}, KeyError),
    ("admin", TypeError),
    ({"role": R.ADMIN, "created_at": "2024-01-01"}, TypeError),
])
def test_admin_keys_refuse_bad_records(record, error):
    m = make()
    with pytest.raises(error):
        m.admin_keys["0" * 64] = record
    assert len(m.admin_keys) == 0


@pytest.mark.parametrize("call", [
    lambda m: m._verify_admin("t", "admin"),
    lambda m: m._verify_admin(5),
    lambda m: m._is_admin_token(b"key"),
    lambda m: m._check_ip_allowed(None),
    lambda m: m._check_ip_allowed(5),
    lambda m: m._ip_in_list("10.0.0.1", ("10.0.0.1",)),
    lambda m: m._ip_in_list(None, []),
    lambda m: m._ip_in_list("10.0.0.1", [5]),
    lambda m: m._check_rate_limit(5),
    lambda m: m._authenticate(5),
    lambda m: m._authenticate("k", 5),
])
def test_guard_argument_types(call):
    m = make()
    with pytest.raises(TypeError):
        call(m)
    assert m._audit_log == [] and "rate_limiter_blocks" not in m._stats


# ---- IP lists -------------------------------------------------------------------------------------

# blocked, allowed, admin allowed, enforce admin list, is_admin, client, allowed?, audit reason
IP_CASES = [
    ([], [], [], True, False, "10.1.2.3", True, None),
    (["10.1.2.3"], [], [], True, True, "10.1.2.3", False, "blocklisted_ip"),
    (["10.0.0.0/8"], [], [], True, False, "10.1.2.3", True, None),
    ([], ["10.0.0.0/8"], [], True, False, "10.1.2.3", True, None),
    ([], ["10.0.0.0/8"], [], True, False, "192.168.1.5", False, None),
    # An admin with no admin allow list of its own is held to the general list.
    ([], ["10.0.0.0/8"], [], True, True, "192.168.1.5", False, None),
    ([], ["10.0.0.0/8"], [], True, True, "10.1.2.3", True, None),
    ([], ["10.0.0.0/8"], ["172.16.0.0/12"], True, True, "10.1.2.3", False, "admin_ip_not_allowed"),
    ([], [], ["172.16.0.0/12"], True, True, "172.16.4.4", True, None),
    ([], ["10.0.0.0/8"], ["172.16.0.0/12"], False, True, "10.1.2.3", True, None),
    ([], ["10.0.0.0/8"], ["172.16.0.0/12"], True, False, "172.16.4.4", False, None),
    ([], ["unknown"], [], True, False, "unknown", False, None),
    ([], ["10.0.0.0/33", "10.1.2.3"], [], True, False, "10.1.2.3", False, None),
    ([], ["10.0.0.5/24"], [], True, False, "10.0.0.200", True, None),
    ([], ["::1"], [], True, False, "0:0:0:0:0:0:0:1", False, None),
    ([], ["::1/128"], [], True, False, "0:0:0:0:0:0:0:1", True, None),
    ([], ["::/0"], [], True, False, "10.1.2.3", False, None),
    ([], ["10.0.0.0/8"], [], True, False, "::ffff:10.1.2.3", False, None),
    ([], ["fe80::/64"], [], True, False, "fe80::1%eth0", True, None),
]


@pytest.mark.parametrize("blocked,allowed,admin_allowed,enforce,is_admin,client,ok,reason", IP_CASES)
def test_check_ip_allowed(blocked, allowed, admin_allowed, enforce, is_admin, client, ok, reason, cwd):
    m = make(L.PRODUCTION)
    c = m.config
    c.blocklisted_ips.extend(blocked)
    c.allowed_ips.extend(allowed)
    c.admin_allowed_ips.extend(admin_allowed)
    c.enforce_admin_ip_whitelist = enforce
    assert m._check_ip_allowed(client, is_admin) is ok
    if reason:
        assert m._audit_log[0]["details"] == {"reason": reason, "ip": client} and m._audit_log[0]["ip"] == client
        assert audit_lines(cwd)[0]["event"] == "security_block"
    else:
        assert m._audit_log == []


def python_in_list(ip, entries):
    """The reference: the host's ipaddress module, exceptions as refusals."""
    try:
        addr = ipaddress.ip_address(ip)
    except ValueError:
        return False
    for e in entries:
        if "/" in e:
            try:
                net = ipaddress.ip_network(e, strict=False)
            except ValueError:
                return False
            if addr in net:
                return True
        elif e == ip:
            return True
    return False


HAND_PICKED = [
    "10.0.0.1", "010.0.0.1", "10.0.0.01", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.5",
    "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4", "1.2.3.+4", "1..3.4", "١.٢.٣.٤", "1.2.3.4\n", "", ".", "::", ":::", "::1",
    "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1::2::3", ":1::2",
    "1::2:", "12345::", "abcd::ef01", "ABCD::EF01", "g::1", "::ffff:1.2.3.4", "::ffff:01.2.3.4", "::1.2.3.4",
    "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "fe80::1%eth0", "fe80::1%", "fe80::1%a%b", "fe80::1%ü",
    "1.2.3.4%eth0", "::ffff:1.2.3.4%1", "0:0:0:0:0:0:0:1", "::0:0:1", "::00001", "1::2:3:4:5:6:7",
    "10.0.0.0/8", "unknown", "localhost", "::1/128",
]
NETS = [
    "10.0.0.0/8", "10.0.0.5/24", "10.0.0.0/33", "10.0.0.0/", "/8", "10.0.0.0/8/9", "10.0.0.0/008",
    "10.0.0.0/+8", "10.0.0.0/ 8", "10.0.0.0/255.0.0.0", "10.0.0.0/0.255.255.255", "10.0.0.0/255.0.255.0",
    "10.0.0.0/0.0.0.0", "10.0.0.0/255.255.255.255", "10.0.0.0/255.255.255.254", "10.0.0.0/0.0.0.1",
    "1.2.3.4/32", "1.2.3.4/0", "::/0", "::1/128", "::1/129", "::ffff:0:0/96", "fe80::%eth0/64", "fe80::/064",
    "2001:db8::/32", "2001:db8::1/ffff::", "010.0.0.0/8", "10.0.0.0/" + "0" * 4299 + "8",
    "10.0.0.0/" + "0" * 4300 + "8", "::/" + "0" * 4301 + "1", "::ffff:10.0.0.0/104", "0.0.0.0/0",
]


def random_texts(n, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        kind = rng.randrange(6)
        if kind == 0:
            out.append(".".join(str(rng.choice([rng.randrange(256), rng.randrange(1000), "0" + str(rng.randrange(10))]))
                                for _ in range(rng.choice([3, 4, 4, 4, 5]))))
        elif kind == 1:
            parts = [format(rng.randrange(1 << 16), rng.choice(["x", "X", "04x"])) for _ in range(8)]
            a, b = sorted(rng.sample(range(9), 2))
            if rng.random() < 0.7:
                parts = parts[:a] + [""] + parts[b:] if b - a > 0 else parts
                text = ":".join(parts)
                text = text.replace(":::", "::")
                if text.startswith(":") and not text.startswith("::"):
                    text = ":" + text
                if text.endswith(":") and not text.endswith("::"):
                    text += ":"
            else:
                text = ":".join(parts)
            if rng.random() < 0.2:
                text += "%" + rng.choice(["eth0", "1", "", "%"])
            out.append(text)
        elif kind == 2:
            out.append(f"::ffff:{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(300)}.{rng.randrange(256)}")
        elif kind == 3:
            s = list(rng.choice(HAND_PICKED) or "1")
            i = rng.randrange(len(s))
            s[i] = rng.choice("0123456789abcdef:.%/ x")
            out.append("".join(s))
        elif kind == 4:
            out.append(f"{rng.randrange(256)}.{rng.randrange(256)}.0.0/{rng.randrange(-1, 40)}")
        else:
            out.append(f"{format(rng.randrange(1 << 16), 'x')}::/{rng.randrange(0, 140)}")
    return out


def test_ip_rules_agree_with_python():
    m = make()
    texts = HAND_PICKED + NETS + random_texts(400, 7)
    for t in texts:
        # Address parsing: an address text matches its own exact entry only when it parses.
        if "/" not in t:
            assert m._ip_in_list(t, [t]) == python_in_list(t, [t]), t
    addresses = [t for t in texts if "/" not in t] + ["10.0.0.200", "10.255.1.1", "::ffff:0:1", "2001:db8::42"]
    networks = [t for t in texts if "/" in t]
    rng = random.Random(11)
    for net in networks:
        for ip in rng.sample(addresses, 25) + ["10.0.0.1", "1.2.3.4", "::1", "fe80::1%x", "2001:db8::1"]:
            assert m._ip_in_list(ip, [net]) == python_in_list(ip, [net]), (ip, net)


@pytest.mark.parametrize("text", HAND_PICKED + NETS[:27])
def test_add_and_block_validate_as_python(text):
    m = make(L.PRODUCTION)
    admin = place_token(m)

    def parses(f):
        try:
            f(text)
            return True
        except ValueError:
            return False

    expect_add = parses(lambda t: ipaddress.ip_network(t, strict=False)) if "/" in text else parses(ipaddress.ip_address)
    if expect_add:
        m.add_allowed_ip(text, admin)
        assert text in m.config.allowed_ips
    else:
        with pytest.raises(V.SecurityError, match="^Invalid IP or CIDR format: "):
            m.add_allowed_ip(text, admin)
    if parses(ipaddress.ip_address):
        m.block_ip(text, admin)
        assert text in m.config.blocklisted_ips
    else:
        with pytest.raises(V.SecurityError) as e:
            m.block_ip(text, admin)
        assert str(e.value) == "Invalid IP format: " + text


# ---- rate limits ---------------------------------------------------------------------------------

def test_staging_121st_request_of_a_minute_is_refused(cwd):
    m = make(L.STAGING)
    pin(m.rate_limiter)
    assert all(m._check_rate_limit() for _ in range(120))
    assert not m._check_rate_limit()
    assert m._stats["rate_limiter_blocks"] == 1
    [e] = m._audit_log
    assert (e["event"], e["details"], e["ip"]) == ("rate_limit_exceeded", {"ip": "global", "is_admin": False}, None)
    assert audit_lines(cwd)[0]["ip"] is None


def test_each_ip_has_its_own_budget():
    m = make(L.STAGING)
    pin(m.rate_limiter)
    for ip in ("10.0.0.1", "10.0.0.2"):
        pin(m._ip_rate_limiters[ip])  # built on first use, as the factory builds it
    assert m._ip_rate_limiters["10.0.0.1"].requests_per_minute == 120
    for ip in ("10.0.0.1", "10.0.0.2"):
        assert sum(m._check_rate_limit(ip) for _ in range(130)) == 120
    assert m.rate_limiter.tokens == 120  # requests with an IP leave the global bucket alone
    assert sum(m._check_rate_limit(None) for _ in range(121)) == 120
    assert m._stats["rate_limiter_blocks"] == 21
    assert [e["details"]["ip"] for e in m._audit_log][-1] == "global"


def test_per_ip_budgets_are_exact_under_32_threads():
    m = make(L.PRODUCTION)  # 60 per minute
    ips = [f"10.0.{i}.1" for i in range(8)]
    for ip in ips:
        pin(m._ip_rate_limiters[ip])
    passed = {ip: 0 for ip in ips}
    lock = threading.Lock()
    start = threading.Barrier(32)

    def work(k):
        start.wait()
        mine = {ip: 0 for ip in ips}
        for i in range(100):
            ip = ips[(k + i) % len(ips)]
            mine[ip] += m._check_rate_limit(ip)
        with lock:
            for ip, n in mine.items():
                passed[ip] += n

    ts = [threading.Thread(target=work, args=(k,)) for k in range(32)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert passed == {ip: 60 for ip in ips}
    assert m._stats["rate_limiter_blocks"] == 3200 - 480 and len(m._audit_log) == 1000


def test_first_requests_of_one_ip_share_one_limiter():
    m = make(L.PRODUCTION)
    got = []
    start = threading.Barrier(16)

    def work():
        start.wait()
        m._check_rate_limit("10.9.9.9")
        got.append(m._ip_rate_limiters.get("10.9.9.9"))

    ts = [threading.Thread(target=work) for _ in range(16)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert len(m._ip_rate_limiters) == 1 and got[0].tokens == pytest.approx(60 - 16, abs=0.1)


@pytest.mark.parametrize("admin_rate,bypass,limited_at,counted", [
    (300, True, 300, True), (999, True, None, False), (5000, True, None, False), (998, True, 998, True),
    (300, False, 60, True),
])
def test_admin_rate_limit(admin_rate, bypass, limited_at, counted):
    cfg = V.SecurityConfig(admin_rate_limit=admin_rate, admin_bypass_rate_limit=bypass)
    m = make(L.PRODUCTION, config=cfg)
    pin(m.admin_rate_limiter)
    pin(m._ip_rate_limiters["10.0.0.1"])
    results = [m._check_rate_limit("10.0.0.1", True) for _ in range(1100)]
    if limited_at is None:
        assert all(results) and "rate_limiter_blocks" not in m._stats and m._audit_log == []
    else:
        assert results.index(False) == limited_at
        assert m._audit_log[0]["details"] == {"ip": "10.0.0.1", "is_admin": True}


def test_per_ip_table_is_bounded_least_recently_used_first():
    m = make(L.PRODUCTION)
    m._max_ip_rate_limiters = 3
    for ip in ("10.0.0.1", "10.0.0.2", "10.0.0.3"):
        m._check_rate_limit(ip)
    m._check_rate_limit("10.0.0.1")  # used again: now the most recent
    m._check_rate_limit("10.0.0.4")
    assert list(m._ip_rate_limiters) == ["10.0.0.3", "10.0.0.1", "10.0.0.4"]
    assert m._ip_rate_limiters.get("10.0.0.1").tokens == pytest.approx(58, abs=0.1)
    own = V.RateLimiter(2)
    m._ip_rate_limiters["10.0.0.5"] = own
    pin(own)
    assert [m._check_rate_limit("10.0.0.5") for _ in range(3)] == [True, True, False]
    assert "10.0.0.3" not in m._ip_rate_limiters and len(m._ip_rate_limiters) == 3


# ---- authentication ------------------------------------------------------------------------------

def test_authentication_table():
    m = make(L.STAGING)
    default = m._default_api_key
    admin = place_token(m)
    key = m.generate_api_key({"team": "a"}, admin)
    cases = [
        (default, True), (key, True), (admin, True), (None, False), ("", False), ("not-a-key", False),
        (default + "x", False), (default[:-1], False),
    ]
    for k, ok in cases:
        assert m._authenticate(k, "10.0.0.1") is ok, k
    assert m._stats["auth_failures"] == 5
    reasons = [e["details"]["reason"] for e in m._audit_log if e["event"] == "auth_failure"]
    assert reasons == ["missing_api_key", "missing_api_key"] + ["invalid_api_key"] * 3


def test_development_needs_no_key(cwd):
    m = make(L.DEVELOPMENT)
    assert m._authenticate(None) and m._authenticate("anything")
    assert m._audit_log == [] and audit_lines(cwd) == []


def test_missing_then_invalid_key_counts():
    m = make(L.STAGING)
    assert not m._authenticate(None, "10.0.0.1")
    assert (m._stats["auth_failures"], m._audit_log[-1]["details"], m._audit_log[-1]["ip"]) == (
        1, {"reason": "missing_api_key"}, "10.0.0.1")
    assert not m._authenticate("unregistered-key-000000000")
    assert (m._stats["auth_failures"], m._audit_log[-1]["details"]) == (2, {"reason": "invalid_api_key"})


def test_revoking_the_generated_default_key_ends_it():
    m = make(L.STAGING)
    admin, default = place_token(m), m._default_api_key
    assert m._authenticate(default)
    assert m.revoke_api_key(default, admin)
    assert not m._authenticate(default)
    assert m._audit_log[-1]["details"] == {"reason": "invalid_api_key"}


def test_revoking_a_supplied_default_key_clears_it():
    m = make(L.STAGING, api_key="supplied-key-0123456789")
    admin = place_token(m)
    assert m._authenticate("supplied-key-0123456789")
    assert m.revoke_api_key("supplied-key-0123456789", admin) is True
    assert m._default_api_key is None and not m._authenticate("supplied-key-0123456789")
    assert events(m)[-2:] == ["api_key_revoked", "auth_failure"]


def test_default_key_past_rotation_age_is_refused():
    import datetime

    m = make(L.STAGING)
    default = m._default_api_key
    m.api_key_manager._set_clock(datetime.datetime.now() + datetime.timedelta(days=31))
    assert not m._authenticate(default)
    assert not list(m.api_key_manager.keys.values())[0]["is_active"]


# ---- one request's guards in order ---------------------------------------------------------------

@pytest.mark.parametrize("setup,key,ip,message", [
    ("block", "default", "10.0.0.9", "[==] IP not allowed"),
    ("allow", "default", None, "[==] IP not allowed"),
    ("drain", "default", "10.0.0.1", "[==] Rate limit exceeded"),
    (None, "wrong-key-000000000000", "10.0.0.1", "[==] Authentication failed"),
    (None, None, None, "[==] Authentication failed"),
    (None, "default", None, None),
    (None, "admin", "10.0.0.1", None),
])
def test_guard_request_order(setup, key, ip, message):
    m = make(L.STAGING)
    admin = place_token(m)
    api_key = {"default": m._default_api_key, "admin": admin}.get(key, key)
    if setup == "block":
        m.block_ip("10.0.0.9", admin)
    elif setup == "allow":
        m.add_allowed_ip("10.0.0.0/8", admin)
    elif setup == "drain":
        lim = pin(m._ip_rate_limiters["10.0.0.1"])
        while lim.acquire():
            pass
    before = m.rate_limiter.tokens
    n = len(m._audit_log)
    if message is None:
        m._guard_request(api_key, ip)
        assert len(m._audit_log) == n
    else:
        with pytest.raises(V.SecurityError) as e:
            m._guard_request(api_key, ip)
        assert str(e.value) == message
        new = events(m)[n:]
        if message == "[==] IP not allowed":
            # Later guards did not run: no token taken, no authentication failure.
            assert m.rate_limiter.tokens == pytest.approx(before, abs=0.01) and "auth_failures" not in m._stats
            assert new in (["security_block"], [])
        elif message == "[==] Rate limit exceeded":
            assert new == ["rate_limit_exceeded"] and "auth_failures" not in m._stats
        else:
            assert new == ["auth_failure"]


# ---- the manager's locks ----------------------------------------------------------------------

@pytest.mark.parametrize("name,reentrant,message", [("_lock", True, "cannot release un-acquired lock"),
                                                    ("_task_lock", False, "release unlocked lock")])
def test_manager_locks(name, reentrant, message):
    m = make()
    lock = getattr(m, name)
    assert lock.acquire()
    assert lock.acquire(blocking=False) is reentrant
    assert lock.acquire(timeout=0) is reentrant
    if reentrant:
        lock.release()
        lock.release()
        # Re-entrant, so the guards' own bookkeeping under it still runs on this thread.
        assert m._check_rate_limit("10.0.0.1")
    other = []
    t = threading.Thread(target=lambda: other.append(lock.acquire(blocking=False)))
    t.start()
    t.join()
    assert other == [False] and lock.locked()
    lock.release()
    with pytest.raises(RuntimeError, match=message):
        lock.release()
    with getattr(m, name):
        assert lock.locked()
    assert not lock.locked()
    with pytest.raises(ValueError):
        lock.acquire(False, 1)
