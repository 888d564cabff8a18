"""PipelineAsyncManager's lifecycle: start under the throttle, the breaker and the
resource limits, its three named threads, task tracking and statistics, the idle
wait, health checks and recovery, stop, context use and finalisation."""
import concurrent.futures as cf
import gc
import logging
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import Veskarim as V
from mgrhelp import events, make
from queuehelp import log_lines, wait_until
from subproc_env import subprocess_env

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "prediction"))
from predhelp import DATA, FLOWS_RULES, FLOWS_TEXTS, needs_training_hook, places, quick_pipeline  # noqa: E402,F401

L = V.SecurityLevel
S = V.WrapperState
THREADS = ("AsyncLoopThread", "QueueWorker", "HealthMonitor")
STATS_KEYS = ["total_requests", "successful_requests", "failed_requests", "timed_out_requests",
              "avg_response_time", "queue_size", "state", "pending_tasks", "loop_running", "uptime"]


@pytest.fixture(autouse=True)
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="Veskarim")
    return lambda level=logging.DEBUG: log_lines(caplog, level)


def quick(m):
    """A short processor sample; the processor limit lifted (a busy shared machine must not refuse)."""
    m._cpu_sample_interval = 0.05
    m.config.max_cpu_percent = 100.0
    return m


@pytest.fixture
def managers():
    """Builds quick managers (short processor sample) and stops every one at the end."""
    made = []

    def build(level=L.DEVELOPMENT, **kw):
        m = make(level, **kw)
        quick(m)
        made.append(m)
        return m

    yield build
    for m in made:
        m.stop(timeout=2, force=True)


def thread_names():
    """Names of this process's threads as the system shows them."""
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:  # ended meanwhile
            pass
    return names


def count(name):
    return thread_names().count(name)


def mem_used_percent():
    info = dict(line.split(":", 1) for line in pathlib.Path("/proc/meminfo").read_text().splitlines())
    total, avail = (float(info[k].split()[0]) for k in ("MemTotal", "MemAvailable"))
    return (total - avail) / total * 100


# ---- start -------------------------------------------------------------------------------------

def test_start_runs_three_named_threads_and_stop_ends_them(managers, logs, capsys):
    before = {n: count(n) for n in THREADS}
    m = managers()
    assert m.start() is True
    assert (m.state, m.is_running, m._failed_starts) == ("running", True, 0)
    assert {n: count(n) - before[n] for n in THREADS} == {n: 1 for n in THREADS}
    assert [t.name for t in (m._thread, m._queue_worker, m._health_thread)] == list(THREADS)
    assert all(t.is_alive() and t.daemon for t in (m._thread, m._queue_worker, m._health_thread))
    assert m._loop.is_running() and m._last_heartbeat > 0
    out = capsys.readouterr().out
    assert "[=] Starting PipelineAsyncManager with method: default" in out
    assert "[=] Event loop started in " in out
    assert "[=] PipelineAsyncManager started successfully (workers=4)" in logs()

    threads = (m._thread, m._queue_worker, m._health_thread)
    assert m.stop() is True
    assert (m.state, m._loop, m._thread, m._queue_worker, m._health_thread) == ("stopped", None, None, None, None)
    assert not any(t.is_alive() for t in threads)
    wait_until(lambda: {n: count(n) for n in THREADS} == before)
    assert "[=] PipelineAsync Wrapper stopped" in capsys.readouterr().out
    assert logs(logging.INFO)[-2:] == ["[-] Stopping PipelineAsyncManager...", "[-] PipelineAsync Wrapper stopped"]


@pytest.mark.parametrize("method,shown", [(None, "default"), ("", "default"), ("advanced", "advanced")])
def test_start_prints_the_method(managers, capsys, method, shown):
    m = managers()
    assert m.start(method=method)
    assert f"[=] Starting PipelineAsyncManager with method: {shown}\n" in capsys.readouterr().out


