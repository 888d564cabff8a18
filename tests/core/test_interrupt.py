"""Ctrl-C during long native work: SIGINT sent to a child process in the middle of
each long call ends it with KeyboardInterrupt within a second of work (a wait within
a second), and the object still works afterwards."""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from subproc_env import subprocess_env

MLP = """
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 8))
    y = np.eye(3)[rng.integers(0, 3, size=60)]
    net = V.MLP()
    net.add(V.Dense(X, 8, 12, activation="relu"))
    net.add(V.Dense(X, 12, 3, activation="relu"))
"""

TRANSFORMER = """
    rng = np.random.default_rng(0)
    xs = [rng.integers(1, 30, size=12) for _ in range(64)]
    ys = [np.eye(4)[rng.integers(4)] for _ in range(64)]
    m = V.Transformer(vocab_size=30, d_model=32, n_heads=2, num_classes=4)
"""

LSTM = """
    class Pipeline:
        confidence_threshold = 0.45
        def QVR_Encoder(self, x):
            return 0.0
    p = Pipeline()
    net = V.LSTMNetwork(p, input_size=1, hidden_size={H}, output_size=1, seed=0)
    net.Wy = np.linspace(-1, 1, {H}).reshape(1, {H})
    eng = V.LSTMEngine(p, net, dropout=0.1, n_samples={S})
    eng.residual_std = 0.05
    eng.quantiles = {{0.9: (-0.1, 0.2), 0.95: (-0.2, 0.3), 0.99: (-0.3, 0.4)}}
    series = np.sin(np.arange({T}) * 0.01)
"""

QUEUE = """
    import threading
    q = V.ThreadedMessageQueue(worker_threads=1)
    msg = V.Message("m1", "t", "s", "r", {}, None)
"""

SNN = """
    from sklearn.datasets import load_digits
    X, y = load_digits(return_X_y=True)
    X = X / 16.0
    net, hidden = V.build_snn_network(64, 64, 10, np.random.default_rng(0))
    enc = V.PoissonEncoder(20, rng=np.random.default_rng(1))
"""

# How soon KeyboardInterrupt must follow SIGINT. Under a sanitizer (tools/sanitize.sh) every step, and
# the shadow-memory work on the large buffers a call allocates and frees, run many times slower.
STOP_LIMIT = 4.0 if os.environ.get("VESKARIM_SANITIZER") else 1.0
# A call that computes is held to STOP_LIMIT of the child's processor time after the signal: on a loaded
# machine a second of wall time can be a fraction of a second of work. Its wall time is only capped, well
# below the time an ignored Ctrl-C would let the call run on.
COMPUTE_WALL_CAP = 30.0
# The calls that wait use no processor time while they wait: they are held to STOP_LIMIT of wall time.
WAITS = {"queue_publish", "queue_stop", "queue_worker_loop", "pipeline_lock", "asyncio_run_blocked"}

