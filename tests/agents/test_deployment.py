"""CohesiveAgentDeployment's construction, settings and tables, its discovery
helpers (trusted networks against ipaddress, signatures against hmac over
json.dumps(sort_keys=True), the per-address rate limit, the local addresses
against the socket module), the known-peers files against json.dump(indent=2),
the peer list and status over the pipeline's agent, the argument binding of
its operations, and the health monitor on a real event loop."""
import ast
import asyncio
import hashlib
import hmac
import inspect
import ipaddress
import json
import logging
import os
import shutil
import socket
import time

import pytest

import Veskarim
from peerhelp import free_port

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
TOKEN16 = "cluster-token-16"


@pytest.fixture(scope="module")
def pipe():
    return Veskarim.IntegratedPipeline(memory_name="deployment")


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A working folder with the flows' label file; no discovery secret in the environment."""
    shutil.copy(os.path.join(DATA, "flows_titles.csv"), tmp_path / "labels.csv")
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("DISCOVERY_SECRET", raising=False)
    return tmp_path


def make(pipe, **kw):
    return Veskarim.CohesiveAgentDeployment(pipe, "mem", "labels.csv", "title", "label", **kw)


# ---- construction -----------------------------------------------------------------------------

@pytest.mark.parametrize("level, want", [
    ("HARDENED", "HARDENED"), ("DEVELOPMENT", "DEVELOPMENT"), ("STAGING", "STAGING"),
    ("prod", "PRODUCTION"), ("hardened", "PRODUCTION"), ("Production", "PRODUCTION"), ("anything", "PRODUCTION"),
])
def test_security_level_names_resolve_exactly(pipe, work, level, want):
    d = make(pipe, security_level=level)
    member = Veskarim.SecurityLevel[want]
    assert d.resolved_level is member
    assert pipe.security_level is member and pipe.distribution.security_level is member
    assert d.async_manager.security_level is member
    assert list(d.security_map) == ["DEVELOPMENT", "STAGING", "PRODUCTION", "HARDENED"]


def test_construction_builds_its_components(pipe, work):
    d = make(pipe)
    assert d.pipeline is pipe and pipe.autonomous is True
    assert isinstance(d.manager, Veskarim.PipelinePredictionManager) and set(d.manager.label_map) == {
        "break", "coding", "email", "meeting"}
    assert isinstance(d._peer_agent, Veskarim.ConsecutivePeerAgent)
    assert d._peer_agent.peer_id == pipe.memory_name and d._peer_agent.manager is d.manager
    am = d.async_manager
    assert isinstance(am, Veskarim.PipelineAsyncManager) and am.prediction_manager is d.manager
    assert (am.max_workers, am.default_timeout, am.max_retries) == (4, 30, 3)
    assert isinstance(d.result_queue, Veskarim.AsyncResultQueue)
    assert d.worker_pool.result_queue is d.result_queue and d.worker_pool.num_workers == 4
    assert (d.discovery_enabled, d.discovery, d.peer_discovery_broadcast,
            d.discovery_broadcast_only_trusted_network) == (True, True, True, True)
    assert (d.enable_peers, d.attempt, d.max_attempts, d.discovery_rate_limit) == (True, 0, 3, 5)
    assert d._peer_tasks == [] and d.identified_peers == [] and d._connecting_to == set()
    assert len(d._known_peers) == 0 and len(d._discovery_requests) == 0
    assert d._shutdown_event.is_set() is False
    assert d.trusted_networks is None


@pytest.mark.parametrize("port, want", [(5555, 5555), (6000, 6000), (5555.9, 5555), (-3.7, -3)])
def test_discovery_port_and_fallback_port(pipe, work, port, want):
    d = make(pipe, peer_discovery_port=port)
    assert d.peer_discovery_port == want and d._peer_agent.port == want + 100


