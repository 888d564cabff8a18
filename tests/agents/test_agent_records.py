"""The agent's security records and settings: trusted agents, the bounded
security log, IP lists, the bind address and the settings check, text
cleaning, keys and key files, and the connection table's bookkeeping."""
import collections
import datetime
import json
import logging
import os
import socket
import stat
import subprocess
import threading
import time

import numpy as np
import pytest

import Veskarim
from Veskarim import SecurityLevel as SL, TrustLevel as TL
from wirehelp import agent, events, read_frame  # noqa: F401


# ---- trusted agents and the security log ----------------------------------------------------------

def test_local_is_never_trusted(agent, capsys):
    agent.add_trusted_agent("local", "t")
    agent._add_trusted_agent("local", "t", TL.FULL, "shared_secret")
    assert capsys.readouterr().out.splitlines() == ["[❌] Cannot add 'local' as trusted agent"] * 2
    assert agent.trusted_agents == {} and agent.security_log == []


@pytest.mark.parametrize("call, level, source, details", [
    (lambda a: a._add_trusted_agent("p", "tok"), TL.STANDARD, "manual",
     {"agent_id": "p", "trust_level": "STANDARD", "source": "manual"}),
    (lambda a: a._add_trusted_agent("p", "tok", TL.FULL, "shared_secret"), TL.FULL, "shared_secret",
     {"agent_id": "p", "trust_level": "FULL", "source": "shared_secret"}),
    (lambda a: a._add_trusted_agent("p", "tok", trust_level=TL.BASIC, source="auto_discovery"), TL.BASIC,
     "auto_discovery", {"agent_id": "p", "trust_level": "BASIC", "source": "auto_discovery"}),
    # a hand registration is a full entry at STANDARD, never a level-less one read as BASIC
    (lambda a: a.add_trusted_agent("p", "tok"), TL.STANDARD, "manual", {"agent_id": "p"}),
])
def test_trusted_agent_entries(agent, call, level, source, details):
    before = datetime.datetime.now()
    call(agent)
    e = agent.trusted_agents["p"]
    assert list(e) == ["token", "trust_level", "added_at", "added_by", "last_seen", "successful_connections",
                       "failed_connections"]
    assert (e["token"], e["trust_level"], e["added_by"], e["successful_connections"], e["failed_connections"]) == (
        "tok", level, source, 0, 0)
    assert before <= e["added_at"] <= e["last_seen"] <= datetime.datetime.now()
    assert agent.security_log[-1]["event"] == "trusted_agent_added" and agent.security_log[-1]["details"] == details


def test_adding_again_replaces_the_entry_in_its_place(agent):
    agent._add_trusted_agent("a", "1", TL.FULL)
    agent._add_trusted_agent("b", "2")
    agent.add_trusted_agent("a", "3")
    assert list(agent.trusted_agents) == ["a", "b"] and agent.trusted_agents["a"]["token"] == "3"
    assert agent.trusted_agents["a"]["trust_level"] == TL.STANDARD
    with pytest.raises(TypeError):
        agent._add_trusted_agent("c", "t", "FULL")


def test_the_trusted_table_is_bounded_and_drops_automatic_peers_first(agent, capsys):
    agent._add_trusted_agent("manual-peer", "t", TL.FULL, "shared_secret")
    for i in range(10000):
        agent._add_trusted_agent(f"auto-{i}", "", TL.BASIC, "auto_discovery")
    capsys.readouterr()
    table = agent.trusted_agents
    assert len(table) == 10000 and "manual-peer" in table and "auto-0" not in table and "auto-9999" in table


@pytest.mark.parametrize("count", [1000, 1001, 1500])
def test_the_security_log_keeps_the_newest_thousand(agent, count):
    for i in range(count):
        agent._log_security_event("e", {"i": i})
    log = agent.security_log
    assert len(log) == min(count, 1000)
    assert log[0]["details"] == {"i": max(0, count - 1000)} and log[-1]["details"] == {"i": count - 1}
    assert list(log[0]) == ["timestamp", "event", "details"]
    assert datetime.datetime.fromisoformat(log[-1]["timestamp"]) <= datetime.datetime.now()


def test_security_events_from_many_threads_are_all_kept(agent):
    def work(k):
        for i in range(200):
            agent._log_security_event(f"t{k}", {})
    ts = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert len(agent.security_log) == 800 and agent.security_log[0]["details"] == {}