# name: (set-up, the long call, what must still work after it, marker line printed by the call)
CASES = {
    "mlp_train": (MLP, "net.train(X, y, epochs=10**8, verbose=False)",
                  "assert net.prediction(X).shape == (60, 3); assert np.isfinite(net.layers[0].W).all()",
                  "[+] MLP Training started"),
    "transformer_fixed": (TRANSFORMER, "m.train(xs, ys, epochs=10**6, mode='fixed_backward')",
                          "assert m.predict(xs[:3])[0].shape == (3,); assert np.isfinite(m.W_o).all()",
                          "[==] Starting comprehensive training"),
    "transformer_dynamic": (TRANSFORMER, "m.train(xs, ys, epochs=10**6, mode='dynamic_backward')",
                            "assert m.predict(xs[:3])[0].shape == (3,); assert np.isfinite(m.W_q).all()",
                            "[==] Starting comprehensive training"),
    # A run of hundreds of millions of epochs: Ctrl-C from its first steps on (no schedule
    # computed for every epoch before the first step), and between epochs without samples.
    "transformer_many_epochs": (TRANSFORMER, "m.train(xs, ys, epochs=2**28)",
                                "assert m.predict(xs[:3])[0].shape == (3,); assert np.isfinite(m.W_q).all()", None),
    "transformer_epochs_without_samples": (TRANSFORMER + """
    import sys
    m.train(xs, ys, epochs=0)  # shaped: empty lists then train with no steps

    class Quiet:  # without the progress line of every tenth epoch
        def __init__(self, out):
            self.out = out
        def write(self, text):
            return len(text) if text.startswith("[=] Epoch") else self.out.write(text)
        def flush(self):
            self.out.flush()
    sys.stdout = Quiet(sys.stdout)
""", "m.train([], [], epochs=2**62)", "losses, _ = m.train([], [], epochs=2); assert len(losses) == 2 and np.isnan(losses).all()", None),
    "lstm_fit": (LSTM.format(H=16, S=10, T=400),
                 "eng.fit_stm(np.stack([series[k:k + 40] for k in range(300)]), series[40:340], epochs=10**6)",
                 "assert np.isfinite(net.cell.W).all(); assert eng.predict(series[:20])['mc_mean'].shape == (20,)",
                 "[= =] Training LSTM"),
    "lstm_report": (LSTM.format(H=64, S=1000, T=10000), "eng.predict(series)",
                    "assert eng.predict(series[:20])['mc_mean'].shape == (20,)", None),
    # the report's deterministic pass over a long series, before any Monte-Carlo pass
    "lstm_long_series": (LSTM.format(H=64, S=1, T=60000), "eng.predict(series)",
                         "assert eng.predict(series[:20])['mc_mean'].shape == (20,)", None),
    "queue_publish": (QUEUE, "q.publish(msg, timeout=60)",
                      "q.register_handler('t', lambda m: 'ok'); q.start(); "
                      "assert q.publish(V.Message('m2', 't', 's', 'r', {}, None), timeout=10) == 'ok'; q.stop(timeout=5)",
                      None),
    "queue_stop": (QUEUE + """
    taken, release = threading.Event(), threading.Event()
    q.register_handler("t", lambda m: taken.set() or release.wait(30))
    q.start()
    q.publish_async(msg, None)
    assert taken.wait(30)  # the worker is busy with it: the stop has a worker to wait for
""", "q.stop(timeout=60)",
                   "release.set(); time.sleep(0.5); "  # the abandoned worker ends before the process does
                   "assert q.get_stats()['is_running'] is False; q.start(); q.stop(timeout=5)", None),
    "queue_worker_loop": (QUEUE + """
    q.start()
""", "q._worker(7, threading.Event())",
                          "q.register_handler('t', lambda m: 'ok'); "
                          "assert q.publish(V.Message('m2', 't', 's', 'r', {}, None), timeout=10) == 'ok'; q.stop(timeout=5)",
                          None),
    "snn_train": (SNN, "V.train_snn_network(X, y, net=net, epochs=10**6)",
                  "assert net.predict(enc.encode(X[:5]))[0].shape == (5,)", "[=] Epoch  1"),
    "snn_mc": (SNN, "V.mc_confidence(net, enc, X, n_samples=10**6)",
               "assert net.training is True; assert len(V.mc_confidence(net, enc, X[:3], n_samples=2)) == 3", None),
    "snn_stdp": (SNN, "V.stdp_pretrain(hidden, enc, X, np.random.default_rng(2), n_steps=10**6)",
                 "assert hidden.W.min() >= 0 and hidden.W.max() <= 1", None),
    # A layer sequence that never ends (a huge broadcast array read element by element).
    "optimizer_endless_layers": ("""
    layers = np.broadcast_to(np.zeros(1), (2**40,))
    opt = V.SGD()
""", "opt.step(layers)", "assert opt.step([]) is None", None),
    "homeostasis_endless_layers": ("""
    layers = np.broadcast_to(np.zeros(1), (2**40,))
    rule = V.ThresholdHomeostasis()
""", "rule.step(layers)", "assert rule.step([]) is None", None),
    "text_encoder_endless_texts": ("""
    p = V.IntegratedPipeline()
    texts = np.broadcast_to(np.zeros(1), (2**40,))
""", "p.text_encoder(texts)", "p.text_encoder(['write the report']); assert 'report' in p.vocab", None),
    "padding_endless_sequences": ("""
    m = V.Transformer(20, d_model=8, n_heads=2, num_classes=2)
    seqs = np.broadcast_to(np.zeros((1, 1)), (2**40, 1))
""", "m.batch_padding_utility(seqs)", "assert m.batch_padding_utility([[1, 2], [3]]).shape == (2, 2)", None),
    # The shuffle of a k-fold split over tens of millions of rows (no row data: X has no columns).
    "k_fold_shuffle": ("""
    net = V.MLP()
    X = np.broadcast_to(np.zeros((1, 0)), (2**25, 0))
    folds = net.k_fold_split(X, X, k=5)
""", "next(folds)", "assert [len(f[3]) for f in net.k_fold_split(np.zeros((10, 2)), np.zeros(10))] == [2] * 5",
                       None),
    # A history of agent ids that is a huge array (its rows are read one by one).
    "peer_request_huge_history": ("""
    s = V.ModelStorage(None, "m", "peer.db")
    s.save_peer_needs_dict("m", [1.0], [2.0], [7])
    ids = np.broadcast_to(np.zeros(1), (2**28, 2**28))
""", "s.load_peer_request_dict('m', ids)",
                                  "assert s.load_peer_request_dict('m', [7]) == (None, None); "
                                  "assert s.load_peer_request_dict('m', [8]) == ([1.0], [2.0])", None),
    # A graph snapshot of millions of nodes, its vectors an array.
    "hnsw_restore_huge_snapshot": ("""
    h = V.HNSW(4, seed=1)
    h.insert(np.ones(4))
    n = 4_000_000
    snap = dict(h.to_dict(), vectors=np.zeros((n, 4)), neighbors=[[[]]] * n, max_level_of=[0] * n,
                entry_point=0, max_level=0)
""", "h._restore(snap)", "assert h.search(np.ones(4), k=3) == [(0, 0.0)]", None),
    "transformer_endless_labels": ("""
    m = V.Transformer(20, d_model=8, n_heads=2, num_classes=2)
    ids = np.array([[1, 2, 3], [4, 5, 6]])
    labels = np.broadcast_to(np.zeros(1), (2**40,))
""", "m.train(ids, labels, epochs=1)", "m.train(ids, np.eye(2), epochs=1); assert np.isfinite(m.W_o).all()", None),
    "transformer_endless_samples": ("""
    m = V.Transformer(20, d_model=8, n_heads=2, num_classes=2)
    ids = np.broadcast_to(np.ones(1, dtype=np.int64), (2**40, 1))
""", "m.train(ids, np.eye(2), epochs=1)", "m.train(np.array([[1, 2], [3, 4]]), np.eye(2), epochs=1)", None),
    "pipeline_ragged_endless_rows": ("""
    p = V.IntegratedPipeline()
    rows = np.broadcast_to(np.zeros(1), (2**40,))
""", "p._pad_ragged_to_array(rows)", "assert p._pad_ragged_to_array([[1.0], [2.0, 3.0]]).shape == (2, 2)", None),
    "per_head_memory_many_heads": ("", "V.PerHeadMemory(10**7, 4, capacity=16, memory_k=2)",
                                   "assert V.PerHeadMemory(2, 4, capacity=16, memory_k=2).n_heads == 2", None),
    "pipeline_lock": ("""
    lock = V._integrated_pipeline_lock
    lock.acquire()
""", "lock.acquire()", "lock.release(); assert lock.acquire(timeout=1); lock.release()", None),
    # asyncio.run's first Ctrl-C only cancels its main task: native work blocking the loop's thread ends
    # with that cancellation, and the run raises KeyboardInterrupt.
    "asyncio_run_blocked": ("""
    import asyncio
    lock = V._integrated_pipeline_lock
    lock.acquire()
    async def blocked():
        lock.acquire()
""", "asyncio.run(blocked())", "lock.release(); assert lock.acquire(timeout=1); lock.release()", None),
}

