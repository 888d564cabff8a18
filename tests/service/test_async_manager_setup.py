"""PipelineAsyncManager construction: the level table, the given configuration,
the default API key, the saved IP lists (atomic, owner-only, refused when
unsafe) and the audit log (memory bound, one whole line per entry)."""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import Veskarim as V
from mgrhelp import PredictionManager, Pipe, audit_lines, digest, events, make, place_token
from subproc_env import subprocess_env

L = V.SecurityLevel
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


@pytest.fixture(autouse=True)
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# level, rate, start interval, API key required, failures, bootstrap required
LEVELS = [
    (L.DEVELOPMENT, 1000, 0.0, False, 3, False),
    (L.STAGING, 120, 2.0, True, 3, False),
    (L.PRODUCTION, 60, 5.0, True, 3, False),
    (L.HARDENED, 30, 10.0, True, 2, True),
    ("prod", 60, 5.0, True, 3, False),  # not a member: the record's defaults
    (None, 60, 5.0, True, 3, False),
]


@pytest.mark.parametrize("level,rate,interval,key,failures,boot", LEVELS)
def test_level_table(level, rate, interval, key, failures, boot, capsys):
    m = make(level)
    c = m.config
    assert (c.rate_limit_requests, c.min_start_interval, c.require_api_key, c.max_consecutive_failures,
            c.require_bootstrap_auth) == (rate, interval, key, failures, boot)
    assert (c.admin_rate_limit, c.api_key_rotation_days, list(c.allowed_ips), list(c.admin_allowed_ips)) == (300, 30, [], [])
    assert m.rate_limiter.requests_per_minute == rate and m.admin_rate_limiter.requests_per_minute == 300
    assert m.api_key_manager.rotation_days == 30
    assert (m.state, m.is_running, m._state) == ("uninitialized", False, V.WrapperState.UNINITIALIZED)
    assert m.security_level is level or m.security_level == level
    assert (m.state_file, m._bootstrap_token_file, m._max_audit_log, m._task_counter) == (
        "security_state.json", "bootstrap.token", 1000, 0)
    assert (m._loop, m._thread, m._queue_worker, m._health_thread, m._pending_tasks) == (None, None, None, None, {})
    assert (m._request_queue.maxsize, m._request_queue.qsize(), m._health_check_interval, m._last_heartbeat) == (
        1000, 0, 30, 0)
    assert list(m._stats) == ["total_requests", "successful_requests", "failed_requests", "timed_out_requests",
                              "avg_response_time", "queue_size"]
    assert (m._last_start_time, m._failed_starts, len(m._ip_rate_limiters), len(m.admin_keys)) == (0, 0, 0, 0)
    assert os.path.exists("bootstrap.token") == boot
    out = capsys.readouterr().out
    if key:
        k = m._default_api_key
        assert re.fullmatch(r"[A-Za-z0-9_-]{43}", k)
        assert k not in out and f"[🔑] Default API Key: {digest(k)[:8]}..." in out
        assert "[!] Store this key securely - it won't be shown again!" in out
        [(h, rec)] = m.api_key_manager.keys.items()
        assert h == digest(k) and rec["metadata"] == {"type": "default"} and rec["is_active"]
    else:
        assert m._default_api_key is None and m.api_key_manager.keys == {}
    if not boot:
        assert out.count("\n") == (2 if key else 0)


def test_defaults_and_settings():
    m = V.PipelineAsyncManager(Pipe(), PredictionManager())
    assert m.security_level is L.STAGING and m.config.rate_limit_requests == 120
    m = make(L.PRODUCTION, max_workers=8, task_timeout=2.5, max_retries=1, state_file="s.json")
    assert (m.max_workers, m.default_timeout, m.max_retries, m.state_file) == (8, 2.5, 1, "s.json")


@pytest.mark.parametrize("api_key,printed", [("supplied-key-0123456789", False), ("", True), (None, True)])
def test_supplied_default_key(api_key, printed, capsys):
    m = make(L.STAGING, api_key=api_key)
    out = capsys.readouterr().out
    assert ("Default API Key" in out) == printed
    if printed:
        assert len(m._default_api_key) == 43
    else:
        assert m._default_api_key == api_key and m.api_key_manager.keys == {}


