"""A plain-Python agent peer (socket, ssl, json, hmac) for the agent's server,
and agents that listen on 127.0.0.1 with the shared certificate folder."""
import hashlib
import hmac
import json
import pathlib
import secrets
import socket
import ssl
import struct
import time

import pytest

import Veskarim
from pipeline_standin import StandInPipeline
from wirehelp import recv_exact, ref_frame, ref_sign

TOKEN = "network-token"
KEY = "frame-signing-key"


def proof(token, side, a, b):
    return hmac.new(token.encode(), f"{side}|{a}|{b}".encode(), hashlib.sha256).hexdigest()


def client_context(folder, cert="client"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(pathlib.Path(folder) / "ca.crt")
    if cert:
        ctx.load_cert_chain(pathlib.Path(folder) / f"{cert}.crt", pathlib.Path(folder) / f"{cert}.key")
    return ctx


class Peer:
    """One connection to an agent's server, speaking its frames by hand."""

    def __init__(self, port, folder=".", key=KEY, cert="client", tls=True):
        self.key = key
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = client_context(folder, cert).wrap_socket(raw) if tls else raw
        self.wire = bytearray()  # every plaintext byte that crossed, both ways

    def send_raw(self, data):
        self.wire += data
        self.sock.sendall(data)

    def send(self, msg):
        self.send_raw(ref_frame(msg, self.key))

    def recv(self):
        """The next message, or None when the server closed the connection."""
        try:
            head = recv_exact(self.sock, 4)
            if len(head) < 4:
                return None
            body = recv_exact(self.sock, struct.unpack(">I", head)[0])
        except (ConnectionError, ssl.SSLError, OSError):
            return None
        self.wire += head + body
        msg = json.loads(body)
        if self.key:  # every frame of the agent is signed with the shared key
            assert msg.pop("signature") == ref_sign(self.key, msg)
        return msg

    def hello(self, agent_id=4242):
        self.nonce = secrets.token_hex(16)
        self.send({"type": 9, "agent_id": agent_id, "agent_name": "py-peer", "timestamp": time.time(),
                   "nonce": self.nonce})
        return self.recv()

    def handshake(self, token=TOKEN, agent_id=4242):
        info = self.hello(agent_id)
        assert info is not None and info["type"] == 9
        self.server_nonce = info["nonce"]
        self.send({"type": 9, "proof": proof(token, "client", info["nonce"], self.nonce) if token else None})
        return info, self.recv()

    def ping(self):
        self.send({"type": 10})
        return self.recv()

    def close(self):
        self.sock.close()


def make_agent(cls=None, **kw):
    p = StandInPipeline()
    store = Veskarim.ModelStorage(p, "agent_memory")
    kw.setdefault("shared_auth_token", TOKEN)
    kw.setdefault("secret_key", KEY)
    kw.setdefault("bind_host", "127.0.0.1")
    kw.setdefault("security_level", Veskarim.SecurityLevel.DEVELOPMENT)
    kw.setdefault("port", 0)
    return (cls or Veskarim.AgentDistributedInference)(p, store, "agent_memory", **kw)


@pytest.fixture
def server():
    """A listening agent (DEVELOPMENT level, token and signing key set) and its port."""
    a = make_agent()
    listener = a.start_server()
    yield a, listener.getsockname()[1]
    a.stop_server()