@pytest.mark.parametrize("kw, want", [
    ({}, ("peer_config.json", "consecutive_peers.json")),
    ({"peer_config": None, "consecutive_peer_config": ""}, (None, "consecutive_peers.json")),
    ({"peer_config": "mine.json", "consecutive_peer_config": "fallbacks.json"}, ("mine.json", "fallbacks.json")),
])
def test_file_names(pipe, work, kw, want):
    d = make(pipe, **kw)
    assert (d.peer_config_name, d.consecutive_peer_config) == want


@pytest.mark.parametrize("kw, name", [
    ({"security_level": Veskarim.SecurityLevel.HARDENED}, "security_level"),
    ({"trusted_networks": ("10.0.0.0/8",)}, "trusted_networks"),
    ({"secret_key": b"bytes"}, "secret_key"),
    ({"shared_auth_token": 12345}, "shared_auth_token"),
    ({"peer_discovery_port": "5555"}, "peer_discovery_port"),
])
def test_argument_types_are_refused_before_any_change(pipe, work, kw, name):
    pipe.autonomous = False
    with pytest.raises(TypeError, match=name):
        make(pipe, **kw)
    assert pipe.autonomous is False
    with pytest.raises(TypeError, match="memory_name"):
        Veskarim.CohesiveAgentDeployment(pipe, None, "labels.csv", "title", "label")


def test_shared_token_of_16_characters_becomes_the_only_key(pipe, work, capsys):
    am_before = make(pipe).async_manager
    assert len(am_before.api_key_manager.keys) >= 0
    d = make(pipe, shared_auth_token=TOKEN16)
    assert "[🔑] Using shared auth token for entire cluster" in capsys.readouterr().out
    keys = d.async_manager.api_key_manager.keys
    assert len(keys) == 1
    (record,) = keys.values()
    assert record["metadata"] == {"type": "shared", "source": "cluster"}
    assert d.async_manager.api_key_manager.validate_key(TOKEN16)
    assert d.get_api_key() == TOKEN16 and d.async_manager._default_api_key == TOKEN16


def test_a_refused_token_changes_nothing(pipe, work, capsys):
    agent = pipe.distribution
    agent.auth_token, agent.secret_key = "agent-token-before", "agent-secret-before"
    pipe.autonomous = False
    with pytest.raises(Veskarim.SecurityError, match=r"^\[-\] Provided key must be a string of at least 16 characters$"):
        make(pipe, shared_auth_token="x" * 15, security_level="HARDENED")
    assert (agent.auth_token, agent.secret_key) == ("agent-token-before", "agent-secret-before")
    assert pipe.autonomous is False
    assert "Using shared auth token" not in capsys.readouterr().out


def test_an_empty_token_counts_as_none(pipe, work, capsys):
    d = make(pipe, shared_auth_token="")
    assert "shared auth token" not in capsys.readouterr().out
    assert d.get_api_key() != ""


def test_without_secret_key_the_fallback_peer_gets_a_random_one(pipe, work, capsys):
    a, b = make(pipe), make(pipe)
    assert isinstance(a._peer_agent, Veskarim.ConsecutivePeerAgent)
    # Two deployments sign alike only when they share a secret: their fresh ones differ.
    msg = {"type": "ping", "timestamp": 1.0}
    assert a._peer_agent._sign_message(msg) != b._peer_agent._sign_message(msg)
    c = make(pipe, secret_key="shared-fallback-key")
    e = make(pipe, secret_key="shared-fallback-key")
    assert c._peer_agent._sign_message(msg) == e._peer_agent._sign_message(msg)
    assert "shared-fallback-key" not in capsys.readouterr().out


