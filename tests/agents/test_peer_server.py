"""The fallback peer's server and client against a peer written in plain Python
over real sockets on 127.0.0.1: authentication by a signed, fresh first
message (the key never travels), ping, predict, ignored types, refused frames,
silent connections beside a working one, the cached client connection and
when it is dropped, the ensemble's choice, and stopping with connections open."""
import asyncio
import json
import socket
import threading

import pytest

import Veskarim
from peerhelp import (KEY, PyServer, authenticate, closed, connect, frame, free_port, raw, read, sign,
                      wait_until)


@pytest.fixture
def server(capsys):
    p = Veskarim.ConsecutivePeerAgent("server", free_port(), KEY)
    p.start_server()
    assert wait_until(lambda: p.running)
    yield p
    p.stop_server()


def test_a_python_client_authenticates_pings_and_predicts(server, capsys):
    with connect(server.port) as s:
        assert authenticate(s)["status"] == "ok"
        s.sendall(frame({"type": "ping"}))
        assert read(s)["type"] == "pong"
        s.sendall(frame({"type": "what is this"}))  # ignored: the next answer is the ping's
        s.sendall(frame({"no type": 1}))
        s.sendall(frame({"type": "ping"}))
        assert read(s)["type"] == "pong"
        for text in ("mail", "code"):
            s.sendall(frame({"type": "predict", "text": text, "peer_id": "py"}))
            reply = read(s)
            assert (reply["type"], reply["prediction"], reply["confidence"]) == ("predict_response", "unknown", 0.5)
            assert list(reply) == ["type", "prediction", "confidence", "timestamp"]
        s.sendall(frame({"type": "predict"}))  # no text: the empty text
        assert read(s)["prediction"] == "unknown"
    out = capsys.readouterr().out
    assert "Server listening on port" in out and "Client connected from ('127.0.0.1', " in out
    assert out.count("Received prediction request!") == 3


@pytest.mark.parametrize("first, line", [
    (lambda: frame({"type": "predict", "text": "x"}), "Auth failed from"),
    (lambda: frame({"type": "auth", "token": KEY}, key="wrong key"), "No authentication message from peer"),
    (lambda: raw(b"[1]"), "No authentication message from peer"),
    (lambda: raw(b"", length=10485761), "No authentication message from peer"),
])
def test_a_refused_first_message_closes_the_connection_unanswered(server, capsys, first, line):
    with connect(server.port) as s:
        s.sendall(first())
        assert closed(s)
    seen = []
    assert wait_until(lambda: seen.append(capsys.readouterr().out) or "Client disconnected from" in "".join(seen))
    assert f"[ConsecutivePeerAgent] {line} ('127.0.0.1', " in "".join(seen)
    assert server.get_stats()["errors"] >= 1


def test_a_replayed_auth_frame_is_refused_on_a_new_connection(server):
    f = frame({"type": "auth", "peer_id": "py", "token": "nonce"})
    with connect(server.port) as s:
        s.sendall(f)
        assert read(s)["status"] == "ok"
    with connect(server.port) as s:
        s.sendall(f)
        assert closed(s)


def test_silent_connections_do_not_hold_a_working_one(server):
    silent = [connect(server.port) for _ in range(3)]
    half = connect(server.port)
    half.sendall(b"\x00\x00")  # a frame begun and never finished
    try:
        with connect(server.port) as s:
            assert authenticate(s)["status"] == "ok"
            s.sendall(frame({"type": "ping"}))
            assert read(s)["type"] == "pong"
    finally:
        for c in silent + [half]:
            c.close()


def test_stop_server_closes_accepted_connections_and_the_port_can_be_used_again(capsys):
    port = free_port()
    p = Veskarim.ConsecutivePeerAgent("server", port, KEY)
    p.start_server()
    p.start_server()  # ignored while it runs
    assert wait_until(lambda: p.running)
    idle = connect(port)
    working = connect(port)
    assert authenticate(working)["status"] == "ok"
    p.stop_server()
    assert not p.running
    assert closed(idle) and closed(working)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    idle.close()
    working.close()
    p.start_server()
    assert wait_until(lambda: p.running)
    with connect(port) as s:
        assert authenticate(s)["status"] == "ok"
    p.stop_server()
    assert capsys.readouterr().out.count("Server listening on port") == 2


def test_a_port_in_use_leaves_the_server_stopped(capsys):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        p = Veskarim.ConsecutivePeerAgent("server", taken.getsockname()[1], KEY)
        p.start_server()
        assert wait_until(lambda: "Address already in use" in capsys.readouterr().err)
        assert not p.running
        p.stop_server()


