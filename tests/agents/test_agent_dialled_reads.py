"""Frames read from a connection the agent dialled, against a hand-written TLS
agent (ssl, json, hmac) that sends its frames whole, in pieces, cut short,
too large, back to back or not at all: every frame is read as sent, nothing
past it is taken, and every failure gives None with its console line."""
import json
import pathlib
import secrets
import socket
import ssl
import struct
import threading
import time

import numpy as np
import pytest

from nethelp import KEY, TOKEN, make_agent, proof
from wirehelp import recv_exact, ref_frame


def read(sock):
    head = recv_exact(sock, 4)
    msg = json.loads(recv_exact(sock, struct.unpack(">I", head)[0]))
    msg.pop("signature", None)
    return msg


class ScriptedAgent:
    """Accepts one TLS connection, answers the agent handshake, then runs `script(conn)`."""

    def __init__(self, script):
        folder = pathlib.Path(".")
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(folder / "server.crt", folder / "server.key")
        self.ctx.load_verify_locations(folder / "ca.crt")
        self.ctx.verify_mode = ssl.CERT_REQUIRED
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.script, self.error, self.go = script, None, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            raw, _ = self.listener.accept()
            with self.ctx.wrap_socket(raw, server_side=True) as conn:
                conn.settimeout(20)
                hello = read(conn)
                ns = secrets.token_hex(16)
                conn.sendall(ref_frame({"type": 9, "agent_id": 777, "agent_name": "scripted", "nonce": ns,
                                        "timestamp": time.time(),
                                        "proof": proof(TOKEN, "server", hello["nonce"], ns)}, KEY))
                assert read(conn)["proof"] == proof(TOKEN, "client", ns, hello["nonce"])
                conn.sendall(ref_frame({"type": "ack", "status": "authenticated"}, KEY))
                self.go.wait(20)
                self.script(conn)
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            self.listener.close()

    def join(self):
        self.thread.join(20)
        assert not self.thread.is_alive() and self.error is None, self.error


def pong(n):
    return ref_frame({"type": 11, "n": n}, KEY)


def big_reply():
    return ref_frame({"type": 2, "probabilities": np.arange(20000.0).tolist()}, KEY)


def whole(conn):
    conn.sendall(pong(1))


def in_pieces(conn):
    f = pong(2)
    for part in (f[:2], f[2:4], f[4:9], f[9:]):
        conn.sendall(part)
        time.sleep(0.02)


def back_to_back(conn):
    conn.sendall(pong(1) + pong(2) + pong(3))


def large_then_small(conn):
    f = big_reply()
    assert len(f) > 64 << 10
    conn.sendall(f[:1000])
    time.sleep(0.05)
    conn.sendall(f[1000:] + pong(4))


def cut_short(conn):
    conn.sendall(pong(1)[:12])
    time.sleep(0.1)


def too_large(conn):
    conn.sendall(struct.pack(">I", 50 << 20) + b"{}")
    time.sleep(0.1)


def closes(conn):
    pass


def silent_then_whole(conn):
    time.sleep(0.9)  # past the reader's time-out and its one more wait
    conn.sendall(pong(5))
    time.sleep(0.5)


# script, reads, what each read gives (None: nothing), console lines expected
CASES = {
    "whole": (whole, 1, [{"type": 11, "n": 1}], []),
    "in pieces": (in_pieces, 1, [{"type": 11, "n": 2}], []),
    "back to back": (back_to_back, 3, [{"type": 11, "n": i} for i in (1, 2, 3)], []),
    "large then small": (large_then_small, 2, ["large", {"type": 11, "n": 4}], []),
    "cut short": (cut_short, 1, [None], ["[=] Connection closed while receiving"]),
    "too large": (too_large, 1, [None], ["[=] message size exceeds maximum to be handled"]),
    "closed": (closes, 1, [None], ["[=] received empty message."]),
    "silent then whole": (silent_then_whole, 2, [None, {"type": 11, "n": 5}], ["[-] Socket timeout"]),
}


@pytest.mark.parametrize("case", CASES)
def test_frames_from_a_dialled_peer_are_read_as_sent(case, capsys):
    script, reads, want, lines = CASES[case]
    peer = ScriptedAgent(script)
    a = make_agent()
    try:
        sock = a.connect_to_agent("127.0.0.1", peer.port)
        assert sock is not None
        if case == "silent then whole":
            sock.settimeout(0.3)
        capsys.readouterr()
        peer.go.set()
        got = []
        for _ in range(reads):
            t0 = time.monotonic()
            m = a._receive_message(sock)
            got.append((m, time.monotonic() - t0))
        peer.join()
        for (m, took), w in zip(got, want):
            if w is None:
                assert m is None
            elif w == "large":
                assert m["type"] == 2 and np.array_equal(m["probabilities"], np.arange(20000.0))
            else:
                m = dict(m)
                m.pop("signature")
                assert m == w
        out = capsys.readouterr().out
        for line in lines:
            assert line in out
        if case == "silent then whole":
            assert got[0][1] >= 0.5  # the read waited twice before giving up
        if case == "whole":
            # The reader's lines, in their order.
            order = ["[==] Server status: ", "[=] Sock status: ", "[==] Data length received: b'",
                     "|| Verifying message signature total: ", "|| Signature verification result: True",
                     "[= Message received]"]
            at = [out.find(x) for x in order]
            assert -1 not in at and at == sorted(at), out
        if case in ("cut short", "too large"):
            assert sock.closed and all(e.get("sock") is not sock for e in a.remote_agents.values()
                                       if isinstance(e, dict))
    finally:
        peer.go.set()
        a.stop_server()


