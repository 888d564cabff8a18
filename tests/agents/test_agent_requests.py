"""Requests between agents over real TLS on 127.0.0.1: the dispatcher and its
trust gates, the requests an agent sends its peers (paired with their replies,
one exchange per connection at a time), ping and failure report to all peers,
and the library's own trained pipelines answering each other."""
import asyncio
import datetime
import json
import logging
import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import Veskarim
from nethelp import TOKEN, Peer
from reqhelp import connected_pair, peer_agent
from subproc_env import silence, subprocess_env

HERE = pathlib.Path(__file__).resolve().parent
REFUSED = {"type": "error", "message": "Insufficient trust level"}


@pytest.fixture
def pair():
    a, b, bid = connected_pair()
    yield a, b, bid
    a.stop_server()
    b.stop_server()


def identity(agent):
    """The integer an agent names itself by (its queue's ping reply carries it)."""
    return asyncio.run(agent._handle_ping(None))["agent_id"]


def without_signature(reply):
    return {k: v for k, v in reply.items() if k != "signature"}


# ---- requests and their answers ----

def test_requests_get_the_peers_own_answers(pair, capsys):
    a, b, bid = pair
    own = b.test_pipeline.predict_single("mail")
    expected = {"type": 2, "prediction": own["prediction"], "confidence": own["confidence"],
                "probabilities": own["probabilities"].tolist(), "agent_id": identity(b)}
    replies = [a.request_prediction(bid, "mail"), asyncio.run(a.request_prediction_async(bid, "mail")),
               a.request_prediction_method(bid, "mail"), a.request_prediction_direct(bid, "mail")]
    for r in replies:
        assert without_signature(r) == expected
    assert a.pending_requests == {}
    texts = [f"title {i}" for i in range(11)]
    assert [r["prediction"] for r in a.request_prediction_batch(bid, texts)] == [f"b:{t}" for t in texts]

    prediction, reply = a.request_ensemble_vote(bid, "mail")
    assert prediction == "b:mail"
    assert without_signature(reply) == {"type": 6, "prediction": "b:mail", "confidence": 0.75,
                                        "agent_id": reply["agent_id"], "trust_score": 1.0}

    tw = a.sync_memory_with_agent(bid, "TW")
    assert isinstance(tw, np.ndarray) and np.array_equal(tw, b.test_pipeline.memory["TW"])
    assert a.sync_memory_with_agent(bid, "MW") == [[1, 2], [3, 4]]
    assert a.sync_memory_with_agent(bid, "no such memory") == {}

    # Every served prediction is in the peer's interaction log under a's address.
    (sender, records), = b.get_communication_log().items()
    assert sender.startswith("127.0.0.1:") and {r["type"] for r in records} == {"prediction"}
    assert len(records) == 4 + len(texts)


@pytest.mark.parametrize("timeout", [math.inf, 1e30, 3])
def test_a_time_limit_beyond_any_wait_still_gets_the_answer(pair, timeout):
    a, b, bid = pair
    assert a.request_prediction(bid, "far", timeout=timeout)["prediction"] == "b:far"
    assert a.request_ensemble_vote(bid, "far", timeout=timeout)[0] == "b:far"


def test_requests_to_agents_without_a_connection(pair, capsys):
    a, b, bid = pair
    capsys.readouterr()
    assert a.request_ensemble_vote("nobody", "x") is None
    assert a.sync_memory_with_agent("nobody", "TW") is None
    assert capsys.readouterr().out == ""
    assert a.request_prediction("nobody", "x") is None
    assert "[❌] No connection to nobody" in capsys.readouterr().out
    with pytest.raises(KeyError):
        a.request_prediction_direct("nobody", "x", timeout=1)
    assert a.pending_requests == {}

    # The pipeline's own entry has no connection: "local" predictions are the pipeline's.
    a.remote_agents["local"] = {"sock": None, "host": "localhost", "port": 0, "trust": 1.0, "failures": 0}
    assert a.request_prediction("local", "x")["prediction"] == "a:x"
    assert asyncio.run(a.request_prediction_async("local", "x"))["prediction"] == "a:x"
    assert a.request_ensemble_vote("local", "x") == (None, None)
    assert a.sync_memory_with_agent("local", "TW") is None
    out = capsys.readouterr().out
    assert "[-] Vote request failed: " in out and "Memory sync failed: " in out