def test_our_client_against_a_python_server_reuses_one_connection():
    answers = iter([0.7, 0.8])
    srv = PyServer(lambda m: {"type": "predict_response", "prediction": m["text"].upper(),
                              "confidence": next(answers)})
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    try:
        first = asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, "mail"))
        second = asyncio.run(peer.request_peer_prediction("127.0.0.1", float(srv.port), "code", timeout=5))
        key = f"127.0.0.1:{srv.port}"
        assert first == {"text": "mail", "prediction": "MAIL", "confidence": 0.7, "source": "peer_" + key}
        assert second["prediction"] == "CODE" and second["confidence"] == 0.8
        assert srv.accepted == 1 and list(peer.connected_peers) == [key]
        assert peer.get_stats()["peer_requests"] == 2
        bodies = [json.loads(b) for b in srv.bodies]
        assert [b["type"] for b in bodies] == ["auth", "predict", "predict"]
        auth = bodies[0]
        assert list(auth) == ["type", "peer_id", "token", "timestamp", "signature"]
        assert auth["peer_id"] == "client" and auth["token"] != KEY and len(auth["token"]) == 64
        assert all(KEY.encode() not in b for b in srv.bodies)
        assert all(b["signature"] == sign(b) for b in bodies)
    finally:
        srv.close()
        peer.stop_server()


# A reply of another type, no reply, or the server gone: None, and the cached connection is dropped.
@pytest.mark.parametrize("reply", [
    {"type": "pong"},
    None,
])
def test_a_failed_exchange_drops_the_cached_connection(reply):
    state = {"n": 0}

    def answer(m):
        state["n"] += 1
        return {"type": "predict_response", "prediction": "ok", "confidence": 0.9} if state["n"] == 1 else reply

    srv = PyServer(answer)
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    try:
        assert asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, "a"))["prediction"] == "ok"
        assert asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, "b", timeout=0.5)) is None
        assert peer.connected_peers == {}
        # The next request opens a new connection and gets its own answer.
        state["n"] = 0
        assert asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, "c"))["prediction"] == "ok"
        assert srv.accepted == 2
    finally:
        srv.close()
        peer.stop_server()


@pytest.mark.parametrize("timeout, answers", [
    (1e30, True), (float("inf"), True),        # held to a long limit: the answer comes
    (float("nan"), False), (-1.0, False),      # ends at once
])
def test_time_limits_out_of_range_neither_overflow_nor_hang(timeout, answers):
    srv = PyServer(lambda m: {"type": "predict_response", "prediction": "ok", "confidence": 0.9})
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    try:
        got = asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, "a", timeout=timeout))
        assert (got is not None and got["prediction"] == "ok") if answers else got is None
    finally:
        srv.close()
        peer.stop_server()


def test_a_server_that_closed_gives_none_and_the_wrong_key_gives_none(capsys):
    srv = PyServer(lambda m: {"type": "predict_response", "prediction": "x", "confidence": 1.0})
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    assert asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, "a")) is not None
    srv.close()
    assert asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, "b")) is None
    assert peer.connected_peers == {}
    wrong = PyServer(lambda m: None, key="another key")
    try:
        assert asyncio.run(peer.request_peer_prediction("127.0.0.1", wrong.port, "a")) is None
        out = capsys.readouterr().out
        assert "Socket is closed!" in out
    finally:
        wrong.close()
    assert asyncio.run(peer.request_peer_prediction("127.0.0.1", free_port(), "a", timeout=2)) is None
    assert "failed: [Errno 111]" in capsys.readouterr().out


def test_requests_that_never_reach_a_peer(capsys):
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    with pytest.raises(TypeError):
        peer.request_peer_prediction("127.0.0.1", "5656", "a")
    assert capsys.readouterr().out == ""
    # Without TLS only loopback addresses are spoken to.
    assert asyncio.run(peer.request_peer_prediction("10.255.255.1", 5656, "a", timeout=1)) is None
    assert "loopback" in capsys.readouterr().out
    # Ourselves: connected, then closed.
    peer.start_server()
    assert wait_until(lambda: peer.running)
    try:
        assert asyncio.run(peer.request_peer_prediction("localhost", peer.port, "a")) is None
        assert "[❌] Requesting to self, ignoring request..." in capsys.readouterr().out
        assert peer.connected_peers == {}
    finally:
        peer.stop_server()


def _fixed(conf):
    return lambda m: {"type": "predict_response", "prediction": f"peer{conf}", "confidence": conf}


