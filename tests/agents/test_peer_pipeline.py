"""The fallback peer over the library's own trained pipeline (the flows' window
titles, tests/data/flows_titles.csv), with and without a prediction manager:
local answers are predict_single's label and confidence, a request mapping
goes through the advanced prediction, and two peers on 127.0.0.1 answer each
other through ensemble_predict over one cached connection."""
import asyncio
import contextlib
import io
import pathlib
import shutil
import sys

import pytest

import Veskarim

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "prediction"))
from predhelp import DATA, FLOWS_LABELS, FLOWS_RULES, FLOWS_TEXTS, flows_manager, needs_training_hook, places  # noqa: E402,F401
from peerhelp import KEY, free_port, wait_until  # noqa: E402

pytestmark = needs_training_hook
CLASSES = sorted(set(FLOWS_LABELS))


def quiet(f, *a, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return f(*a, **kw)


@pytest.fixture(scope="module")
def pipe(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        p = Veskarim.IntegratedPipeline(memory_name="peer")
        p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = 150, 3, 3
        p.autonomous = True
        quiet(p.train, list(FLOWS_TEXTS), [CLASSES.index(label) for label in FLOWS_LABELS])
        quiet(p.transformer_utilities, datasets=list(zip(FLOWS_TEXTS, FLOWS_LABELS)), rules=[])
        yield p


TEXTS = ["unread mail in the outlook inbox", "git commit of the build fix", "youtube news during the coffee break"]


def test_predict_local_answers_predict_singles_label_and_confidence(pipe, places, capsys):
    shutil.copy(DATA / "flows_titles.csv", places["cwd"] / "labels.csv")
    manager = Veskarim.PipelinePredictionManager(pipe)
    for peer in (Veskarim.ConsecutivePeerAgent("p", 1, KEY, pipeline=pipe),
                 Veskarim.ConsecutivePeerAgent("p", 1, KEY, manager, pipe)):
        for text in TEXTS:
            got = asyncio.run(peer.predict_local(text))
            record = pipe.predict_single(text)
            assert got == {"text": text, "prediction": record["prediction"], "confidence": record["confidence"],
                           "source": "local"}
            assert got["prediction"] in CLASSES and 0.0 <= got["confidence"] <= 1.0
    # Failures become the error result.
    peer = Veskarim.ConsecutivePeerAgent("p", 1, KEY, manager, pipe)
    got = asyncio.run(peer.predict_local(None))
    assert (got["prediction"], got["confidence"], got["source"]) == ("error", 0.0, "local")
    assert "str" in got["error"]
    assert "[ConsecutivePeerAgent] Local prediction error: " in capsys.readouterr().out
    # A request that leaves out its optional X and y is read with none of them.
    got = asyncio.run(peer.predict_local({"test_titles": [(TEXTS[0], None)], "label_map": manager.label_map,
                                          "rules": []}))
    assert got["prediction"] in CLASSES and got["source"] == "local"
    assert peer.get_stats()["errors"] == 1


def test_two_peers_answer_each_other_over_one_cached_connection(pipe, capsys):
    a = Veskarim.ConsecutivePeerAgent("a", free_port(), KEY, pipeline=pipe)
    b = Veskarim.ConsecutivePeerAgent("b", free_port(), KEY, pipeline=pipe)
    a.start_server()
    b.start_server()
    try:
        assert wait_until(lambda: a.running and b.running)
        capsys.readouterr()
        answers = [asyncio.run(a.ensemble_predict([("127.0.0.1", b.port)], text)) for text in TEXTS]
        for text, got in zip(TEXTS, answers):
            record = pipe.predict_single(text)
            assert got["text"] == text and got["prediction"] == record["prediction"]
            assert got["source"] == "local"  # the same models: the peer is not surer
        out = capsys.readouterr().out
        assert out.count("Client connected from") == 1 and out.count("Received prediction request!") == 3
        assert list(a.connected_peers) == [f"127.0.0.1:{b.port}"]
        got = asyncio.run(b.request_peer_prediction("127.0.0.1", a.port, TEXTS[0]))
        assert got["prediction"] == pipe.predict_single(TEXTS[0])["prediction"]
        assert got["source"] == f"peer_127.0.0.1:{a.port}"
        # After b stops, a's cached connection fails once, is dropped, and a answers alone.
        b.stop_server()
        got = asyncio.run(a.ensemble_predict([("127.0.0.1", b.port)], TEXTS[1]))
        assert got["source"] == "local" and a.connected_peers == {}
        assert a.get_stats()["predictions"] == 4
    finally:
        a.stop_server()
        b.stop_server()


def test_a_request_mapping_travels_to_the_peers_advanced_prediction(flows_manager, capsys):
    pipe = flows_manager.pipeline
    server = Veskarim.ConsecutivePeerAgent("server", free_port(), KEY, flows_manager, pipe)
    client = Veskarim.ConsecutivePeerAgent("client", free_port(), KEY, pipeline=pipe)
    server.start_server()
    try:
        assert wait_until(lambda: server.running)
        request = {"test_titles": FLOWS_TEXTS[:6], "label_map": flows_manager.label_map,
                   "rules": [list(r) for r in FLOWS_RULES], "X": None, "y": None}
        got = asyncio.run(client.request_peer_prediction("127.0.0.1", server.port, request, timeout=600))
        assert got is not None and got["text"] == request
        assert got["prediction"] in flows_manager.label_map and 0.0 <= got["confidence"] <= 1.0
    finally:
        server.stop_server()


def test_with_the_agents_tls_on_a_plain_client_is_refused_and_the_server_keeps_serving(pipe, capsys):
    # The pipeline's agent has TLS on: its peers speak TLS with the agent's
    # contexts; a peer without them speaks plain TCP and fails the handshake.
    assert pipe.distribution.enable_ssl
    server = Veskarim.ConsecutivePeerAgent("server", free_port(), KEY, pipeline=pipe)
    plain = Veskarim.ConsecutivePeerAgent("plain", free_port(), KEY)
    secure = Veskarim.ConsecutivePeerAgent("secure", free_port(), KEY, pipeline=pipe)
    server.start_server()
    try:
        assert wait_until(lambda: server.running)
        assert asyncio.run(plain.request_peer_prediction("127.0.0.1", server.port, TEXTS[0], timeout=30)) is None
        got = asyncio.run(secure.request_peer_prediction("127.0.0.1", server.port, TEXTS[0], timeout=60))
        assert got["prediction"] == pipe.predict_single(TEXTS[0])["prediction"]
        out = capsys.readouterr().out
        assert "Server error: [SSL]" in out
        assert out.count("Prediction Request is Initiated without Any SSL!") == 1  # the plain client only
    finally:
        server.stop_server()
