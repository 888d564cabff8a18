"""Hostile and slow peers against the agent's server, the fallback peer's server
and the clients of both, written in plain Python (socket, ssl, json, hmac):
announced frame lengths that never arrive, more connections than the servers
take, bytes dripped just inside each read's time-out, and signed frames the host
cannot hold. The servers run in child processes, so their memory and their
console can be read from outside."""
import asyncio
import contextlib
import hashlib
import hmac
import json
import os
import pathlib
import secrets
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import Veskarim
import peerhelp
from nethelp import KEY, TOKEN, Peer, client_context, make_agent, proof
from subproc_env import subprocess_env
from wirehelp import agent, events, raw_frame, recv_exact, ref_frame, ref_sign  # noqa: F401  (agent: a fixture)

HERE = pathlib.Path(__file__).parent
TEN_MIB = 10 * 1024 * 1024
SANITIZED = bool(os.environ.get("VESKARIM_SANITIZER"))
# Time bounds stretched under the sanitizers' slower runs.
SLACK = 3.0 if SANITIZED else 1.0

AGENT_SERVER = """
import os, sys
sys.path[:0] = [{here!r}, {tests!r}]
os.chdir({certs!r})
from nethelp import make_agent
a = make_agent()
{setup}
print("PORT", a.start_server().getsockname()[1], flush=True)
sys.stdin.read()
print("EVENTS", [e["event"] for e in a.security_log], flush=True)
"""

PEER_SERVER = """
import sys, time
sys.path[:0] = [{here!r}, {tests!r}]
import Veskarim
from peerhelp import KEY, free_port
p = Veskarim.ConsecutivePeerAgent("server", free_port(), KEY)
p.start_server()
while not p.running:
    time.sleep(0.01)
print("PORT", p.port, flush=True)
sys.stdin.read()
p.stop_server()
"""


class Child:
    """A server in a child interpreter: its port, its console so far, its memory."""

    def __init__(self, script, tmp_path, **fmt):
        code = script.format(here=str(HERE), tests=str(HERE.parent), **fmt)
        self.out_path = tmp_path / f"child-{secrets.token_hex(4)}.out"
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-u", "-c", code], stdin=subprocess.PIPE, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=subprocess_env(), text=True)
        deadline = time.monotonic() + 60
        while "PORT" not in self.console():
            assert self.proc.poll() is None and time.monotonic() < deadline, self.console()
            time.sleep(0.02)
        self.port = int(self.console().split("PORT", 1)[1].split()[0])

    def console(self):
        return self.out_path.read_text(errors="replace")

    def rss(self):
        """Resident memory in bytes."""
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def wait_for(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while text not in self.console():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def stop(self):
        """Ends the child; its whole console."""
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        return self.console()


@pytest.fixture
def child(tmp_path, agent_cert_folder):
    made = []

    def start(kind, setup=""):
        c = Child(AGENT_SERVER if kind == "agent" else PEER_SERVER, tmp_path, certs=str(agent_cert_folder),
                  setup=setup)
        made.append(c)
        return c

    yield start
    for c in made:
        c.stop()


def closed(sock, within):
    """True when the server closes the connection within `within` seconds."""
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:  # a reset, or a TLS connection ended without its close
        return True


def tls_connect(port, folder):
    return client_context(folder).wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))


def settle(c, seconds=1.5):
    """Waits until the child's memory stops growing (or `seconds` pass)."""
    before, deadline = c.rss(), time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = c.rss()
        if now == before:
            break
        before = now


# ---- memory before authentication ----

@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory and quarantine")
@pytest.mark.parametrize("kind, conns", [("agent", 100), ("peer", 64)])
def test_announced_lengths_reserve_no_memory(child, agent_cert_folder, kind, conns):
    # All 100 are held by the agent (its bound on unauthenticated connections raised);
    # the fallback peer holds what its own bounds let in.
    c = child(kind, "a.max_unauthenticated_connections = 1000")
    settle(c)
    before = c.rss()
    socks = []
    try:
        for _ in range(conns):
            s = tls_connect(c.port, agent_cert_folder) if kind == "agent" else peerhelp.connect(c.port)
            s.sendall(struct.pack(">I", TEN_MIB) + b"x")
            socks.append(s)
            time.sleep(0.005)  # within the listen backlog of 5
        settle(c)
        grown = c.rss() - before
    finally:
        for s in socks:
            s.close()
    assert grown < 100 * 1024 * 1024, f"{grown / 2**20:.0f} MiB for {conns} announced frames of 10 MiB"


