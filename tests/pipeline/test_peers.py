"""Peer controls and the peer menu of the pipeline, with host stand-ins for its
agent: connect_peers (request order, per-peer errors, type errors, a missing
agent built first), get_network_status, broadcast_to_peers (on a worker
thread, errors to the awaiting caller), both shutdowns cancelling pending
tasks, and every branch of the console peer menu (input fed through
builtins.input, lines captured from stdout)."""
import asyncio
import threading
import types

import numpy as np
import pytest

import Veskarim as V
from pipehelp import answers, lines

DEVICE = np.full((2, 2), 0.5)
EXTERNAL = np.full((2, 2), 0.25)


class Agent:
    """The agent operations the pipeline reaches, recording their calls."""

    def __init__(self, connect=None, trust=1.0, alive=(), votes=None, use_async=False):
        self.calls = []
        self.connect = connect or (lambda host, port: True)
        self.query_node = types.SimpleNamespace(peer_trust=trust)
        self.remote_agents = {"local": {"host": "localhost", "port": 5555, "trust": 1.0}}
        self.alive, self.votes, self.use_async = list(alive), votes or {}, use_async
        self._server_started = False

    def connect_to_agent(self, host, port):
        self.calls.append(("connect", host, port))
        answer = self.connect(host, port)
        if answer:
            self.remote_agents[f"peer-{host}"] = {"host": host, "port": port, "trust": 0.5}
        return answer

    def _handle_peer_agent_request(self, probs, attn, ids, type="DevicePeer", agreement=False):
        self.calls.append(("peer", type, agreement))
        return DEVICE if type == "DevicePeer" else EXTERNAL

    def broadcast_ping(self):
        self.calls.append(("ping",))
        return list(self.alive)

    def start_server(self):
        self.calls.append(("start_server",))
        self._server_started = True

    def request_prediction_method(self, agent_id, text):
        self.calls.append(("predict", agent_id, text))
        return {"prediction": "work"}

    def request_ensemble_vote(self, agent_id, text):
        self.calls.append(("vote", agent_id, text))
        return None, self.votes.get(agent_id)

    def print_network_status(self):
        print("STATUS")

    def report_failure(self, agent_id, task_type, reason="unknown"):
        self.calls.append(("failure", agent_id, task_type, reason))

    def get_queue_stats(self):
        return {"queue_size": 0}

    def stop(self):
        self.calls.append(("stop",))

    def stop_server(self):
        self.calls.append(("stop_server",))

    def broadcast(self, message_type, payload, timeout=None):
        self.calls.append(("broadcast", message_type, payload, timeout, threading.get_ident()))
        if payload.get("fail"):
            raise ConnectionError("peer went away")
        return [{"agent": "a", "ok": True}, {"agent": "b", "ok": False}]


