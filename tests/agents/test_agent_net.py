"""The agent's network over real TLS on 127.0.0.1: the folder's certificate
set, the server's handshake with a plain-Python peer, refusals that leave the
server serving, outgoing connections between agents, the connection policy
gates, and stopping."""
import json
import os
import pathlib
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import Veskarim
from nethelp import KEY, TOKEN, Peer, client_context, make_agent, proof, server  # noqa: F401
from wirehelp import raw_frame, ref_frame

class _AnySignature(str):
    def __eq__(self, other):
        return isinstance(other, str) and len(other) == 64

    __hash__ = str.__hash__


ANY_SIG = _AnySignature()
CERTS = ["ca.crt", "ca.key", "server.crt", "server.key", "client.crt", "client.key"]


def snapshot(folder):
    return {n: (pathlib.Path(folder) / n).read_bytes() for n in CERTS if (pathlib.Path(folder) / n).exists()}


# ---- the certificate set ----

def test_a_set_is_made_once_and_every_tool_accepts_it(tmp_path):
    assert Veskarim._testing.agent_cert_set(str(tmp_path)) == "generated"
    files = snapshot(tmp_path)
    assert sorted(files) == sorted(CERTS)
    for n in CERTS:
        mode = stat.S_IMODE(os.stat(tmp_path / n).st_mode)
        assert mode == (0o600 if n.endswith(".key") else 0o644), n
    assert Veskarim._testing.agent_cert_set(str(tmp_path)) == "loaded"
    assert snapshot(tmp_path) == files

    ok = subprocess.run(["openssl", "verify", "-CAfile", "ca.crt", "server.crt", "client.crt"], cwd=tmp_path,
                        capture_output=True, text=True)
    assert ok.returncode == 0, ok.stderr
    subj = subprocess.run(["openssl", "x509", "-in", "ca.crt", "-noout", "-subject", "-ext", "basicConstraints"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert "CN = Veskarim Agent CA" in subj.stdout and "CA:TRUE" in subj.stdout
    leaf = subprocess.run(["openssl", "x509", "-in", "server.crt", "-noout", "-ext", "subjectAltName,basicConstraints"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert "DNS:localhost" in leaf.stdout and "CA:FALSE" in leaf.stdout
    for n in ("ca.key", "server.key", "client.key"):
        assert subprocess.run(["openssl", "pkey", "-in", n, "-noout"], cwd=tmp_path).returncode == 0
    # Python's ssl loads both roles and pins the authority.
    srv = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    srv.load_cert_chain(tmp_path / "server.crt", tmp_path / "server.key")
    srv.load_verify_locations(tmp_path / "ca.crt")
    client_context(tmp_path)


def other_set(tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    Veskarim._testing.agent_cert_set(str(other))
    return other


@pytest.mark.parametrize("case", ["foreign ca.key alone", "leaf of another authority", "key of another leaf",
                                  "five of six", "not PEM"])
def test_a_set_that_is_not_whole_and_consistent_is_refused_and_left_untouched(tmp_path, case):
    folder = tmp_path / "set"
    folder.mkdir()
    other = other_set(tmp_path)
    if case == "foreign ca.key alone":
        (folder / "ca.key").write_bytes(b"my own authority key\n")
    else:
        Veskarim._testing.agent_cert_set(str(folder))
        if case == "leaf of another authority":
            shutil.copy(other / "server.crt", folder / "server.crt")
            shutil.copy(other / "server.key", folder / "server.key")
        elif case == "key of another leaf":
            shutil.copy(other / "client.key", folder / "client.key")
        elif case == "five of six":
            (folder / "client.crt").unlink()
        else:
            (folder / "ca.crt").write_text("-----BEGIN CERTIFICATE-----\nnope\n")
    before = snapshot(folder)
    with pytest.raises(Veskarim.SecurityError):
        Veskarim._testing.agent_cert_set(str(folder))
    assert snapshot(folder) == before


def test_agents_of_one_folder_share_its_set_and_a_bad_set_turns_tls_off(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    a = make_agent()
    files = snapshot(tmp_path)
    assert sorted(files) == sorted(CERTS)
    b = make_agent(ssl_context=ssl.create_default_context())  # a host context counts as absent
    assert snapshot(tmp_path) == files
    for agent in (a, b):
        assert agent.enable_ssl and isinstance(agent.ssl_context, Veskarim.TlsContext)
        assert agent.ssl_context.role == "server" and agent.client_ssl_context.role == "client"
        assert (agent.ssl_cert_file, agent.ssl_key_file) == ("server.crt", "server.key")
    (tmp_path / "client.key").unlink()
    capsys.readouterr()
    c = make_agent()
    assert not c.enable_ssl and "[!] SSL setup failed: " in capsys.readouterr().out
    assert not (tmp_path / "client.key").exists()
    # Without working TLS the server refuses to start at the production levels.
    c.security_level = Veskarim.SecurityLevel.PRODUCTION
    with pytest.raises(Veskarim.SecurityError, match="without working TLS"):
        c.start_server()


def test_named_files_are_found_only_in_the_fixed_places(tmp_path, monkeypatch, capsys):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    a = make_agent()
    capsys.readouterr()
    home = tmp_path / "home"
    home.mkdir()
    shutil.copy(work / "server.crt", home / "mine.crt")
    monkeypatch.setenv("HOME", str(home))
    assert a.resolve_and_load_ssl("mine.crt", "server.key") == (None, None, None)
    out = capsys.readouterr().out
    assert "❌ Could not find 'mine.crt'" in out and str(home / "mine.crt") not in out.split("💡")[0]
    cert, key, ctxs = a.resolve_and_load_ssl(str(work / "server.crt"), "server.key")
    assert cert == str(work / "server.crt") and key == str(work / "server.key")
    assert ctxs["server"].role == "server" and ctxs["client"].ca_file == cert
    _, _, bad = a.resolve_and_load_ssl(str(work / "server.crt"), "client.key")
    assert bad is None and "❌ SSL error while loading cert/key: " in capsys.readouterr().out
    # A path object is looked for as its text and comes back as it was given; a
    # name that is no path is the host's own TypeError.
    cert, key, ctxs = a.resolve_and_load_ssl(work / "server.crt", "server.key")
    assert isinstance(cert, pathlib.Path) and cert == work / "server.crt" and key == str(work / "server.key")
    assert ctxs["server"].ca_file == str(cert)
    with pytest.raises(TypeError, match="os.PathLike"):
        a.resolve_and_load_ssl(5, "server.key")


# ---- the server and a plain-Python peer ----

def test_a_python_peer_proves_the_token_and_pings(server):
    agent, port = server
    peer = Peer(port)
    info, ack = peer.handshake()
    assert ack == {"type": "ack", "status": "authenticated"}
    assert isinstance(info["agent_id"], int) and info["agent_id"] != 4242
    assert info["capabilities"] == ["prediction", "memory_sync", "ensemble"]
    assert info["proof"] == proof(TOKEN, "server", peer.nonce, info["nonce"])
    for _ in range(3):
        pong = peer.ping()
        assert pong["type"] == 11 and isinstance(pong["timestamp"], float)
    peer.send({"type": 99})
    assert peer.recv()["status"] == "ok"
    assert TOKEN.encode() not in bytes(peer.wire)
    entry = next(iter(v for k, v in agent.trusted_agents.items()))
    assert entry["trust_level"] == Veskarim.TrustLevel.FULL and entry["added_by"] == "shared_secret"
    peer.close()


def still_serving(port):
    p = Peer(port)
    _, ack = p.handshake()
    assert ack["status"] == "authenticated" and p.ping()["type"] == 11
    p.close()


def wrong_proof(peer):
    info = peer.hello()
    peer.send({"type": 9, "proof": proof("guess", "client", info["nonce"], peer.nonce)})
    return peer.recv()


def replayed_proof(peer, port):
    first = Peer(port)
    info, _ = first.handshake()
    old = proof(TOKEN, "client", info["nonce"], first.nonce)
    first.close()
    peer.hello()
    peer.send({"type": 9, "proof": old})
    return peer.recv()


def no_proof(peer):
    peer.hello()
    peer.send({"type": 9, "proof": None})
    return peer.recv()


@pytest.mark.parametrize("case", ["wrong proof", "replayed proof", "bad JSON", "bad signature", "one byte over",
                                  "not a greeting", "claims the server's own id"])
def test_refused_peers_get_their_outcome_and_the_server_goes_on(server, case):
    agent, port = server
    peer = Peer(port)
    if case in ("wrong proof", "replayed proof"):
        reply = wrong_proof(peer) if case == "wrong proof" else replayed_proof(peer, port)
        assert reply == {"type": "error", "message": "Authentication failed"}
        assert peer.recv() is None
        assert "authentication_failed" in [e["event"] for e in agent.security_log]
    elif case == "bad JSON":
        peer.send_raw(raw_frame(b'{"type": 9,'))
        assert peer.recv() is None
    elif case == "bad signature":
        peer.key = "not-the-key"
        assert peer.hello() is None
    elif case == "one byte over":
        peer.handshake()
        peer.send_raw(raw_frame(b"", length=10 * 1024 * 1024 + 1))
        assert peer.recv() is None
    elif case == "not a greeting":
        peer.send({"type": 10})
        assert peer.recv() is None
    else:
        info = peer.hello()
        me = Peer(port)
        assert me.hello(agent_id=info["agent_id"]) is None
        me.close()
    peer.close()
    still_serving(port)


def test_frames_arrive_in_pieces_and_up_to_the_size_limit(server):
    agent, port = server
    peer = Peer(port)
    peer.handshake()
    frame = ref_frame({"type": 10}, KEY)
    for b in frame:  # the prefix and body split byte by byte
        peer.send_raw(bytes([b]))
    assert peer.recv()["type"] == 11
    # A frame of exactly the limit is read whole.
    pad = 10 * 1024 * 1024
    msg = {"type": 77, "pad": ""}
    size = len(ref_frame(msg, KEY)) - 4
    msg["pad"] = "x" * (pad - size)
    frame = ref_frame(msg, KEY)
    assert len(frame) - 4 == pad
    peer.send_raw(frame)
    assert peer.recv() == {"status": "ok", "type": "ack"}
    peer.close()


@pytest.mark.parametrize("case,expected", [
    ("ping", 11), ("ping as a float code", 11), ("true as the code", "ack"), ("code beyond 64 bits", "ack"),
    ("ping with another key", None), ("unsigned ping", None), ("ping with a broken array", None)])
def test_pings_after_the_handshake_get_the_readers_outcome(server, case, expected):
    agent, port = server
    peer = Peer(port)
    peer.handshake()
    msg = {"ping as a float code": {"type": 10.0}, "true as the code": {"type": True},
           "code beyond 64 bits": {"type": 2 ** 64 + 10},
           "ping with a broken array": {"type": 10, "a": {"__ndarray__": True, "data": [1], "shape": [2]}}}
    if case == "ping with another key":
        peer.key = "not-the-key"
    if case == "unsigned ping":
        peer.send_raw(raw_frame(b'{"type": 10}'))
    else:
        peer.send(msg.get(case, {"type": 10}))
    reply = peer.recv()
    assert (reply and reply["type"]) == expected
    if case in ("ping with another key", "unsigned ping"):
        assert "invalid_signature" in [e["event"] for e in agent.security_log]
    peer.close()
    still_serving(port)


@pytest.mark.parametrize("level,admitted", [(Veskarim.SecurityLevel.DEVELOPMENT, True),
                                            (Veskarim.SecurityLevel.STAGING, False)])
def test_a_peer_without_proof_is_admitted_only_at_the_development_level(level, admitted):
    agent = make_agent(security_level=level)
    port = agent.start_server().getsockname()[1]
    try:
        peer = Peer(port)
        reply = no_proof(peer)
        if admitted:
            assert reply["status"] == "authenticated"
            (entry,) = agent.trusted_agents.values()
            assert entry["trust_level"] == Veskarim.TrustLevel.BASIC and entry["added_by"] == "auto_discovery"
        else:
            assert reply["type"] == "error" and peer.recv() is None
        peer.close()
    finally:
        agent.stop_server()


@pytest.mark.parametrize("case", ["no client certificate", "another authority", "plain TCP"])
def test_tls_refusals_leave_the_server_serving(server, tmp_path, case):
    agent, port = server
    if case == "plain TCP":
        peer = Peer(port, tls=False)
        peer.send({"type": 9, "nonce": "0" * 32})
        assert peer.recv() is None
        peer.close()
    else:
        ctx = client_context(".", cert=None)
        if case == "another authority":
            other = tmp_path / "other"
            other.mkdir()
            Veskarim._testing.agent_cert_set(str(other))
            ctx.load_cert_chain(other / "client.crt", other / "client.key")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            try:
                with ctx.wrap_socket(raw) as s:
                    # TLS 1.3 clients learn of the refusal at their first read.
                    s.sendall(ref_frame({"type": 10}, KEY))
                    assert s.recv(1) == b""
            except (ssl.SSLError, ConnectionError):
                pass
    still_serving(port)


def test_handshakes_run_side_by_side(server):
    _, port = server
    silent = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(3)]  # never start TLS
    try:
        still_serving(port)
    finally:
        for s in silent:
            s.close()


# ---- serving admitted connections ----

class Recording(Veskarim.AgentDistributedInference):
    """An agent whose dispatcher notes where and when each frame is handled."""

    def setup(self, gate=None):
        self.lock = threading.Lock()
        self.busy = set()  # senders with a handler running
        self.overlaps = []  # senders that had two handlers at once
        self.seen = []  # (sender, type, thread ident)
        self.entered = threading.Event()
        self.gate = gate  # a frame with "wait" set waits for it
        self.meet = threading.Barrier(2, timeout=10)

    def _process_message(self, message, sender_id):
        with self.lock:
            if sender_id in self.busy:
                self.overlaps.append(sender_id)
            self.busy.add(sender_id)
            self.seen.append((sender_id, message.get("type"), threading.get_ident()))
        try:
            self.entered.set()
            if message.get("meet"):
                self.meet.wait()  # needs a second connection's handler running at the same time
            if message.get("wait"):
                self.gate.wait(30)
            reply = super()._process_message(message, sender_id)
            if reply is not None and "n" in message:
                reply["n"] = message["n"]
            return reply
        finally:
            with self.lock:
                self.busy.discard(sender_id)


def recording_server(gate=None):
    a = make_agent(cls=Recording)
    a.setup(gate)
    return a, a.start_server().getsockname()[1]


def test_connections_are_served_side_by_side_one_frame_at_a_time_each():
    agent, port = recording_server()
    count = max(2, os.cpu_count() or 1) + 4  # more connections than the shared executor has threads
    peers = [Peer(port) for _ in range(count)]
    try:
        for i, p in enumerate(peers):
            assert p.handshake(agent_id=1000 + i)[1]["status"] == "authenticated"
        # Two connections' handlers meet: they run at the same time.
        for p in peers[:2]:
            p.send({"type": 99, "meet": True})
        assert [p.recv()["status"] for p in peers[:2]] == ["ok", "ok"]
        # Frames sent back to back, pings among them, come back in order.
        for p in peers:
            p.send_raw(b"".join(ref_frame(m, KEY) for m in
                                ({"type": 99, "n": 0}, {"type": 10}, {"type": 99, "n": 1}, {"type": 12},
                                 {"type": 99, "n": 2})))
        for p in peers:
            replies = [p.recv() for _ in range(4)]
            assert [(r["type"], r.get("n")) for r in replies] == [("ack", 0), (11, None), ("ack", 1), ("ack", 2)]
        assert agent.overlaps == []
        # The dispatcher of this agent is its own, so pings and goodbyes reach it too.
        per_peer = {}
        for sender, kind, _ in agent.seen:
            per_peer.setdefault(sender, []).append(kind)
        assert sorted(map(len, per_peer.values())) == [5] * (count - 2) + [6, 6]
        assert all(kinds[-5:] == [99, 10, 99, 12, 99] for kinds in per_peer.values())
        # Handled on the shared executor's threads, not on a thread per connection.
        assert len({t for _, _, t in agent.seen}) <= max(2, os.cpu_count() or 1)
        assert threading.get_ident() not in {t for _, _, t in agent.seen}
    finally:
        for p in peers:
            p.close()
        agent.stop_server()


def test_stop_while_a_frame_is_being_handled():
    gate = threading.Event()
    agent, port = recording_server(gate)
    peer, quiet = Peer(port), Peer(port)
    peer.handshake(agent_id=1)
    quiet.handshake(agent_id=2)
    peer.send({"type": 99, "wait": True})
    assert agent.entered.wait(10)
    agent.stop_server()  # does not wait for the handler
    assert peer.recv() is None and quiet.recv() is None
    gate.set()
    with pytest.raises(OSError):
        Peer(port)
    peer.close()
    quiet.close()


def test_interpreter_exit_while_a_frame_is_being_handled(run_python, agent_cert_folder):
    code = f"""
import os, sys, threading
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
sys.path.insert(0, {str(pathlib.Path(__file__).parent.parent)!r})
os.chdir({str(agent_cert_folder)!r})
from nethelp import make_agent, Peer
from test_agent_net import Recording
a = make_agent(cls=Recording)
a.setup(threading.Event())  # never set: the handler is still waiting at exit
port = a.start_server().getsockname()[1]
peer = Peer(port); peer.handshake()
peer.send({{"type": 99, "wait": True}})
assert a.entered.wait(10)
print("in flight", flush=True)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "in flight" in r.stdout


# ---- agents connecting to agents ----

def test_two_agents_connect_both_ways_and_exchange_frames(capsys):
    a, b = make_agent(), make_agent()
    pa = a.start_server().getsockname()[1]
    pb = b.start_server().getsockname()[1]
    try:
        ab = a.connect_to_agent("127.0.0.1", pb)
        ba = b.connect_to_agent("127.0.0.1", pa)
        assert isinstance(ab, Veskarim.AgentConnection) and ab.tls and ba.tls
        assert ab.peer_common_name() == "server"
        for agent, sock in ((a, ab), (b, ba)):
            assert sock in agent.connections
            assert agent._send_message(sock, {"type": 10})
            assert agent._receive_message(sock)["type"] == 11
        ids = [k for k in a.remote_agents if isinstance(k, int)]
        assert len(ids) == 1
        out = capsys.readouterr().out
        assert "[=✅=] Connected to agent " in out
    finally:
        a.stop_server()
        b.stop_server()
    assert a.connections == [] and ab.closed


def test_a_dialled_connection_reads_and_writes_on_two_threads_at_once():
    a, b = make_agent(), make_agent()
    pb = b.start_server().getsockname()[1]
    try:
        sock = a.connect_to_agent("127.0.0.1", pb)
        # Bigger than the socket buffers: the writer waits for room while the
        # reader takes the replies to the frames before it.
        big = np.random.default_rng(1).random((400, 400))
        sent = [{"type": 10}] * 150 + [{"type": 77, "data": big}] + [{"type": 10}] * 50
        got = []
        reader = threading.Thread(target=lambda: got.extend(a._receive_message(sock) for _ in sent))
        reader.start()
        for msg in sent:
            assert a._send_message(sock, msg)
        reader.join(30)
        assert not reader.is_alive()
        assert [m["type"] for m in got] == [11] * 150 + ["ack"] + [11] * 50
        assert a._send_message(sock, {"type": 10}) and a._receive_message(sock)["type"] == 11
    finally:
        a.stop_server()
        b.stop_server()


def test_a_dialled_connections_waits_end_at_its_time_out_at_a_close_and_at_the_peers_end():
    # Every other limit on these waits is a minute (the agents' time-out, the
    # reader's own): a wait that missed its end would last that long. The
    # bounds below leave a loaded machine plenty of room and still tell the two
    # apart.
    a, b = make_agent(), make_agent()
    a.connection_timeout = b.connection_timeout = 60
    pb = b.start_server().getsockname()[1]
    try:
        sock = a.connect_to_agent("127.0.0.1", pb)
        sock.settimeout(0.3)
        t0 = time.monotonic()
        with pytest.raises(TimeoutError):
            sock.recv(4)  # the server sends nothing unasked
        assert 0.25 < time.monotonic() - t0 < 20
        sock.settimeout(60)
        outcome = []

        def wait():
            try:
                outcome.append(sock.recv(4))
            except OSError as e:
                outcome.append(e)
        t = threading.Thread(target=wait)
        t.start()
        time.sleep(0.2)
        t0 = time.monotonic()
        sock.close()
        t.join(30)
        assert not t.is_alive() and time.monotonic() - t0 < 20
        assert isinstance(outcome[0], OSError) and not isinstance(outcome[0], TimeoutError)
        with pytest.raises(OSError):
            sock.sendall(b"x")

        other = a.connect_to_agent("127.0.0.1", pb)
        other.settimeout(60)
        threading.Timer(0.2, b.stop_server).start()
        t0 = time.monotonic()
        assert other.recv(4) == b""  # the server closed it
        assert time.monotonic() - t0 < 20
    finally:
        a.stop_server()
        b.stop_server()


@pytest.mark.parametrize("name", ["_receive_message", "_process_message", "_send_message"])
def test_a_reader_dispatcher_or_writer_set_on_an_agent_serving_a_peer_is_used_from_its_next_frame(name):
    agent = make_agent()
    port = agent.start_server().getsockname()[1]
    peer = Peer(port)
    try:
        peer.handshake()
        original = getattr(agent, name)
        calls = []

        def replaced(*args):
            calls.append(name)
            return original(*args)

        setattr(agent, name, replaced)
        assert peer.send({"type": 77}) is None and peer.recv() == {"type": "ack", "status": "ok"}
        assert calls == [name]
        delattr(agent, name)  # the library's own again
        peer.send({"type": 77})
        assert peer.recv() == {"type": "ack", "status": "ok"} and calls == [name]
    finally:
        peer.close()
        agent.stop_server()


class _Patchable(Veskarim.AgentDistributedInference):
    pass


def test_a_dispatcher_set_on_the_agents_class_while_it_serves_is_used_from_its_next_frame():
    agent = make_agent(_Patchable)
    port = agent.start_server().getsockname()[1]
    peer = Peer(port)
    try:
        peer.handshake()
        assert peer.send({"type": 77}) is None and peer.recv() == {"type": "ack", "status": "ok"}
        _Patchable._process_message = lambda self, message, sender_id: {"type": "ack", "status": "patched"}
        peer.send({"type": 77})
        assert peer.recv() == {"type": "ack", "status": "patched"}
        del _Patchable._process_message  # the library's own again
        peer.send({"type": 77})
        assert peer.recv() == {"type": "ack", "status": "ok"}
    finally:
        if "_process_message" in _Patchable.__dict__:
            del _Patchable._process_message
        peer.close()
        agent.stop_server()


class _BigReplies(Veskarim.AgentDistributedInference):
    def _process_message(self, message, sender_id):
        return {"type": 78, "blob": "x" * (1 << 16)}


def test_replies_to_a_peer_that_stops_reading_wait_for_room_then_end_its_connection(capsys):
    agent = make_agent(_BigReplies)
    agent.connection_timeout = 1
    port = agent.start_server().getsockname()[1]
    try:
        stuck = Peer(port)
        stuck.handshake()
        # 16 MiB of replies: more than the 4 MiB queue and the socket buffers
        # hold, in frames small enough that the peer's unread receive buffer
        # (128 KiB by default) holds at least one whole.
        for _ in range(256):
            stuck.send({"type": 77})
        t0 = time.monotonic()
        while "Send error: timed out" not in capsys.readouterr().out:
            assert time.monotonic() - t0 < 20
            time.sleep(0.1)
        data = bytearray()
        while chunk := stuck.sock.recv(1 << 20):
            data += chunk
        frames = []
        while len(data) >= 4 and len(data) - 4 >= int.from_bytes(data[:4], "big"):
            n = int.from_bytes(data[:4], "big")
            frames.append(json.loads(data[4:4 + n]))
            del data[:4 + n]
        # The replies written before the time-out, whole and in order (the one
        # cut by it may follow), then the end.
        assert 0 < len(frames) < 256 and all(f["type"] == 78 and len(f["blob"]) == 1 << 16 for f in frames)
        other = Peer(port)
        other.handshake()
        assert other.ping()["type"] == 78  # the server goes on serving
        other.close()
        stuck.close()
    finally:
        t0 = time.monotonic()
        agent.stop_server()
        assert time.monotonic() - t0 < 10  # ends, without a writer left hanging


CTRL_C_WHILE_READING = """
import os, signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job starts children with SIGINT ignored
sys.path.insert(0, {here!r})
sys.path.insert(0, {tests!r})
os.chdir({folder!r})
from nethelp import make_agent
a, b = make_agent(), make_agent()
sock = a.connect_to_agent("127.0.0.1", b.start_server().getsockname()[1])
sock.settimeout(100)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    sock.recv(4)
    os.write(1, b"\\nEND read\\n")
except KeyboardInterrupt:
    os.write(1, f"\\nEND interrupted {{sock.closed}}\\n".encode())  # one write: other threads print too
"""


def test_ctrl_c_ends_a_read_on_a_dialled_connection(run_python, agent_cert_folder):
    here = pathlib.Path(__file__).parent
    r = run_python(CTRL_C_WHILE_READING.format(here=str(here), tests=str(here.parent), folder=str(agent_cert_folder)),
                   args=("-u",))
    end = [x for x in r.stdout.splitlines() if x.startswith("END")]
    assert end == ["END interrupted True"], r.stdout[-2000:] + r.stderr[-2000:]
    assert r.returncode == 0, r.stderr[-2000:]


def test_connecting_fails_cleanly(capsys):
    a = make_agent()
    b = make_agent(shared_auth_token="another-token")
    pb = b.start_server().getsockname()[1]
    try:
        assert a.connect_to_agent("local", 1) is None
        assert a.connect_to_agent("127.0.0.1", pb) is None
        assert "[-] Authentication failed for agent 127.0.0.1:" in capsys.readouterr().out
        b.stop_server()
        assert a.connect_to_agent("127.0.0.1", pb) is None
        assert "[❌] Connection refused by 127.0.0.1:" in capsys.readouterr().out
        assert not a.connections and set(a.remote_agents) == set()
    finally:
        b.stop_server()


# ---- the connection policy ----

@pytest.mark.parametrize("ip,allowed,blocked,level,bind,expected,event", [
    ("127.0.0.1", [], ["127.0.0.1"], None, None, False, "ip_blocked_access_denied"),
    ("::1", ["10.0.0.9"], [], None, None, True, None),
    ("localhost", [], [], Veskarim.SecurityLevel.HARDENED, None, True, None),
    ("::ffff:127.0.0.1", ["10.0.0.9"], [], None, None, False, "ip_not_in_allowlist"),
    ("10.0.0.9", ["10.0.0.9"], [], None, None, True, None),
    ("10.0.0.5", ["10.0.0.5"], ["10.0.0.5"], None, None, False, "ip_blocked_access_denied"),
    ("10.0.0.5", [], [], Veskarim.SecurityLevel.PRODUCTION, None, False, "ip_denied_empty_allowlist"),
    ("10.0.0.5", [], [], Veskarim.SecurityLevel.DEVELOPMENT, "127.0.0.1", False, None),
    ("10.0.0.5", [], [], Veskarim.SecurityLevel.DEVELOPMENT, "0.0.0.0", True, None),
    ("10.0.0.5", [], [], Veskarim.SecurityLevel.STAGING, None, True, None),
    ("10.0.0.5", [], [], None, None, False, "ip_denied_no_security_config"),
])
def test_ip_access(ip, allowed, blocked, level, bind, expected, event):
    a = make_agent(security_level=level, bind_host=bind)
    a.security_level = level
    a.allowed_ips, a.blocked_ips = set(allowed), set(blocked)
    assert a._check_ip_access(ip) is expected
    assert [e["event"] for e in a.security_log if e["event"].startswith("ip_")] == ([event] if event else [])
    if event == "ip_denied_empty_allowlist":
        assert a.security_log[-1]["details"]["security_level"] == "prod"
    with pytest.raises(TypeError):
        a._check_ip_access(b"10.0.0.5")


def test_rate_windows_refuse_at_the_limit_and_record_what_passed():
    a = make_agent()
    a.max_requests_per_minute = 3
    a.max_connections_per_minute = 2
    assert [a._check_rate_limit("10.0.0.5:1") for _ in range(4)] == [True, True, True, False]
    assert a._check_rate_limit("10.0.0.6:1")  # another agent has a window of its own
    assert len(a.request_timestamps["10.0.0.5:1"]) == 3
    assert [a._check_rate_limit() for _ in range(3)] == [True, True, False]
    assert not a._check_rate_limit("10.0.0.7:1")  # the connection window is full for everyone
    kinds = [e["details"]["type"] for e in a.security_log if e["event"] == "rate_limit_exceeded"]
    assert kinds == ["request", "connection", "connection"]
    times = a.connection_timestamps
    assert len(times) == 2 and times == sorted(times)


@pytest.mark.parametrize("token,registry,threshold,level,expected,trust", [
    (TOKEN, None, "STANDARD", "PRODUCTION", True, "FULL"),
    (TOKEN, ("old", "BASIC"), "FULL", "PRODUCTION", True, "FULL"),
    ("stored", ("stored", "HIGH"), "STANDARD", "PRODUCTION", True, "HIGH"),
    ("wrong", ("stored", "HIGH"), "STANDARD", "DEVELOPMENT", False, "HIGH"),
    ("", None, "STANDARD", "DEVELOPMENT", True, "BASIC"),
    ("", None, "HIGH", "DEVELOPMENT", True, "BASIC"),
    ("", None, "FULL", "DEVELOPMENT", False, None),
    ("", None, "STANDARD", "STAGING", False, None),
    ("guess", None, "STANDARD", "PRODUCTION", False, None),
])
def test_authenticate_agent(token, registry, threshold, level, expected, trust):
    a = make_agent(security_level=getattr(Veskarim.SecurityLevel, level))
    a.min_trust_level_for_auto_add = getattr(Veskarim.TrustLevel, threshold)
    if registry:
        a._add_trusted_agent("10.0.0.5:7", registry[0], getattr(Veskarim.TrustLevel, registry[1]), "manual")
    assert a._authenticate_agent(token, "10.0.0.5:7") is expected
    entry = a.trusted_agents.get("10.0.0.5:7")
    assert (entry and entry["trust_level"].name) == trust or (entry is None and trust is None)


# ---- stopping ----

def test_stop_server_wakes_every_connection(server):
    agent, port = server
    peers = [Peer(port) for _ in range(2)]
    for p in peers:
        p.handshake()
    other = make_agent()
    po = other.start_server().getsockname()[1]
    out = agent.connect_to_agent("127.0.0.1", po)
    agent.stop_server()
    assert out.closed and agent.connections == []
    for p in peers:
        assert p.recv() is None  # closed by the stop, not by a time-out
        p.close()
    other.stop_server()


def test_interpreter_exit_while_connected(run_python, agent_cert_folder):
    code = f"""
import os, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
sys.path.insert(0, {str(pathlib.Path(__file__).parent.parent)!r})
os.chdir({str(agent_cert_folder)!r})
from nethelp import make_agent, Peer
a, b = make_agent(), make_agent()
pb = b.start_server().getsockname()[1]
assert a.connect_to_agent("127.0.0.1", pb) is not None
peer = Peer(pb); peer.handshake()
print("connected", flush=True)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert "connected" in r.stdout


# ---- the library's own pipelines ----

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "prediction"))
from predhelp import DATA, FLOWS_RULES, FLOWS_TEXTS, needs_training_hook, places, quick_pipeline  # noqa: E402,F401


@needs_training_hook
def test_two_trained_pipelines_of_one_folder_talk_both_ways(places, monkeypatch, capsys):
    import builtins
    shutil.copy(DATA / "flows_titles.csv", places["cwd"] / "labels.csv")
    monkeypatch.setattr(builtins, "input", lambda *a: (_ for _ in ()).throw(AssertionError("asked at the console")))
    first = Veskarim.PipelinePredictionManager(quick_pipeline())
    files = snapshot(places["cwd"])
    assert sorted(files) == sorted(CERTS)
    second = Veskarim.PipelinePredictionManager(quick_pipeline())
    assert snapshot(places["cwd"]) == files  # loaded, not made again
    agents = []
    for m in (first, second):
        m.regular_prediction_method(list(FLOWS_TEXTS), m.label_map, FLOWS_RULES)
        a = m.pipeline.distribution
        a.auth_token, a.secret_key = TOKEN, KEY
        a.security_level, a.bind_host, a.port = Veskarim.SecurityLevel.DEVELOPMENT, "127.0.0.1", 0
        agents.append(a)
    a, b = agents
    ports = [x.start_server().getsockname()[1] for x in agents]
    try:
        ab, ba = a.connect_to_agent("127.0.0.1", ports[1]), b.connect_to_agent("127.0.0.1", ports[0])
        assert ab is not None and ba is not None
        # Each agent's node registry admitted the other's authenticated agent.
        for agent in (a, b):
            peer_id = next(k for k in agent.remote_agents if k != "local")
            assert list(agent.query_node.nodes.values()) == [peer_id]
            assert list(agent.query_node._trust_scores.values()) == [1.0]
        probs = np.asarray(first.pipeline.model2.output)
        for agent, sock in ((a, ab), (b, ba)):
            assert agent._send_message(sock, {"type": 10})
            assert agent._receive_message(sock)["type"] == 11
            assert agent._send_message(sock, {"type": 2, "probabilities": probs})
            assert agent._receive_message(sock) == {"type": "ack", "status": "ok", "signature": ANY_SIG}
    finally:
        a.stop_server()
        b.stop_server()