# Local answer "unknown" at 0.5 (no models): a peer's answer wins only when it is surer.
@pytest.mark.parametrize("confs, expected", [
    ([0.3], "unknown"),
    ([0.5], "unknown"),
    ([0.9], "peer0.9"),
    ([0.2, 0.9, 0.9], "peer0.9"),
    ([2.5], "peer2.5"),
])
def test_the_ensemble_keeps_a_peer_answer_only_when_it_is_surer(capsys, confs, expected):
    servers = [PyServer(_fixed(c)) for c in confs]
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    try:
        addrs = [("127.0.0.1", s.port) for s in servers]
        got = asyncio.run(peer.ensemble_predict(addrs, "mail"))
        assert got["prediction"] == expected
        if expected != "unknown":
            first = confs.index(max(confs))
            assert got["source"] == f"peer_127.0.0.1:{servers[first].port}"
        assert peer.get_stats()["predictions"] == 1
        out = capsys.readouterr().out
        assert f"asking {len(confs)} peers..." in out
        weighted = min(1.0, max(max(confs), 0.5) / (len(confs) + 1))
        assert f"With Confidence: ({weighted:.1%})" in out
    finally:
        for s in servers:
            s.close()


def test_ensemble_edges(capsys):
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    local = asyncio.run(peer.ensemble_predict([], "mail"))
    assert local == {"text": "mail", "prediction": "unknown", "confidence": 0.5, "source": "local"}
    assert "Skipping Ensemble prediction" in capsys.readouterr().out
    assert peer.get_stats()["predictions"] == 0
    with pytest.raises(TypeError, match="peer_addresses"):
        peer.ensemble_predict(("127.0.0.1", 1), "mail")
    with pytest.raises(TypeError, match="confidence_threshold"):
        peer.ensemble_predict([], "mail", "high")
    # Equal to the threshold: the verifying line; nobody answers: the local result.
    got = asyncio.run(peer.ensemble_predict([["127.0.0.1", free_port()]], "mail", 0.5))
    assert got["source"] == "local" and peer.get_stats()["predictions"] == 1
    assert "Verifying answer.., asking 1 peers..." in capsys.readouterr().out
    srv = PyServer(_fixed(0.9))
    try:
        with pytest.raises(ValueError):
            asyncio.run(peer.ensemble_predict([["127.0.0.1", srv.port], ("127.0.0.1", 1, 2)], "mail"))
        assert srv.accepted == 1  # the entry before the bad one was asked
    finally:
        srv.close()


def test_two_threads_asking_one_peer_each_get_their_own_answer():
    srv = PyServer(lambda m: {"type": "predict_response", "prediction": m["text"], "confidence": 0.6})
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    got, errors = {}, []

    def ask(i):
        try:
            for k in range(10):
                text = f"t{i}-{k}"
                r = asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, text))
                got[text] = r and r["prediction"]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    try:
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors and len(got) == 40 and all(k == v for k, v in got.items())
    finally:
        srv.close()


# A request waiting for the connection another request is using waits within its
# own limit: a short one gives up while the other exchange goes on, a huge or
# infinite one waits for its turn and gets its own answer.
@pytest.mark.parametrize("limit, answered", [(0.2, False), (1e30, True), (float("inf"), True)])
def test_a_request_queued_behind_another_exchange_keeps_its_own_time_limit(capsys, limit, answered):
    gate = threading.Event()

    def answer(m):
        if m["text"] == "slow":
            gate.wait(10)
        return {"type": "predict_response", "prediction": m["text"], "confidence": 0.6}

    srv = PyServer(answer)
    peer = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY)
    got = {}

    def ask(text, seconds):
        got[text] = asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, text, timeout=seconds))

    try:
        ask("first", 10)  # authenticates and keeps the connection
        slow = threading.Thread(target=ask, args=("slow", 10))
        slow.start()
        assert wait_until(lambda: any(b'"slow"' in b for b in srv.bodies))
        queued = threading.Thread(target=ask, args=("queued", limit))
        queued.start()
        queued.join(1.0 if not answered else 0.5)
        assert queued.is_alive() == answered
        gate.set()
        for t in (slow, queued):
            t.join(10)
        assert got["slow"]["prediction"] == "slow"
        if answered:
            assert got["queued"]["prediction"] == "queued"
        else:
            assert got["queued"] is None
            assert "Peer request error: timed out" in capsys.readouterr().out
        assert srv.accepted == 1
    finally:
        gate.set()
        srv.close()
        peer.stop_server()


