"""The async manager's scenarios over a recording stand-in manager, and the
drivers' shared secret."""
import pytest

import Veskarim

SECRET = "test-secret-0123456789abcdef"
TITLES = [("Watching Slack", "communication"), ("Playing Steam Game", "gaming")]
LABELS = {"communication": 0, "gaming": 1}
RULES = [("slack", "communication")]


class Pipe:
    timeout = 77


class Wrapper:
    """A stand-in PipelineAsyncManager; `fail` maps a method to what it raises."""

    def __init__(self, *args, fail=None, advanced=([], "gaming", 0.8734), idle=True, **kw):
        self.calls, self.fail, self.advanced, self.idle = [], fail or {}, advanced, idle
        self.ctor = (args, kw)

    def _do(self, name, *args, **kw):
        self.calls.append((name, args, kw))
        if name in self.fail:
            raise self.fail[name]

    def start(self, **kw):
        self._do("start", **kw)
        return True

    def stop(self, *a, **kw):
        self._do("stop")

    def __enter__(self):
        self._do("enter")
        return self

    def __exit__(self, *exc):
        typ, val, _ = exc
        self._do("exit", typ and typ.__name__, val and str(val))
        self.stop()
        return False

    def predict(self, *args, **kw):
        self._do("predict", *args, **kw)
        return {"prediction": "gaming", "confidence": 0.5}

    def advanced_batch_prediction(self, *args, **kw):
        self._do("batch", *args, **kw)

    def advanced_prediction_method(self, *args, **kw):
        self._do("advanced", *args, **kw)
        return self.advanced

    def predict_async(self, text, *a, **kw):
        self._do("queue", text)
        return "[=] req_1"

    def wait_for_idle(self, timeout=30.0):
        self._do("idle", timeout=timeout)
        return self.idle

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture(autouse=True)
def secret(monkeypatch):
    monkeypatch.setenv("VESKARIM_CLUSTER_SECRET", SECRET)


def texts_record():
    return {"test_titles": TITLES, "label_map": LABELS, "rules": RULES, "X": None, "y": None,
            "use_transformer": True}


def test_prediction_usage_sends_the_secret_and_stops_the_manager(capsys):
    w = Wrapper()
    Veskarim.initiate_prediction_usage(Pipe(), object(), w, TITLES, LABELS, RULES, None, None)
    assert w.names() == ["enter", "predict", "batch", "exit", "stop"] and w.calls[3][1] == (None, None)
    _, _, kw = w.calls[1]
    assert kw == dict(texts=texts_record(), timeout=77, retries=None, api_key=SECRET, client_ip=None)
    assert list(kw["texts"]) == ["test_titles", "label_map", "rules", "X", "y", "use_transformer"]
    _, args, kw = w.calls[2]
    assert args == (TITLES, LABELS, RULES) and kw == dict(X=None, y=None, api_key=SECRET, client_ip=None)
    assert capsys.readouterr().out.splitlines() == ["[==] Initiating regular prediction",
                                                    "[==] Initiating advanced batch prediction"]


def test_prediction_usage_error_stops_the_manager_and_passes_on(capsys):
    w = Wrapper(fail={"predict": RuntimeError("refused")})
    with pytest.raises(RuntimeError, match="refused"):
        Veskarim.initiate_prediction_usage(Pipe(), object(), w, TITLES, LABELS, RULES, None, None)
    assert w.names() == ["enter", "predict", "exit", "stop"] and w.calls[2][1] == ("RuntimeError", "refused")
    assert "advanced batch" not in capsys.readouterr().out


# (id, stand-in, expected lines)
RETRIES = [
    ("answered", Wrapper(), ["[=] Result after retries: {'prediction': 'gaming', 'confidence': 0.5}",
                             "[=] Advanced Result: gaming || (87.3%)"]),
    ("refused", Wrapper(fail={"predict": Veskarim.SecurityError("[==] Authentication failed")}),
     ["[!] Failed after retries: [==] Authentication failed"]),
    ("two values", Wrapper(advanced=([], "gaming")),
     ["[!] Failed after retries: not enough values to unpack (expected 3, got 2)"]),
]


@pytest.mark.parametrize("w,lines", [c[1:] for c in RETRIES], ids=[c[0] for c in RETRIES])
def test_with_retries_reports_and_always_stops(capsys, w, lines):
    manager = object()
    Veskarim.initiate_with_retries(Pipe(), manager, w, TITLES, LABELS, RULES, "X", "y")
    assert capsys.readouterr().out.splitlines() == lines
    assert w.names()[-1] == "stop" and w.names().count("stop") == 1
    name, args, kw = w.calls[0]
    assert args == (texts_record() | {"X": "X", "y": "y"},) and kw == dict(timeout=60, retries=None, api_key=None)
    if "advanced" in w.names():
        _, args, kw = w.calls[1]
        assert args[0] is manager and kw == dict(X="X", y="y", method="Transformer_included")


