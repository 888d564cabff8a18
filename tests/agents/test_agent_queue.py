"""The agent's in-process road: its five handlers on a real AsyncMessageQueue
(a stand-in manager and the library's own), the advanced request, and the
background threads that stop joins."""
import asyncio
import datetime
import pathlib
import shutil
import sys
import threading
import time

import numpy as np
import pytest

import Veskarim
from reqhelp import connected_pair, peer_agent

HERE = pathlib.Path(__file__).resolve().parent


def message(type_, payload, sender="127.0.0.1:1"):
    return Veskarim.Message(id=f"{type_}-{id(payload)}-{time.monotonic_ns()}", type=type_, sender=sender,
                            recipient=None, payload=payload, timestamp=datetime.datetime.now())


def publish(agent, type_, payload):
    return asyncio.run(agent.message_queue.publish(message(type_, payload)))


class Manager:
    """A prediction manager whose advanced prediction answers a fixed triple."""

    def __init__(self, answer=None):
        self.answer = answer if answer is not None else ([{"title": "a"}], "work", 0.91)
        self.calls = []

    def advanced_prediction_method(self, titles, label_map, rules, X=None, y=None, show_proba=False,
                                   use_transformer=True):
        self.calls.append((titles, label_map, rules, X, y, show_proba, use_transformer))
        return self.answer


# ---- the queue's handlers ----

def test_the_queue_answers_each_registered_type():
    agent = peer_agent()
    pong = publish(agent, "ping", None)
    assert pong["pong"] is True and pong["agent_id"] == asyncio.run(agent._handle_ping(None))["agent_id"]
    status = publish(agent, "status", None)
    assert status["status"] == "healthy" and status["connected_agents"] == 0
    assert status["memory_size"] == 3 and status["uptime"] == 0 and "pending_count" in status["queue_stats"]
    agent.start_time = time.time() - 60
    assert publish(agent, "status", None)["uptime"] >= 60

    vote = publish(agent, "ensemble_vote", {"text": "x"})
    assert vote == {"type": 6, "prediction": "work:x", "confidence": 0.75, "agent_id": pong["agent_id"],
                    "trust_score": 1.0}
    assert publish(agent, "ensemble_vote", {}) == {"type": 6, "error": "No text provided"}
    tw = publish(agent, "memory_sync", {"memory_name": "TW"})["data"]
    assert np.array_equal(tw, agent.test_pipeline.memory["TW"])
    failed = publish(agent, "memory_sync", 5)
    assert failed["status"] == "failed" and "get" in failed["error"]
    # In-process requests may read the store's model memories.
    agent.test_pipeline.storage.save_model_dict("peer_rows", {"rows": [[0.5, 0.5]]})
    stored = publish(agent, "memory_sync", {"memory_name": "peer_rows", "peer_type": "local"})
    assert "error" not in stored and stored["type"] == 4


@pytest.mark.parametrize("payload, reply", [
    ({"text": "hello"}, {"type": 2, "prediction": "work:hello", "confidence": 0.75, "probabilities": [0.75, 0.25],
                         "success": True}),
    ("plain text", {"type": 2, "prediction": "work:plain text", "confidence": 0.75,
                    "probabilities": [0.75, 0.25], "success": True}),
    ({"test_titles": [], "text": "ignored"}, {"type": 2, "error": "No text or test_titles provided"}),
    (0, {"type": 2, "error": "No text or test_titles provided"}),
    ("", {"type": 2, "error": "No text or test_titles provided"}),
    ({"test_titles": ["mail"], "label_map": {"work": 0}, "rules": []},
     {"type": 2, "error": "the agent has no prediction manager for titles", "success": False}),
])
def test_queued_prediction_requests(payload, reply):
    agent = peer_agent()
    got = publish(agent, "predict_request", payload)
    got.pop("agent_id", None)
    assert got == reply


def test_queued_advanced_requests_use_the_agents_manager_unattended():
    agent = peer_agent()
    agent.predict_manager = Manager()
    agent.test_pipeline.autonomous = False
    agent.test_pipeline.use_transformer = False
    got = publish(agent, "predict_request", {"test_titles": ["mail\x07"], "label_map": {"work": 0}, "rules": [["m", "work"]],
                                             "X": None, "y": None})
    assert got == {"type": 2, "prediction": "work", "confidence": 0.91, "success": True}
    titles, label_map, rules, X, y, show_proba, use_transformer = agent.predict_manager.calls[0]
    assert (titles, show_proba, use_transformer) == (["mail"], True, False)
    assert agent.test_pipeline.autonomous is True