def test_two_peers_answer_each_other():
    a = Veskarim.ConsecutivePeerAgent("a", free_port(), KEY)
    b = Veskarim.ConsecutivePeerAgent("b", free_port(), KEY)
    b.start_server()
    try:
        assert wait_until(lambda: b.running)
        got = asyncio.run(a.request_peer_prediction("127.0.0.1", b.port, "mail"))
        assert got == {"text": "mail", "prediction": "unknown", "confidence": 0.5,
                       "source": f"peer_127.0.0.1:{b.port}"}
        # The cached connection survives the server's stop only as a failure: dropped, None.
        b.stop_server()
        assert asyncio.run(a.request_peer_prediction("127.0.0.1", b.port, "mail")) is None
        assert a.connected_peers == {}
    finally:
        b.stop_server()
        a.stop_server()


CTRL_C = """
import asyncio, os, signal, socket, threading
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job starts children with SIGINT ignored
import Veskarim
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
held = []
def silent():
    conn, _ = listener.accept()  # accepts, reads nothing, answers nothing
    held.append(conn)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=silent, daemon=True).start()
peer = Veskarim.ConsecutivePeerAgent("client", 1, "k")
try:
    r = asyncio.run(peer.request_peer_prediction("127.0.0.1", listener.getsockname()[1], "mail", timeout=100))
    print("END finished", r)
except KeyboardInterrupt:
    print("END interrupted", peer.connected_peers)
"""


# The same wait for the connection itself: another request holds it, waiting
# for a peer that authenticated and never answers.
CTRL_C_QUEUED = """
import asyncio, os, signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {here!r})
import Veskarim
from peerhelp import KEY, PyServer, free_port, wait_until
srv = PyServer(lambda m: None)
peer = Veskarim.ConsecutivePeerAgent("client", 1, KEY)
holder = threading.Thread(target=lambda: asyncio.run(peer.request_peer_prediction(
    "127.0.0.1", srv.port, "held", timeout=100)), daemon=True)
holder.start()
assert wait_until(lambda: any(b'"held"' in b for b in srv.bodies))
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    r = asyncio.run(peer.request_peer_prediction("127.0.0.1", srv.port, "queued", timeout=100))
    print("END finished", r)
except KeyboardInterrupt:
    print("END interrupted", holder.is_alive(), srv.accepted)
"""


@pytest.mark.parametrize("script, end", [(CTRL_C, "END interrupted {}"), (CTRL_C_QUEUED, "END interrupted True 1")])
def test_ctrl_c_ends_a_request_waiting_for_a_silent_peer(run_python, script, end):
    import os

    r = run_python(script.replace("{here!r}", repr(os.path.dirname(__file__))), args=("-u",))
    assert [x for x in r.stdout.splitlines() if x.startswith("END")] == [end], r.stdout[-2000:] + r.stderr[-2000:]


EXIT = """
import asyncio, socket, sys, threading
sys.path.insert(0, {here!r})
import Veskarim
from peerhelp import KEY, authenticate, connect, free_port, wait_until
server = Veskarim.ConsecutivePeerAgent("server", free_port(), KEY)
server.start_server()
assert wait_until(lambda: server.running)
idle = connect(server.port)
busy = connect(server.port)
assert authenticate(busy)["status"] == "ok"
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
client = Veskarim.ConsecutivePeerAgent("client", 1, KEY)
t = threading.Thread(target=lambda: asyncio.run(client.request_peer_prediction(
    "127.0.0.1", listener.getsockname()[1], "mail", timeout=100)), daemon=True)
t.start()
conn, _ = listener.accept()
print("END leaving with work running", flush=True)
"""


def test_the_process_exits_with_servers_connections_and_requests_running(run_python):
    import os

    r = run_python(EXIT.format(here=os.path.dirname(__file__)), args=("-u",))
    assert r.returncode == 0, r.stderr[-2000:]
    assert "END leaving with work running" in r.stdout


def test_start_and_stop_from_many_threads_while_clients_come_and_go(capsys):
    port = free_port()
    p = Veskarim.ConsecutivePeerAgent("server", port, KEY)
    errors = []

    def flip():
        try:
            for _ in range(15):
                p.start_server()
                p.stop_server()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def knock():
        for _ in range(30):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(frame({"type": "ping"}))
            except OSError:
                pass

    threads = [threading.Thread(target=flip) for _ in range(3)] + [threading.Thread(target=knock) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    p.stop_server()
    assert not p.running
    p.start_server()
    assert wait_until(lambda: p.running)
    with connect(port) as s:
        assert authenticate(s)["status"] == "ok"
    p.stop_server()
