"""The agent deployment's scenarios over a stand-in deployment; the loop's
sleeps are recorded instead of slept."""
import asyncio
import hashlib
import re

import pytest

import Veskarim

SECRET = "cluster-secret-0123456789"
TITLES = [("Watching Slack", "communication")]
LABELS = {"communication": 0}
RULES = [("slack", "communication")]


class PeerAgent:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def stop_server(self):
        self.log.append(("stop_server", self.name))


def deployment_class(log, fail_start=(), results=None, key=SECRET):
    results = dict(results or {})

    class Deployment:
        def __init__(self, **kw):
            self.name, self.kw = kw["memory_name"], kw
            self._peer_agent = PeerAgent(log, self.name)
            log.append(("new", self.name, kw))

        async def start(self):
            log.append(("start", self.name))
            if self.name in fail_start:
                raise RuntimeError("[-] Failed to start Async Manager")

        def get_api_key(self):
            return key if self.name != "test_agent" else None

        async def multi_modal_peer_ensemble_prediction(self, **kw):
            log.append(("ensemble", self.name, kw))
            return results.get(self.name, {"prediction": "communication", "confidence": 0.8734})

        def predict_sync(self, **kw):
            log.append(("sync", kw))
            return {"prediction": "communication", "confidence": 0.9}

        async def predict_async(self, **kw):
            log.append(("async", kw))
            return {"prediction": "communication", "confidence": 0.25}

        async def predict_batch_async(self, texts, **kw):
            log.append(("batch", list(texts), kw))
            return [{"text": t, "prediction": "x", "confidence": 0.873} for t in texts]

        def get_queue_stats(self):
            return None

        async def shutdown(self):
            log.append(("shutdown", self.name))

    return Deployment


def use_deployment(monkeypatch, cls):
    monkeypatch.setattr(Veskarim, "CohesiveAgentDeployment", cls, raising=False)


@pytest.fixture
def loop_sleeps(monkeypatch):
    slept = []

    async def fake_sleep(delay, result=None):
        slept.append(delay)
        return result

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    monkeypatch.setenv("VESKARIM_CLUSTER_SECRET", SECRET)
    return slept


def run_cluster(**over):
    args = dict(pipeline="P", test_titles=TITLES, label_map=LABELS, rules=RULES, X=None, y=None, agent_id="local",
                filename="f.csv", title_name="t", label_name="l", manager="M") | over
    asyncio.run(Veskarim.run_secure_agent_cluster(**args))


def test_cluster_runs_both_agents_and_shuts_down_in_order(monkeypatch, loop_sleeps, capsys):
    log = []
    use_deployment(monkeypatch, deployment_class(
        log, results={"agent_primary": {"prediction": "gaming", "confidence": 1}, "agent_secondary": {}}))
    run_cluster()
    out = capsys.readouterr().out.splitlines()
    digest = hashlib.sha256(SECRET.encode()).hexdigest()[:8]
    assert f"🔑 Using API Key: {digest}..." in out and not any(SECRET in line for line in out)
    i = out.index("📊 Ensemble Result for Agent 1:")
    assert out[i + 1:i + 5] == ["   Prediction: gaming", "   Confidence: 100.00%", "   Second Prediction: N/A",
                                "   Second Confidence: 0.00%"]
    assert out[-2:] == ["🛑 Shutting down cluster...", "✅ Cluster shutdown complete"]
    assert "✅ Agent 1 started on port 5555" in out and "✅ Agent 2 started on port 5556" in out
    assert loop_sleeps == [2.0, 30.0]
    assert [e[:2] for e in log if e[0] != "new"] == [
        ("start", "agent_primary"), ("start", "agent_secondary"), ("ensemble", "agent_primary"),
        ("ensemble", "agent_secondary"), ("stop_server", "agent_primary"), ("stop_server", "agent_secondary"),
        ("shutdown", "agent_primary"), ("shutdown", "agent_secondary")]
    news = [e for e in log if e[0] == "new"]
    assert [(e[1], e[2]["peer_discovery_port"]) for e in news] == [("agent_primary", 5555), ("agent_secondary", 5556)]
    for _, _, kw in news:
        assert kw | {"memory_name": None, "peer_discovery_port": None} == dict(
            pipeline="P", memory_name=None, filename="f.csv", target_title="t", label_name="l",
            security_level="PRODUCTION", enable_peers=True, trusted_networks=["127.0.0.1/32", "192.168.1.0/24"],
            peer_discovery_port=None, secret_key=SECRET, shared_auth_token=SECRET, predict_manager="M")
    assert news[0][2]["trusted_networks"] is not news[1][2]["trusted_networks"]
    ens = [e[2] for e in log if e[0] == "ensemble"]
    assert ens[0] == ens[1] and ens[0]["api_key"] == SECRET and ens[0]["method"] == "advanced"
    assert ens[0]["disable_sync"] is True
    assert list(ens[0]["texts"].items()) == [("test_titles", TITLES), ("label_map", LABELS), ("rules", RULES),
                                            ("X", None), ("y", None), ("use_transformer", True),
                                            ("agent_id", "local")]