def test_given_configuration_is_honoured():
    cfg = V.SecurityConfig(rate_limit_requests=5, allowed_ips=["10.0.0.0/8"], require_bootstrap_auth=False)
    m = make(L.PRODUCTION, config=cfg)
    assert m.config.rate_limit_requests == 5 and list(m.config.allowed_ips) == ["10.0.0.0/8"]
    assert m.rate_limiter.requests_per_minute == 5
    # The manager keeps its own copy: the caller's record and the manager's stay apart.
    cfg.allowed_ips.append("192.168.0.1")
    assert list(m.config.allowed_ips) == ["10.0.0.0/8"]
    h = make(L.HARDENED, config=cfg)
    assert h.config.require_bootstrap_auth and os.path.exists("bootstrap.token")
    assert cfg.require_bootstrap_auth is False


def test_two_managers_have_separate_configurations():
    a, b = make(L.PRODUCTION), make(L.PRODUCTION)
    a.config.allowed_ips.append("10.0.0.1")
    assert list(b.config.allowed_ips) == [] and a.config is not b.config


@pytest.mark.parametrize("args,kw", [
    ((), {}),
    ((Pipe(),), {}),
    ((Pipe(), PredictionManager()), {"state_file": 5}),
    ((Pipe(), PredictionManager()), {"config": {"rate_limit_requests": 5}}),
    ((Pipe(), PredictionManager()), {"api_key": 12345678901234567}),
    ((Pipe(), PredictionManager(), None, L.STAGING, None, None, 4, 30, 3, "tenth"), {}),
])
def test_construction_type_errors(args, kw):
    with pytest.raises(TypeError):
        V.PipelineAsyncManager(*args, **kw)
    assert not os.path.exists("security_audit.log")


def test_get_config_for_level():
    m = make(L.DEVELOPMENT)
    for level in L:
        a, b = m._get_config_for_level(level), m._get_config_for_level(level)
        assert isinstance(a, V.SecurityConfig) and a is not b and a == b
    for other in ("dev", "DEVELOPMENT", "hardened", None, 3):
        assert m._get_config_for_level(other) is None


# ---- the security state file ------------------------------------------------------------------------

def test_state_file_round_trip(cwd):
    m = make(L.PRODUCTION)
    assert not os.path.exists("security_state.json")
    admin = place_token(m)
    m.block_ip("10.0.0.7", admin)
    m.add_allowed_ip("10.0.0.0/8", admin)
    text = (cwd / "security_state.json").read_text()
    data = json.loads(text)
    assert text == json.dumps(data) and not text.endswith("\n")
    assert list(data) == ["allowed_ips", "blocklisted_ips", "last_saved"]
    assert (data["allowed_ips"], data["blocklisted_ips"]) == (["10.0.0.0/8"], ["10.0.0.7"])
    assert ISO.match(data["last_saved"])
    assert stat.S_IMODE(os.stat("security_state.json").st_mode) == 0o600
    n = make(L.STAGING)
    assert (list(n.config.allowed_ips), list(n.config.blocklisted_ips)) == (["10.0.0.0/8"], ["10.0.0.7"])
    assert not n._check_ip_allowed("10.0.0.7")


def test_state_file_with_allowed_ips_only(cwd):
    (cwd / "security_state.json").write_text('{"allowed_ips": ["::1", "10.0.0.5/24"]}')
    os.chmod("security_state.json", 0o600)
    m = make(L.PRODUCTION)
    assert (list(m.config.allowed_ips), list(m.config.blocklisted_ips)) == (["::1", "10.0.0.5/24"], [])


@pytest.mark.parametrize("content,error", [
    ('{"allowed_ips": "10.0.0.1"}', V.SecurityError),
    ('{"allowed_ips": null}', V.SecurityError),
    ('{"blocklisted_ips": [5]}', V.SecurityError),
    ('{"allowed_ips": ["10.0.0.1", "not an address"]}', V.SecurityError),
    ('{"allowed_ips": ["10.0.0.0/33"]}', V.SecurityError),
    ('[["10.0.0.1"], []]', V.SecurityError),
    ('{"allowed_ips": [', ValueError),
    ("", ValueError),
])
def test_unsafe_state_file_is_refused(cwd, content, error):
    (cwd / "security_state.json").write_text(content)
    os.chmod("security_state.json", 0o600)
    with pytest.raises(error):
        make(L.PRODUCTION)
    assert (cwd / "security_state.json").read_text() == content