@pytest.mark.parametrize("env, setting, want", [
    ("env-secret", None, "env-secret"),
    ("env-secret", "setting-secret", "env-secret"),
    ("", "setting-secret", "setting-secret"),
    (None, "setting-secret", "setting-secret"),
    ("", None, None),
    (None, None, None),
])
def test_discovery_secret(pipe, work, monkeypatch, caplog, env, setting, want):
    if env is not None:
        monkeypatch.setenv("DISCOVERY_SECRET", env)
    monkeypatch.setattr(Veskarim, "DEFAULT_DISCOVERY_SECRET", setting)
    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        d = make(pipe)
    assert d.discovery_secret == want
    off = [r for r in caplog.records if "discovery is off" in r.getMessage()]
    assert len(off) == (1 if want is None else 0)
    if want is None:
        assert d._verify_signature({"a": 1, "signature": "0" * 64}) is False
        with pytest.raises(RuntimeError, match="discovery is off"):
            d._sign_message({"a": 1})


def test_no_discovery_secret_is_built_in():
    assert Veskarim.DEFAULT_DISCOVERY_SECRET is None


# ---- discovery helpers ------------------------------------------------------------------------

def trusted_by_ipaddress(nets, ip):
    try:
        a = ipaddress.ip_address(ip)
        for n in nets:
            if a in ipaddress.ip_network(n, strict=True):
                return True
        return False
    except Exception:
        return False


@pytest.mark.parametrize("nets, addresses", [
    (None, ["127.0.0.1", "10.0.0.1"]),
    (["127.0.0.1/32", "192.168.1.0/24"], ["192.168.1.77", "127.0.0.1", "192.168.2.1", "localhost", "::1", ""]),
    (["10.0.0.0/8", "not a network", "192.168.1.0/24"], ["10.1.2.3", "192.168.1.5"]),
    (["192.168.1.1/24"], ["192.168.1.1", "192.168.1.2"]),
    (["192.168.1.10"], ["192.168.1.10", "192.168.1.11"]),
    (["fd00::/8", "0.0.0.0/0"], ["fd12::1", "8.8.8.8", "2001:db8::1", "1.2.3.4.5"]),
    (["10.0.0.0/255.0.0.0", "172.16.0.0/0.15.255.255"], ["10.9.9.9", "172.20.1.1", "172.32.0.1"]),
])
def test_trusted_networks_as_ipaddress_reads_them(pipe, work, nets, addresses):
    d = make(pipe, trusted_networks=nets)
    for ip in addresses:
        assert d._is_trusted_network(ip) is trusted_by_ipaddress(nets or [], ip), ip
    with pytest.raises(TypeError, match="client_ip"):
        d._is_trusted_network(None)


SECRET = "discovery-secret-ünïcode"

MESSAGES = [
    {"type": "DISCOVERY_RESPONSE", "version": "1.0", "port": 5555, "requires_auth": True, "timestamp": 1700000000.25},
    {"z": {"b": [1, 2.0, {"y": None, "x": False}], "a": "ü€😀"}, "a": 1e16, "m": 1e-05, "n": -0.0, "i": 10 ** 20},
    {"nan": float("nan"), "inf": [float("inf"), float("-inf")], "ctl": "\x00\n\t\"\\/"},
    {},
]


@pytest.fixture
def signer(pipe, work, monkeypatch):
    monkeypatch.setenv("DISCOVERY_SECRET", SECRET)
    return make(pipe)


@pytest.mark.parametrize("message", MESSAGES)
def test_sign_message_is_hmac_over_sorted_json(signer, message):
    want = hmac.new(SECRET.encode(), json.dumps(message, sort_keys=True).encode(), hashlib.sha256).hexdigest()
    assert signer._sign_message(message) == want


def test_sign_message_refusals(signer):
    for bad in (b"{}", json.dumps({"a": 1}), [("a", 1)], None):
        with pytest.raises(TypeError, match="message"):
            signer._sign_message(bad)
    with pytest.raises(TypeError):
        signer._sign_message({"a": object()})  # no fallback for values without a JSON form
    with pytest.raises(TypeError):
        signer._sign_message({"a": 1, 2: "b"})  # keys that cannot be sorted together


