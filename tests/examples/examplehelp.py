"""Stand-ins for the end-to-end scenario's collaborators (imported by each test
module: a conftest here would shadow the suite's own). Each records what the
scenario asked of it in one shared log."""
import builtins
import contextlib
import io
import pathlib
import sys

import numpy as np
import pytest

import Veskarim

FALLBACK = ("ManualsTraining.txt", "window_title", "label")
SAMPLE = pathlib.Path(Veskarim.__file__).with_name("ManualsTraining.txt")


def quiet(f, *a, **kw):
    """f(*a, **kw) and what it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = f(*a, **kw)
    return result, out.getvalue()


def scenario_inputs():
    """The 20 (title, expected label) pairs and the 42 rules PermissiveTest hands
    its prediction manager, read off a run over recording stand-ins."""
    seen = {}

    class Manager:
        def __init__(self, pipeline, **kw):
            self.pipeline = pipeline

        def load_labels_from_csv(self, *a):
            return ["t"], [0], {"a": 0}

        def advanced_prediction_method(self, titles, label_map, rules, **kw):
            seen["pairs"], seen["rules"] = titles, rules
            return [], "a", 0.5

        def regular_prediction_method(self, *a, **kw):
            return []

    class Pipeline:
        def __init__(self, *a, **kw):
            self.distribution = type("D", (), {"predict_manager": None})()
            self.timeout = 120

        def train(self, X, y):
            pass

    answers = iter(["N", "N", "N", "N", "", "N", "N", "Y", "N", "N"])
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(Veskarim, "IntegratedPipeline", Pipeline)
        mp.setattr(Veskarim, "PipelinePredictionManager", Manager)
        mp.setattr(builtins, "input", lambda prompt: next(answers))
        quiet(Veskarim.PermissiveTest)
    return list(seen["pairs"]), list(seen["rules"])


PAIRS, RULES = scenario_inputs()
TITLES = [t for t, _ in PAIRS]


def trained_as_the_scenario(name="csv_file.pkl", **kw):
    """A pipeline and manager built and trained the way PermissiveTest does it."""
    def build():
        p = Veskarim.IntegratedPipeline(name, use_async=False, bind_host="127.0.0.1", **kw)
        m = Veskarim.PipelinePredictionManager(p, label_csv="ManualsTraining.txt", target_title="window_title",
                                               label="label")
        titles, y, label_map = m.load_labels_from_csv(str(SAMPLE), "window_title", "label")
        p.train(titles, y)
        return p, m, label_map

    return quiet(build)[0]


def dense_answers(p, label_map, titles=None):
    """What mlp_predict answers for the titles (the scenario's by default), as labels."""
    reverse = {v: k for k, v in label_map.items()}
    return [reverse[i] for i in np.argmax(p.mlp_predict(list(titles or TITLES)), axis=1)]


class Log(list):
    def kinds(self, kind):
        return [e for e in self if e[0] == kind]


class Distribution:
    predict_manager = None


class Deployment:
    """What the scenario checks the deployment class for (the call itself is a stand-in)."""
    start = shutdown = get_api_key = multi_modal_peer_ensemble_prediction = None
    predict_sync = predict_async = predict_batch_async = get_queue_stats = None


def make_standins(log):
    class Pipeline:
        def __init__(self, memory_name, **kw):
            self.distribution = Distribution()
            self.timeout = 120
            log.append(("pipeline", memory_name, kw))

        def train(self, X, y):
            log.append(("train", list(X), list(y)))

    class Manager:
        def __init__(self, pipeline, **kw):
            self.pipeline = pipeline
            log.append(("manager", kw))

        def load_labels_from_csv(self, filename, title, label):
            log.append(("load", filename, title, label))
            return ["t1", "t2"], [0, 1], {"a": 0, "b": 1}

        def advanced_prediction_method(self, titles, label_map, rules, **kw):
            log.append(("advanced", titles, kw))
            return [], "a", 0.5

        def regular_prediction_method(self, titles, label_map, rules, **kw):
            log.append(("regular", titles, kw))
            return []

    def async_wrapper(*args):
        log.append(("async", args))

    def deployment(*args):
        log.append(("deploy", args))

    return Pipeline, Manager, async_wrapper, deployment


@pytest.fixture
def scenario(monkeypatch):
    """PermissiveTest over recording stand-ins; `answer(list)` scripts input()."""
    log = Log()
    pipeline, manager, async_wrapper, deployment = make_standins(log)
    monkeypatch.setattr(Veskarim, "IntegratedPipeline", pipeline)
    monkeypatch.setattr(Veskarim, "PipelinePredictionManager", manager)
    monkeypatch.setattr(Veskarim, "AsyncWrappertest", async_wrapper)
    monkeypatch.setattr(Veskarim, "initiate_cohesive_agent_deployment_test", deployment)
    monkeypatch.setattr(Veskarim, "CohesiveAgentDeployment", Deployment, raising=False)

    def answer(answers):
        pending = list(answers)

        def fake_input(prompt):
            log.append(("ask", prompt))
            if not pending:
                raise AssertionError(f"unexpected question {prompt!r}")
            item = pending.pop(0)
            if isinstance(item, type) and issubclass(item, BaseException):
                raise item
            return item

        monkeypatch.setattr(builtins, "input", fake_input)
        return pending

    def no_terminal():
        monkeypatch.setattr(sys, "stdin", io.StringIO(""))

    log.answer = answer
    log.no_terminal = no_terminal
    return log
