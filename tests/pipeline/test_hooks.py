"""The pipeline's hooks into its agent's message queue, through a real
AsyncMessageQueue on the agent stand-in: custom predictions (answered, failed,
without text, served while the queue goes on with other messages), model
updates (applied, refused from an untrusted sender or with a wrong shape,
missing), the coroutine methods called directly, and update_weights itself
(all or nothing, views of the weights see the new values)."""
import asyncio
import datetime
import threading

import random

import numpy as np
import pytest

import Veskarim as V
from pipehelp import lines


def message(type_, payload, sender="local", **kw):
    return V.Message(f"{type_}-{id(payload)}", type_, sender, "pipeline", payload, datetime.datetime.now(), **kw)


def dense(sizes, seed=0):
    rng = np.random.default_rng(seed)
    net = V.MLP()
    for a, b in zip(sizes, sizes[1:]):
        net.add(V.Dense(rng.normal(size=(4, a)), a, b))
    return net


class Predictor:
    """predict_single as the agent layers read it: a record of the text's row."""

    def __init__(self, rows, labels, fail=None, gate=None):
        self.rows, self.labels, self.fail, self.gate = rows, labels, fail, gate
        self.texts = []

    def __call__(self, text):
        self.texts.append(text)
        if self.gate is not None:
            self.gate.wait(10)
        if self.fail is not None:
            raise self.fail
        row = self.rows[text]
        return {"prediction": self.labels[int(np.argmax(row))], "confidence": float(np.max(row)),
                "probabilities": row}