@pytest.mark.parametrize("mode,ok", [(0o600, True), (0o644, True), (0o620, False), (0o602, False), (0o666, False)])
def test_state_file_mode_checked(cwd, mode, ok):
    (cwd / "security_state.json").write_text('{"allowed_ips": ["10.0.0.1"]}')
    os.chmod("security_state.json", mode)
    if ok:
        assert list(make(L.PRODUCTION).config.allowed_ips) == ["10.0.0.1"]
    else:
        with pytest.raises(V.SecurityError, match="group or others may write it"):
            make(L.PRODUCTION)


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
@pytest.mark.parametrize("name,level", [("security_state.json", L.PRODUCTION), ("bootstrap.token", L.HARDENED)])
def test_file_of_another_user_is_refused(cwd, name, level):
    (cwd / name).write_text('{"allowed_ips": []}' if name.endswith("json") else "0" * 64)
    os.chmod(name, 0o600)
    os.chown(name, 65534, 65534)
    with pytest.raises(V.SecurityError, match="belongs to another user"):
        make(level)


def test_empty_state_file_name():
    m = make(L.PRODUCTION, state_file="")
    admin = place_token(m)
    with pytest.raises(FileNotFoundError):
        m.block_ip("10.0.0.1", admin)
    assert list(m.config.blocklisted_ips) == ["10.0.0.1"] and events(m) == ["ip_blocked"]


def test_killed_writer_leaves_the_state_file_whole(cwd):
    code = """
import datetime, hashlib, secrets, Veskarim as V
m = V.PipelineAsyncManager(object(), object(), security_level=V.SecurityLevel.PRODUCTION)
t = secrets.token_urlsafe(32)
m.admin_keys[hashlib.sha256(t.encode()).hexdigest()] = {"role": V.AdminRole.ADMIN}
i = 0
while True:
    m.block_ip(f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}", t)
    i += 1
"""
    p = subprocess.Popen([sys.executable, "-c", code], cwd=cwd, env=subprocess_env(None),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (cwd / "security_state.json").exists() or len(json.loads(
                (cwd / "security_state.json").read_text())["blocklisted_ips"]) < 200:
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.01)
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()
    data = json.loads((cwd / "security_state.json").read_text())
    assert len(data["blocklisted_ips"]) >= 200
    assert len(make(L.PRODUCTION).config.blocklisted_ips) == len(data["blocklisted_ips"])


# ---- the audit log --------------------------------------------------------------------------------

def test_audit_keeps_1000_in_memory_and_every_line_in_the_file(cwd):
    m = make(L.DEVELOPMENT)
    for i in range(1001):
        m._audit("ip_blocked", {"ip": f"n{i}"}, "admin")
    assert len(m._audit_log) == 1000
    assert m._audit_log[0]["details"] == {"ip": "n1"} and m._audit_log[-1]["details"] == {"ip": "n1000"}
    lines = audit_lines(cwd)
    assert len(lines) == 1001 and lines[0]["details"] == {"ip": "n0"}
    assert stat.S_IMODE(os.stat("security_audit.log").st_mode) == 0o600


def test_audit_entry_form(cwd, capsys):
    m = make(L.DEVELOPMENT)
    m._audit("auth_failure", {"reason": "missing_api_key"})
    m._audit("ip_blocked", {"ip": "10.0.0.1", "by": None, "ok": True, "n": 1.5}, "admin")
    out = capsys.readouterr().out
    assert out == "[=⚠️ SECURITY=] auth_failure: {'reason': 'missing_api_key'}\n"
    raw = (cwd / "security_audit.log").read_text().splitlines()
    for line, entry in zip(raw, m._audit_log):
        assert line == json.dumps(entry) and list(entry) == ["timestamp", "event", "details", "ip"]
        assert ISO.match(entry["timestamp"])
    assert json.loads(raw[0])["ip"] is None and json.loads(raw[1])["ip"] == "admin"


