"""The fallback peer against the same protocol written in plain Python (socket,
json, hmac, struct, numpy):
- the frame work alone: sign, write, read and verify one message carrying a
  1,000-element float64 array over a socketpair, both sides in the calling
  thread (thread time); each side's frames are first read back by the other's
  reader and their arrays compared;
- predict round trips over one cached, authenticated connection on 127.0.0.1:
  our client asking our server, against a Python client asking a Python
  server thread (wall time; both answer the same record, checked first).
The printed lines the protocol's operations write are part of our side's
cost (written to a discarded stream)."""
import asyncio
import hashlib
import hmac
import json
import secrets
import socket
import struct
import threading
import time

import numpy as np

import Veskarim as V
from _harness import interleaved, main_guard, quiet, row
from _wire_refs import py_decode, py_encode

RUN_ONCE = True  # no BLAS: one thread per side
KEY = "bench-peer-key"


def py_sign(msg):
    text = json.dumps(dict(sorted((k, v) for k, v in msg.items() if k != "signature")), default=str).encode()
    return hmac.new(KEY.encode(), text, hashlib.sha256).hexdigest()


def py_send(sock, msg):
    m = py_encode(dict(msg))
    m["timestamp"] = time.time()
    m["signature"] = py_sign(m)
    body = json.dumps(m, default=str).encode()
    sock.sendall(struct.pack(">I", len(body)) + body)  # one write: no wait for the prefix's acknowledgement


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 4096))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def py_receive(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    msg = json.loads(recv_exact(sock, n).decode("utf-8"))
    sig = msg.pop("signature")
    if not hmac.compare_digest(py_sign(msg), sig):
        raise ValueError("bad signature")
    msg["signature"] = sig
    return py_decode(msg)


def py_server(listener):
    conn, _ = listener.accept()
    with conn:
        while True:
            try:
                msg = py_receive(conn)
            except (EOFError, OSError):
                return
            if msg["type"] == "auth":
                py_send(conn, {"type": "auth_response", "status": "ok"})
            elif msg["type"] == "predict":
                py_send(conn, {"type": "predict_response", "prediction": "unknown", "confidence": 0.5})


def frame_work(peer):
    msg = {"type": "predict_response", "prediction": "work", "confidence": 0.75,
           "probabilities": np.random.default_rng(0).random(1000)}
    a, b = socket.socketpair()

    def ours():
        peer._send_message(a, msg)
        return peer._receive_message(b)

    def ref():
        py_send(a, msg)
        return py_receive(b)

    with quiet():
        # Each side reads the other's frame: the same message and array.
        peer._send_message(a, msg)
        theirs = py_receive(b)
        py_send(a, msg)
        mine = peer._receive_message(b)
        if not (np.array_equal(theirs["probabilities"], msg["probabilities"])
                and np.array_equal(mine["probabilities"], msg["probabilities"])
                and theirs["prediction"] == mine["prediction"] == "work"):
            raise SystemExit("frame work: the two sides do not read each other's frames alike; not timing")

        def batch(fn):
            return lambda: [fn() for _ in range(50)]

        res = interleaved({"ours": batch(ours), "ref": batch(ref)}, repeats=7, clock=time.thread_time)
    a.close()
    b.close()
    per = {k: (v[0] / 50, v[1] / 50) for k, v in res.items()}
    row("fallback_peer", "frame work, 1,000-element array", per["ours"], per["ref"], "json+hmac+struct", aim=2,
        thread_count=1)


def round_trips():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = V.ConsecutivePeerAgent("server", port, KEY)
    client = V.ConsecutivePeerAgent("client", 1, KEY)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    t = threading.Thread(target=py_server, args=(listener,), daemon=True)
    t.start()
    py_client = socket.create_connection(listener.getsockname())
    loop = asyncio.new_event_loop()
    with quiet():
        server.start_server()
        deadline = time.monotonic() + 10
        while not server.running and time.monotonic() < deadline:
            time.sleep(0.01)
        py_send(py_client, {"type": "auth", "peer_id": "py", "token": secrets.token_hex(32)})
        assert py_receive(py_client)["status"] == "ok"

        def ours():
            return loop.run_until_complete(client.request_peer_prediction("127.0.0.1", port, "mail"))

        def ref():
            py_send(py_client, {"type": "predict", "text": "mail", "peer_id": "py"})
            reply = py_receive(py_client)
            return {"text": "mail", "prediction": reply.get("prediction"), "confidence": reply.get("confidence", 0.0),
                    "source": f"peer_127.0.0.1:{port}"}

        if ours() != ref():
            raise SystemExit("round trips: the answers differ; not timing")

        def batch(fn):
            return lambda: [fn() for _ in range(50)]

        res = interleaved({"ours": batch(ours), "ref": batch(ref)}, repeats=7)
        server.stop_server()
        client.stop_server()
    loop.close()
    py_client.close()
    listener.close()
    per = {k: (v[0] / 50, v[1] / 50) for k, v in res.items()}
    row("fallback_peer", "predict round trip, cached connection", per["ours"], per["ref"], "socket+json+hmac",
        thread_count=1)


def main():
    frame_work(V.ConsecutivePeerAgent("bench", 1, KEY))
    round_trips()


if __name__ == "__main__":
    main_guard(main)
