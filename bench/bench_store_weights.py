"""Times ModelStorage.save_weights/load_weights (the recurrent model's JSON
snapshot and the attention classifier's .npz archive, both in SQLite) against
the same two rows written and read in plain Python: numpy's savez_compressed
and load, json and sqlite3."""
import contextlib
import datetime
import io
import json
import os
import sqlite3
import tempfile

import numpy as np

from _harness import interleaved, main_guard, row

REPEATS = 3
KEYS = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o", "ffn1",
        "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]


class Pipeline:
    confidence_threshold = 0.45

    def __init__(self, V):
        self.model2 = V.Transformer(5000, d_model=64, n_heads=4, num_classes=7)
        self.network_model = V.LSTMNetwork(self, 1, 32, 1, seed=1)
        self.lstm_engine = V.LSTMEngine(self, self.network_model)
        rng = np.random.default_rng(0)
        self.lstm_engine.calibrate([rng.random((10, 1)) for _ in range(20)], list(rng.random(20)))

    def QVR_Encoder(self, x):
        return 0.3

    def _get_num_classes(self):
        return 7

    def _sanitize_for_storage(self, obj):
        return obj


TABLE = ("CREATE TABLE IF NOT EXISTS weight_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
         "model_type TEXT, weights TEXT, is_active INTEGER DEFAULT 0, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)")


def python_save(path, p, name="pipe"):
    net, eng = p.network_model, p.lstm_engine
    snapshot = {"lstm_W": net.cell.W.tolist(), "lstm_b": net.cell.b.tolist(),
                "Wy": None if net.Wy is None else net.Wy.tolist(), "by": net.by.tolist(),
                "residual_mean": eng.residual_mean, "residual_std": eng.residual_std,
                "quantiles": {str(k): list(v) for k, v in eng.quantiles.items()}, "n_samples": eng.n_samples,
                "saved_at": datetime.datetime.now().isoformat()}
    buf = io.BytesIO()
    np.savez_compressed(buf, **{k: getattr(p.model2, k) for k in KEYS})
    con = sqlite3.connect(path)
    with con:
        con.execute("INSERT INTO weight_storage (memory_name, model_type, weights, is_active) VALUES (?, ?, ?, 1)",
                    (name, "Pipeline", json.dumps(snapshot)))
        con.execute("UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND id != last_insert_rowid() "
                    "AND model_type != 'transformer'", (name,))
        con.execute("INSERT INTO weight_storage (memory_name, model_type, weights, is_active) VALUES (?, ?, ?, 1)",
                    (name, "transformer", buf.getvalue()))
        con.execute("UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND id != last_insert_rowid() "
                    "AND model_type = 'transformer'", (name,))
    con.close()


def python_load(path, p, name="pipe"):
    con = sqlite3.connect(path)
    snap = con.execute("SELECT weights FROM weight_storage WHERE memory_name = ? AND is_active = 1 "
                       "AND model_type != 'transformer' ORDER BY id DESC LIMIT 1", (name,)).fetchone()[0]
    blob = con.execute("SELECT weights FROM weight_storage WHERE memory_name = ? AND is_active = 1 "
                       "AND model_type = 'transformer' ORDER BY id DESC LIMIT 1", (name,)).fetchone()[0]
    con.close()
    s = json.loads(snap)
    net, eng = p.network_model, p.lstm_engine
    net.cell.W = np.array(s["lstm_W"])
    net.cell.b = np.array(s["lstm_b"])
    net.by = np.array(s["by"])
    eng.residual_mean, eng.residual_std = s["residual_mean"], s["residual_std"]
    with np.load(io.BytesIO(blob), allow_pickle=False) as z:
        for k in KEYS:
            setattr(p.model2, k, z[k])


def main():
    with tempfile.TemporaryDirectory() as d:
        os.environ["XDG_DATA_HOME"] = d
        import Veskarim as V

        with contextlib.redirect_stdout(io.StringIO()):
            p = Pipeline(V)
            store = V.ModelStorage(p, "pipe")
            ref_path = os.path.join(d, "reference.db")
            con = sqlite3.connect(ref_path)
            con.execute(TABLE)
            con.close()
            # The round trip is checked before the clock starts.
            store.save_weights("pipe", model_type="Pipeline")
            python_save(ref_path, p)
            saved = {k: getattr(p.model2, k).copy() for k in KEYS}
            store.load_weights("pipe")
            ours = {k: getattr(p.model2, k).copy() for k in KEYS}
            python_load(ref_path, p)
            assert all(np.array_equal(ours[k], saved[k]) and np.array_equal(getattr(p.model2, k), saved[k])
                       for k in KEYS)
            t_save = interleaved({"ours": lambda: store.save_weights("pipe", model_type="Pipeline"),
                                  "ref": lambda: python_save(ref_path, p)}, repeats=REPEATS)
            t_load = interleaved({"ours": lambda: store.load_weights("pipe"),
                                  "ref": lambda: python_load(ref_path, p)}, repeats=REPEATS)
        n = sum(a.size for a in saved.values()) + p.network_model.cell.W.size
        row("model store weights save", f"{n:,} numbers", t_save["ours"], t_save["ref"], "Python + sqlite3",
            thread_count=1)
        row("model store weights load", f"{n:,} numbers", t_load["ours"], t_load["ref"], "Python + sqlite3",
            thread_count=1)

RUN_ONCE = True  # no BLAS work


if __name__ == "__main__":
    main_guard(main)