def test_verify_signature(signer):
    base = dict(MESSAGES[0])
    signed = dict(base, signature=signer._sign_message(base))
    # Any member order verifies; the signature ends up last and the content stays.
    reordered = {k: signed[k] for k in reversed(list(signed))}
    assert signer._verify_signature(reordered) is True
    assert list(reordered)[-1] == "signature" and reordered == signed
    for key, value in (("port", 5556), ("timestamp", 1700000000.5), ("type", "DISCOVERY_RESPONSf"),
                       ("signature", "0" * 64), ("extra", 1)):
        altered = dict(signed, **{key: value})
        assert signer._verify_signature(altered) is False, key
    assert signer._verify_signature(base) is False
    # A peer's reply read back from its datagram verifies the same.
    assert signer._verify_signature(json.loads(json.dumps(signed))) is True
    with pytest.raises(TypeError):
        signer._verify_signature(dict(base, signature=5))
    with pytest.raises(TypeError):
        signer._verify_signature(dict(base, signature="é" * 64))
    with pytest.raises(TypeError, match="message"):
        signer._verify_signature(json.dumps(signed))


def test_discovery_response(pipe, work):
    d = make(pipe, peer_discovery_port=6010)
    before = time.time()
    r = d._create_discovery_response()
    assert list(r) == ["type", "version", "port", "requires_auth", "timestamp"]
    assert r["type"] == "DISCOVERY_RESPONSE" and r["version"] == "1.0" and r["port"] == 6010
    assert r["requires_auth"] is True and before <= r["timestamp"] <= time.time()


def test_rate_limits_of_two_addresses(pipe, work, caplog):
    d = make(pipe)
    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        for _ in range(5):
            assert d._check_discovery_rate_limit("192.168.1.7") is True
            assert d._check_discovery_rate_limit("192.168.1.8") is True
        assert d._check_discovery_rate_limit("192.168.1.7") is False
        assert d._check_discovery_rate_limit("192.168.1.7") is False
    warned = [r.getMessage() for r in caplog.records if "rate limit" in r.getMessage()]
    assert warned == ["[=] Discovery rate limit exceeded for 192.168.1.7"] * 2
    assert len(d._discovery_requests["192.168.1.7"]) == 5  # refusals are not recorded
    # Times 60 s old leave the window: an aged list admits again.
    d._discovery_requests["192.168.1.7"] = [time.time() - 61] * 5
    assert d._check_discovery_rate_limit("192.168.1.7") is True
    assert len(d._discovery_requests["192.168.1.7"]) == 1
    d.discovery_rate_limit = 1
    assert d._check_discovery_rate_limit("192.168.1.7") is False
    with pytest.raises(TypeError, match="client_ip"):
        d._check_discovery_rate_limit(None)


def test_a_flood_of_addresses_keeps_the_table_bounded(pipe, work):
    d = make(pipe)
    d._check_discovery_rate_limit("10.255.255.255")
    for i in range(5000):
        assert d._check_discovery_rate_limit(f"10.0.{i // 256}.{i % 256}") is True
        if i % 1000 == 0:
            d._check_discovery_rate_limit("10.255.255.255")  # recently seen: kept
    assert len(d._discovery_requests) <= 4096
    assert "10.255.255.255" in d._discovery_requests and "10.0.0.1" not in d._discovery_requests
    assert "10.0.19.135" in d._discovery_requests  # the newest stays


def test_local_ips_against_the_socket_module(pipe, work):
    d = make(pipe)
    want = []
    try:
        name = socket.gethostname()
        want.append(socket.gethostbyname(name))
        want.extend(socket.gethostbyname_ex(name)[2])
    except OSError:
        pass
    want.append("127.0.0.1")
    ordered = list(dict.fromkeys(want))
    assert d._get_local_ips() == ordered and d.local_ips == ordered
    assert ordered.count("127.0.0.1") == 1


# ---- files ------------------------------------------------------------------------------------