# ---- bounds on connections ----

def test_the_agents_connection_bounds_refuse_and_log(child, agent_cert_folder):
    c = child("agent", "a.max_connections = 3\na.max_unauthenticated_connections = 2")
    with contextlib.ExitStack() as open_now:
        def connect():
            return open_now.enter_context(tls_connect(c.port, agent_cert_folder))

        def peer():
            p = Peer(c.port, agent_cert_folder)
            open_now.callback(p.close)
            return p

        first, second, _ = connect(), connect(), connect()
        # A third connection waiting for its authentication closes the oldest one.
        assert closed(first, 5)
        assert c.wait_for("refused: the oldest of 2 connections not yet authenticated")
        time.sleep(1.0)  # the server lets go of the closed one (else it still counts as open)
        # A peer that proves the token is still let in (closing the oldest silent one) ...
        p = peer()
        assert p.handshake(agent_id=1)[1]["status"] == "authenticated"
        assert closed(second, 5)
        time.sleep(1.0)  # the server lets go of the closed ones
        q = peer()
        assert q.handshake(agent_id=2)[1]["status"] == "authenticated"
        assert p.ping()["type"] == 11
        # ... until three connections are open: the next one is refused before its handshake.
        try:
            refused = closed(connect(), 5)
        except OSError:
            refused = True
        assert refused
        assert c.wait_for("refused: 3 connections are open already")
        assert q.ping()["type"] == 11
    assert c.stop().count("'connection_refused'") == 3


def test_the_fallback_peer_closes_its_oldest_unauthenticated_connection_for_a_new_one(child):
    c = child("peer")
    silent = [peerhelp.connect(c.port) for _ in range(16)]
    try:
        with peerhelp.connect(c.port) as s:
            assert peerhelp.authenticate(s)["status"] == "ok"
            s.sendall(peerhelp.frame({"type": "ping"}))
            assert peerhelp.read(s)["type"] == "pong"
        assert closed(silent[0], 5)
        assert c.wait_for("16 connections are waiting for their authentication")
    finally:
        for s in silent:
            s.close()


# ---- dripping peers ----

def drip(sock, data, interval, give_up):
    """Sends `data` one byte at a time; the seconds until the server closed the
    connection (None when it did not within `give_up` seconds)."""
    start = time.monotonic()
    for b in data:
        if time.monotonic() - start > give_up:
            return None
        try:
            sock.sendall(bytes([b]))
        except OSError:
            return time.monotonic() - start
        if closed(sock, interval):
            return time.monotonic() - start
        sock.settimeout(10)
    return None


def dripping(runs):
    """Runs each (sock, data, interval, give_up) drip on its own thread; their outcomes."""
    out = [None] * len(runs)

    def one(i):
        out[i] = drip(*runs[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(runs))]
    for t in threads:
        t.start()
    return threads, out


def greeting():
    return ref_frame({"type": 9, "agent_id": 31337, "agent_name": "slow", "timestamp": time.time(),
                      "nonce": secrets.token_hex(16)}, KEY)


def test_the_agent_drops_dripping_peers_at_their_deadline_and_serves_others_meanwhile(child, agent_cert_folder):
    # Reads time out after 1 s: the authentication has 2 s, a frame 1 s from its first byte.
    c = child("agent", "a.connection_timeout = 1")
    slow = [tls_connect(c.port, agent_cert_folder) for _ in range(3)]
    admitted = Peer(c.port, agent_cert_folder)
    admitted.handshake(agent_id=7)
    runs = [(s, greeting(), 0.4, 8 * SLACK) for s in slow]
    runs.append((admitted.sock, ref_frame({"type": 10}, KEY), 0.4, 8 * SLACK))
    threads, took = dripping(runs)
    try:
        time.sleep(0.5)
        p = Peer(c.port, agent_cert_folder)
        assert p.handshake(agent_id=8)[1]["status"] == "authenticated"
        assert p.ping()["type"] == 11
        p.close()
    finally:
        for t in threads:
            t.join()
        for s in slow + [admitted]:
            s.close()
    assert all(t is not None for t in took), took
    assert max(took[:3]) < 3.5 * SLACK and took[3] < 2.5 * SLACK, took