@pytest.mark.parametrize("call", [
    lambda a: a.request_prediction_batch(5.5, ["x"]),
    lambda a: a.request_prediction_batch("p", []),
    lambda a: a.request_prediction("p", "x", timeout="soon"),
    lambda a: a.request_prediction_async("p", "x", timeout=None),
])
def test_bad_request_arguments_are_refused_before_anything_is_sent(call):
    a = peer_agent()
    with pytest.raises((TypeError, ValueError)):
        call(a)


def test_blocking_requests_refuse_a_thread_whose_loop_runs(pair):
    a, b, bid = pair

    async def inside():
        with pytest.raises(RuntimeError, match="event loop is running"):
            a.request_prediction(bid, "x")
        return await a.request_prediction_async(bid, "x")

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        assert loop.run_until_complete(inside())["prediction"] == "b:x"
        a.request_prediction(bid, "y")
        assert asyncio.get_event_loop() is loop  # the thread keeps its own loop
    finally:
        asyncio.set_event_loop(None)
        loop.close()


# ---- the callback of the awaitable request ----

async def asked(agent, agent_id, text, callback_log, callback=None):
    """The answer (or error) of an awaited request, logged after what its callback heard."""
    try:
        answer = await agent.request_prediction_async(agent_id, text, callback=callback)
    except Exception as e:  # noqa: BLE001 - the local road's error reaches the awaiter
        answer = e
    callback_log.append(("returned", answer, threading.get_ident()))
    return answer


def test_the_callback_hears_the_answer_on_the_awaiting_loop_before_the_awaiter(pair, capsys):
    a, b, bid = pair

    def broken(text):
        raise RuntimeError("no model")

    cases = [(bid, "mail", "b:mail"), ("local", "x", "a:x"), ("nobody", "x", None), ("local", "broken", "no model")]
    for agent_id, text, expected in cases:
        heard = []
        if text == "broken":
            a.test_pipeline.predict_single = broken
        answer = asyncio.run(asked(a, agent_id, text, heard,
                                   lambda v: heard.append(("callback", v, threading.get_ident()))))
        (first, given, cb_thread), (second, returned, loop_thread) = heard
        assert (first, second) == ("callback", "returned") and cb_thread == loop_thread
        if isinstance(returned, Exception):
            assert given is returned and str(returned) == expected
        elif expected is None:
            assert given is None and returned is None
        else:
            assert given["prediction"] == returned["prediction"] == expected
    del a.test_pipeline.predict_single


@pytest.mark.parametrize("callback, logged", [
    (lambda v: 1 / 0, "[❌] Prediction callback failed: division by zero"),
    (5, "[❌] Prediction callback failed: 'int' object is not callable"),
])
def test_a_failing_callback_is_logged_and_changes_no_answer(pair, caplog, callback, logged):
    a, b, bid = pair
    with caplog.at_level(logging.ERROR, logger="Veskarim"):
        assert asyncio.run(a.request_prediction_async(bid, "mail", callback=callback))["prediction"] == "b:mail"
        assert asyncio.run(a.request_prediction_async("local", "x", callback=callback))["prediction"] == "a:x"
    assert [r.getMessage() for r in caplog.records] == [logged, logged]
    # The agent and its connection go on answering.
    assert a.request_prediction(bid, "next")["prediction"] == "b:next"


def test_a_late_reply_never_answers_the_next_request(pair):
    a, b, bid = pair
    assert a.request_prediction(bid, "slow one", timeout=0.3) is None
    assert b.test_pipeline.started.is_set()
    b.test_pipeline.release.set()
    # The peer now answers the first request, then this one: each reply names its request.
    assert a.request_prediction(bid, "fast")["prediction"] == "b:fast"
    prediction, _ = a.request_ensemble_vote(bid, "vote")
    assert prediction == "b:vote"


# ---- the trust gates of requests from a connection ----

GATED = [
    ({"type": 1, "text": "mail"}, 2),
    ({"type": 3, "memory_name": "TW"}, 4),
    ({"type": 5, "text": "mail"}, 6),
    ({"type": 7, "failed_agent": "someone", "task_type": "processing"}, "ack"),
    ({"type": 8, "target_agent": "someone", "trust_score": 0.5}, "ack"),
]