def test_loaders_without_files(pipe, work, capsys):
    d = make(pipe, peer_config="absent.json")
    capsys.readouterr()
    assert d._load_known_peers() == [("127.0.0.1", 5555), ("127.0.0.1", 5556)]
    assert capsys.readouterr().out == "[==] Loading known peers from config: absent.json\n"
    assert d._load_consecutive_known_peers() == [("127.0.0.1", 5656), ("127.0.0.1", 5655)]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text, want", [
    ('{"known_peers": []}', []),
    ("{}", []),
    ('{"other": 1, "known_peers": [["10.0.0.7", 5555]]}', [["10.0.0.7", 5555]]),
    ('{"known_peers": null}', None),
])
def test_loaders_read_the_files(pipe, work, text, want):
    (work / "kp.json").write_text(text)
    (work / "cp.json").write_text(text)
    d = make(pipe, peer_config="kp.json", consecutive_peer_config="cp.json")
    assert d._load_known_peers() == want and d._load_consecutive_known_peers() == want


@pytest.mark.parametrize("text, error", [("", json.JSONDecodeError), ("[1, 2]", AttributeError)])
def test_loaders_raise_on_bad_files(pipe, work, text, error):
    (work / "kp.json").write_text(text)
    d = make(pipe, peer_config="kp.json")
    with pytest.raises(error):
        d._load_known_peers()
    (work / "dir.json").mkdir()
    with pytest.raises(IsADirectoryError):
        make(pipe, consecutive_peer_config="dir.json")._load_consecutive_known_peers()


@pytest.mark.parametrize("peers", [[], [("10.0.0.7", 5555)], [["host-ü", 1], ["b", 2]], [{"odd": None}]])
def test_save_peer_config_writes_json_dump_indent_2(pipe, work, caplog, peers):
    # The configured file is written: the list the loader reads back.
    for name, kw in (("peer_config.json", {}), ("other.json", {"peer_config": "other.json"}),
                     ("peer_config.json", {"peer_config": None})):
        d = make(pipe, **kw)
        caplog.clear()
        with caplog.at_level(logging.INFO, logger="Veskarim"):
            d.save_peer_config(peers)
        buf = json.dumps({"known_peers": peers}, indent=2)
        assert (work / name).read_text() == buf
        assert oct((work / name).stat().st_mode & 0o777) == oct(0o600)
        assert f"[==] Saved {len(peers)} peers to config" in [r.getMessage() for r in caplog.records]
        if kw.get("peer_config", "") is not None:
            assert d._load_known_peers() == json.loads(buf)["known_peers"]
        (work / name).unlink()


def test_save_peer_config_refusals_touch_no_file(pipe, work):
    d = make(pipe)
    (work / "peer_config.json").write_text('{"known_peers": [["keep", 1]]}')
    for bad in (("a", 1), None):
        with pytest.raises(TypeError, match="peers"):
            d.save_peer_config(bad)
    with pytest.raises(TypeError):
        d.save_peer_config([object()])
    assert json.loads((work / "peer_config.json").read_text()) == {"known_peers": [["keep", 1]]}


# ---- peers, status and keys -------------------------------------------------------------------

def test_list_peers_and_status(pipe, work):
    import datetime

    d = make(pipe)
    agent = pipe.distribution
    own = agent.port
    when = datetime.datetime(2026, 1, 2, 3, 4, 5, 600)
    saved = dict(agent.remote_agents)
    agent.remote_agents.clear()
    try:
        agent.remote_agents.update({
            "local": {"host": "127.0.0.1", "port": 1234},
            "zero": {"host": "10.0.0.1", "port": 0},
            "self": {"host": "127.0.0.1", "port": own},
            "same-port": {"host": "10.0.0.2", "port": own},
            "peer": {"host": "10.0.0.3", "port": 6000, "last_seen": when},
            "trusted": {"host": "10.0.0.4", "port": 6001, "trust": 0.25},
        })
        before = datetime.datetime.now()
        peers = d.list_peers()
        assert [p["agent_id"] for p in peers] == ["peer", "trusted"]
        assert peers[0] == {"agent_id": "peer", "host": "10.0.0.3", "port": 6000, "trust": 1.0,
                            "last_seen": when.isoformat()}
        assert peers[1]["trust"] == 0.25
        assert before <= datetime.datetime.fromisoformat(peers[1]["last_seen"]) <= datetime.datetime.now()
        status = d.get_peers_status()
        assert list(status) == ["connected_peers", "known_peers", "remote_agents"]
        assert status["connected_peers"] == 6
        assert list(status["remote_agents"]) == ["local", "zero", "self", "same-port", "peer", "trusted"]
        assert status["remote_agents"]["trusted"] == {"host": "10.0.0.4", "port": 6001, "trust": 0.25}
        # The known-peer table is the live one.
        status["known_peers"]["10.0.0.3:6000"] = {"host": "10.0.0.3", "port": 6000, "sock": None,
                                                  "last_seen": when, "connected": True}
        assert d._known_peers["10.0.0.3:6000"]["connected"] is True
        assert d._known_peers["10.0.0.3:6000"]["last_seen"] == when
        agent.remote_agents.clear()
        agent.remote_agents["local"] = {}
        assert d.list_peers() == [] and d.get_peers_status()["connected_peers"] == 1
    finally:
        agent.remote_agents.clear()
        agent.remote_agents.update(saved)