# ---- the interaction log ------------------------------------------------------------------------------

def fold_zone():
    """A zone whose clocks went back half an hour ago, so that the present wall
    time is the second pass of a repeated hour (local time near noon, so the
    rule stays on one day). Summer time starts on the year's first day, or in
    autumn of the year before when the change back falls in the first days (the
    host looks a day back for the change)."""
    now = time.time()
    k = 12 - time.gmtime(now).tm_hour  # hours east of UTC in standard time
    local = now + k * 3600
    end = time.gmtime(local + 1800)  # the change back, on the summer clock
    start = 0 if end.tm_yday > 2 else 300
    return (f"XST{-k}XDT{-(k + 1)},{start}/0,"
            f"{end.tm_yday - 1}/{end.tm_hour}:{end.tm_min:02d}:{end.tm_sec:02d}")


@pytest.fixture
def zone():
    old = os.environ.get("TZ")

    def set_zone(tz):
        os.environ["TZ"] = tz
        time.tzset()

    yield set_zone
    if old is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = old
    time.tzset()


@pytest.mark.parametrize("tz, fold", [("UTC0", 0), ("XST-5:30", 0), ("XST8XDT7,M3.2.0,M11.1.0", 0),
                                      (fold_zone, 1)])
def test_interaction_timestamps_are_the_hosts_local_now(agent, zone, tz, fold):
    zone(tz() if callable(tz) else tz)
    before = datetime.datetime.now()
    assert before.fold == fold  # the zone is what the case says
    agent._log_interaction("p", "prediction", 0.5)
    after = datetime.datetime.now()
    stamp = agent.get_communication_log("p")[-1]["timestamp"]
    assert type(stamp) is datetime.datetime and stamp.tzinfo is None
    assert before <= stamp <= after and stamp.fold == fold
    # the same instant as the system clock read through the host
    assert abs(stamp.timestamp() - time.time()) < 60


class LogSubclass(dict):
    pass


@pytest.mark.parametrize("make", [dict, collections.OrderedDict, LogSubclass])
def test_the_interaction_log_keeps_the_newest_records_of_the_most_recent_agents(agent, make):
    log = agent.agent_comm_log = make()
    for i in range(1001):
        agent._log_interaction("p", "prediction", i, {"i": i} if i % 2 else None)
    records = log["p"]
    assert type(records) is list and len(records) == 1000
    assert [r["confidence"] for r in records] == list(range(1, 1001))
    assert list(records[0]) == ["timestamp", "type", "confidence", "details"]
    assert (records[0]["type"], records[0]["details"], records[1]["details"]) == ("prediction", {"i": 1}, None)
    assert all(a["timestamp"] <= b["timestamp"] for a, b in zip(records, records[1:]))
    # An entry that is not a list is carried over into one.
    log["t"] = ({"old": True},)
    agent._log_interaction("t", "failure", 0)
    assert type(log["t"]) is list and log["t"][0] == {"old": True} and log["t"][1]["type"] == "failure"
    for i in range(999):
        agent._log_interaction(f"a{i}", "prediction", 0.1)
    # "p" was the least recent of 1001 agents; logging "a0" again makes it the most recent.
    assert len(log) == 1000 and "p" not in log and list(log)[:2] == ["t", "a0"]
    agent._log_interaction("a0", "prediction", 0.2)
    agent._log_interaction("new", "prediction", 0.3)
    assert type(log) is make and agent.agent_comm_log is log
    assert len(log) == 1000 and "t" not in log and list(log)[-2:] == ["a0", "new"]
    assert [r["confidence"] for r in log["a0"]] == [0.1, 0.2]
    assert agent.get_communication_log("a0", 1) == log["a0"][-1:]


def test_interactions_logged_from_many_threads_are_all_kept(agent):
    def work(k):
        for i in range(300):
            agent._log_interaction(f"p{i % 3}", "prediction", k)
    ts = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    log = agent.get_communication_log()
    assert sorted(log) == ["p0", "p1", "p2"] and all(len(r) == 400 for r in log.values())
    for k in range(4):
        assert sum(r["confidence"] == k for rs in log.values() for r in rs) == 300


# ---- IP lists, bind address, settings check ---------------------------------------------------------