CHILD = """
import os
import signal
import time
def cpu_seconds():  # the processor time of all the process's threads, as the parent reads it from /proc
    with open("/proc/self/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
# A child started from a background job inherits SIGINT ignored, and Python then keeps it ignored:
# put back the handler an interactive user has.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import Veskarim as V
{setup}
print("READY", flush=True)
start = time.monotonic()
try:
    {work}
except KeyboardInterrupt:
    print("INTERRUPTED", round(time.monotonic() - start, 3), cpu_seconds(), flush=True)
    {after}
    print("USABLE", flush=True)
else:
    print("FINISHED", flush=True)
"""


def child_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("name", list(CASES))
def test_sigint_stops_native_work(name, tmp_path):
    setup, work, after, marker = CASES[name]
    code = CHILD.format(setup=textwrap.dedent(setup), work=work, after=after)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=subprocess_env(), cwd=tmp_path)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(l.rstrip("\n")) for l in p.stdout] + [lines.put(None)],
                              daemon=True)
    reader.start()
    try:
        def wait_for(prefix, limit):
            end = time.monotonic() + limit
            while True:
                try:
                    line = lines.get(timeout=max(0.0, end - time.monotonic()))
                except queue.Empty:
                    p.kill()
                    pytest.fail(f"no {prefix!r} within {limit} s; the child's errors:\n{p.stderr.read()[-3000:]}")
                assert line is not None, f"child ended before {prefix!r}: {p.stderr.read()}"
                if line.startswith(prefix):
                    return line

        wait_for("READY", 60)
        if marker:
            wait_for(marker, 30)
        time.sleep(0.4)  # well inside the native loop
        cpu_at_signal = child_cpu_seconds(p.pid)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        line = wait_for("INTERRUPTED", 10 if name in WAITS else COMPUTE_WALL_CAP)
        took = time.monotonic() - sent
        if name in WAITS:
            assert took < STOP_LIMIT, f"KeyboardInterrupt came {took:.2f} s after SIGINT"
        else:
            worked = float(line.split()[2]) - cpu_at_signal
            assert worked < STOP_LIMIT, f"KeyboardInterrupt came after {worked:.2f} s of work ({took:.2f} s) after SIGINT"
        assert float(line.split()[1]) >= 0.3  # the call was really running when the signal came
        assert wait_for("USABLE", 30) == "USABLE"
        assert p.wait(timeout=30) == 0, p.stderr.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        reader.join(10)  # at the end of the child's output
        p.stdout.close()
        p.stderr.close()


