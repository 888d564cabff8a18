"""The components the pipeline's construction builds beyond the models: the
agent (constructor, its settings and the operations that answer empty yet),
the request batcher and the session transfer."""
import asyncio
import datetime
import os
import re

import numpy as np
import pytest

import Veskarim
from pipehelp import build


def threads_now():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def pipeline(capsys):
    p, _ = build(capsys)
    return p


def test_agent_defaults_start_nothing(pipeline, capsys, tmp_path, monkeypatch):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    before = threads_now()
    a = Veskarim.AgentDistributedInference(pipeline, pipeline.storage, "agent_memory")
    out = capsys.readouterr().out
    assert "[=++=] Initiating message Queue" in out and "[+] setting up SSL..." in out
    assert (a.port, a.use_async, a.auth_token, a.secret_key, a.bind_host, a.security_level) == (5555, False, None, None,
                                                                                             None, None)
    assert a.pipeline is pipeline and a.storage is pipeline.storage and a.remote_agents == {}
    assert isinstance(a.query_node, Veskarim.QueryNode) and a.query_node.master_node is pipeline
    assert isinstance(a.message_queue, Veskarim.AsyncMessageQueue) and a.running is False
    assert a.query_node.peer_trust == 1.0
    # The folder's certificate set is made and used; no thread starts.
    assert threads_now() == before and a.enable_ssl and isinstance(a.ssl_context, Veskarim.TlsContext)
    assert sorted(os.listdir(tmp_path / "cwd")) == sorted(["ca.crt", "ca.key", "server.crt", "server.key",
                                                             "client.crt", "client.key"])


def test_agent_takes_fourteen_arguments_by_position(pipeline):
    args = [pipeline, pipeline.storage, "n", 6001, True, "key", "c.pem", "k.pem", None, None, "tok", None, "0.0.0.0",
            Veskarim.SecurityLevel.DEVELOPMENT]
    a = Veskarim.AgentDistributedInference(*args)
    # c.pem and k.pem are nowhere: the folder's certificate set stands in.
    assert (a.port, a.use_async, a.secret_key, a.auth_token, a.ssl_cert_file, a.bind_host) == (
        6001, True, "key", "tok", "server.crt", "0.0.0.0")
    assert a.security_level is Veskarim.SecurityLevel.DEVELOPMENT
    with pytest.raises(TypeError):
        Veskarim.AgentDistributedInference(*args, "one too many")


def test_agent_security_level_falls_back_to_the_pipelines(pipeline):
    pipeline.security_level = Veskarim.SecurityLevel.PRODUCTION
    a = Veskarim.AgentDistributedInference(pipeline, pipeline.storage, "n")
    assert a.security_level is Veskarim.SecurityLevel.PRODUCTION


def test_agent_operations_answer_empty(pipeline):
    a = pipeline.distribution
    probs = np.array([[0.2, 0.8]])
    assert a._handle_peer_agent_request(probs, None, [1, 2], type="ExternalPeer", agreement=True) is probs
    assert a.report_failure(1, "processing", reason="x") is None
    assert asyncio.run(a.request_prediction_async("nobody", "text", timeout=1)) is None
    with pytest.raises(Exception, match="not trained"):  # "local" is the pipeline's own prediction
        asyncio.run(a.request_prediction_async("local", "text", timeout=1))
    assert a.start_queue_processor() is None and a._start_health_checker() is None and a.stop() is None
    assert a.broadcast("ping", {}, timeout=10) is None
    stats = a.get_queue_stats()
    assert isinstance(stats, dict) and stats == a.message_queue.get_stats()


@pytest.mark.parametrize("kw, error", [
    ({"max_batch_size": 0}, ValueError), ({"max_batch_size": 2.0}, TypeError), ({"max_wait_ms": -1}, ValueError),
    ({"max_wait_ms": float("nan")}, ValueError), ({"max_wait_ms": "50"}, TypeError),
])
def test_batcher_refuses_settings_that_could_never_serve(pipeline, kw, error):
    with pytest.raises(error):
        Veskarim.AutoBatcherAutomation(pipeline, **kw)


def test_batcher_and_session_defaults(pipeline):
    b = pipeline.batcher
    assert (b.max_batch_size, b.max_wait_ms, b.next_id, b.processing) == (32, 50, 0, False)
    assert b.pipeline is pipeline
    b.max_wait_ms = 12.5
    assert b.max_wait_ms == 12.5
    with pytest.raises(ValueError):
        b.max_batch_size = 0
    s = pipeline.session_automation
    assert s.pipeline is pipeline and re.fullmatch(r"\d{8}_\d{6}", s.session_id)
    stamp = datetime.datetime.strptime(s.session_id, "%Y%m%d_%H%M%S")
    assert abs((datetime.datetime.now() - stamp).total_seconds()) < 120