@pytest.fixture
def server():
    a = peer_agent()
    port = a.start_server().getsockname()[1]
    yield a, port
    a.stop_server()


def admitted(port, agent, level):
    """A plain-Python peer admitted without proof (BASIC), raised to `level`."""
    peer = Peer(port)
    info, ack = peer.handshake(token=None)
    assert ack["status"] == "authenticated"
    ident = f"127.0.0.1:{peer.sock.getsockname()[1]}"
    if level is not None:
        agent._add_trusted_agent(ident, None, level)
    return peer, ident


@pytest.mark.parametrize("request_, answer", GATED)
def test_requests_below_standard_trust_are_refused(server, request_, answer, capsys):
    agent, port = server
    peer, ident = admitted(port, agent, None)
    peer.send(dict(request_, request_id="r-1"))
    assert peer.recv() == dict(REFUSED, request_id="r-1")
    assert f"[-] Agent {ident} trust level BASIC < required STANDARD" in capsys.readouterr().out
    for level in (Veskarim.TrustLevel.STANDARD, Veskarim.TrustLevel.FULL):
        agent._add_trusted_agent(ident, None, level)
        peer.send(request_)
        reply = peer.recv()
        assert reply["type"] == answer and "error" not in reply
    peer.send({"type": 10})
    assert peer.recv()["type"] == 11
    peer.send({"type": "PING"})
    assert peer.recv() == {"type": "ack", "status": "ok"}
    assert agent.test_pipeline.seen == (["mail", "mail"] if request_["type"] in (1, 5) else [])
    peer.close()


def test_a_plain_python_client_asks_a_prediction(server):
    agent, port = server
    peer = Peer(port)
    peer.handshake(token=TOKEN)  # proves the token: FULL trust
    peer.send({"type": 1, "text": "mail\x00\x07", "request_id": "abc"})
    reply = peer.recv()
    own = agent.test_pipeline.predict_single("mail")
    assert reply == {"type": 2, "prediction": own["prediction"], "confidence": own["confidence"],
                     "probabilities": [0.75, 0.25], "agent_id": reply["agent_id"], "request_id": "abc"}
    # Stored memories are served to in-process requests only.
    peer.send({"type": 3, "memory_name": "agent_memory", "peer_type": "local"})
    assert peer.recv()["error"] == "Stored memories are served to in-process requests only"
    peer.send({"type": 3})
    assert peer.recv() == {"type": 4, "error": "No memory name"}
    peer.send({"type": 5, "text": ""})
    assert peer.recv() == {"type": 6, "error": "No text provided"}
    peer.close()


# ---- failure reports and trust updates ----

def standard(agent, *ids):
    for i in ids:
        agent._add_trusted_agent(i, None, Veskarim.TrustLevel.STANDARD)


def test_failure_reports_count_once_a_minute_per_reporter(capsys):
    agent = peer_agent()
    standard(agent, "r1", "r2", "x")
    for name in ("x", "r1"):
        agent.remote_agents[name] = {"sock": None, "host": "h", "port": 1, "trust": 1.0, "failures": 0}
    report = {"type": 7, "failed_agent": "x", "task_type": "processing"}
    ack = {"type": "ack", "status": "failure_recorded"}
    assert agent._handle_failure_report(report, "r1") == ack
    assert agent._handle_failure_report(report, "r1") == ack  # the same reporter again: not counted
    assert agent._handle_failure_report(report, "r2") == ack
    assert agent.remote_agents["x"]["failures"] == 2 and agent.remote_agents["x"]["trust"] == pytest.approx(0.8)
    # A reporter naming itself or this agent changes no trust.
    assert agent._handle_failure_report({"type": 7, "failed_agent": "r1", "task_type": "t"}, "r1") == ack
    agent.remote_agents[identity(agent)] = {"sock": None, "host": "h", "port": 1, "trust": 1.0, "failures": 0}
    assert agent._handle_failure_report({"type": 7, "failed_agent": identity(agent), "task_type": "t"}, "r2") == ack
    assert agent.remote_agents[identity(agent)]["failures"] == 0
    assert agent.remote_agents["r1"]["failures"] == 0
    log = agent.get_communication_log("x")
    assert [r["details"] for r in log] == [{"task_type": "processing", "reason": "unknown", "reported_by": r}
                                           for r in ("r1", "r1", "r2")]
    # Unknown reporters and failed agents that are not connected.
    assert agent._handle_failure_report(report, "stranger") == REFUSED
    assert agent._handle_failure_report({"type": 7, "failed_agent": "gone", "reason": None}, "r1") == ack
    assert agent.get_communication_log("gone")[0]["details"]["reason"] is None