def test_waiting_for_a_busy_model_ends_at_sigint(tmp_path):
    """A prediction waiting for a model that another thread is training stops at
    Ctrl-C; the training goes on undisturbed and the model answers afterwards."""
    setup = textwrap.dedent(TRANSFORMER) + textwrap.dedent("""
        import sys
        import threading
        training = threading.Event()

        class Watch:  # the training's first line is printed with the model held
            def __init__(self, out):
                self.out = out
            def write(self, text):
                if "Starting comprehensive training" in text:
                    training.set()
                return self.out.write(text)
            def flush(self):
                self.out.flush()

        sys.stdout = Watch(sys.stdout)
        t = threading.Thread(target=lambda: m.train(xs, ys, epochs=600, mode='dynamic_backward'))  # about 3 s
        t.start()
        assert training.wait(60)
    """)
    code = CHILD.format(setup=setup, work="m.predict(xs[:3])",
                        after="t.join(); assert m.predict(xs[:3])[0].shape == (3,)")
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=subprocess_env(), cwd=tmp_path)
    try:
        out = iter(p.stdout.readline, "")
        assert next(l for l in out if l.startswith("READY"))
        time.sleep(0.5)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        line = next(l for l in out if l.startswith(("INTERRUPTED", "FINISHED")))
        assert line.startswith("INTERRUPTED") and time.monotonic() - sent < STOP_LIMIT, line
        assert "USABLE" in p.stdout.read() and p.wait(timeout=60) == 0, p.stderr.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()
        p.stderr.close()


