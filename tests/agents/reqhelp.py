"""Agents over a pipeline stand-in with a prediction memory and predict_single,
listening on 127.0.0.1 with the shared certificate folder."""
import threading

import numpy as np

import Veskarim
from nethelp import KEY, TOKEN
from pipeline_standin import StandInPipeline


class PeerPipeline(StandInPipeline):
    """A pipeline whose single prediction tags the text; "slow ..." texts wait
    for `release` (a test sets it)."""

    def __init__(self, tag="work"):
        super().__init__()
        self.tag = tag
        self.autonomous = True
        self.memory = {"TW": np.arange(6.0).reshape(2, 3), "MW": [[1, 2], [3, 4]], "supervised_memory": {}}
        self.release = threading.Event()
        self.started = threading.Event()
        self.seen = []

    def predict_single(self, text):
        self.seen.append(text)
        if text.startswith("slow"):
            self.started.set()
            self.release.wait(30)
        return {"prediction": f"{self.tag}:{text}", "confidence": 0.75, "probabilities": np.array([0.75, 0.25])}


def peer_agent(tag="work", **kw):
    p = PeerPipeline(tag)
    store = Veskarim.ModelStorage(p, "agent_memory")
    p.storage, p.memory_name = store, "agent_memory"
    kw.setdefault("shared_auth_token", TOKEN)
    kw.setdefault("secret_key", KEY)
    kw.setdefault("bind_host", "127.0.0.1")
    kw.setdefault("security_level", Veskarim.SecurityLevel.DEVELOPMENT)
    kw.setdefault("port", 0)
    a = Veskarim.AgentDistributedInference(p, store, "agent_memory", **kw)
    a.test_pipeline = p
    return a


def connected_pair():
    """Agent a connected to agent b's server: (a, b, b's id in a's table)."""
    a, b = peer_agent("a"), peer_agent("b")
    port = b.start_server().getsockname()[1]
    assert a.connect_to_agent("127.0.0.1", port) is not None
    bid = next(k for k in a.remote_agents if k != "local")
    return a, b, bid
