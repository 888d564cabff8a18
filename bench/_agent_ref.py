"""The agents' exchange written in plain Python (asyncio + ssl + json + hmac +
numpy), as the reference of the agent benchmarks: the same frames (4-byte
big-endian length, JSON with sorted top-level members, HMAC-SHA256 over the
sorted JSON without "signature", arrays in wire form), the same handshake
(nonces and proofs of the shared token, which never travels) and the same
certificates as our agents. The server runs on its own event-loop thread."""
import asyncio
import hashlib
import hmac
import json
import os
import ssl
import struct
import threading
import time

import numpy as np

KEY, TOKEN = "bench-key", "bench-token"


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
    """An asyncio TLS server on its own loop thread, and its client side.
    Subclasses answer other message types by overriding `answer`."""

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

    async def handshake(self, reader, writer):
        """The server's side: True when the client proved the token."""
        hello = await py_read(reader)
        ns = os.urandom(16).hex()
        writer.write(py_frame({"type": 9, "agent_id": 1, "agent_name": "py", "nonce": ns,
                               "capabilities": ["prediction", "memory_sync", "ensemble"], "timestamp": time.time(),
                               "proof": proof("server", hello["nonce"], ns)}))
        answer = await py_read(reader)
        if not hmac.compare_digest(answer["proof"], proof("client", ns, hello["nonce"])):
            return False
        writer.write(py_frame({"type": "ack", "status": "authenticated"}))
        return True

    async def answer(self, msg):
        if msg.get("type") == 10:
            return {"type": 11, "timestamp": time.time()}
        return {"type": "ack", "status": "ok"}

    async def handle(self, reader, writer):
        try:
            if not await self.handshake(reader, writer):
                return
            while True:
                msg = await py_read(reader)
                writer.write(py_frame(await self.answer(msg)))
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