def test_ip_list_edits_record_an_event_each_time(agent):
    agent.add_blocked_ip("10.0.0.1")
    agent.add_blocked_ip("10.0.0.1")
    agent.add_allowed_ip("10.0.0.01")
    agent.remove_allowed_ip("1.2.3.4")
    agent.remove_blocked_ip("10.0.0.1")
    agent.add_allowed_ip("")
    assert agent.blocked_ips == set() and agent.allowed_ips == {"10.0.0.01", ""}
    assert events(agent) == ["ip_blocked", "ip_blocked", "ip_allowed", "ip_removed_from_allow",
                             "ip_removed_from_block", "ip_allowed"]
    assert [e["details"] for e in agent.security_log][:2] == [{"ip": "10.0.0.1"}] * 2
    agent.allowed_ips = ["a", "b"]
    assert agent.allowed_ips == {"a", "b"}
    with pytest.raises(TypeError):
        agent.add_allowed_ip(5)


@pytest.mark.parametrize("bind_host, level, expected", [
    ("192.168.1.5", SL.HARDENED, "192.168.1.5"), ("", SL.DEVELOPMENT, "127.0.0.1"), (None, SL.STAGING, "127.0.0.1"),
    (None, SL.PRODUCTION, "0.0.0.0"), (None, None, "0.0.0.0"), ("0.0.0.0", SL.DEVELOPMENT, "0.0.0.0"),
])
def test_bind_host(agent, bind_host, level, expected):
    agent.bind_host, agent.security_level = bind_host, level
    assert agent._get_bind_host() == expected


NO_TLS = "Bound to 0.0.0.0 without SSL — all interfaces exposed unencrypted"
EMPTY_PROD = ("allowed_ips is empty in prod mode with 0.0.0.0 binding — external peers will be denied. "
              "Add trusted peer IPs via add_allowed_ip()")
EMPTY_DEV = ("allowed_ips is empty — all external IPs currently permitted. Consider populating allowed_ips for "
             "production deployments.")
NO_LEVEL = ("allowed_ips is empty and no security_level is set with 0.0.0.0 binding — external peers will be denied. "
            "Set a security_level or add trusted peer IPs via add_allowed_ip()")
NO_KEY = "[!] No secret_key configured — HMAC signing disabled"


@pytest.mark.parametrize("bind_host, level, ssl, allowed, key, warnings", [
    ("0.0.0.0", SL.PRODUCTION, False, [], None, [NO_TLS, EMPTY_PROD, NO_KEY]),
    # the level's default address is judged too: PRODUCTION binds every interface
    (None, SL.PRODUCTION, False, [], None, [NO_TLS, EMPTY_PROD, NO_KEY]),
    (None, SL.HARDENED, True, [], "k", [EMPTY_PROD.replace("prod", "hardened")]),
    ("0.0.0.0", SL.STAGING, True, [], "k", [EMPTY_DEV]),
    (None, SL.DEVELOPMENT, False, [], None, [NO_KEY]),
    (None, None, True, [], "k", [NO_LEVEL]),
    ("0.0.0.0", SL.PRODUCTION, True, ["10.0.0.2"], "k", []),
    ("127.0.0.1", None, False, [], b"", [NO_KEY]),
])
def test_settings_check(agent, capsys, caplog, bind_host, level, ssl, allowed, key, warnings):
    agent.bind_host, agent.security_level, agent.enable_ssl, agent.secret_key = bind_host, level, ssl, key
    agent.allowed_ips = allowed
    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        agent._validate_security_config()
    lines = ["[⚠️] SECURITY CONFIG: " + w for w in warnings]
    assert capsys.readouterr().out.splitlines() == lines
    assert [r.getMessage() for r in caplog.records] == lines
    assert [(e["event"], e["details"]) for e in agent.security_log] == [
        ("security_config_warning", {"warning": w}) for w in warnings]


def test_settings_are_typed(agent):
    agent.security_level = "prod"
    assert agent.security_level is SL.PRODUCTION
    for name, value in [("security_level", 3.5), ("bind_host", 5), ("max_message_size", "big")]:
        with pytest.raises(TypeError):
            setattr(agent, name, value)
    assert (agent.max_message_size, agent.CHUNK_SIZE, agent.connection_timeout, agent.max_requests_per_minute,
            agent.min_trust_level_for_auto_add, agent.temporary_agent_id) == (10485760, 8192, 15, 40, TL.STANDARD,
                                                                              None)
    assert agent.MSG_TYPES["AGENT_INFO"] == 9 and agent.MSG_TYPES["DISCONNECT"] == 12
    # The rate windows are the agent's own records, shown as copies.
    assert agent.request_timestamps == {} and agent.connection_timestamps == []


