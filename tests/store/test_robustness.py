"""The store under stress: a saving process killed mid-write leaves a sound file
with one whole active row, and several stores and threads saving at once lose
no save."""
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import numpy as np

import Veskarim
from storehelp import StubPipeline, db_file

SAVER = """
import sys, numpy as np, Veskarim
class P:
    def _get_num_classes(self): return 0
    def _sanitize_for_storage(self, o): return o
s = Veskarim.ModelStorage(P(), "mem")
i = 0
while True:
    s.save_model_dict("mem", {"v": i, "TW": np.full((200, 250), float(i))})
    print("SAVED", i, file=sys.stderr, flush=True)
    i += 1
"""


WEIGHT_SAVER = """
import sys, numpy as np, Veskarim
sys.path.insert(0, %r)
from storehelp import ModelsPipeline
p = ModelsPipeline(vocab=3000, d_model=32, n_heads=4)
s = Veskarim.ModelStorage(p, "pipe")
i = 0
while True:
    p.model2.output_bias[:] = i
    p.network_model.by[:] = i
    s.save_weights("pipe", model_type="Pipeline")
    print("SAVED", i, file=sys.stderr, flush=True)
    i += 1
"""


def _env():
    root = os.path.dirname(os.path.dirname(os.path.abspath(Veskarim.__file__)))
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join([root, e.get("PYTHONPATH", "")])
    return e


def _run_and_kill(script, tmp_path, attempt, rng):
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=_env(), cwd=tmp_path, text=True)
    try:
        saved = 0
        while saved < 2 + attempt:
            line = proc.stderr.readline()
            assert line, "the saver stopped on its own"
            if line.startswith("SAVED"):
                saved += 1
        time.sleep(rng.uniform(0, 0.05))
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stderr.close()
    con = sqlite3.connect(db_file())
    assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    return con


def test_kill_during_weight_save(tmp_path):
    rng = np.random.default_rng(1)
    here = os.path.dirname(os.path.abspath(__file__))
    for attempt in range(3):
        con = _run_and_kill(WEIGHT_SAVER % here, tmp_path, attempt, rng)
        active = con.execute("SELECT model_type, weights FROM weight_storage WHERE is_active = 1 ORDER BY id").fetchall()
        con.close()
        assert [r[0] for r in active] == ["Pipeline", "transformer"]
        by = json.loads(active[0][1])["by"][0]
        with np.load(io.BytesIO(active[1][1]), allow_pickle=False) as z:
            assert np.all(z["output_bias"] == by)  # both from one save: the old state or the new, never a mix


def test_kill_during_save(tmp_path):
    rng = np.random.default_rng(0)
    for attempt in range(3):
        con = _run_and_kill(SAVER, tmp_path, attempt, rng)
        active = con.execute("SELECT model_data FROM model_storage WHERE memory_name = 'mem' AND is_active = 1")
        active = active.fetchall()
        con.close()
        assert len(active) == 1
        payload = json.loads(active[0][0])
        tw = np.array(payload["TW"])
        assert tw.shape == (200, 250) and np.all(tw == payload["v"])


def test_two_stores_and_threads_lose_no_save(request):
    a = Veskarim.ModelStorage(StubPipeline(0), "a")
    b = Veskarim.ModelStorage(StubPipeline(0), "b")
    threads, per_thread, errors = 8, 15, []

    def work(k):
        try:
            for i in range(per_thread):
                store = a if (i + k) % 2 else b
                assert store.save_model_dict(f"own{k}", {"k": k, "i": i, "x": [0.1] * 50}) is not None
                assert store.save_model_dict("shared", {"k": k, "i": i}) is not None
                store.save_nodes_dict("nodes", {"k": k, "i": i}, k)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []
    con = sqlite3.connect(db_file())
    request.addfinalizer(con.close)
    total = threads * per_thread
    assert con.execute("SELECT count(*) FROM model_storage").fetchone() == (2 * total,)
    assert con.execute("SELECT count(*) FROM node_storage").fetchone() == (total,)
    for name in [f"own{k}" for k in range(threads)] + ["shared"]:
        assert con.execute("SELECT count(*) FROM model_storage WHERE memory_name = ? AND is_active = 1",
                           (name,)).fetchone() == (1,)
    for k in range(threads):
        assert a.load_model_dict(f"own{k}") == {"k": k, "i": per_thread - 1, "x": [0.1] * 50}
    assert con.execute("SELECT count(*) FROM node_storage WHERE is_active = 1").fetchone() == (1,)