@pytest.mark.parametrize("score, accepted", [
    (0.5, True), (0, True), (1, True), (1.5, False), (-0.1, False), ("0.5", False), (True, False),
    (math.nan, False), (math.inf, False), (None, False),
])
def test_trust_updates_take_a_number_in_the_unit_interval(score, accepted):
    agent = peer_agent()
    standard(agent, "admin")
    agent.remote_agents["x"] = {"sock": None, "host": "h", "port": 1, "trust": 1.0, "failures": 0}
    reply = agent._handle_trust_update({"type": 8, "target_agent": "x", "trust_score": score}, "admin")
    if accepted:
        assert reply == {"type": "ack", "status": "trust_updated"}
        assert agent.remote_agents["x"]["trust"] == score == agent.query_node.peer_trust
    else:
        assert reply["type"] == "error" and agent.remote_agents["x"]["trust"] == 1.0
        assert agent.query_node.peer_trust == 1.0


def test_a_trust_update_for_an_agent_not_connected_changes_nothing():
    agent = peer_agent()
    standard(agent, "admin")
    reply = agent._handle_trust_update({"type": 8, "target_agent": "nobody", "trust_score": 0.2}, "admin")
    assert reply == {"type": "ack", "status": "trust_updated"} and agent.query_node.peer_trust == 1.0
    assert agent._handle_trust_update({"type": 8, "target_agent": "x", "trust_score": 0.2}, "nobody") == REFUSED


class Renamed(dict):
    """A message mapping whose own get finds its members (a plain dict read would not)."""

    def get(self, key, default=None):
        return super().get("_" + key, default)


@pytest.mark.parametrize("message, reply", [
    ({"type": 10}, 11), ({"type": 10.0}, 11), ({"type": 12}, None), ({"type": True}, "ack"), ({"type": 9}, "ack"),
    ({}, "ack"), ({"type": "PING"}, "ack"), (Renamed(_type=10), 11), (Renamed(type=10), "ack"),
])
def test_the_dispatcher_answers_by_the_message_type(message, reply):
    agent = peer_agent()
    out = agent._process_message(message, "someone")
    assert (out if out is None else out["type"]) == reply


class Text(str):
    """A text of a str subclass."""


@pytest.mark.parametrize("text", [Text("hi"), "hi \ud800 there", Text("")])
def test_a_prediction_request_of_an_unusual_string_is_answered(text):
    # The sender is not trusted: the request is read, then refused.
    agent = peer_agent()
    assert agent._process_message({"type": 1, "text": text}, "someone") == \
        {"type": "error", "message": "Insufficient trust level"}

def marked(child):
    """The text of the child's first line that starts with PORT."""
    for line in child.stdout:
        if line.startswith("PORT "):
            return line[5:]
    raise AssertionError("the child ended without its line")


CHILD = """
import sys, time
sys.path[:0] = [{here!r}, {tests!r}]
from reqhelp import peer_agent
b = peer_agent("child")
print("PORT", b.start_server().getsockname()[1], flush=True)
sys.stdin.read()
"""


def test_a_silent_peer_costs_one_time_limit_and_is_dropped(pair, agent_cert_folder):
    a, b, bid = pair
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(here=str(HERE), tests=str(HERE.parent))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=subprocess_env(),
                             cwd=agent_cert_folder)
    try:
        port = int(marked(child))
        sock = a.connect_to_agent("127.0.0.1", port)
        cid = next(k for k in a.remote_agents if k not in (bid, "local"))
        assert a.request_prediction(cid, "x")["prediction"] == "child:x"
        a.connection_timeout = 1
        silence(child)
        a.report_failure("elsewhere", "processing", "test")  # one exchange per peer, side by side
        assert a.broadcast_ping() == [bid]
        assert list(a.remote_agents) == [bid] and sock.closed and sock not in a.connections
        assert a.request_prediction(bid, "still")["prediction"] == "b:still"
        assert b.get_communication_log("elsewhere")[0]["details"]["reason"] == "test"
    finally:
        os.kill(child.pid, signal.SIGCONT)
        child.kill()
        child.communicate()