def test_the_local_advanced_request_answers_the_managers_triple(capsys):
    agent = peer_agent()
    manager = Manager()
    args = dict(test_titles=["mail"], label_map={"work": 0}, rules=[])
    assert asyncio.run(agent.request_advanced_prediction_async(manager, agent_id="local", **args)) == \
        ([{"title": "a"}], "work", 0.91)
    assert manager.calls == [(["mail"], {"work": 0}, [], None, None, True, False)]
    assert "[!]" not in capsys.readouterr().out
    assert asyncio.run(agent.request_advanced_prediction_async(None, agent_id="local", **args)) == \
        {"prediction": None, "result": None}
    assert "[!] Cannot request advanced prediction async: " in capsys.readouterr().out
    with pytest.raises(TypeError, match="label_map"):
        agent.request_advanced_prediction_async(manager, agent_id="x", label_map=["work"])


def queued(agent, handler=None, **kw):
    """request_advanced_prediction_async on the queued road (no manager), with
    `handler` registered for "predict_request" when given: (answer, messages seen)."""
    seen = []
    if handler is not None:
        async def record(message):
            seen.append(message)
            return await handler(message)
        agent.message_queue.register_handler("predict_request", record)
    return asyncio.run(agent.request_advanced_prediction_async(None, **kw)), seen


@pytest.mark.parametrize("agent_id", [None, "peer"])
def test_the_queued_request_publishes_a_predict_request(agent_id):
    agent = peer_agent()
    agent.predict_manager = Manager()

    async def handler(message):
        return await agent._handle_predict_request_async(message)

    X = np.ones((1, 2))
    called = []
    got, seen = queued(agent, handler, agent_id=agent_id, test_titles=["mail"], label_map={"work": 0},
                       rules=[["m", "work"]], X=X, timeout=7.5, callback=called.append)
    assert got == {"type": 2, "prediction": "work", "confidence": 0.91, "success": True}
    (message,) = seen
    assert (message.type, message.recipient, message.sender) == ("predict_request", agent_id, None)
    assert set(message.payload) == {"test_titles", "label_map", "rules", "X", "y"}
    assert message.payload["X"] is X and message.payload["y"] is None
    assert (message.timeout, message.max_retries, message.retry_count, message.trust) == (7.5, 3, 0, 1.0)
    assert len(message.id) == 36 and isinstance(message.timestamp, datetime.datetime)
    assert message.callback == called.append and called == []  # the publisher's wait took the reply


@pytest.mark.parametrize("reply, answer", [
    ({"result": 5}, 5),
    ([1, 2], [1, 2]),
    ({"prediction": "a", "result": 5}, {"prediction": "a", "result": 5}),
    ({"type": 2, "error": "x", "success": False}, {"type": 2, "error": "x", "success": False}),
])
def test_the_queued_request_answers_by_the_replys_shape(reply, answer, capsys):
    async def handler(message):
        return reply
    got, _ = queued(peer_agent(), handler, test_titles=["mail"])
    assert got == answer and "[!]" not in capsys.readouterr().out


def test_the_queued_request_without_titles_gets_the_handlers_error_reply():
    got, _ = queued(peer_agent())
    assert got == {"type": 2, "error": "No text or test_titles provided"}


def test_a_queued_request_past_its_time_limit_answers_the_failure_map(capsys):
    async def slow(message):
        await asyncio.sleep(2)
        return {"prediction": "late"}
    start = time.monotonic()
    got, _ = queued(peer_agent(), slow, test_titles=["mail"], timeout=0.5)
    assert got == {"prediction": None, "result": None} and time.monotonic() - start < 1.8
    assert "[!] Cannot request advanced prediction async: " in capsys.readouterr().out


def test_the_method_variant_takes_a_mapping():
    agent = peer_agent()
    got = asyncio.run(agent._async_method_handle_predict_request_({"text": "hi"}, "someone"))
    assert got["prediction"] == "work:hi" and "success" not in got
    assert asyncio.run(agent._async_method_handle_predict_request_({}, "someone")) == \
        {"type": 2, "error": "No text provided"}
    manager = Manager()
    got = asyncio.run(agent._async_method_handle_predict_request_(
        {"test_titles": [["nested", "mail\x00"]], "label_map": {"work": 0}, "rules": []}, "someone",
        predict_manager=manager))
    assert (got["prediction"], got["confidence"], got["probabilities"]) == ("work", 0.91, [{"title": "a"}])
    assert manager.calls[0][0] == [["nested", "mail"]]  # cleaned through its nesting, not turned into text
    assert asyncio.run(agent._async_method_handle_predict_request_({"test_titles": ["x"]}, "s", "advanced"))["error"]


# ---- the library's own manager ----

sys.path.insert(0, str(HERE.parent / "prediction"))
from predhelp import FLOWS_RULES, FLOWS_TEXTS, flows_manager, needs_training_hook, places  # noqa: E402,F401