def test_start_when_running_or_starting_answers_true_and_changes_nothing(managers, logs):
    m = managers()
    m._cpu_sample_interval = 0.5
    t = threading.Thread(target=m.start)
    t.start()
    wait_until(lambda: m.state == "starting")
    assert m.start() is True  # finds STARTING
    assert "[=] AsyncWrapper already in state: WrapperState.STARTING" in logs(logging.WARNING)
    t.join()
    last = m._last_start_time
    assert m.start() is True
    assert "[=] AsyncWrapper already in state: WrapperState.RUNNING" in logs(logging.WARNING)
    assert (m._last_start_time, m._failed_starts, events(m)) == (last, 0, [])


@pytest.mark.parametrize("bad", [
    {"timeout": "5"}, {"timeout": None}, {"method": 3}, {"bootstrap_token": b"x"}])
def test_start_argument_types(managers, bad):
    m = managers()
    with pytest.raises(TypeError):
        m.start(**bad)
    assert m.state == "uninitialized"


def test_throttle_refuses_quick_restarts(managers, logs):
    m = managers(L.STAGING)
    m.config.min_start_interval = 30.0
    assert m.start()
    m.stop()
    assert m.start() is False
    assert m.state == "stopped"
    assert "[-] Start too frequent - need 30.0s between starts" in logs(logging.WARNING)
    entry = m._audit_log[-1]
    assert entry["event"] == "start_throttled" and 0 <= entry["details"]["interval"] < 30
    m.config.min_start_interval = 0.0
    assert m.start() is True


def test_breaker_counts_refuses_then_lets_one_try_through(managers, logs):
    m = managers()
    m._breaker_cooldown = 3600
    m.config.max_memory_percent = 0.0
    results = [m.start() for _ in range(6)]
    assert results == [False] * 6 and m.state == "error"
    assert m._failed_starts == 5
    errors = logs(logging.ERROR)
    assert [e for e in errors if "circuit open" in e] == [
        "[-] Too many failed starts (4) - circuit open", "[-] Too many failed starts (5) - circuit open"]
    assert [e["details"] for e in m._audit_log if e["event"] == "circuit_open"] == [{"failures": 4}, {"failures": 5}]
    assert sum("Startup failed due to resource limits" in e for e in errors) == 4  # the first try and three more

    # After the cool-down one start goes through; its success closes the breaker.
    m._breaker_cooldown = 0
    m.config.max_memory_percent = 100.0
    assert m.start() is True
    assert (m.state, m._failed_starts) == ("running", 0)


def test_half_open_failure_reopens_and_stop_closes(managers, logs):
    m = managers()
    m._breaker_cooldown = 0
    m.config.max_memory_percent = 0.0
    results = [m.start() for _ in range(6)]
    assert results == [False] * 6 and m.state == "error"
    assert m._failed_starts == 5
    # The fifth start opened the breaker; the sixth was the half-open try, and it failed too.
    assert sum("circuit open" in e for e in logs(logging.ERROR)) == 1
    assert sum("Startup failed due to resource limits" in e for e in logs(logging.ERROR)) == 5
    m._breaker_cooldown = 3600
    assert m.start() is False
    assert logs(logging.ERROR)[-1] == "[-] Too many failed starts (6) - circuit open"
    m.stop()
    m.config.max_memory_percent = 100.0
    assert m.start() is True and m._failed_starts == 0