def test_with_retries_stops_the_manager_at_ctrl_c():
    w = Wrapper(fail={"predict": KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        Veskarim.initiate_with_retries(Pipe(), object(), w, TITLES, LABELS, RULES, None, None)
    assert w.names() == ["predict", "stop"]


@pytest.mark.parametrize("idle,line", [(True, "[+] All requests completed"),
                                       (False, "[!] Some requests still pending")])
def test_graceful_shutdown(capsys, idle, line):
    w = Wrapper(idle=idle)
    Veskarim.initiate_graceful_shutdown(Pipe(), w)
    assert [c[1][0] for c in w.calls if c[0] == "queue"] == [f"[=] Request {i}" for i in range(10)]
    assert w.names()[10:] == ["idle", "stop"] and w.calls[10][2] == dict(timeout=30)
    assert capsys.readouterr().out.splitlines() == [line]


def test_async_wrapper_test_builds_a_production_manager_and_runs_the_three(monkeypatch, capsys):
    made, order = [], []
    monkeypatch.setattr(Veskarim, "PipelineAsyncManager", lambda *a, **kw: made.append(Wrapper(*a, **kw)) or made[-1])
    for name in ("initiate_prediction_usage", "initiate_with_retries", "initiate_graceful_shutdown"):
        monkeypatch.setattr(Veskarim, name, lambda *a, _n=name: order.append((_n, a)))
    pipe, manager = Pipe(), object()
    Veskarim.AsyncWrappertest(pipe, manager, TITLES, LABELS, RULES, None, None)
    (w,) = made
    args, kw = w.ctor
    assert args == (pipe, manager)
    assert kw["security_level"] is Veskarim.SecurityLevel.PRODUCTION and kw["api_key"] == SECRET
    assert (kw["state_file"], kw["max_workers"], kw["task_timeout"], kw["max_retries"]) == (None, 4, 30, 3)
    cfg = kw["config"]
    assert (cfg.max_text_length, cfg.max_queue_size, cfg.rate_limit_requests, cfg.require_api_key,
            cfg.max_pending_tasks, cfg.request_timeout, cfg.allowed_ips, cfg.blocklisted_ips,
            cfg.require_bootstrap_auth) == (10000, 100, 60, True, 50, 30.0, [], [], False)
    assert w.calls == [("start", (), dict(method="Transformer_included", bootstrap_token=None))]
    assert [n for n, _ in order] == ["initiate_prediction_usage", "initiate_with_retries", "initiate_graceful_shutdown"]
    assert order[0][1] == (pipe, manager, w, TITLES, LABELS, RULES, None, None) == order[1][1]
    assert order[2][1] == (pipe, w)
    out = capsys.readouterr().out
    assert out.splitlines()[-1] == "✅ Asynchronous prediction wrapper test completed successfully."
    assert SECRET not in out


@pytest.mark.parametrize("value", ["", "short-secret", "x" * 15])
def test_a_short_secret_is_refused(monkeypatch, value):
    monkeypatch.setenv("VESKARIM_CLUSTER_SECRET", value)
    w = Wrapper()
    with pytest.raises(ValueError, match="VESKARIM_CLUSTER_SECRET must be at least 16 characters"):
        Veskarim.initiate_prediction_usage(Pipe(), object(), w, TITLES, LABELS, RULES, None, None)
    assert w.calls == []


def test_without_the_setting_one_random_secret_serves_the_whole_run(run_python):
    code = """
import os, Veskarim
os.environ.pop("VESKARIM_CLUSTER_SECRET", None)
keys = []
class W:
    def __init__(self, *a, **kw): keys.append(kw["api_key"])
    def start(self, **kw): pass
Veskarim.PipelineAsyncManager = W
for n in ("initiate_prediction_usage", "initiate_with_retries", "initiate_graceful_shutdown"):
    setattr(Veskarim, n, lambda *a: None)
Veskarim.AsyncWrappertest(None, None, [], {}, [], None, None)
Veskarim.AsyncWrappertest(None, None, [], {}, [], None, None)
print("KEYS", len(set(keys)), len(keys[0]))
import sys; sys.stderr.write(keys[0])
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    key = r.stderr.strip().splitlines()[-1]
    assert len(key) == 64 and int(key, 16) >= 0
    assert "KEYS 1 64" in r.stdout and key not in r.stdout
    assert r.stdout.count("VESKARIM_CLUSTER_SECRET is not set: the example drivers use a random secret") == 1
