"""Agents over TLS on 127.0.0.1: signed PING/PONG round trips per second, and
one 1000x1000 float64 array frame (about 19 MiB of JSON, so the receiving
agent's frame limit is raised; answered by an acknowledgement), between two
of our agents, against a plain Python transcription of the same exchange
(asyncio + ssl + json + hmac + numpy, server and client) on the same
certificates. The frames of both sides are checked equal byte for byte before
timing. Both sides run a server thread beside the caller, so wall time is
measured."""
import asyncio
import hashlib
import hmac
import json
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time

import numpy as np

import Veskarim as V
from _harness import interleaved, main_guard, quiet, row

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1] / "tests"))
from pipeline_standin import StandInPipeline  # noqa: E402

RUN_ONCE = True
KEY, TOKEN = "bench-key", "bench-token"
ROUND_TRIPS = 300


def py_encode(obj):
    if isinstance(obj, np.ndarray):
        return {"__ndarray__": True, "data": obj.ravel().tolist(), "shape": list(obj.shape), "dtype": str(obj.dtype)}
    if isinstance(obj, dict):
        return {k: py_encode(v) for k, v in obj.items()}
    return obj


def py_decode(obj):
    if isinstance(obj, dict):
        if obj.get("__ndarray__"):
            return np.asarray(obj["data"], dtype=obj["dtype"]).reshape(obj["shape"])
        return {k: py_decode(v) for k, v in obj.items()}
    return obj


def base(m):
    return json.dumps({k: v for k, v in m.items() if k != "signature"}, sort_keys=True, default=str).encode()


def py_frame(msg):
    m = py_encode(dict(msg))
    m["signature"] = hmac.new(KEY.encode(), base(m), hashlib.sha256).hexdigest()
    body = json.dumps(dict(sorted(m.items())), default=str).encode()
    return struct.pack(">I", len(body)) + body


async def py_read(reader):
    (n,) = struct.unpack(">I", await reader.readexactly(4))
    msg = json.loads(await reader.readexactly(n))
    sig = msg.pop("signature")
    if not hmac.compare_digest(hmac.new(KEY.encode(), base(msg), hashlib.sha256).hexdigest(), sig):
        raise ValueError("bad signature")
    return py_decode(msg)


def proof(side, a, b):
    return hmac.new(TOKEN.encode(), f"{side}|{a}|{b}".encode(), hashlib.sha256).hexdigest()


class PyAgents:
    """The same exchange in plain Python: an asyncio TLS server on its own loop thread."""

    def __init__(self, folder):
        self.srv_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.srv_ctx.load_cert_chain(f"{folder}/server.crt", f"{folder}/server.key")
        self.srv_ctx.load_verify_locations(f"{folder}/ca.crt")
        self.srv_ctx.verify_mode = ssl.CERT_REQUIRED
        self.cli_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.cli_ctx.check_hostname = False
        self.cli_ctx.load_cert_chain(f"{folder}/client.crt", f"{folder}/client.key")
        self.cli_ctx.load_verify_locations(f"{folder}/ca.crt")
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = self.run(asyncio.start_server(self.handle, "127.0.0.1", 0, ssl=self.srv_ctx))
        self.port = self.server.sockets[0].getsockname()[1]

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result()

    async def handle(self, reader, writer):
        try:
            hello = await py_read(reader)
            ns = os.urandom(16).hex()
            writer.write(py_frame({"type": 9, "agent_id": 1, "agent_name": "py", "nonce": ns,
                                   "capabilities": ["prediction", "memory_sync", "ensemble"], "timestamp": time.time(),
                                   "proof": proof("server", hello["nonce"], ns)}))
            answer = await py_read(reader)
            if not hmac.compare_digest(answer["proof"], proof("client", ns, hello["nonce"])):
                return
            writer.write(py_frame({"type": "ack", "status": "authenticated"}))
            while True:
                msg = await py_read(reader)
                if msg["type"] == 10:
                    writer.write(py_frame({"type": 11, "timestamp": time.time()}))
                else:
                    writer.write(py_frame({"type": "ack", "status": "ok"}))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def connect(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port, ssl=self.cli_ctx)
        nc = os.urandom(16).hex()
        writer.write(py_frame({"type": 9, "agent_id": 2, "agent_name": "py", "timestamp": time.time(), "nonce": nc}))
        info = await py_read(reader)
        assert hmac.compare_digest(info["proof"], proof("server", nc, info["nonce"]))
        writer.write(py_frame({"type": 9, "proof": proof("client", info["nonce"], nc)}))
        assert (await py_read(reader))["status"] == "authenticated"
        return reader, writer

    async def exchange(self, conn, msg, times):
        reader, writer = conn
        reply = None
        for _ in range(times):
            writer.write(py_frame(msg))
            await writer.drain()
            reply = await py_read(reader)
        return reply


def main():
    folder = tempfile.mkdtemp(prefix="vk-bench-tls-")
    os.chdir(folder)
    p = StandInPipeline()
    kw = dict(secret_key=KEY, shared_auth_token=TOKEN, bind_host="127.0.0.1", port=0,
              security_level=V.SecurityLevel.DEVELOPMENT)
    with quiet():
        server = V.AgentDistributedInference(p, V.ModelStorage(p, "bench_memory"), "bench_memory", **kw)
        client = V.AgentDistributedInference(p, V.ModelStorage(p, "bench_memory"), "bench_memory", **kw)
        server.max_message_size = 64 << 20  # the array's JSON text is about 19 MiB
        port = server.start_server().getsockname()[1]
        sock = client.connect_to_agent("127.0.0.1", port)
    assert sock is not None
    py = PyAgents(folder)
    conn = py.run(py.connect())

    array = np.random.default_rng(0).random((1000, 1000))
    cases = {"signed PING/PONG x%d" % ROUND_TRIPS: ({"type": 10}, ROUND_TRIPS),
             "1000x1000 float64 array frame": ({"type": 77, "data": array, "timestamp": 1.7e9}, 1)}
    # The frames are the same bytes on both sides.
    a, b = socket.socketpair()
    for msg, _ in cases.values():
        frame = py_frame(msg)
        got = []
        t = threading.Thread(target=lambda: got.append(b.recv(len(frame), socket.MSG_WAITALL)))
        t.start()
        with quiet():
            client._send_message(a, msg)
        t.join()
        if got[0] != frame:
            raise SystemExit("the frames differ; not timing")
    a.close()
    b.close()

    for case, (msg, times) in cases.items():
        def ours():
            with quiet():
                for _ in range(times):
                    client._send_message(sock, msg)
                    reply = client._receive_message(sock)
            return reply

        def ref():
            return py.run(py.exchange(conn, msg, times))

        r1, r2 = ours(), ref()
        if r1["type"] != r2["type"]:
            raise SystemExit("the replies differ; not timing")
        res = interleaved({"ours": ours, "ref": ref}, repeats=5)
        row("agent_tls", case, res["ours"], res["ref"], "asyncio+ssl+json+hmac",
            aim=2.0 if times > 1 else 5.0, thread_count=1)
    with quiet():
        client.stop_server()
        server.stop_server()


if __name__ == "__main__":
    main_guard(main)