@pytest.mark.parametrize("field,value,prefix", [
    ("max_cpu_percent", -1.0, "[=] System CPU too high ("),
    ("max_memory_percent", 0.0, "[=] System memory too high ("),
    ("min_disk_space_mb", 1 << 40, "[=] Insufficient disk space ("),
])
def test_resource_limits_refuse_before_any_thread(managers, logs, field, value, prefix):
    before = {n: count(n) for n in THREADS}
    m = managers()
    setattr(m.config, field, value)
    assert m.start() is False
    assert m.state == "error" and m._last_heartbeat > 0
    errors = logs(logging.ERROR)
    first, second = errors[-2:]
    assert first.startswith("[-] Startup failed due to resource limits: " + prefix)
    assert second == "[-] Failed to start manager: " + first.split(": ", 1)[1]
    figure = first.split("(", 1)[1]
    if field == "min_disk_space_mb":
        assert figure.endswith("MB)")
        assert abs(float(figure[:-3]) - shutil.disk_usage("/").free / 1024 / 1024) < 64
    else:
        assert figure.endswith("%)") and 0 <= float(figure[:-2]) <= 100
        if field == "max_memory_percent":
            assert abs(float(figure[:-2]) - mem_used_percent()) < 5
    assert {n: count(n) for n in THREADS} == before
    assert (m._loop, m._queue_worker, m._health_thread) == (None, None, None)


def test_limits_exactly_at_the_figure_pass(managers):
    m = managers()
    m.config.max_cpu_percent = 100.0
    m.config.max_memory_percent = 100.0
    m.config.min_disk_space_mb = 0
    assert m.start() is True


def test_loop_wait_of_zero_fails_and_leaves_no_loop(managers, logs):
    m = managers()
    assert m.start(timeout=0) is False
    assert m.state == "error"
    assert logs(logging.ERROR)[-1] == "[-] Failed to start manager: [-] Event loop failed to start"
    wait_until(lambda: m._loop is None and m._thread is None)


def test_hardened_needs_the_bootstrap_token(managers, logs):
    m = managers(L.HARDENED, config=V.SecurityConfig(min_start_interval=0.0))
    token = m.bootstrap_token
    assert m.start() is False and m.state == "uninitialized"
    assert "[=] Bootstrap token required for HARDENED security level" in logs(logging.ERROR)
    assert m.start(bootstrap_token="x" * 43) is False
    assert m.start(bootstrap_token=token) is True
    assert m.start() is False  # also while running, without a token


# ---- task tracking, statistics and the idle wait -----------------------------------------------

def test_stats_of_a_new_running_and_stopped_manager(managers):
    m = managers()
    assert m.get_stats() == dict(zip(STATS_KEYS, [0, 0, 0, 0, 0.0, 0, "uninitialized", 0, None, 0]))
    assert list(m.get_stats()) == STATS_KEYS
    m.start()
    s = m.get_stats()
    assert list(s) == STATS_KEYS
    assert (s["state"], s["loop_running"], s["pending_tasks"]) == ("running", True, 0)
    assert isinstance(s["uptime"], float) and s["uptime"] >= 0
    m._add_task(cf.Future(), 30)
    assert m.get_stats()["pending_tasks"] == 1
    m.stop(force=True)
    s = m.get_stats()
    assert (s["state"], s["loop_running"]) == ("stopped", None) and s["uptime"] > 0


def test_task_ids_and_removal(managers):
    m = managers()
    f = cf.Future()
    a, b = m._add_task(f, 30), m._add_task(f, 5.5)
    assert (a, b) == ("[=] task_0", "[=] task_1") and m._task_counter == 2
    t = m._pending_tasks[b]
    assert isinstance(t, V.AsyncTask)
    assert (t.id, t.future, t.callback, t.timeout) == (b, f, None, 5.5) and t.created_at > 0
    m._remove_task(a)
    m._remove_task(a)
    m._remove_task("[=] task_99")
    assert list(m._pending_tasks) == [b]
    with pytest.raises(TypeError):
        m._remove_task(1)
    with pytest.raises(TypeError):
        m._add_task(object(), 30)