@pytest.mark.parametrize("details,shown", [
    ({"reason": "blocklisted_ip", "ip": "10.0.0.1"}, "{'reason': 'blocklisted_ip', 'ip': '10.0.0.1'}"),
    ({"ip": "global", "is_admin": False}, "{'ip': 'global', 'is_admin': False}"),
    ({"reason": "it's \"quoted\"\n"}, repr({"reason": "it's \"quoted\"\n"})),
])
def test_printed_events_show_the_details_as_the_host_prints_them(details, shown, capsys):
    m = make(L.DEVELOPMENT)
    m._audit("security_block", details, "10.0.0.1")
    assert capsys.readouterr().out == f"[=⚠️ SECURITY=] security_block: {shown}\n"


def test_guard_events_print_as_the_host_would(capsys):
    m = make(L.PRODUCTION, api_key="supplied-key-0123456789")
    m.config.blocklisted_ips.append("10.9.9.9")
    assert not m._check_ip_allowed("10.9.9.9")
    assert not m._authenticate("wrong-key", "10.1.1.1")
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "[=⚠️ SECURITY=] security_block: " + repr({"reason": "blocklisted_ip", "ip": "10.9.9.9"}),
        "[=⚠️ SECURITY=] auth_failure: " + repr({"reason": "invalid_api_key"}),
    ]


def test_audit_value_json_cannot_hold(cwd):
    m = make(L.DEVELOPMENT)
    with pytest.raises(TypeError):
        m._audit("ip_blocked", {"ip": {1, 2}}, "admin")
    assert events(m) == ["ip_blocked"] and audit_lines(cwd) == []


@pytest.mark.parametrize("args", [(5, {}), ("ip_blocked", [("ip", "x")]), ("ip_blocked", {}, 5), (None, {})])
def test_audit_argument_types(args, cwd):
    m = make(L.DEVELOPMENT)
    with pytest.raises(TypeError):
        m._audit(*args)
    assert m._audit_log == [] and audit_lines(cwd) == []


def test_concurrent_audit_writers_lose_no_line(cwd):
    managers = [make(L.DEVELOPMENT) for _ in range(4)]
    per, threads = 250, 16

    def work(k):
        m = managers[k % len(managers)]
        for i in range(per):
            m._audit("ip_blocked", {"ip": f"{k}-{i}", "pad": "x" * (i % 97)}, "admin")

    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    lines = audit_lines(cwd)  # every line parses whole
    assert sorted(e["details"]["ip"] for e in lines) == sorted(f"{k}-{i}" for k in range(threads) for i in range(per))
    assert sum(len(m._audit_log) for m in managers) == 4 * 1000


def test_unwritable_audit_log_ends_the_operation_after_memory(cwd):
    m = make(L.DEVELOPMENT)
    os.mkdir("security_audit.log")
    with pytest.raises(V.SecurityError, match="audit log 'security_audit.log': it is not a regular file"):
        m._audit("ip_unblocked", {"ip": "x"}, "admin")
    assert events(m) == ["ip_unblocked"]