def test_the_fallback_peer_drops_dripping_peers_at_its_authentication_limit(child):
    c = child("peer")
    slow = [peerhelp.connect(c.port) for _ in range(3)]
    admitted = peerhelp.connect(c.port)
    assert peerhelp.authenticate(admitted)["status"] == "ok"
    auth = peerhelp.frame({"type": "auth", "peer_id": "slow", "token": secrets.token_hex(16)})
    runs = [(s, auth, 0.5, 20 * SLACK) for s in slow]
    runs.append((admitted, peerhelp.frame({"type": "ping"}), 0.5, 20 * SLACK))
    threads, took = dripping(runs)
    try:
        time.sleep(1)
        with peerhelp.connect(c.port) as s:
            assert peerhelp.authenticate(s)["status"] == "ok"
            s.sendall(peerhelp.frame({"type": "ping"}))
            assert peerhelp.read(s)["type"] == "pong"
    finally:
        for t in threads:
            t.join()
    assert all(t is not None and t < 12.5 * SLACK for t in took), took
    for s in slow + [admitted]:
        s.close()


# ---- clients against dripping servers ----

class DrippingServer:
    """A server in plain Python on 127.0.0.1 that serves one connection with
    `serve(conn)`, dripping what it chooses one byte at a time."""

    def __init__(self, mode, interval=0.2):
        self.mode, self.interval = mode, interval
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def drip(self, conn, data):
        for b in data:
            if self.stop.is_set():
                return
            conn.sendall(bytes([b]))
            time.sleep(self.interval)

    def _run(self):
        with contextlib.suppress(OSError):
            conn, _ = self.listener.accept()
            with conn:
                self.serve(conn)

    def close(self):
        self.stop.set()
        self.listener.close()


class DrippingAgent(DrippingServer):
    """An agent server: it drips its handshake reply ("info"), or proves itself
    at once and drips every reply to a request ("reply")."""

    @staticmethod
    def _read(conn):
        head = recv_exact(conn, 4)
        if len(head) < 4:
            return None
        return json.loads(recv_exact(conn, struct.unpack(">I", head)[0]))

    def serve(self, conn):
        hello = self._read(conn)
        nonce = secrets.token_hex(16)
        info = ref_frame({"type": 9, "agent_id": 999, "agent_name": "drip", "timestamp": time.time(),
                          "nonce": nonce, "proof": proof(TOKEN, "server", hello["nonce"], nonce)}, KEY)
        if self.mode == "info":
            return self.drip(conn, info)
        conn.sendall(info)
        self._read(conn)
        conn.sendall(ref_frame({"type": "ack", "status": "authenticated"}, KEY))
        while not self.stop.is_set():
            req = self._read(conn)
            if req is None:
                return
            self.drip(conn, ref_frame({"type": 2, "prediction": "work", "confidence": 0.9,
                                       "request_id": req["request_id"]}, KEY))


@pytest.fixture
def client_agent():
    a = make_agent()
    a.enable_ssl = False
    a.connection_timeout = 1
    yield a
    a.stop_server()


def timed(fn):
    start = time.monotonic()
    result = fn()
    return result, time.monotonic() - start


def test_connect_to_agent_ends_at_its_time_limit_against_a_dripping_server(client_agent):
    srv = DrippingAgent("info")
    try:
        sock, took = timed(lambda: client_agent.connect_to_agent("127.0.0.1", srv.port))
    finally:
        srv.close()
    assert sock is None and took < 2.5 * SLACK, took


@pytest.mark.parametrize("call", ["sync", "async"])
def test_requests_end_at_their_time_limit_against_a_dripping_peer(client_agent, call):
    srv = DrippingAgent("reply")
    client_agent.connection_timeout = 15  # the request's own time limit is the one that counts
    try:
        assert client_agent.connect_to_agent("127.0.0.1", srv.port) is not None
        if call == "sync":
            reply, took = timed(lambda: client_agent.request_prediction(999, "a title", timeout=1))
        else:
            reply, took = timed(lambda: asyncio.run(client_agent.request_prediction_async(999, "a title", timeout=1)))
    finally:
        srv.close()
    assert reply is None and took < 2.5 * SLACK, took