def test_queue_stats_and_api_key(pipe, work, caplog):
    d = make(pipe)
    with caplog.at_level(logging.INFO, logger="Veskarim"):
        stats = d.get_queue_stats()
    assert stats == d.result_queue.get_metrics()
    assert "[=] Fetching result queue stats..." in [r.getMessage() for r in caplog.records]
    d.async_manager._default_api_key = None
    assert d.get_api_key() is None


def test_is_server_listening(pipe, work, capsys):
    port = free_port()
    d = make(pipe, peer_discovery_port=port)
    capsys.readouterr()
    assert d._is_server_listening() is False
    assert capsys.readouterr().out == ""
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", port))
        srv.listen()
        assert d._is_server_listening() is True
    assert capsys.readouterr().out == "[=+=] Server is listening!\n"


# ---- argument binding -------------------------------------------------------------------------

@pytest.mark.parametrize("call, error", [
    (lambda d: d._request_peer_prediction_async("a"), r"takes exactly 2 arguments \(1 given\)"),
    (lambda d: d._request_peer_prediction_async("a", "t", "x"), r"takes exactly 2 arguments \(3 given\)"),
    (lambda d: d._request_peer_prediction_async("a", texts="t", agent_id="b"), "multiple values for argument 'agent_id'"),
    (lambda d: d._request_peer_prediction_async("a", text="t"), "unexpected keyword argument 'text'"),
    (lambda d: d.predict_with_peer_consecutive(), r"takes at least 1 argument \(0 given\)"),
    (lambda d: d.predict_with_peer_consecutive("t", None, "advanced", 1), r"takes at most 3 arguments \(4 given\)"),
    (lambda d: d.predict_with_peer_consecutive(api_key=None), "missing required argument 'texts' \\(pos 1\\)"),
    (lambda d: d.predict_with_peer_consecutive("t", method=None), "method must be str, not NoneType"),
    (lambda d: d.predict_with_peer_consecutive("t", api_key=5), "api_key must be str or None, not int"),
    (lambda d: d._health_monitor(1), r"takes exactly 0 arguments \(1 given\)"),
    (lambda d: d._prediction_worker(), r"takes at least 1 argument \(0 given\)"),
])
def test_operations_refuse_arguments_at_the_call(pipe, work, call, error):
    d = make(pipe)
    with pytest.raises(TypeError, match=error):
        call(d)


def shown_signature(method):
    """The parameters after self that help() shows for an operation taking *args and **kwargs
    (its docstring's first line; a plain binding's signature names self's class instead)."""
    head = (inspect.getdoc(method) or " ").splitlines()[0]
    if not head.startswith(method.__name__ + "(self, ") and not head.startswith(method.__name__ + "(self)"):
        return None
    fn = ast.parse(f"def f{head[len(method.__name__):]}: pass").body[0]
    return [a.arg for a in fn.args.args[1:]], len(fn.args.args) - 1 - len(fn.args.defaults)


