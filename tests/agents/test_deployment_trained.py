"""The deployment over the library's own trained pipeline (the flows' window
titles, tests/data/flows_titles.csv) and a real async manager: the prediction
worker answers a request mapping, a text and a list with labels of the label
file, a production-level manager without a key refuses it with SecurityError
(also when the worker pool runs it), and predict_with_peer_consecutive answers
locally with an empty fallback-peer file and with a surer peer's answer when a
second fallback peer listens on 127.0.0.1."""
import asyncio
import contextlib
import io
import json
import pathlib
import shutil
import sys

import pytest

import Veskarim

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "prediction"))
from predhelp import DATA, FLOWS_LABELS, FLOWS_TEXTS, needs_training_hook  # noqa: E402
from peerhelp import KEY, free_port, wait_until  # noqa: E402

pytestmark = needs_training_hook
CLASSES = sorted(set(FLOWS_LABELS))
TEXTS = ["unread mail in the outlook inbox", "git commit of the build fix", "youtube news during the coffee break"]


def quiet(f, *a, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*a, **kw)


@pytest.fixture(scope="module")
def pipe(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        p = Veskarim.IntegratedPipeline(memory_name="deployment_trained")
        p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = 150, 3, 3
        quiet(p.train, list(FLOWS_TEXTS), [CLASSES.index(label) for label in FLOWS_LABELS])
        quiet(p.transformer_utilities, datasets=list(zip(FLOWS_TEXTS, FLOWS_LABELS)), rules=[])
        yield p


@pytest.fixture
def work(tmp_path, monkeypatch):
    shutil.copy(DATA / "flows_titles.csv", tmp_path / "labels.csv")
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("DISCOVERY_SECRET", raising=False)
    return tmp_path


def make(pipe, **kw):
    return Veskarim.CohesiveAgentDeployment(pipe, "mem", "labels.csv", "title", "label", **kw)


@pytest.fixture
def dev(pipe, work):
    """A development-level deployment whose async manager runs; its fallback
    peer (which listens 100 above the discovery port) on a free port, so a
    second test run on the machine cannot hold it."""
    d = make(pipe, security_level="DEVELOPMENT", secret_key=KEY, peer_discovery_port=free_port() - 100)
    am = d.async_manager
    am.config.max_cpu_percent = am.config.max_memory_percent = 1000.0
    assert quiet(am.start)
    yield d
    quiet(am.stop)


def check_record(got, n):
    assert list(got) == ["prediction", "confidence", "result"]
    assert got["prediction"] in CLASSES and 0.0 <= got["confidence"] <= 1.0
    assert len(got["result"]) == n


def test_worker_answers_a_request_a_text_and_a_list(dev, capsys):
    label_map = dev.manager.label_map
    request = {"test_titles": [(t, None) for t in TEXTS], "label_map": label_map, "rules": [], "X": None, "y": None}
    check_record(dev._prediction_worker(request), 3)
    # A plain text goes down the text road: the pipeline's own record of it, labelled.
    single = dev._prediction_worker(texts=TEXTS[0])
    assert single["prediction"] in CLASSES and 0.0 <= single["confidence"] <= 1.0
    got = dev._prediction_worker(TEXTS, None, "127.0.0.1")
    check_record(got, 3)
    assert [r["title"] for r in got["result"]] == TEXTS
    for bad in ((t for t in TEXTS), tuple(TEXTS), 5, None):
        with pytest.raises(TypeError, match="texts"):
            dev._prediction_worker(bad)
    with pytest.raises(TypeError, match="api_key"):
        dev._prediction_worker(TEXTS, 5)
    assert "Error in advanced prediction method" not in capsys.readouterr().out


def test_a_production_manager_without_a_key_refuses(pipe, work):
    d = make(pipe, security_level="PRODUCTION", secret_key=KEY)
    assert d.resolved_level is Veskarim.SecurityLevel.PRODUCTION
    with pytest.raises(Veskarim.SecurityError):
        d._prediction_worker(TEXTS[0])

    # Through the worker pool, the refusal fails the request with its text.
    async def main():
        await d.worker_pool.start(d._prediction_worker)
        try:
            rid = await d.result_queue.submit(TEXTS[:1])
            with pytest.raises(Exception) as e:
                await d.result_queue.wait_for_result(rid, 60)
            return d.result_queue.get_status(rid), str(e.value)
        finally:
            await d.worker_pool.stop()

    status, error = quiet(asyncio.run, main())
    assert status is Veskarim.RequestStatus.FAILED and error
    with pytest.raises(Veskarim.SecurityError, match=f"^{error}$".replace("[", r"\[").replace("]", r"\]")):
        d._prediction_worker(TEXTS[0])


def test_predict_with_peer_consecutive_answers_locally_with_no_fallback_peers(dev, work, capsys):
    (work / "consecutive_peers.json").write_text(json.dumps({"known_peers": []}))
    try:
        for method in ("advanced", "other"):
            got = asyncio.run(dev.predict_with_peer_consecutive(TEXTS[0], api_key="unused", method=method))
            assert got == {"prediction": dev.pipeline.predict_single(TEXTS[0])["prediction"],
                           "confidence": got["confidence"], "source": "local", "fallback": True}
            assert got["prediction"] in CLASSES
        out = capsys.readouterr().out
        assert out.count("[=] Using Secure Peer Agent fallback...") == 2
        assert "[===] Peer addresses: []" in out
        # The fallback peer's server binds on its own thread: it is running soon, not at once.
        assert wait_until(lambda: dev._peer_agent.running)
    finally:
        dev._peer_agent.stop_server()


class SurePipe:
    """A stand-in pipeline for a second fallback peer: always sure of "meeting",
    speaking TLS with the trained pipeline's agent."""

    def __init__(self, agent):
        self.distribution = agent

    def predict_single(self, text):
        return {"prediction": "meeting", "confidence": 0.999}


def test_predict_with_peer_consecutive_takes_a_surer_peers_answer(dev, work, capsys):
    other = Veskarim.ConsecutivePeerAgent("other", free_port(), KEY, pipeline=SurePipe(dev.pipeline.distribution))
    other.start_server()
    try:
        assert wait_until(lambda: other.running)
        (work / "consecutive_peers.json").write_text(json.dumps({"known_peers": [["127.0.0.1", other.port]]}))
        got = asyncio.run(dev.predict_with_peer_consecutive(TEXTS[1]))
        assert got == {"prediction": "meeting", "confidence": 0.999, "source": f"peer_127.0.0.1:{other.port}",
                       "fallback": True}
        assert f"[===] Peer addresses: [['127.0.0.1', {other.port}]]" in capsys.readouterr().out
    finally:
        other.stop_server()
        dev._peer_agent.stop_server()