@pytest.mark.parametrize("given, member", [("PRODUCTION", SL.PRODUCTION), ("DEVELOPMENT", SL.DEVELOPMENT),
                                           ("hardened", SL.HARDENED), ("staging", SL.STAGING)])
def test_a_level_is_named_by_its_member_name_or_value(agent, given, member):
    # The pipeline's and the deployment's callers name a level by its member name.
    agent.security_level = given
    assert agent.security_level is member


def test_an_unknown_level_name_is_refused(agent):
    with pytest.raises(TypeError, match="security_level must be SecurityLevel or None"):
        agent.security_level = "Production"


# ---- text cleaning ------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, amount, expected", [
    ("a\x00b\x1bc\td\r\n", 1000, "abc\td\r\n"),
    ("\x7f\x85é\U0001F600", 1000, "\x7f\x85é\U0001F600"),
    ("x" * 1500, 1000, "x" * 1000),
    ("\x00" * 10 + "abc", 3, "abc"),
    ("abc", 0, ""),
    ("abcdef", -2, "abcd"),
    ("ab\ud800c", 3, "ab\ud800"),
    (12345, 1, "12345"),
    (None, 1, "None"),
    (True, 1, "True"),
    ([1, "\x00"], 1, "[1, '\\x00']"),
])
def test_sanitize_input(agent, text, amount, expected):
    assert agent._sanitize_input(text, amount) == expected


def test_sanitize_structured_and_one_level_cleaning(agent):
    arr = np.zeros(3)
    got = agent._sanitize_structured({"t": ["a\x01", ("b\x02", 7)], "n": None, "x" * 3: "y" * 2000})
    assert got == {"t": ["a", ("b", 7)], "n": None, "xxx": "y" * 1000} and isinstance(got["t"][1], tuple)
    assert agent._sanitize_structured(arr) is arr
    assert agent._sanitize_arrays_and_dicts("x" * 1500) == "x" * 1500
    numeric = [[0.1, 0.2], [0.3, 0.4]]
    assert agent._sanitize_arrays_and_dicts(numeric) is numeric
    assert agent._sanitize_arrays_and_dicts(["t1\x00", 5, ["x\x00"]]) == ["t1", 5, ["x\x00"]]
    assert agent._sanitize_arrays_and_dicts({"Work": 0, "Note": "a\x07"}) == {"Work": 0, "Note": "a"}
    assert agent._sanitize_arrays_and_dicts(arr) is arr
    deep = []
    for _ in range(600):
        deep = [deep]
    with pytest.raises(ValueError):
        agent._sanitize_structured(deep)
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        agent._sanitize_structured(loop)


@pytest.mark.parametrize("data", [
    [], [1, 2.5], [[1, 2], [3, 4]], [True, 1], [[1, 2], [3]], [1, "a"], ["1", "2"], [True, False], [1, None],
    [1 + 2j], [[[]]], [2**70], "text", 5, [np.float32(1)], [[1], [[2]]],
])
def test_looks_numeric_follows_numpy(agent, data):
    try:
        expected = np.asarray(data).dtype.kind in "iufc"
    except Exception:
        expected = False
    assert agent._looks_numeric(data) is expected


# ---- keys and key files ------------------------------------------------------------------------------

def test_generated_keys_and_tokens(agent):
    made = [agent._generate_secret_key() for _ in range(3)] + [agent._generate_auth_token() for _ in range(3)]
    assert len(set(made)) == 6
    assert all(len(k) == 64 and set(k) <= set("0123456789abcdef") for k in made)