def test_operations_show_the_parameters_they_bind(pipe, work):
    d = make(pipe)
    shown = {name: shown_signature(getattr(d, name)) for name in vars(Veskarim.CohesiveAgentDeployment)
             if callable(getattr(d, name)) and not name.startswith("__")}
    shown = {name: s for name, s in shown.items() if s is not None}
    assert {"start", "shutdown", "add_peer", "predict_sync", "predict_async", "predict_batch_async"} <= set(shown)
    for name, (params, required) in shown.items():
        method = getattr(d, name)
        too_many = "exactly" if required == len(params) else "at most"
        with pytest.raises(TypeError, match=rf"{name}\(\) takes {too_many} {len(params)} argument"):
            method(*[None] * (len(params) + 1))
        with pytest.raises(TypeError, match=rf"unexpected keyword argument 'not_a_parameter'"):
            method(**dict.fromkeys(params), not_a_parameter=1)
        if required:
            with pytest.raises(TypeError, match=rf"takes (at least|exactly) {required} argument"):
                method()


def test_coroutines_run_nothing_until_awaited(pipe, work, capsys):
    d = make(pipe)
    capsys.readouterr()
    coro = d.predict_with_peer_consecutive("some text")
    assert asyncio.iscoroutine(coro)
    coro.close()
    monitor = d._health_monitor()
    assert asyncio.iscoroutine(monitor)
    monitor.close()
    assert capsys.readouterr().out == ""


# ---- health monitor and the single peer request -----------------------------------------------

def test_health_monitor_ends_at_once_when_the_event_is_set(pipe, work, capsys):
    d = make(pipe, enable_peers=False)
    capsys.readouterr()

    async def main():
        task = asyncio.create_task(d._health_monitor())
        await asyncio.sleep(0)
        d._shutdown_event.set()
        return await asyncio.wait_for(task, 10)

    assert asyncio.run(main()) is None
    assert capsys.readouterr().out == "[💓] Peer health monitor started\n"
    # Already set: it ends after its start line.
    assert asyncio.run(d._health_monitor()) is None
    d._shutdown_event.clear()

    async def cancelled():
        task = asyncio.create_task(d._health_monitor())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())


@pytest.fixture
def fast():
    """Health passes every 30 ms instead of every 30 s."""
    old = Veskarim._testing.deployment_time_scale(0.001)
    yield
    Veskarim._testing.deployment_time_scale(old)


def run_monitor(d, caplog, done):
    """Runs the monitor until done(messages) holds, then sets the event; the messages logged."""
    async def main():
        task = asyncio.create_task(d._health_monitor())
        deadline = asyncio.get_running_loop().time() + 30
        while not done([r.getMessage() for r in caplog.records]):
            assert asyncio.get_running_loop().time() < deadline and not task.done()
            await asyncio.sleep(0.005)
        d._shutdown_event.set()
        return await asyncio.wait_for(task, 10)

    with caplog.at_level(logging.INFO, logger="Veskarim"):
        caplog.clear()
        assert asyncio.run(main()) is None
    return [r.getMessage() for r in caplog.records]


def stats_lines(msgs):
    return [m for m in msgs if m.startswith("[==] Health Check - Stats: {")]


@pytest.mark.parametrize("peers", [False, True])
def test_health_monitor_passes(pipe, work, caplog, fast, peers):
    d = make(pipe, enable_peers=peers)
    msgs = run_monitor(d, caplog, lambda m: len(stats_lines(m)) >= 3)
    assert "'total_requests': 0" in stats_lines(msgs)[0]
    pings = [m for m in msgs if m.startswith("[=+=] Connected peers: ")]
    if peers:
        assert pings[:3] == ["[=+=] Connected peers: 0"] * 3
    else:
        assert pings == []


