"""An independent fallback peer in plain Python (socket, ssl, json, hmac,
struct): the reference the fallback peer's frames, signatures, server and
client are checked against."""
import hashlib
import hmac
import json
import secrets
import socket
import struct
import threading
import time

import numpy as np

KEY = "shared-peer-key-for-tests"


def encode(obj):
    if isinstance(obj, np.ndarray):
        return {"__ndarray__": True, "data": obj.ravel().tolist(), "shape": list(obj.shape), "dtype": str(obj.dtype)}
    if isinstance(obj, dict):
        return {k: encode(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [encode(v) for v in obj]
    return obj


def decode(obj):
    if isinstance(obj, dict):
        if obj.get("__ndarray__"):
            return np.array(obj["data"], dtype=obj.get("dtype", "float64")).reshape(obj["shape"])
        return {k: decode(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [decode(v) for v in obj]
    return obj


def signing_text(msg):
    copy = {k: v for k, v in msg.items() if k != "signature"}
    return json.dumps(dict(sorted(copy.items())), default=str).encode()


def sign(msg, key=KEY):
    return hmac.new(key.encode(), signing_text(msg), hashlib.sha256).hexdigest()


def body_of(msg, key=KEY, ts=None):
    """The body our side would write: members in order, then timestamp and signature."""
    m = encode(dict(msg))
    m["timestamp"] = time.time() if ts is None else ts
    m["signature"] = sign(m, key)
    return json.dumps(m, default=str).encode()


def frame(msg, key=KEY, ts=None):
    body = body_of(msg, key, ts)
    return struct.pack(">I", len(body)) + body


def raw(body: bytes, length=None):
    return struct.pack(">I", len(body) if length is None else length) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_body(sock):
    head = recv_exact(sock, 4)
    if head is None:
        return None
    return recv_exact(sock, struct.unpack(">I", head)[0])


def read(sock, key=KEY):
    """The next message, its signature checked; None at the end of the stream."""
    body = read_body(sock)
    if body is None:
        return None
    msg = json.loads(body)
    sig = msg.pop("signature")
    assert hmac.compare_digest(sig, sign(msg, key)), msg
    return decode(msg)


def closed(sock, timeout=10.0):
    """True when the other side closed the connection (nothing more arrives)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def connect(port, timeout=10.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def authenticate(sock, key=KEY):
    sock.sendall(frame({"type": "auth", "peer_id": "py", "token": secrets.token_hex(16)}, key))
    return read(sock, key)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


class PyServer:
    """A fallback-peer server in plain Python: authenticates by the first
    message's signature, answers "predict" through `answer(msg)` (a reply
    mapping, or None to send nothing) and records every frame body it got."""

    def __init__(self, answer, key=KEY, wrap=None):
        self.answer, self.key, self.wrap = answer, key, wrap
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(5)
        self.port = self.listener.getsockname()[1]
        self.bodies, self.accepted, self.conns = [], 0, []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if self.wrap:
                try:
                    conn = self.wrap(conn)
                except OSError:
                    continue
            with self.lock:
                self.accepted += 1
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            while True:
                body = read_body(conn)
                if body is None:
                    return
                with self.lock:
                    self.bodies.append(body)
                msg = json.loads(body)
                sig = msg.pop("signature")
                if not hmac.compare_digest(sig, sign(msg, self.key)):
                    return
                if msg.get("type") == "auth":
                    conn.sendall(frame({"type": "auth_response", "status": "ok"}, self.key))
                elif msg.get("type") == "predict":
                    reply = self.answer(decode(msg))
                    if reply is not None:
                        conn.sendall(frame(reply, self.key))
        except OSError:
            return
        finally:
            conn.close()

    def close(self):
        self.listener.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