@pytest.fixture
def p(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pipe = V.IntegratedPipeline("hooks", use_async=True)
    assert "✅ Async message queue initialized" in lines(capsys)
    return pipe


def publish(p, msg):
    return asyncio.run(p.distribution.message_queue.publish(msg))


ROWS = {"inbox - mail": np.array([0.1, 0.7, 0.2]), "": np.array([0.5, 0.25, 0.25])}
LABELS = ["break", "work", "meeting"]


WORDS = {0: ["code", "python", "debug", "compile", "github", "editor"],
         1: ["youtube", "netflix", "music", "video", "game", "movie"],
         2: ["zoom", "meeting", "standup", "call", "teams", "sync"]}
FILL = ["window", "app", "the", "new", "tab", "document", "online", "v2"]


def titles(seed, n):
    rng = random.Random(seed)
    return [" ".join(rng.sample(WORDS[i % 3], 2) + rng.sample(FILL, 2)) for i in range(n)], [i % 3 for i in range(n)]


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_DATA_HOME", str(tmp_path_factory.mktemp("xdg")))
        mp.chdir(tmp_path_factory.mktemp("work"))
        pipe = V.IntegratedPipeline("hooks", use_async=True)
    texts, labels = titles(0, 60)
    pipe.autonomous = True
    pipe.train(texts, [str(c) for c in labels])
    pipe.text_encoder(texts)
    pipe.model2 = V.Transformer(len(pipe.vocab) + 2, d_model=16, n_heads=2, num_classes=3)
    pipe.batcher.max_wait_ms = 5
    return pipe


def test_custom_prediction_on_a_trained_pipeline_answers_its_rows_label_and_confidence(trained):
    texts, _ = titles(1, 3)
    for text in texts:
        trained.memory = {}
        row = trained.prediction_batch([text])[0]
        trained.memory = {}
        got = publish(trained, message("custom_prediction", {"text": text}))
        # A pipeline that knows its classes by index only names them by the index's text.
        assert got == {"prediction": str(int(row.argmax())), "confidence": row.max(), "success": True}


def test_setup_registers_both_handlers_and_starts_the_agent(p, capsys):
    q = p.distribution.message_queue
    assert {"custom_prediction", "model_update"} <= set(q.handlers)
    calls = []

    class Agent:
        use_async = True
        message_queue = V.AsyncMessageQueue()
        start_queue_processor = lambda self: calls.append("queue")
        _start_health_checker = lambda self: calls.append("health")

    p.distribution = Agent()
    p._setup_async_queue()
    assert calls == ["queue", "health"] and lines(capsys) == ["✅ Async message queue initialized"]
    assert {"custom_prediction", "model_update"} <= set(p.distribution.message_queue.handlers)


@pytest.mark.parametrize("payload, text, reply", [
    ({"text": "inbox - mail"}, "inbox - mail", {"prediction": "work", "confidence": 0.7, "success": True}),
    ({}, "", {"prediction": "break", "confidence": 0.5, "success": True}),
])
def test_custom_prediction_replies_with_the_rows_label_and_confidence(p, payload, text, reply):
    p.predict_single = predictor = Predictor(ROWS, LABELS)
    got = publish(p, message("custom_prediction", payload))
    assert got == reply and list(got) == ["prediction", "confidence", "success"]
    assert predictor.texts == [text]


@pytest.mark.parametrize("predict, error", [
    (Predictor(ROWS, LABELS, fail=ValueError("the batch failed")), "the batch failed"),
    (lambda text: None, "'NoneType' object is not subscriptable"),
])
def test_a_failed_prediction_gives_the_error_reply(p, predict, error):
    p.predict_single = predict
    got = publish(p, message("custom_prediction", {"text": "x"}))
    assert got == {"prediction": None, "confidence": 0.0, "success": False, "error": error}
    assert list(got) == ["prediction", "confidence", "success", "error"]


def test_a_prediction_the_untrained_pipeline_refuses_gives_the_error_reply(p):
    got = publish(p, message("custom_prediction", {"text": "zoom call"}))
    assert got["success"] is False and got["prediction"] is None and got["confidence"] == 0.0 and got["error"]


def test_the_loop_serves_other_messages_while_a_prediction_waits(p):
    gate = threading.Event()
    p.predict_single = Predictor(ROWS, LABELS, gate=gate)
    q, other = p.distribution.message_queue, V.AsyncMessageQueue()
    other.register_handler("echo", lambda m: m.payload)

    async def scenario():
        slow = asyncio.ensure_future(q.publish(message("custom_prediction", {"text": "inbox - mail"})))
        queued = asyncio.ensure_future(q.publish(message("custom_prediction", {})))
        await asyncio.sleep(0)
        for n in range(3):
            assert await asyncio.wait_for(other.publish(message("echo", {"n": n})), 5) == {"n": n}
        assert not slow.done() and not queued.done()
        gate.set()
        return await asyncio.wait_for(slow, 10), await asyncio.wait_for(queued, 10)

    try:
        first, second = asyncio.run(scenario())
        assert first["prediction"] == "work" and second["prediction"] == "break"
    finally:
        gate.set()


def test_model_update_applies_checked_weights(p):
    p.model3 = dense([3, 2])
    view = p.model3.layers[0].W
    w = np.arange(6.0).reshape(3, 2)
    got = publish(p, message("model_update", {"weights": {"model3": {"layers.0.W": w}}}))
    assert got == {"success": True, "message": "Model updated"}
    assert np.array_equal(view, w) and np.array_equal(p.model3.layers[0].W, w)


@pytest.mark.parametrize("sender, trust, payload, reply", [
    ("local", 1.0, {}, {"success": False, "message": "No weights provided"}),
    ("local", 1.0, {"weights": {}}, {"success": False, "message": "No weights provided"}),
    ("10.0.0.7:5555", 1.0, {"weights": {"model3": {"layers.0.b": np.ones((1, 2))}}},
     {"success": False, "error": "model updates are accepted only from a local sender with proper trust"}),
    (None, 1.0, {"weights": {"model3": {"layers.0.b": np.ones((1, 2))}}},
     {"success": False, "error": "model updates are accepted only from a local sender with proper trust"}),
    ("local", 1.0, {"weights": {"model3": {"layers.0.b": np.ones((1, 2)), "layers.0.W": np.ones((2, 3))}}},
     {"success": False, "error": "parameter 'layers.0.W' of model3 has shape (3, 2), not (2, 3)"}),
])
def test_refused_and_missing_updates_change_nothing(p, sender, trust, payload, reply):
    p.model3 = dense([3, 2])
    before = [a.copy() for a in (p.model3.layers[0].W, p.model3.layers[0].b)]
    assert publish(p, message("model_update", payload, sender=sender, trust=trust)) == reply
    assert np.array_equal(p.model3.layers[0].W, before[0]) and np.array_equal(p.model3.layers[0].b, before[1])


def test_the_coroutine_methods_answer_as_the_handlers_do(p):
    p.predict_single = Predictor(ROWS, LABELS)
    msg = message("custom_prediction", {"text": "inbox - mail"})
    assert asyncio.run(p._handle_custom_prediction_async(msg))["prediction"] == "work"
    assert asyncio.run(p._handle_custom_prediction_async(42)) == {
        "prediction": None, "confidence": 0.0, "success": False,
        "error": "'int' object has no attribute 'payload'"}

    class Forged:
        payload = {"weights": {"model3": {"layers.0.b": np.ones((1, 2))}}}

    p.model3 = dense([3, 2])
    before = p.model3.layers[0].b.copy()
    low = message("model_update", Forged.payload, trust=0.2)
    for refused in (Forged(), low):
        assert asyncio.run(p._handle_model_update_async(refused))["success"] is False
    assert np.array_equal(p.model3.layers[0].b, before)
    upd = message("model_update", {"weights": {"model3": {"layers.0.b": np.ones((1, 2))}}})
    assert asyncio.run(p._handle_model_update_async(upd)) == {"success": True, "message": "Model updated"}
    assert np.array_equal(p.model3.layers[0].b, np.ones((1, 2)))


def test_without_an_asynchronous_agent_nothing_is_registered(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = V.IntegratedPipeline("hooks")
    assert "✅ Async message queue initialized" not in lines(capsys)
    assert not {"custom_prediction", "model_update"} & set(p.distribution.message_queue.handlers)


@pytest.mark.parametrize("weights, error, text", [
    ([1, 2], TypeError, "weights must be a mapping"),
    ({}, ValueError, "weights name no parameter to update"),
    ({"lstm": {"W": np.ones(2)}}, KeyError, "'lstm' is not a model"),
    ({"model3": {"layers.1.W": np.ones((3, 2))}}, KeyError, "'layers.1.W' is not a parameter of model3"),
    ({"model3": {"layers.0.W": np.ones((3, 2)), "layers.0.b": [[np.nan, 0.0]]}}, ValueError, "not finite"),
    ({"model3": {"layers.0.W": "abc"}}, (TypeError, ValueError), None),
    ({"model2": {"W_q": np.ones((2, 2))}}, ValueError, "model2 is not built"),
    ({3: {}}, TypeError, "a model name must be str"),
])
def test_update_weights_refuses_anything_else_before_changing(p, weights, error, text):
    p.model3 = dense([3, 2])
    before = p.model3.layers[0].W.copy()
    with pytest.raises(error, match=text):
        p.update_weights(weights)
    assert np.array_equal(p.model3.layers[0].W, before)


def test_update_weights_reaches_several_models_at_once(p):
    p.model3, p.mlp = dense([3, 4, 2]), dense([3, 2], seed=1)
    new = {"model3": {"layers.1.W": np.full((4, 2), 0.5), "layers.0.b": np.zeros((1, 4))},
           "mlp": {"layers.0.W": np.eye(3, 2)}}
    p.update_weights(new)
    assert np.array_equal(p.model3.layers[1].W, new["model3"]["layers.1.W"])
    assert np.array_equal(p.model3.layers[0].b, np.zeros((1, 4)))
    assert np.array_equal(p.mlp.layers[0].W, np.eye(3, 2))