def test_health_monitor_survives_failing_checks(pipe, work, caplog, fast, monkeypatch):
    d = make(pipe, enable_peers=False)

    def broken(self):
        raise RuntimeError("stats are down")

    monkeypatch.setattr(type(d.async_manager), "get_stats", broken)
    msgs = run_monitor(d, caplog, lambda m: m.count("[❌] Health monitor error: stats are down") >= 3)
    assert stats_lines(msgs) == []
    error = [r for r in caplog.records if r.getMessage().startswith("[❌]")]
    assert all(r.levelno == logging.ERROR for r in error)


def test_shutdown_event_wakes_its_waiters(pipe, work):
    d = make(pipe)
    ev = d._shutdown_event

    async def main():
        waiter = asyncio.create_task(ev.wait())
        await asyncio.sleep(0)
        assert not waiter.done()
        ev.set()
        return await asyncio.wait_for(waiter, 10)

    assert asyncio.run(main()) is True
    assert ev.is_set() and d._shutdown_event.is_set()


def test_request_peer_prediction_async(pipe, work, caplog, monkeypatch):
    d = make(pipe)
    # No connection to that agent: the agent's empty answer, no warning.
    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        assert asyncio.run(d._request_peer_prediction_async("nobody", ["a title"])) is None
    assert not [r for r in caplog.records if "[=-] Peer" in r.getMessage()]

    async def failing(self, agent_id, text, timeout=30.0, callback=None):
        assert timeout == 5
        raise ConnectionResetError("peer went away")

    monkeypatch.setattr(type(pipe.distribution), "request_prediction_async", failing)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="Veskarim"):
        assert asyncio.run(d._request_peer_prediction_async(42, "a title")) is None
    assert [r.getMessage() for r in caplog.records if "[=-] Peer" in r.getMessage()] == [
        "[=-] Peer 42 failed: peer went away"]


def test_tables_and_helpers_from_many_threads(pipe, work, monkeypatch):
    import threading

    monkeypatch.setenv("DISCOVERY_SECRET", SECRET)
    d = make(pipe)
    addresses = [f"192.168.7.{i}" for i in range(50)]
    admitted, errors = [], []
    start = threading.Barrier(8)

    def worker(k):
        try:
            start.wait(10)
            ok = 0
            for i in range(400):
                ip = addresses[(i * 7 + k) % len(addresses)]
                ok += d._check_discovery_rate_limit(ip)
                key = f"10.0.{k}.{i % 5}:5555"
                d._known_peers[key] = {"host": f"10.0.{k}.{i % 5}", "port": 5555, "sock": None,
                                       "last_seen": time.time(), "connected": bool(i % 2)}
                assert d._verify_signature(dict(MESSAGES[0], signature=d._sign_message(MESSAGES[0])))
                d.list_peers()
            admitted.append(ok)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sum(admitted) == 5 * len(addresses)
    assert all(len(d._discovery_requests[ip]) == 5 for ip in addresses)
    assert len(d._known_peers) == 8 * 5


def test_exit_with_work_running(run_python, tmp_path):
    # A monitor left waiting, a worker pool running and the fallback peer's server up
    # when the interpreter ends: the process exits cleanly.
    shutil.copy(os.path.join(DATA, "flows_titles.csv"), tmp_path / "labels.csv")
    code = f"""
import asyncio, Veskarim
pipe = Veskarim.IntegratedPipeline(memory_name="exit")
d = Veskarim.CohesiveAgentDeployment(pipe, "m", "labels.csv", "title", "label", peer_discovery_port={free_port() - 100})
d._peer_agent.start_server()

async def main():
    await d.worker_pool.start(d._prediction_worker)
    asyncio.get_running_loop().create_task(d._health_monitor())
    await asyncio.sleep(0)
    print("RUNNING", flush=True)

loop = asyncio.new_event_loop()
loop.run_until_complete(main())
"""
    r = run_python(code, env={"XDG_DATA_HOME": str(tmp_path / "xdg")})
    assert r.returncode == 0, r.stderr
    assert "RUNNING" in r.stdout and "Traceback" not in r.stderr