class DrippingPeer(DrippingServer):
    """A fallback peer server: it drips its "auth" answer, or answers it at once
    and drips its prediction."""

    def serve(self, conn):
        peerhelp.read_body(conn)
        ok = peerhelp.frame({"type": "auth_response", "status": "ok"})
        if self.mode == "auth":
            return self.drip(conn, ok)
        conn.sendall(ok)
        peerhelp.read_body(conn)
        self.drip(conn, peerhelp.frame({"type": "predict_response", "prediction": "work", "confidence": 0.9}))


@pytest.mark.parametrize("mode", ["auth", "predict"])
def test_request_peer_prediction_ends_at_its_time_limit_against_a_dripping_peer(mode):
    p = Veskarim.ConsecutivePeerAgent("client", peerhelp.free_port(), peerhelp.KEY)
    srv = DrippingPeer(mode)
    try:
        result, took = timed(lambda: asyncio.run(p.request_peer_prediction("127.0.0.1", srv.port, "x", timeout=1)))
    finally:
        srv.close()
        p.stop_server()
    assert result is None and took < 2.5 * SLACK, took


# ---- signed frames the host cannot hold ----

def signed_body(members: dict, raw_members: bytes = b""):
    """A signed frame body: `members` as json writes them, plus `raw_members`
    (text json cannot write, such as an integer of 4,400 digits) spliced in."""
    base = json.dumps(members, sort_keys=True).encode()
    if raw_members:
        base = base[:-1] + (b", " if members else b"") + raw_members + b"}"
    sig = hmac.new(KEY.encode(), base, hashlib.sha256).hexdigest()
    return base[:-1] + b', "signature": "' + sig.encode() + b'"}'


def wire(shape, data, dtype="float64"):
    return {"a": {"__ndarray__": True, "data": data, "dtype": dtype, "shape": shape}, "type": 77}


UNHOLDABLE = [
    ("4,400-digit integer", lambda: signed_body({}, b'"n": ' + b"9" * 4400 + b', "type": 77')),
    ("100 dimensions", lambda: signed_body(wire([1] * 100, [1.0]))),
    ("shape [0, 2**62]", lambda: signed_body(wire([0, 2 ** 62], []))),
    ("dtype <U999999999", lambda: signed_body(wire([1], ["a"], "<U999999999"))),
]


@pytest.mark.parametrize("name, body", UNHOLDABLE, ids=[u[0] for u in UNHOLDABLE])
def test_signed_frames_the_host_cannot_hold_get_the_receive_error_and_event(agent, capsys, caplog, name, body):
    agent.secret_key = KEY
    a, b = socket.socketpair()
    with a, b:
        b.sendall(raw_frame(body()))
        with caplog.at_level("INFO", logger="Veskarim"):
            assert agent._receive_message(a) is None
        # The frame was whole: the stream is still in step for the next one.
        b.sendall(ref_frame({"type": 10}, KEY))
        assert agent._receive_message(a) == {"type": 10, "signature": ref_sign(KEY, {"type": 10})}
    assert "[=] Receive error: " in caplog.text
    assert events(agent) == ["invalid_message"]
    assert agent.security_log[0]["details"]["agent_id"] is None


@pytest.mark.parametrize("name, body", UNHOLDABLE[:2], ids=[u[0] for u in UNHOLDABLE[:2]])
def test_a_server_refuses_unholdable_requests_with_the_event_and_goes_on(child, agent_cert_folder, name, body):
    c = child("agent")
    p = Peer(c.port, agent_cert_folder)
    p.handshake(agent_id=5)
    p.send_raw(raw_frame(body()))
    assert p.recv() is None  # the connection of a peer whose frame is refused ends
    p.close()
    assert c.wait_for("[=] Receive error: ")
    q = Peer(c.port, agent_cert_folder)
    assert q.handshake(agent_id=6)[1]["status"] == "authenticated"
    q.close()
    assert "'invalid_message'" in c.stop()