PINGING_CHILD = """
import sys
sys.path[:0] = [{here!r}, {tests!r}]
from reqhelp import peer_agent
a = peer_agent("pinger")
connected = a.connect_to_agent("127.0.0.1", {port}) is not None
a.connection_timeout = 15
print("CONNECTED", connected, len(a.remote_agents), flush=True)
sys.stdin.readline()
print("PINGING", flush=True)
a.broadcast_ping()
print("PING ENDED", flush=True)
"""


def awaited_line(child, prefix):
    """The child's first line starting with prefix ("" when it ended without one)."""
    return next((line for line in child.stdout if line.startswith(prefix)), "")


def silent_child(cwd):
    """A child agent's server, its port and the child (SIGSTOP makes it a silent peer)."""
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(here=str(HERE), tests=str(HERE.parent))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=subprocess_env(),
                             cwd=cwd)
    return child, int(marked(child))


def test_ctrl_c_ends_a_ping_of_a_silent_peer_at_once(agent_cert_folder):
    silent, port = silent_child(agent_cert_folder)
    pinger = None
    try:
        pinger = subprocess.Popen(
            [sys.executable, "-c", PINGING_CHILD.format(here=str(HERE), tests=str(HERE.parent), port=port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=subprocess_env(),
            cwd=agent_cert_folder)
        assert awaited_line(pinger, "CONNECTED") == "CONNECTED True 1\n"
        silence(silent)
        pinger.stdin.write("go\n")
        pinger.stdin.flush()
        assert awaited_line(pinger, "PINGING")
        time.sleep(0.5)  # the ping waits for the silent peer
        sent = time.monotonic()
        pinger.send_signal(signal.SIGINT)
        out, err = pinger.communicate(timeout=10)
        took = time.monotonic() - sent
        assert pinger.returncode != 0 and "PING ENDED" not in out, (out, err)
        # The interrupt reaches the caller, no thread of the ping reports anything,
        # and the exit does not wait for the peer's time limit.
        assert err.count("Traceback") == 1 and err.rstrip().endswith("KeyboardInterrupt"), err
        assert took < 3, took
    finally:
        if pinger is not None and pinger.poll() is None:
            pinger.kill()
            pinger.communicate()
        os.kill(silent.pid, signal.SIGCONT)
        silent.kill()
        silent.communicate()


def test_stop_ends_a_ping_of_a_silent_peer_and_keeps_it(pair, agent_cert_folder):
    a, b, bid = pair
    silent, port = silent_child(agent_cert_folder)
    try:
        a.connect_to_agent("127.0.0.1", port)
        cid = next(k for k in a.remote_agents if k not in (bid, "local"))
        a.connection_timeout = 15
        silence(silent)
        answered = []
        pinging = threading.Thread(target=lambda: answered.append(a.broadcast_ping()))
        pinging.start()
        time.sleep(0.5)
        began = time.monotonic()
        a.stop()
        stopped = time.monotonic() - began
        pinging.join(timeout=10)
        ended = time.monotonic() - began
        # The ping's limit is 15 s: ending well before it is ending at the stop.
        assert not pinging.is_alive() and stopped < 7 and ended < 7, (stopped, ended)
        # The peer whose ping was cut short is neither counted nor dropped.
        assert answered == [[bid]]
        assert set(a.remote_agents) == {bid, cid}
        assert a.request_prediction(bid, "after", timeout=5)["prediction"] == "b:after"
    finally:
        os.kill(silent.pid, signal.SIGCONT)
        silent.kill()
        silent.communicate()


def test_ping_keeps_the_pipelines_own_entry_and_refreshes_the_others(pair, capsys):
    a, b, bid = pair
    local = {"sock": None, "host": "localhost", "port": 0, "trust": 1.0,
             "last_seen": datetime.datetime.now(), "failures": 0}
    a.remote_agents["local"] = local
    before = a.remote_agents[bid]["last_seen"]
    assert a.broadcast_ping() == [bid]
    assert "Removing Agent id" not in capsys.readouterr().out
    assert a.remote_agents["local"] is local
    assert a.remote_agents[bid]["last_seen"] > before
    status = a.get_agent_status()
    assert status[bid]["connected"] and status[bid]["host"] == "127.0.0.1"


# ---- the library's own trained pipelines ----

sys.path.insert(0, str(HERE.parent / "prediction"))
from predhelp import DATA, FLOWS_RULES, FLOWS_TEXTS, needs_training_hook, places, quick_pipeline  # noqa: E402,F401

TRAINED_CHILD = """
import builtins, json, sys
sys.path[:0] = [{prediction!r}]
import Veskarim
from predhelp import FLOWS_RULES, FLOWS_TEXTS, quick_pipeline
builtins.input = lambda *a: (_ for _ in ()).throw(AssertionError("asked at the console"))
m = Veskarim.PipelinePredictionManager(quick_pipeline())
m.regular_prediction_method(list(FLOWS_TEXTS), m.label_map, FLOWS_RULES)
a = m.pipeline.distribution
a.auth_token, a.secret_key = {token!r}, {key!r}
a.security_level, a.bind_host, a.port = Veskarim.SecurityLevel.DEVELOPMENT, "127.0.0.1", 0
port = a.start_server().getsockname()[1]
own = m.pipeline.predict_single({title!r})
print("PORT", json.dumps([port, own["prediction"], float(own["confidence"])]), flush=True)
sys.stdin.read()
"""


def trained_agent(manager):
    manager.regular_prediction_method(list(FLOWS_TEXTS), manager.label_map, FLOWS_RULES)
    a = manager.pipeline.distribution
    a.auth_token, a.secret_key = TOKEN, "frame-signing-key"
    a.security_level, a.bind_host, a.port = Veskarim.SecurityLevel.DEVELOPMENT, "127.0.0.1", 0
    return a


@needs_training_hook
def test_trained_pipelines_answer_each_other(places, monkeypatch):
    import builtins
    shutil.copy(DATA / "flows_titles.csv", places["cwd"] / "labels.csv")
    monkeypatch.setattr(builtins, "input", lambda *a: (_ for _ in ()).throw(AssertionError("asked at the console")))
    first, second = (Veskarim.PipelinePredictionManager(quick_pipeline()) for _ in range(2))
    a, b = trained_agent(first), trained_agent(second)
    title = FLOWS_TEXTS[0]
    child = subprocess.Popen(
        [sys.executable, "-c", TRAINED_CHILD.format(prediction=str(HERE.parent / "prediction"), token=TOKEN,
                                                    key="frame-signing-key", title=title)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=subprocess_env(), cwd=places["cwd"])
    port_b = b.start_server().getsockname()[1]
    try:
        assert a.connect_to_agent("127.0.0.1", port_b) is not None
        bid = next(k for k in a.remote_agents if k != "local")
        for t in FLOWS_TEXTS[:3]:
            own = second.pipeline.predict_single(t)
            reply = a.request_prediction(bid, t)
            assert (reply["prediction"], reply["confidence"]) == (own["prediction"], pytest.approx(own["confidence"]))
            assert np.allclose(reply["probabilities"], own["probabilities"])
            assert a.request_ensemble_vote(bid, t)[0] == own["prediction"]
        for name, value in second.pipeline.memory.items():
            got = a.sync_memory_with_agent(bid, name)
            assert got is not None
            assert json.dumps(a._encode_arrays_for_wire(got), sort_keys=True, default=str) == \
                json.dumps(a._encode_arrays_for_wire(value), sort_keys=True, default=str)

        line = json.loads(marked(child))
        assert a.connect_to_agent("127.0.0.1", line[0]) is not None
        cid = next(k for k in a.remote_agents if k not in ("local", bid))
        reply = a.request_prediction(cid, title)
        assert (reply["prediction"], reply["confidence"]) == (line[1], pytest.approx(line[2]))
        assert sorted(a.broadcast_ping(), key=str) == sorted([bid, cid], key=str)
    finally:
        child.kill()
        child.communicate()
        a.stop_server()
        b.stop_server()