@pytest.fixture
def p(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe = V.IntegratedPipeline("peers")
    lines(capsys)
    return pipe


# ---- connect_peers and get_network_status ----------------------------------------------------------

def test_connect_peers_keeps_request_order_and_per_peer_errors(p):
    def connect(host, port):
        if host == "b":
            return None
        if host == "c":
            raise ConnectionRefusedError(111, "Connection refused")
        return {"ok": True}

    p.distribution = agent = Agent(connect)
    got = p.connect_peers([("a", 1), ["b", 2], ("c", 3), ("d", 4)])
    assert got == [{"host": "a", "port": 1, "success": True}, {"host": "b", "port": 2, "success": False},
                   {"host": "c", "port": 3, "success": False, "error": "[Errno 111] Connection refused"},
                   {"host": "d", "port": 4, "success": True}]
    assert [c[1] for c in agent.calls] == ["a", "b", "c", "d"]
    assert p.connect_peers([]) == []


@pytest.mark.parametrize("addresses, error, text", [
    (("a", 1), TypeError, "peer_addresses must be list, not tuple"),
    (None, TypeError, "peer_addresses must be list, not NoneType"),
    ([("a", 1), ("b", 2, 3), ("c", 4)], ValueError, r"too many values to unpack \(expected 2\)"),
    ([("a",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
])
def test_connect_peers_refuses_malformed_requests(p, addresses, error, text):
    p.distribution = agent = Agent()
    with pytest.raises(error, match=text):
        p.connect_peers(addresses)
    assert [c[1] for c in agent.calls] == (["a"] if isinstance(addresses, list) and len(addresses) == 3 else [])


def test_connect_peers_builds_a_missing_agent_first(p):
    p.distribution = None
    got = p.connect_peers([("a", 1)])
    assert isinstance(p.distribution, V.AgentDistributedInference)
    assert "local" in p.distribution.remote_agents and p.distribution.port == p.port
    assert got[0]["success"] is False  # the name "a" does not resolve


def test_network_status_with_and_without_an_agent(p):
    status = p.get_network_status()
    assert list(status) == ["status", "connected_agents", "queue_stats", "mode"]
    assert status["status"] == "active" and status["connected_agents"] == 1 and status["mode"] == "sync"
    assert status["queue_stats"] == p.distribution.get_queue_stats()
    p.distribution = Agent(use_async=True)
    assert p.get_network_status()["mode"] == "async"
    p.distribution = None
    assert p.get_network_status() == {"status": "not_initialized"}


# ---- broadcast_to_peers ----------------------------------------------------------------------------

def test_broadcast_runs_on_a_worker_thread_and_returns_the_agents_answer(p):
    p.distribution = agent = Agent()

    async def go():
        return await p.broadcast_to_peers("hello", {"n": 1}), threading.get_ident()

    got, loop_thread = asyncio.run(go())
    assert got == [{"agent": "a", "ok": True}, {"agent": "b", "ok": False}]
    (_, kind, payload, timeout, thread), = agent.calls
    assert (kind, payload, timeout) == ("hello", {"n": 1}, 10) and thread != loop_thread


def test_broadcast_errors(p):
    p.distribution = Agent()
    with pytest.raises(TypeError, match="message_type must be str, not int"):
        p.broadcast_to_peers(3, {})
    with pytest.raises(TypeError, match="payload must be dict, not list"):
        p.broadcast_to_peers("x", [])
    with pytest.raises(ConnectionError, match="peer went away"):
        asyncio.run(p.broadcast_to_peers("x", {"fail": True}))
    p.distribution = None
    pending = p.broadcast_to_peers("x", {})
    with pytest.raises(RuntimeError, match="Distributed inference not initialized"):
        asyncio.run(pending)


# ---- shutdown and shutdown_async ----------------------------------------------------------------

def run_with_tasks(p, stop, n_pending=2):
    """Runs `stop` on a loop with pending tasks (and a finished one) in _async_tasks."""
    async def go():
        async def forever():
            await asyncio.Event().wait()

        async def failing():
            raise ValueError("done badly")

        tasks = {asyncio.ensure_future(forever()) for _ in range(n_pending)}
        done = asyncio.ensure_future(failing())
        await asyncio.sleep(0)
        p._async_tasks = tasks | {done}
        await stop()
        return tasks

    return asyncio.run(go())


def test_shutdown_stops_agent_and_server_and_cancels_tasks(p, capsys):
    p.distribution = agent = Agent()
    p._shutdown_event = threading.Event()
    tasks = run_with_tasks(p, p.shutdown)
    assert all(t.cancelled() for t in tasks)
    assert agent.calls == [("stop",), ("stop_server",)] and p._shutdown_event.is_set()
    assert lines(capsys) == []
    p._async_tasks = set()
    assert asyncio.run(p.shutdown()) is None


def test_shutdown_without_an_agent_leaves_the_tasks(p):
    p.distribution = None

    async def go():
        task = asyncio.ensure_future(asyncio.sleep(5))
        p._async_tasks = {task}
        await p.shutdown()
        alive = not task.cancelled() and not task.done()
        task.cancel()
        return alive

    assert asyncio.run(go())


@pytest.mark.parametrize("with_agent", [True, False])
def test_shutdown_async_cancels_tasks_and_stops_only_the_queue(p, capsys, with_agent):
    p.distribution = agent = Agent() if with_agent else None
    tasks = run_with_tasks(p, p.shutdown_async)
    assert all(t.cancelled() for t in tasks)
    assert lines(capsys) == ["🛑 Shutting down async components...", "✅ Async shutdown complete"]
    if with_agent:
        assert agent.calls == [("stop",)]


# ---- the peer menu ------------------------------------------------------------------------------------

MENU = ["=== AGENT DISTRIBUTIED INFERENCE HANDLING ===", "1. Handle local In-device Peer",
        "2. Handle external-device Peer"]
PROBS = np.array([[0.2, 0.8], [0.6, 0.4]])


def menu(p, probs=PROBS):
    return p._handle_distributed_connections(probs, "attn", "ids", True)


def test_autonomous_takes_the_in_device_peer_without_asking(p, capsys, monkeypatch):
    asked = answers(monkeypatch)
    p.distribution = agent = Agent()
    p.autonomous, p.external_peer_enabled = True, True
    assert menu(p) is DEVICE
    assert asked == [] and agent.calls == [("peer", "DevicePeer", True)]
    assert lines(capsys) == MENU + ["=== IN-DEVICE PEER REQUEST INITIATED ==="]


@pytest.mark.parametrize("answer, line", [
    ("N", "|| Skipping Peer connections, returning previous probs"),
    ("n", "[-] Invalid choice! returning previous probs"),
    ("3", "[-] Invalid choice! returning previous probs"),
    ("1 ", "[-] Invalid choice! returning previous probs"),
])
def test_skip_and_invalid_answers_keep_the_block(p, capsys, monkeypatch, answer, line):
    asked = answers(monkeypatch, answer)
    p.distribution = agent = Agent()
    assert menu(p) is PROBS
    assert asked == ["[=] Pick your choice [1/2] (choose N to skip): "]
    assert lines(capsys) == MENU + [line] and agent.calls == []


def test_end_of_input_reaches_the_caller(p, monkeypatch):
    answers(monkeypatch)
    p.distribution = Agent()
    with pytest.raises(EOFError):
        menu(p)


@pytest.mark.parametrize("autonomous", [False, True])
def test_low_peer_trust_enables_external_help_but_keeps_autonomy(p, capsys, monkeypatch, autonomous):
    answers(monkeypatch, "1")
    p.autonomous = autonomous
    p.distribution = Agent(trust=0.3, alive=["peer-x"])
    assert menu(p) is DEVICE
    assert p.external_peer_enabled is True and p.autonomous is autonomous
    assert lines(capsys)[-2:] == [
        "[-] Peer trust is low, broadcasting ping to check for better peers...",
        "[+] Alive agents: ['peer-x'] identified, enabling external peer connections for better assistance..."]
    p.external_peer_enabled = False
    p.distribution = Agent(trust=0.3)
    answers(monkeypatch, "1")
    menu(p)
    assert p.external_peer_enabled is False


def test_external_help_once_enabled_follows_every_answer_but_1(p, capsys, monkeypatch):
    asked = answers(monkeypatch, "N", "")
    p.external_peer_enabled = True
    p.distribution = agent = Agent()
    assert menu(p) is PROBS
    assert asked[1] == "[=] Insert IP Number to connect with peer: "
    assert lines(capsys) == MENU + ["=== EXTERNAL PEER REQUEST INITIATED ===",
                                    "[-] Invalid Choice... returning previous probs."]
    assert agent.calls == [("failure", id(p), "processing", "InvalidChoice")]


def test_a_refused_connection_falls_back_to_the_in_device_peer(p, capsys, monkeypatch):
    answers(monkeypatch, "2", "10.0.0.9")
    p.distribution = agent = Agent(connect=lambda h, port: False)
    assert menu(p) is DEVICE
    assert agent.calls == [("start_server",), ("connect", "10.0.0.9", 5555), ("peer", "DevicePeer", True)]
    assert lines(capsys)[-1] == "[-] No Peer agents found, Using local prediction only."


@pytest.mark.parametrize("second, want", [("2", EXTERNAL), ("x", PROBS)])
def test_second_menu(p, capsys, monkeypatch, second, want):
    answers(monkeypatch, "2", "10.0.0.9", second, "2", "10.0.0.9", second)
    p.distribution = agent = Agent()
    assert menu(p) is want
    assert lines(capsys)[len(MENU) + 1:] == [
        "[=+=] Successfully connected to external peer at 10.0.0.9!", "=== EXTERNAL PEER REQUEST INITIATED ===",
        "[1]. Request prediction", "[2]. Handle Peer uncertainty"]
    menu(p)
    assert [c for c in agent.calls if c[0] == "start_server"] == [("start_server",)]


@pytest.mark.parametrize("probs, confidence, want", [
    ([[0.2, 0.8], [0.6, 0.4]], 0.8, [[0.2, 0.8], [0.6, 0.4]]),
    ([[0.2, 0.2], [0.3, 0.1]], 0.8, [[0.5, 0.5], [0.75, 0.25]]),
    ([[0.2, 0.2], [0.3, 0.1]], 0.45, [[0.2, 0.2], [0.3, 0.1]]),
])
def test_votes_count_once_with_the_kept_trust_and_rows_renormalised(p, capsys, monkeypatch, probs, confidence, want):
    answers(monkeypatch, "2", "10.0.0.9", "1")
    vote = {"prediction": "work", "confidence": confidence, "trust_score": 1.0}
    p.distribution = agent = Agent(alive=["peer-10.0.0.9"], votes={"peer-10.0.0.9": vote})
    p.intents = ["work", "break"]
    got = menu(p, np.array(probs))
    assert np.allclose(got, want) and np.allclose(np.sum(got, axis=1), 1) == (confidence > 0.45)
    assert [c for c in agent.calls if c[0] == "predict"] == [("predict", "peer-10.0.0.9", "work"),
                                                              ("predict", "peer-10.0.0.9", "break")]
    assert [c for c in agent.calls if c[0] == "vote"] == [("vote", "local", "break"),
                                                           ("vote", "peer-10.0.0.9", "break")]
    out = lines(capsys)
    assert out[-8:] == ["[+] Remote prediction: {'prediction': 'work'}"] * 2 + [
        "=== Checking network status with broadcast ping... ===",
        "[+] Alive agents: ['peer-10.0.0.9'] identified, requesting ensemble votes...",
        "[+] Prediction: work", f"[+] Confidence: {confidence}", "[+] Trust: 0.5", "STATUS"]


def test_without_alive_agents_the_external_peer_answers(p, capsys, monkeypatch):
    answers(monkeypatch, "2", "10.0.0.9", "1")
    p.distribution = Agent()
    p.intents = ["work"]
    assert menu(p) is EXTERNAL
    assert lines(capsys)[-2:] == [
        "[-] No alive agents found, Total: [] Agent found. Using local prediction only.", "STATUS"]


@pytest.mark.parametrize("setup, reason", [
    (lambda p: setattr(p.distribution, "connect", lambda h, port: (_ for _ in ()).throw(OSError("no route"))),
     "no route"),
    (lambda p: setattr(p, "intents", None), "'NoneType' object is not iterable"),
    (lambda p: setattr(p, "intents", []), "there is no intent to ask the peers about"),
])
def test_errors_inside_the_external_attempt_are_reported(p, capsys, monkeypatch, setup, reason):
    answers(monkeypatch, "2", "10.0.0.9", "1")
    p.distribution = agent = Agent()
    setup(p)
    assert menu(p) is PROBS
    assert lines(capsys)[-1] == f"[-] Error establishing connections: {reason}, returning previous probs."
    assert agent.calls[-1] == ("failure", id(p), "processing", reason)