def test_a_failed_start_is_reported_and_both_agents_shut_down(monkeypatch, loop_sleeps, capsys):
    log = []
    use_deployment(monkeypatch, deployment_class(log, fail_start={"agent_secondary"}))
    run_cluster()
    cap = capsys.readouterr()
    out = cap.out.splitlines()
    i = out.index("❌ Error in cluster: [-] Failed to start Async Manager")
    assert out[i + 1:] == ["", "🛑 Shutting down cluster...", "✅ Cluster shutdown complete"]
    assert "Traceback (most recent call last)" in cap.err and "RuntimeError: [-] Failed to start" in cap.err
    assert [e for e in log if e[0] == "shutdown"] == [("shutdown", "agent_primary"), ("shutdown", "agent_secondary")]
    assert loop_sleeps == [] and not any(e[0] == "ensemble" for e in log)


def test_an_error_building_an_agent_reaches_the_caller_without_shutdown(monkeypatch, loop_sleeps):
    def refuse(**kw):
        raise TypeError("memory_name must be str")

    use_deployment(monkeypatch, refuse)
    with pytest.raises(TypeError, match="memory_name must be str"):
        run_cluster()


def test_the_cluster_coroutine_runs_nothing_until_awaited_and_cancels_cleanly(monkeypatch):
    log, slept = [], []
    use_deployment(monkeypatch, deployment_class(log))
    monkeypatch.setenv("VESKARIM_CLUSTER_SECRET", SECRET)
    coro = Veskarim.run_secure_agent_cluster("P", TITLES, LABELS, RULES)
    assert asyncio.iscoroutine(coro) and log == []
    coro.close()

    async def long_sleep(delay, result=None):
        slept.append(delay)
        if delay == 30:
            await asyncio.get_running_loop().create_future()  # until cancelled

    monkeypatch.setattr(asyncio, "sleep", long_sleep)

    async def main():
        task = asyncio.ensure_future(Veskarim.run_secure_agent_cluster("P", TITLES, LABELS, RULES))
        loop = asyncio.get_running_loop()
        while 30 not in slept:  # one turn of the loop at a time
            turn = loop.create_future()
            loop.call_soon(turn.set_result, None)
            await turn
        task.cancel()  # during the cluster's wait
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert slept == [2.0, 30.0]
    assert not any(e[0] in ("stop_server", "shutdown") for e in log)


def test_single_agent_scenario(monkeypatch, capsys):
    log = []
    use_deployment(monkeypatch, deployment_class(log))
    asyncio.run(Veskarim.example_async_with_result_queue("P", TITLES, LABELS, RULES, filename="f.csv",
                                                         title_name="t", label_name="l"))
    out = capsys.readouterr().out.splitlines()
    payload = {"test_titles": TITLES, "label_map": LABELS, "rules": RULES, "X": None, "y": None,
               "use_transformer": True, "agent_id": None}
    (new,) = [e for e in log if e[0] == "new"]
    assert new[2] == dict(pipeline="P", memory_name="test_agent", filename="f.csv", target_title="t", label_name="l",
                          security_level="DEVELOPMENT", enable_peers=False)
    (sync,) = [e[1] for e in log if e[0] == "sync"]
    assert sync == dict(texts=payload, api_key=None, client_ip="127.0.0.1", method="advanced")
    assert list(sync["texts"]) == list(payload)
    (asy,) = [e[1] for e in log if e[0] == "async"]
    assert asy == dict(texts=payload, api_key=None, client_ip="127.0.0.1")
    (batch,) = [e for e in log if e[0] == "batch"]
    assert batch[1] == ["Watching YouTube", "Programming in VS Code", "Checking Slack messages",
                        "Reading documentation", "Taking a break"] and batch[2] == dict(api_key=None)
    assert out[:5] == ['[==] Single sync prediction: (using single text: "Opening Thesis.docx")',
                       "[=] Sync Result: {'prediction': 'communication', 'confidence': 0.9}",
                       "[==] Single async prediction: (using single text: Opening Thesis.docx)",
                       "[=] Result: communication (0.25)", ""]
    assert out[5] == "[=] Batch async predictions (parallel):"
    assert out[6:11] == [f"[=] '{t}' → x (87.3%)" for t in batch[1]]
    assert out[11] == "" and re.fullmatch(r"\[=\] Completed 5 predictions in \d+\.\d\ds", out[12])
    assert out[13:] == ["[=] Queue stats: None"]
    assert log[-1] == ("shutdown", "test_agent")


def test_deployment_test_runs_the_two_scenarios_on_loops_of_their_own(monkeypatch, capsys):
    seen = []

    async def cluster(**kw):
        seen.append(("cluster", sorted(kw), asyncio.get_running_loop()))
        print("cluster ran")

    async def single(**kw):
        seen.append(("single", sorted(kw), asyncio.get_running_loop()))

    monkeypatch.setattr(Veskarim, "run_secure_agent_cluster", cluster)
    monkeypatch.setattr(Veskarim, "example_async_with_result_queue", single)
    Veskarim.initiate_cohesive_agent_deployment_test("P", TITLES, LABELS, RULES, None, None, "local", "f", "t", "l",
                                                     "M")
    names = ["X", "agent_id", "filename", "label_map", "label_name", "pipeline", "rules", "test_titles", "title_name",
             "y"]
    assert [(s[0], s[1]) for s in seen] == [("cluster", sorted(names + ["manager"])), ("single", names)]
    assert seen[0][2].is_closed() and seen[0][2] is not seen[1][2]
    out = capsys.readouterr().out.splitlines()
    assert out[-3:] == ["cluster ran", "", "1. Basic async with result queue"]
    assert out[:5] == ["", "=" * 60, "🔮 = TESTING COHESIVE AGENT DEPLOYMENT WITH ASYNC MANAGER = ",
                       "Test 1 of Multi agent cluster", "cluster ran"]
