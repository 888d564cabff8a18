"""The agent's frame writer and reader against what a Python programmer would
write with json, hmac, struct and numpy: the same frames (checked equal byte
for byte before timing) over a socketpair drained by a second thread. Cases: a
signed prediction reply carrying a probability block and an attention block,
and an unsigned 10 MiB text frame."""
import hashlib
import hmac
import json
import socket
import struct
import sys
import threading

import numpy as np

import Veskarim as V
from _harness import interleaved, main_guard, quiet, row
from _wire_refs import py_decode, py_encode

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1] / "tests"))
from pipeline_standin import StandInPipeline  # noqa: E402

RUN_ONCE = True  # no BLAS: one thread per side
KEY = "bench-key"


def py_frame(msg, key):
    m = py_encode(dict(msg))
    if key:
        base = json.dumps({k: v for k, v in m.items() if k != "signature"}, sort_keys=True, default=str).encode()
        m["signature"] = hmac.new(key.encode(), base, hashlib.sha256).hexdigest()
    body = json.dumps(dict(sorted(m.items())), default=str).encode()
    return struct.pack(">I", len(body)) + body


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def py_receive(sock, key):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    msg = json.loads(recv_exact(sock, n).decode("utf-8"))
    sig = msg.get("signature")
    base = json.dumps({k: v for k, v in msg.items() if k != "signature"}, sort_keys=True, default=str).encode()
    if not hmac.compare_digest(hmac.new(key.encode(), base, hashlib.sha256).hexdigest(), sig):
        raise ValueError("bad signature")
    return py_decode(msg)


def drain(sock, total, done):
    got = 0
    while got < total:
        got += len(sock.recv(1 << 20))
    done.set()


def main():
    p = StandInPipeline()
    with quiet():
        agent = V.AgentDistributedInference(p, V.ModelStorage(p, "bench_memory"), "bench_memory")
    rng = np.random.default_rng(0)
    cases = {
        "signed reply 256x8 + attn 64x4x32x32": ({"type": 2, "prediction": "work", "confidence": 0.9,
                                                   "probabilities": rng.random((256, 8)),
                                                   "attn": rng.random((64, 4, 32, 32)), "timestamp": 1.7e9}, KEY),
        "unsigned 10 MiB text": ({"type": 1, "text": "a" * (10485760 - 30)}, None),
    }
    a, b = socket.socketpair()
    for s in (a, b):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    for case, (msg, key) in cases.items():
        agent.secret_key = key
        frame = py_frame(msg, key)

        def send_ours():
            done = threading.Event()
            t = threading.Thread(target=drain, args=(b, len(frame), done))
            t.start()
            with quiet():
                assert agent._send_message(a, msg)
            t.join()

        def send_ref():
            done = threading.Event()
            t = threading.Thread(target=drain, args=(b, len(frame), done))
            t.start()
            a.sendall(py_frame(msg, key))
            t.join()

        # the same bytes on both sides
        out = []
        t = threading.Thread(target=lambda: out.append(recv_exact(b, len(frame))))
        t.start()
        with quiet():
            agent._send_message(a, msg)
        t.join()
        if out[0] != frame:
            raise SystemExit(f"{case}: the frames differ; not timing")
        res = interleaved({"ours": send_ours, "ref": send_ref}, repeats=5)
        row("agent_wire", "send " + case, res["ours"], res["ref"], "json+hmac+struct", thread_count=1)

        if key:
            def feed():
                t = threading.Thread(target=b.sendall, args=(frame,))
                t.start()
                return t

            def recv_ours():
                t = feed()
                with quiet():
                    got = agent._receive_message(a)
                t.join()
                return got

            def recv_ref():
                t = feed()
                got = py_receive(a, key)
                t.join()
                return got

            ours, ref = recv_ours(), recv_ref()
            if not all(np.array_equal(ours[k], ref[k]) for k in ("probabilities", "attn")):
                raise SystemExit(f"{case}: the received arrays differ; not timing")
            res = interleaved({"ours": recv_ours, "ref": recv_ref}, repeats=5)
            row("agent_wire", "receive " + case, res["ours"], res["ref"], "json+hmac+numpy", thread_count=1)
    a.close()
    b.close()


if __name__ == "__main__":
    main_guard(main)
