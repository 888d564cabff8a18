"""Python's own writer and reader of agent frames (json, hmac, struct), the
references the agent's frames are compared with byte for byte."""
import datetime
import hashlib
import hmac
import json
import struct

import numpy as np
import pytest

import Veskarim
from pipeline_standin import StandInPipeline


def ref_encode(obj):
    if isinstance(obj, np.ndarray):
        return {"__ndarray__": True, "data": obj.ravel().tolist(), "shape": list(obj.shape), "dtype": str(obj.dtype)}
    if isinstance(obj, dict):
        return {k: ref_encode(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [ref_encode(v) for v in obj]
    return obj


def ref_timestamp(v):
    """A zoned ISO text as epoch seconds; any other value (naive or unreadable text too) as it is."""
    if not isinstance(v, str):
        return v
    try:
        d = datetime.datetime.fromisoformat(v.replace("Z", "+00:00"))
    except ValueError:
        return v
    return d.timestamp() if d.tzinfo is not None else v


def ref_base(msg):
    copy = {k: v for k, v in msg.items() if k != "signature"}
    if "timestamp" in copy:
        copy["timestamp"] = ref_timestamp(copy["timestamp"])
    return json.dumps(copy, sort_keys=True, default=str).encode()


def ref_sign(key, msg):
    k = key.encode() if isinstance(key, str) else key
    return hmac.new(k, ref_base(msg), hashlib.sha256).hexdigest()


def ref_frame(msg, key=None):
    m = ref_encode(dict(msg))
    if key:
        m["signature"] = ref_sign(key, m)
    else:
        m.pop("signature", None)
    body = json.dumps(dict(sorted(m.items())), default=str).encode()
    return struct.pack(">I", len(body)) + body


def raw_frame(body: bytes, length=None):
    return struct.pack(">I", len(body) if length is None else length) + body


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return bytes(out)


def read_frame(sock):
    head = recv_exact(sock, 4)
    (n,) = struct.unpack(">I", head)
    return head + recv_exact(sock, n)


@pytest.fixture
def agent(capsys):
    p = StandInPipeline()
    store = Veskarim.ModelStorage(p, "agent_memory")
    a = Veskarim.AgentDistributedInference(p, store, "agent_memory")
    capsys.readouterr()
    return a


def events(agent):
    return [e["event"] for e in agent.security_log]