@needs_training_hook
def test_queued_requests_over_the_trained_pipeline(flows_manager):
    m = flows_manager
    m.regular_prediction_method(list(FLOWS_TEXTS), m.label_map, FLOWS_RULES)
    agent = m.pipeline.distribution
    agent.predict_manager = m
    titles = list(FLOWS_TEXTS[:3])
    local = asyncio.run(agent.request_advanced_prediction_async(m, agent_id="local", test_titles=titles,
                                                                label_map=m.label_map, rules=FLOWS_RULES))
    published = publish(agent, "predict_request", {"test_titles": titles, "label_map": m.label_map,
                                                   "rules": FLOWS_RULES, "X": None, "y": None})
    assert len(local) == 3 and published["success"] is True
    assert published["prediction"] == local[1]
    # The queued road of the advanced request reaches the same handler.
    asked = asyncio.run(agent.request_advanced_prediction_async(None, agent_id=None, test_titles=titles,
                                                                label_map=m.label_map, rules=FLOWS_RULES))
    assert set(asked) == {"type", "prediction", "confidence", "success"}
    assert (asked["type"], asked["prediction"], asked["success"]) == (2, local[1], True)
    assert 0.0 <= asked["confidence"] <= 1.0
    single = publish(agent, "predict_request", {"text": titles[0]})
    assert single["prediction"] == m.pipeline.predict_single(titles[0])["prediction"]


# ---- background threads and stop ----

def native_threads(prefix):
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass
    return [n for n in names if n.startswith(prefix)]


def wait_for(cond, seconds=20):
    deadline = time.monotonic() + seconds
    while not cond():
        assert time.monotonic() < deadline, "the state was not reached"
        time.sleep(0.01)


def test_threads_end_at_once_while_the_agent_does_not_run():
    agent = peer_agent(use_async=True)
    agent.start_queue_processor()
    agent.outgoing_queue.append({"sock": None, "message": {"type": 10}})
    wait_for(lambda: not native_threads("vk-agent-outgo") and not native_threads("vk-agent-health"))
    assert len(agent.outgoing_queue) == 1


def test_the_health_check_repeats_and_stop_joins_the_threads():
    a, b, bid = connected_pair()
    try:
        a.start_server()
        a._health_check_interval = 0.05
        seen = [a.remote_agents[bid]["last_seen"]]
        a._start_health_checker()
        for _ in range(2):  # one sweep per check, check after check
            wait_for(lambda: a.remote_agents[bid]["last_seen"] != seen[-1])
            seen.append(a.remote_agents[bid]["last_seen"])
        a.start_queue_processor()
        wait_for(lambda: native_threads("vk-agent-health") and native_threads("vk-agent-outgo"))
        a.stop()
        assert not native_threads("vk-agent-health") and not native_threads("vk-agent-outgo")
        assert a.get_queue_stats()["is_running"] is False and a.get_dead_letter_queue() == []
    finally:
        a.stop_server()
        b.stop_server()


def test_the_outgoing_queue_retries_failed_sends():
    a, b, bid = connected_pair()
    try:
        a.start_server()
        sock = a.remote_agents[bid]["sock"]
        told = []
        done = threading.Event()
        a.outgoing_queue.append({"sock": sock, "message": {"type": 99}, "callback": told.append})
        # A send that fails (no socket) is told to the callback and put back, three times at most.
        failures = []
        a.outgoing_queue.append({"sock": None, "message": {"type": 99},
                                 "callback": lambda r: (failures.append(r), len(failures) == 4 and done.set())})
        a.outgoing_queue.append({"message": {"type": 99}, "max_retries": 0, "callback": failures.append})
        a.start_queue_processor()
        assert done.wait(20)
        # The queue empties while the last retry is still being sent: wait for its callback.
        wait_for(lambda: len(a.outgoing_queue) == 0 and len(failures) == 5)
        assert told == [True]
        assert len(failures) == 5 and all(isinstance(f, Exception) for f in failures)
    finally:
        a.stop()
        a.stop_server()
        b.stop_server()


def _fails_when_told(result):
    raise RuntimeError("the callback failed")


@pytest.mark.parametrize("bad", [
    {"sock": None, "message": {"type": 99}, "retry_count": "once"},  # retries that are no number
    ("not", "a", "mapping"),
    {"sock": None, "message": {"type": 99}, "callback": _fails_when_told},
], ids=["unreadable retries", "no mapping", "failing callback"])
def test_a_bad_outgoing_item_is_dropped_and_the_queue_goes_on(bad):
    a, b, bid = connected_pair()
    try:
        a.start_server()
        told = []
        a.outgoing_queue.append(bad)
        a.outgoing_queue.append({"sock": a.remote_agents[bid]["sock"], "message": {"type": 99},
                                 "callback": told.append})
        a.start_queue_processor()
        wait_for(lambda: told == [True])
    finally:
        a.stop()
        a.stop_server()
        b.stop_server()


def test_stop_on_a_running_loop_schedules_the_queue_stop(capsys):
    agent = peer_agent()

    async def run():
        assert (await agent.message_queue.publish(message("ping", None)))["pong"]
        agent.stop()
        await asyncio.sleep(0.1)
        return agent.get_queue_stats()["is_running"]

    assert asyncio.run(run()) is False