def test_tasks_from_many_threads_get_unique_ids(managers):
    m = managers()
    f = cf.Future()
    ids = [[] for _ in range(16)]

    def work(mine):
        for _ in range(625):
            tid = m._add_task(f, 30)
            mine.append(tid)
            m._remove_task(tid)

    threads = [threading.Thread(target=work, args=(ids[i],)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    flat = [i for mine in ids for i in mine]
    assert len(flat) == len(set(flat)) == 10_000
    assert m._pending_tasks == {} and m._task_counter == 10_000
    assert m.wait_for_idle(0) is True


def test_idle_wait(managers):
    m = managers()
    assert m.wait_for_idle() is True
    tid = m._add_task(cf.Future(), 30)
    assert m.wait_for_idle(0) is False
    assert m.wait_for_idle(0.05) is False
    # A removal wakes the waiter at once.
    started = threading.Event()
    result = []
    t = threading.Thread(target=lambda: (started.set(), result.append(m.wait_for_idle(60))))
    t.start()
    started.wait()
    m._remove_task(tid)
    t.join(30)
    assert result == [True]


# ---- loop futures --------------------------------------------------------------------------------

def test_loop_futures_results_errors_cancellation(managers):
    m = managers()
    with pytest.raises(RuntimeError, match=r"\[-\] Event loop not available"):
        V._testing.manager_submit(m, lambda: 1)
    m.start()
    f = V._testing.manager_submit(m, lambda: 41 + 1)
    assert f.result(timeout=10) == 42 and f.done() and not f.cancelled() and f.exception() is None
    seen = []
    f.add_done_callback(lambda x: seen.append((x is f, threading.current_thread() is threading.main_thread())))
    assert seen == [(True, True)]

    g = V._testing.manager_submit(m, lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        g.result(10)
    assert isinstance(g.exception(), ZeroDivisionError)

    h = V._testing.manager_submit(m, None)
    with pytest.raises(TimeoutError):
        h.result(timeout=0.01)
    threads = []
    h.add_done_callback(lambda x: threads.append(threading.get_ident()))
    assert h.cancel() is True and h.cancel() is True
    assert threads == [threading.get_ident()]  # on the cancelling thread
    assert h.cancelled() and h.done()
    with pytest.raises(cf.CancelledError):
        h.result()
    assert f.cancel() is False


def test_loop_view_runs_calls_on_its_thread(managers):
    m = managers()
    m.start()
    loop = m._loop
    assert loop is m._loop and loop.is_running()
    got = []
    done = threading.Event()
    loop.call_soon_threadsafe(lambda a, b: (got.append((a, b, threading.current_thread().name)), done.set()), 1, 2)
    assert done.wait(10)
    assert got == [(1, 2, "AsyncLoopThread")]


# ---- health and recovery -------------------------------------------------------------------------

def test_health_check_heartbeat_stuck_tasks_and_queue_size(managers, logs):
    m = managers()
    m.start()
    old = m._last_heartbeat
    stuck, fresh = cf.Future(), cf.Future()
    order = []
    stuck.add_done_callback(lambda f: order.append(("cancelled", stuck_id in m._pending_tasks)))
    stuck_id = m._add_task(stuck, 0.001)
    fresh_id = m._add_task(fresh, 1000)
    created = m._pending_tasks[stuck_id].created_at
    wait_until(lambda: time.time() - created > 0.01)  # older than twice its time-out
    m._check_health()
    assert m._last_heartbeat >= old
    assert stuck.cancelled() and not fresh.cancelled()
    assert order == [("cancelled", False)]  # gone from the table before its future was cancelled
    assert list(m._pending_tasks) == [fresh_id]
    assert f"[-] Cancelling stuck task {stuck_id}" in logs(logging.WARNING)
    assert m._stats["queue_size"] == 0


def test_monitor_checks_every_interval(managers, logs):
    m = managers()
    m._health_check_interval = 0.02
    m.start()
    wait_until(lambda: logs(logging.INFO).count("[.] Checking health...") >= 3)
    assert m.state == "running" and count("HealthMonitor") >= 1


@pytest.mark.parametrize("level", [L.DEVELOPMENT, L.HARDENED])
def test_recovery_after_the_loop_is_stopped_from_outside(managers, logs, level):
    m = managers(level, config=V.SecurityConfig(min_start_interval=0.0))
    token = m.bootstrap_token
    before = count("HealthMonitor")
    m._health_check_interval = 0.05
    assert m.start(method="advanced", bootstrap_token=token)
    old_loop, old_monitor = m._loop, m._health_thread
    old_loop.call_soon_threadsafe(old_loop.stop)
    wait_until(lambda: m._loop is not None and m._loop is not old_loop and m.state == "running", timeout=30)
    warnings = logs(logging.WARNING)
    assert "[-] Event loop not responding, attempting recovery" in warnings
    assert "[==] Attempting recovery..." in warnings
    assert not old_loop.is_running()
    # The old monitor leaves; one monitor serves the new run.
    wait_until(lambda: not old_monitor.is_alive())
    assert m._health_thread is not old_monitor and m._health_thread.is_alive()
    wait_until(lambda: count("HealthMonitor") == before + 1)


def test_missing_loop_outside_running_starts_no_recovery(managers, logs):
    m = managers()
    m._check_health()
    m.stop()
    m._check_health()
    assert "[==] Attempting recovery..." not in logs()
    assert m.state == "stopped"


# ---- stop ----------------------------------------------------------------------------------------

def test_stop_of_a_new_manager_and_a_second_stop(managers, logs, capsys):
    m = managers()
    assert m.stop() is True and m.state == "stopped"
    assert logs(logging.INFO) == ["[-] Stopping PipelineAsyncManager...", "[-] PipelineAsync Wrapper stopped"]
    assert capsys.readouterr().out == "[=] PipelineAsync Wrapper stopped\n"
    assert m.stop() is True
    assert len(logs()) == 2 and capsys.readouterr().out == ""


def test_stop_cancels_work_in_flight_and_tells_every_waiter(managers):
    m = managers()
    m.start()
    told = []
    lock = threading.Lock()
    ready = threading.Barrier(33)

    def waiter():
        f = V._testing.manager_submit(m, None)
        tid = m._add_task(f, 30)
        f.add_done_callback(lambda _: m._remove_task(tid))
        ready.wait()
        try:
            f.result(timeout=60)
        except cf.CancelledError:
            with lock:
                told.append(tid)

    threads = [threading.Thread(target=waiter) for _ in range(32)]
    for t in threads:
        t.start()
    ready.wait()
    assert len(m._pending_tasks) == 32
    assert m.stop(timeout=0.2) is True
    for t in threads:
        t.join(30)
    assert len(told) == 32 and m._pending_tasks == {}
    assert m.state == "stopped"


@pytest.mark.parametrize("call", ["wait_for_idle", "stop"])
def test_ctrl_c_ends_a_wait_and_a_stop_still_ends_stopped(managers, call):
    m = managers()
    m.start()
    loop = m._loop
    m._add_task(cf.Future(), 30)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            getattr(m, call)(60)
    finally:
        timer.join()
    if call == "stop":
        assert m.state == "stopped" and m._loop is None
        wait_until(lambda: not loop.is_running())
        assert m.start() is True  # nothing is left waiting for the interrupted stop


def test_forced_stop_skips_the_idle_wait(managers):
    m = managers()
    m.start()
    f = V._testing.manager_submit(m, None)
    m._add_task(f, 30)
    assert m.stop(timeout=3600, force=True) is True
    assert f.cancelled() and m.state == "stopped"


def test_start_during_stop_waits_for_it_and_keeps_its_loop(managers):
    m = managers()
    m.start()
    tid = m._add_task(cf.Future(), 30)  # holds the stop's idle wait
    stopper = threading.Thread(target=m.stop, kwargs={"timeout": 60})
    stopper.start()
    wait_until(lambda: m.state == "stopping")
    result = []
    starter = threading.Thread(target=lambda: result.append(m.start()))
    starter.start()
    m._remove_task(tid)  # lets the stop end
    stopper.join(30)
    starter.join(30)
    assert result == [True]
    assert m.state == "running" and m._loop is not None and m._loop.is_running()


def test_stop_from_the_loop_thread_does_not_wait_for_itself(managers):
    m = managers()
    m.start()
    done = threading.Event()
    m._loop.call_soon_threadsafe(lambda: (m.stop(timeout=60), done.set()))
    assert done.wait(30)
    assert m.state == "stopped"


# ---- context use and finalisation ---------------------------------------------------------------

def test_context_use(managers):
    m = managers()
    with m as entered:
        assert entered is m and m.state == "running"
    assert m.state == "stopped"
    with pytest.raises(KeyError):
        with m:
            raise KeyError("inside")
    assert m.state == "stopped"


def test_finaliser(managers):
    m = managers()
    m.__del__()
    assert m.state == "uninitialized"
    m.config.max_memory_percent = 0.0
    m.start()
    assert m.state == "error"
    m.__del__()
    assert m.state == "stopped"


def test_collecting_a_running_manager_stops_it():
    before = {n: count(n) for n in THREADS}
    m = quick(make(L.DEVELOPMENT))
    assert m.start()
    loop = m._loop
    del m
    gc.collect()
    assert not loop.is_running()
    wait_until(lambda: {n: count(n) for n in THREADS} == before)


def test_child_exits_with_a_running_manager(tmp_path):
    code = """
import sys, threading, Veskarim as V
class P: pass
m = V.PipelineAsyncManager(P(), P(), security_level=V.SecurityLevel.DEVELOPMENT)
m._cpu_sample_interval = 0.05
m.config.max_cpu_percent = 100.0
m._health_check_interval = 0.01
assert m.start()
alive = threading.Event()
m._loop.call_soon_threadsafe(alive.set)
assert alive.wait(30)
print("started", flush=True)
"""
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=subprocess_env(None), cwd=tmp_path)
    try:
        lines = []
        while "started" not in lines:
            line = p.stdout.readline()
            assert line, p.stderr.read()
            lines.append(line.strip())
        assert p.wait(timeout=2) == 0
    finally:
        p.kill()
        p.communicate()


# ---- over the library's own trained pipeline -------------------------------------------------------

@needs_training_hook
def test_manager_over_a_trained_pipeline(places, monkeypatch):
    import builtins
    shutil.copy(DATA / "flows_titles.csv", places["cwd"] / "labels.csv")
    monkeypatch.setattr(builtins, "input", lambda *a: (_ for _ in ()).throw(AssertionError("asked at the console")))
    pm = V.PipelinePredictionManager(quick_pipeline())
    pm.regular_prediction_method(list(FLOWS_TEXTS), pm.label_map, FLOWS_RULES)
    m = quick(V.PipelineAsyncManager(pm.pipeline, pm, security_level=L.DEVELOPMENT))
    m._health_check_interval = 0.02
    try:
        with m:
            assert m.state == "running" and m.get_stats()["loop_running"] is True
            assert m.pipeline is pm.pipeline and m.prediction_manager is pm
            f = V._testing.manager_submit(m, lambda: pm.pipeline is m.pipeline)
            assert f.result(30) is True
            tid = m._add_task(f, 30)
            m._remove_task(tid)
            assert m.wait_for_idle(0) is True
        assert m.state == "stopped" and m._loop is None
    finally:
        m.stop(force=True)


def test_thread_launchers_need_a_run_and_replace_the_reference(managers):
    m = managers()
    for launch in (lambda: m._start_queue_worker(None), m._start_health_monitor, m._run_event_loop):
        with pytest.raises(RuntimeError):
            launch()
    m.start()
    old_worker, old_monitor = m._queue_worker, m._health_thread
    m._start_queue_worker("advanced")
    m._start_health_monitor()
    assert m._queue_worker is not old_worker and m._health_thread is not old_monitor
    threads = (old_worker, old_monitor, m._queue_worker, m._health_thread)
    assert all(t.is_alive() for t in threads)
    with pytest.raises(RuntimeError):
        m._run_event_loop()
    m.stop()
    wait_until(lambda: not any(t.is_alive() for t in threads))