def test_host_signal_handler_runs_during_native_work(tmp_path):
    """A handler of the host's own runs while native work is under way; the work
    goes on when it returns and stops with what it raises."""
    code = CHILD.format(setup=textwrap.dedent(MLP) + textwrap.dedent("""
        import os, signal, threading
        class Stop(Exception):
            pass
        calls = []
        def handler(signum, frame):
            calls.append(signum)
            if len(calls) == 2:
                raise Stop()
        signal.signal(signal.SIGUSR1, handler)
        pid = os.getpid()
        def send():
            for _ in range(2):
                time.sleep(0.3)
                os.kill(pid, signal.SIGUSR1)
        threading.Thread(target=send).start()
    """), work="""try:
        net.train(X, y, epochs=10**8, verbose=False)
    except Stop:
        print("STOPPED", len(calls), flush=True)
        raise KeyboardInterrupt""", after="pass")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=subprocess_env(),
                       cwd=tmp_path, timeout=60)
    assert "STOPPED 2" in r.stdout and "USABLE" in r.stdout, r.stdout + r.stderr


def test_worker_threads_are_not_interrupted(run_python):
    """Signals reach only the main thread: training in a worker thread runs to its end
    while the main thread takes the KeyboardInterrupt."""
    r = run_python("import numpy as np\nimport Veskarim as V\n" + textwrap.dedent(MLP) + textwrap.dedent("""
        import os, signal, threading, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        done = []
        def work():
            net.train(X, y, epochs=3000, verbose=False)
            done.append("all epochs")
        t = threading.Thread(target=work)
        t.start()
        time.sleep(0.1)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            print("main interrupted")
        t.join()
        print("worker finished", done)
    """))
    assert r.returncode == 0, r.stderr
    assert "main interrupted" in r.stdout and "worker finished ['all epochs']" in r.stdout


# A Ctrl-C whose handler runs inside host code the library calls for its own ends
# (a console line, the look at the SIGINT handler between checks) raises there; the
# library must pass it on, not swallow it. Each case arms a stand-in that raises
# KeyboardInterrupt once, as that handler would, while the training runs.
SWALLOW_CASES = {
    "console_line": """
        class Out:
            def __init__(self, real):
                self.real = real
            def write(self, text):
                if armed.is_set() and text.startswith("[=] Epoch"):
                    armed.clear()
                    raise KeyboardInterrupt
                return self.real.write(text)
            def flush(self):
                self.real.flush()
        sys.stdout = Out(sys.stdout)
    """,
    "signal_look": """
        import _signal
        real_getsignal = _signal.getsignal
        def getsignal(n):
            if armed.is_set():
                armed.clear()
                raise KeyboardInterrupt
            return real_getsignal(n)
        _signal.getsignal = getsignal
    """,
}


@pytest.mark.parametrize("name", list(SWALLOW_CASES))
def test_an_interrupt_raised_inside_library_host_calls_is_not_lost(name, tmp_path):
    setup = "import sys, threading\narmed = threading.Event()\n" + textwrap.dedent(SWALLOW_CASES[name]) + \
        textwrap.dedent(TRANSFORMER) + "threading.Timer(0.5, armed.set).start()\n"
    code = CHILD.format(setup=setup, work="m.train(xs, ys, epochs=10**6, mode='fixed_backward')",
                        after="assert m.predict(xs[:3])[0].shape == (3,)")
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=subprocess_env(), cwd=tmp_path)
    try:
        out, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        pytest.fail("the interrupt was lost: training went on\n" + err[-2000:])
    assert "INTERRUPTED" in out and "USABLE" in out and p.returncode == 0, out[-2000:] + err[-2000:]
    assert "Exception ignored" not in err, err