def test_rsa_keys_and_pem_files(tmp_path):
    pem, bits, exponent = Veskarim._testing.agent_make_key()
    assert (bits, exponent) == (2048, 65537) and pem.startswith(b"-----BEGIN PRIVATE KEY-----\n")
    path = tmp_path / "server.key"
    Veskarim._testing.agent_save_pem(str(path), pem)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600 and path.read_bytes() == pem
    out = subprocess.run(["openssl", "pkey", "-in", str(path), "-noout", "-text"], capture_output=True, text=True)
    assert out.returncode == 0 and "2048 bit" in out.stdout and "65537" in out.stdout
    # a longer file is replaced whole; an empty one stays empty
    path.write_bytes(b"x" * 10000)
    Veskarim._testing.agent_save_pem(str(path), b"short")
    assert path.read_bytes() == b"short"
    Veskarim._testing.agent_save_pem(str(tmp_path / "empty.pem"), b"")
    assert (tmp_path / "empty.pem").read_bytes() == b""
    with pytest.raises(FileNotFoundError):
        Veskarim._testing.agent_save_pem(str(tmp_path / "missing" / "ca.key"), b"x")
    assert not (tmp_path / "missing").exists() and sorted(p.name for p in tmp_path.iterdir()) == ["empty.pem",
                                                                                                  "server.key"]


# ---- the connection table -----------------------------------------------------------------------------

@pytest.mark.parametrize("host, port, expected", [
    ("127.0.0.1", 5555, True), ("127.0.0.1", 5556, False), ("localhost", 5555, False),
])
def test_duplicate_connections(agent, host, port, expected):
    assert agent._is_duplicate_connection("127.0.0.1", 5555) is False
    agent.remote_agents["p"] = {"host": "127.0.0.1", "port": 5555}
    assert agent._is_duplicate_connection(host, port) is expected


def test_a_dead_socket_forgets_only_its_first_peer(agent, capsys):
    s = object()
    agent.remote_agents.update({"a": {"sock": None}, "b": {"sock": s}, "c": {"sock": s}})
    agent._remove_dead_socket(s)
    agent._remove_dead_socket(object())
    assert list(agent.remote_agents) == ["a", "c"]
    assert capsys.readouterr().out.splitlines() == ["[=] Removing dead connection to b"]


def test_disconnect_says_goodbye_closes_and_forgets(agent, capsys):
    a, b = socket.socketpair()
    with b:
        agent.remote_agents["peer"] = {"sock": a, "host": "h", "port": 1}
        agent.disconnect_agent("peer")
        assert read_frame(b) == b'\x00\x00\x00\x0c{"type": 12}' and a.fileno() == -1
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == ["[===] Removing Agent id: peer", "🔌 Disconnected from agent peer"]
    assert "peer" not in agent.remote_agents
    agent.disconnect_agent("nobody")
    assert capsys.readouterr().out == ""


def test_disconnect_forgets_even_when_the_goodbye_fails(agent, capsys):
    agent.remote_agents["local"] = {"sock": None, "host": "localhost", "port": 5555}
    a, b = socket.socketpair()
    a.close()
    b.close()
    agent.remote_agents["dead"] = {"sock": a, "host": "h", "port": 2}
    agent.disconnect_agent("local")
    agent.disconnect_agent("dead")
    out = capsys.readouterr().out.splitlines()
    assert agent.remote_agents == {}
    assert "[⚠️] The goodbye to agent local was not delivered" in out and "🔌 Disconnected from agent local" in out
    assert "[⚠️] The goodbye to agent dead was not delivered" in out and "🔌 Disconnected from agent dead" in out


def test_agent_info_never_carries_the_shared_token(agent, capsys, caplog):
    agent.auth_token = "shared-secret"
    agent.secret_key = "k"
    a, b = socket.socketpair()
    with a, b, caplog.at_level(logging.INFO, logger="Veskarim"):
        before = datetime.datetime.now().timestamp()
        agent._send_agent_info(a)
        msg = json.loads(read_frame(b)[4:])
    assert sorted(msg) == ["agent_id", "agent_name", "capabilities", "signature", "timestamp", "type"]
    assert msg["type"] == 9 and msg["agent_name"] == "agent_memory" and isinstance(msg["agent_id"], int)
    assert msg["capabilities"] == ["prediction", "memory_sync", "ensemble"] and msg["timestamp"] >= before
    assert "shared-secret" not in caplog.text
    assert "[==] Sent agent info for authentication" in capsys.readouterr().out.splitlines()
    agent._send_agent_info(None)
    assert capsys.readouterr().out.splitlines()[-1] == "[==] Sent agent info for authentication"