def test_a_read_waiting_on_a_dialled_peer_ends_when_another_thread_closes_it():
    peer = ScriptedAgent(lambda conn: time.sleep(3))
    a = make_agent()
    try:
        sock = a.connect_to_agent("127.0.0.1", peer.port)
        peer.go.set()
        sock.settimeout(30)
        out = []
        reader = threading.Thread(target=lambda: out.append(a._receive_message(sock)))
        t0 = time.monotonic()
        reader.start()
        time.sleep(0.2)
        sock.close()
        reader.join(10)
        assert not reader.is_alive() and out == [None]
        assert time.monotonic() - t0 < 5
    finally:
        a.stop_server()


def signed_body(members, text=None):
    """A body signed with KEY over json.dumps(members, sort_keys=True); `text`, when
    given, is what travels instead of json.dumps of the members (its own number
    forms, repeated names), the signature spliced in first."""
    import hashlib
    import hmac
    from wirehelp import ref_base
    sig = hmac.new(KEY.encode(), ref_base(members), hashlib.sha256).hexdigest()
    if text is None:
        return json.dumps(dict(members, signature=sig)).encode()
    return ('{"signature": "%s", ' % sig).encode() + text[1:].encode()


DEEP = {"type": 1, "deep": json.loads("[" * 80 + "1" + "]" * 80)}

# Bodies read on a dialled connection (straight into host objects where the
# message is plain) and on a plain socket (through the parsed tree): the same
# message or the same refusal.
BODIES = {
    "plain": signed_body({"type": 2, "prediction": "work", "confidence": 0.9, "probabilities": [0.9, 0.1],
                          "agent_id": 4242, "request_id": "r-1", "timestamp": 1714557600.25}),
    "texts and numbers": signed_body({"é": "ü 中文 \U0001F600", "q\"\\": "\x00\x1f", "n": [2**64, -(2**70), 0, -1],
                                      "f": [5e-324, 1e16, -0.0, 1 / 3, float("nan"), float("inf")],
                                      "d": {"z": {"b": 1, "a": 2}, "a": [True, False, None, {}]}}),
    "lone surrogate": signed_body({"type": 1, "text": "a\ud800b"}),
    "zoned timestamp": signed_body({"type": 1, "timestamp": "2024-05-01T10:00:00+02:00"}),
    "other number forms": signed_body({"type": 1, "x": 1.0, "y": [100.0, 0.5]},
                                      '{"type": 1, "x": 1.0e0, "y": [1E2, 5e-1]}'),
    "repeated names": signed_body({"type": 1, "a": 2}, '{"a": 1, "type": 1, "a": 2}'),
    "a wire array": signed_body({"type": 1, "p": {"__ndarray__": True, "data": [1.5, 2.5], "shape": [2],
                                                  "dtype": "float32"}}),
    "nested deeper than the native reader goes": signed_body(DEEP),
    "a wrong signature": json.dumps({"type": 1, "signature": "0" * 64}).encode(),
    "a signature that is not a text": json.dumps({"type": 1, "signature": 5}).encode(),
    "unsigned": json.dumps({"type": 1}).encode(),
    "a list": b'["signature"]',
    "invalid text": b'{"type": 1,',
    "invalid UTF-8": b'{"type": "\xff"}',
}


@pytest.mark.parametrize("name", BODIES)
def test_bodies_read_on_a_dialled_connection_as_on_a_plain_socket(name, capsys):
    body = BODIES[name]
    frame = struct.pack(">I", len(body)) + body
    peer = ScriptedAgent(lambda conn: (conn.sendall(frame), time.sleep(0.2)))
    a = make_agent()
    try:
        sock = a.connect_to_agent("127.0.0.1", peer.port)
        assert sock is not None
        before = len(a.security_log)
        peer.go.set()
        dialled = a._receive_message(sock)
        peer.join()
        dialled_events = [e["event"] for e in a.security_log[before:]]
        x, y = socket.socketpair()
        with x, y:
            y.sendall(frame)
            before = len(a.security_log)
            plain = a._receive_message(x)
            plain_events = [e["event"] for e in a.security_log[before:]]
    finally:
        peer.go.set()
        a.stop_server()
    assert repr(dialled) == repr(plain) and dialled_events == plain_events
    if name in ("plain", "texts and numbers", "lone surrogate", "other number forms", "repeated names",
                "nested deeper than the native reader goes", "zoned timestamp"):
        assert repr(dialled) == repr(json.loads(body))
    if name == "a wire array":
        assert dialled["p"].dtype == np.float32 and dialled["p"].tolist() == [1.5, 2.5]
    if name.startswith("a wrong") or name in ("a signature that is not a text", "unsigned", "a list", "invalid text",
                                              "invalid UTF-8"):
        assert dialled is None
    else:
        assert "|| Signature verification result: True" in capsys.readouterr().out