def place_hostile_audit_log(cwd, kind):
    """Puts `kind` at the audit log's name; returns a file that must stay as it is."""
    victim = cwd / "victim.txt"
    victim.write_text("untouched\n")
    os.chmod(victim, 0o600)
    path = cwd / "security_audit.log"
    if kind == "link":
        os.symlink(victim, path)
    elif kind == "dangling link":
        os.symlink(cwd / "made-through-the-link.log", path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        os.mkdir(path)
    else:
        path.write_text("")
        os.chmod(path, {"others may write": 0o666, "group may write": 0o620}.get(kind, 0o600))
        if kind == "another user":
            os.chown(path, 65534, 65534)
    return victim


HOSTILE_AUDIT_LOGS = [
    ("link", "it is a symbolic link"),
    ("dangling link", "it is a symbolic link"),
    ("fifo", "it is not a regular file"),
    ("folder", "it is not a regular file"),
    ("others may write", r"group or others may write it \(mode 666\)"),
    ("group may write", r"group or others may write it \(mode 620\)"),
    pytest.param("another user", "it belongs to another user",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")),
]


def audit_log_left_alone(cwd, kind, victim):
    assert victim.read_text() == "untouched\n"
    assert not (cwd / "made-through-the-link.log").exists()
    st = os.lstat(cwd / "security_audit.log")
    if kind in ("others may write", "group may write", "another user"):
        assert st.st_size == 0 and stat.S_IMODE(st.st_mode) == {"others may write": 0o666, "group may write": 0o620,
                                                                 "another user": 0o600}[kind]


@pytest.mark.parametrize("kind,reason", HOSTILE_AUDIT_LOGS)
def test_an_audit_log_that_is_not_a_private_file_is_refused_at_construction(cwd, kind, reason):
    victim = place_hostile_audit_log(cwd, kind)
    with pytest.raises(V.SecurityError, match=r"^\[-\] Refusing the audit log 'security_audit.log': " + reason):
        make(L.PRODUCTION, api_key="supplied-key-0123456789")
    audit_log_left_alone(cwd, kind, victim)


@pytest.mark.parametrize("kind,reason", HOSTILE_AUDIT_LOGS)
def test_an_audit_log_replaced_after_construction_is_never_written_through(cwd, kind, reason, capsys):
    m = make(L.PRODUCTION, api_key="supplied-key-0123456789")
    victim = place_hostile_audit_log(cwd, kind)
    # The refused key is not let through: the guard ends with the refusal to record it.
    with pytest.raises(V.SecurityError, match=reason):
        m._authenticate("wrong-key", "10.1.1.1")
    assert events(m) == ["auth_failure"]
    audit_log_left_alone(cwd, kind, victim)
    assert m._authenticate("supplied-key-0123456789", "10.1.1.1") is True


def test_a_private_audit_log_of_ours_is_appended_to(cwd):
    (cwd / "security_audit.log").write_text('{"event": "earlier"}\n')
    os.chmod("security_audit.log", 0o644)
    m = make(L.PRODUCTION, api_key="supplied-key-0123456789")
    assert m._authenticate("wrong-key", "10.1.1.1") is False
    assert [e["event"] for e in audit_lines(cwd)] == ["earlier", "auth_failure"]
    assert stat.S_IMODE(os.stat("security_audit.log").st_mode) == 0o644


def test_details_referring_back_to_the_manager_are_collected():
    import gc
    import weakref

    class Marker:
        pass

    m = make(L.DEVELOPMENT)
    details = {"manager": m, "marker": Marker()}
    gone = weakref.ref(details["marker"])
    with pytest.raises(TypeError):  # JSON cannot hold them; the entry stays in memory
        m._audit("ip_blocked", details, "admin")
    assert m._audit_log[0]["details"] is details
    del m, details
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("name,value,error,after", [
    ("_max_audit_log", 10 ** 30, None, 2 ** 63 - 1),
    ("_max_audit_log", -3, None, -3),
    ("_max_audit_log", "10", TypeError, 1000),
    ("_max_ip_rate_limiters", 0, ValueError, 10000),
    ("_max_ip_rate_limiters", 2.9, None, 2),
    ("_health_check_interval", None, TypeError, 30),
])
def test_hostile_settings(name, value, error, after):
    m = make(L.DEVELOPMENT)
    if error:
        with pytest.raises(error):
            setattr(m, name, value)
    else:
        setattr(m, name, value)
    assert getattr(m, name) == after
    m._audit("ip_blocked", {"ip": "x"}, "admin")
    assert len(m._audit_log) == (0 if after == -3 else 1)


def test_deeply_nested_details_are_refused_cleanly():
    m = make(L.DEVELOPMENT)
    deep = cur = {}
    for _ in range(100000):
        cur["a"] = cur = {}
    with pytest.raises(RecursionError):
        m._audit("auth_failure", deep)  # printed events show the mapping: repr refuses first
    with pytest.raises(RecursionError):
        m._audit("ip_blocked", deep)
    assert events(m) == ["auth_failure", "ip_blocked"]
