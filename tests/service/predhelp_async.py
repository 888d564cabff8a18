"""Stand-ins of the async manager's prediction roads: a pipeline whose
predict_async_await answers from a table (or fails, or waits), an agent whose
request_advanced_prediction_async answers a fixed triple, and a prediction
manager recording its calls."""
import asyncio
import threading

import Veskarim as V


class Explainer:
    def __init__(self):
        self.supervised_learning = True


class Ensemble:
    def __init__(self):
        self.explainer = Explainer()


class Agent:
    """The pipeline's agent: answers `answer`, after `delay` seconds."""

    def __init__(self, answer=("results", "label", 0.5), delay=0.0, fail=None):
        self.answer, self.delay, self.fail = answer, delay, fail
        self.calls = []
        self.cancelled = threading.Event()

    async def request_advanced_prediction_async(self, manager, use_transformer=False, agent_id=None,
                                                test_titles=None, label_map=None, rules=None, X=None, y=None,
                                                timeout=30.0, callback=None):
        self.calls.append(dict(manager=manager, use_transformer=use_transformer, agent_id=agent_id,
                               test_titles=test_titles, label_map=label_map, rules=rules, X=X, y=y,
                               timeout=timeout))
        try:
            if self.delay:
                await asyncio.sleep(self.delay)
        except asyncio.CancelledError:
            self.cancelled.set()
            raise
        if self.fail:
            raise self.fail
        return self.answer


class Pipe:
    """A pipeline stand-in whose text road answers {"prediction": text}."""

    def __init__(self, delay=0.0, fails=0, error=ValueError("model failed"), agent=None):
        self.autonomous = False
        self.ensemble = Ensemble()
        self.distribution = agent if agent is not None else Agent()
        self.delay, self.fails, self.error = delay, fails, error
        self.seen = []
        self.lock = threading.Lock()
        self.use_transformer = True
        self.cancelled = threading.Event()

    async def predict_async_await(self, text, timeout=30):
        with self.lock:
            self.seen.append(text)
            fail = self.fails > 0
            self.fails -= fail
        try:
            if self.delay:
                await asyncio.sleep(self.delay)
        except asyncio.CancelledError:
            self.cancelled.set()
            raise
        if fail:
            raise self.error
        return {"prediction": text}


class PredictionManager:
    def __init__(self, answer=(["r"], "label", 0.75)):
        self.answer = answer
        self.calls = []

    def advanced_prediction_method(self, *args, **kw):
        self.calls.append((args, kw))
        return self.answer


def make(pipe=None, level=V.SecurityLevel.DEVELOPMENT, pm=None, **kw):
    m = V.PipelineAsyncManager(pipe if pipe is not None else Pipe(), pm if pm is not None else PredictionManager(),
                               security_level=level, **kw)
    m.config.max_cpu_percent = 1000.0  # the machine is shared: a busy processor must not refuse the start
    m.config.max_memory_percent = 1000.0
    return m


def started(pipe=None, **kw):
    m = make(pipe, **kw)
    assert m.start()
    return m


def stats(m):
    s = m.get_stats()
    return {k: s.get(k) for k in ("total_requests", "successful_requests", "failed_requests", "timed_out_requests")}
