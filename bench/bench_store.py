"""Times ModelStorage saving and loading a pipeline memory of about 200,000
numbers (and a small one) against a transcription of the same two operations
in plain Python: sqlite3 for the rows, json for the text, tolist for arrays,
and the store's own preparation, repair and conversion walks."""
import contextlib
import io
import json
import os
import re
import sqlite3
import tempfile
import time

import numpy as np

from _harness import interleaved, main_guard, row

REPEATS = 5


class Pipeline:
    def _get_num_classes(self):
        return 3

    def _sanitize_for_storage(self, obj):
        return obj


class PythonStore:
    """The memory rows of the store, as plain Python would write them."""

    TABLE = ("CREATE TABLE IF NOT EXISTS model_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
             "model_version TEXT, model_type TEXT, model_data TEXT, model_binary BLOB, trained_on TEXT, "
             "metadata TEXT, is_active INTEGER DEFAULT 0, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)")

    def __init__(self, pipeline, path):
        self.pipeline, self.path = pipeline, path
        con = sqlite3.connect(path)
        con.execute(self.TABLE)
        con.commit()
        con.close()

    def get_database_path(self):
        base = os.path.dirname(self.path)
        print("Running as script, path: " + base)
        print("Looking for database at: " + self.path)
        print("Database exists: " + str(os.path.exists(self.path)))
        return self.path

    def _prepare_for_serialization(self, obj):
        if isinstance(obj, np.ndarray):
            return obj.tolist()
        if isinstance(obj, dict):
            return {k: self._prepare_for_serialization(v) for k, v in obj.items()}
        if isinstance(obj, (list, tuple)):
            return [self._prepare_for_serialization(v) for v in obj]
        return obj

    def save_model_dict(self, memory_name, model_dict, type=None, model_type="mlp"):
        con = sqlite3.connect(self.get_database_path())
        cur = con.cursor()
        text = json.dumps(self._prepare_for_serialization(self.pipeline._sanitize_for_storage(model_dict)), default=str)
        try:
            cur.execute("INSERT INTO model_storage (memory_name, model_type, model_data, is_active) VALUES (?, ?, ?, ?)",
                        (memory_name, model_type, text, 1))
            cur.execute("UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND id != last_insert_rowid()",
                        (memory_name,))
            con.commit()
        except sqlite3.Error as e:
            con.rollback()
            print("[-] Cant save model memory due to: " + str(e))
        row_id = cur.lastrowid
        con.close()
        print(f"✅ Memory '{memory_name}' saved as dict (ID: {row_id})")
        return row_id

    def _validate_and_repair(self, data):
        n = self.pipeline._get_num_classes() or 0
        if not isinstance(data, dict):
            return data
        out = {}
        for k, v in data.items():
            if v is None:
                continue
            if isinstance(v, list):
                a = np.array(v, dtype=object) if v and isinstance(v[0], dict) else np.array(v)
                if a.ndim > 2:
                    print(f"[!] Corrupted value for key {k} (ndim={a.ndim}), removing")
                    continue
                if n and a.ndim == 1 and len(a) not in (n, 2 * n) and a.dtype.kind in "biuf":
                    print(f"[!] Suspicious shape for key {k}: {a.shape}, expected {n} — removing")
                    continue
            out[k] = v
        return out

    def load_model_dict(self, memory_name):
        con = sqlite3.connect(self.path)
        row = con.execute("SELECT model_data FROM model_storage WHERE memory_name = ? AND is_active = 1 "
                          "ORDER BY id DESC LIMIT 1", (memory_name,)).fetchone()
        con.close()
        return None if row is None else self._validate_and_repair(json.loads(row[0]))

    _NUM = re.compile(r"[\[\]\s\d\.\,\-\+E]+")

    def _parse_array_string(self, s):
        if not isinstance(s, str) or not s:
            return s
        s = " ".join(s.replace("\n", "").replace("\r", "").replace("\t", "").split())
        if self._NUM.fullmatch(s):
            try:
                return np.array(s.replace("[", " ").replace("]", " ").split(), dtype=np.float32)
            except ValueError:
                pass
        return s

    def _convert_value(self, v):
        if v is None or isinstance(v, np.ndarray):
            return v
        if isinstance(v, (list, tuple)):
            return [self._convert_value(x) for x in v]
        if isinstance(v, dict):
            return self._convert_to_arrays(v)
        if isinstance(v, str):
            return self._parse_array_string(v)
        return v

    def _convert_to_arrays(self, data):
        if isinstance(data, dict):
            out = {}
            for k, v in data.items():
                c = self._convert_value(v)
                if c is not None:
                    out[k] = c
            return out
        return self._convert_value(data)

    def memory_retrieval(self, memory_name, type_func=None, verbose=False):
        data = self.load_model_dict(memory_name)
        if data is None:
            print(f"[-] No memory found: {memory_name}")
            return {}
        return self._convert_to_arrays(data)


def memory(rows):
    rng = np.random.default_rng(0)
    return {
        "TW": rng.integers(0, 5000, size=(rows, 25), dtype=np.int32),
        "MW": rng.random((rows, 70)),
        "TP": rng.dirichlet(np.ones(3), size=rows),
        "MP": rng.dirichlet(np.ones(3), size=rows),
        "supervised_memory": [{"text": f"window title {i}", "label": int(i % 3)} for i in range(min(rows, 500))],
    }


def count_numbers(m):
    return sum(v.size for v in m.values() if isinstance(v, np.ndarray)) + 2 * len(m["supervised_memory"])


def cpu_of(fn, repeats=REPEATS):
    """The best processor time of fn: the part of a save that does not wait for the disk."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best


def run_case(label, mem, work_dir):
    import Veskarim

    os.environ["XDG_DATA_HOME"] = work_dir
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        ours = Veskarim.ModelStorage(Pipeline(), "bench")
        ref = PythonStore(Pipeline(), os.path.join(work_dir, "reference.db"))
        save = {"ours": lambda: ours.save_model_dict("bench", mem, type="Pipeline", model_type="prediction"),
                "ref": lambda: ref.save_model_dict("bench", mem, type="Pipeline", model_type="prediction")}
        for fn in save.values():
            fn()
        got, want = ours.memory_retrieval("bench", "Pipeline"), ref.memory_retrieval("bench", "Pipeline")
        sink.truncate(0)
    assert json.dumps(got, sort_keys=True) == json.dumps(want, sort_keys=True), "results differ"
    with contextlib.redirect_stdout(sink):
        t_save = interleaved(save, repeats=REPEATS)
        c_ours, c_ref = cpu_of(save["ours"]), cpu_of(save["ref"])
        t_load = interleaved({"ours": lambda: ours.memory_retrieval("bench", "Pipeline"),
                              "ref": lambda: ref.memory_retrieval("bench", "Pipeline")}, repeats=REPEATS)
    n = f"{label}, {count_numbers(mem):,} numbers"
    row("model store save", n, t_save["ours"], t_save["ref"], "Python + sqlite3", thread_count=1,
        note=f"processor time {c_ref / c_ours:.1f}x; the rest is the commit's disk flush, the same for both")
    row("model store load", n, t_load["ours"], t_load["ref"], "Python + sqlite3", thread_count=1)


def main():
    with tempfile.TemporaryDirectory() as d:
        run_case("large memory", memory(2000), d)
        run_case("small memory", memory(2), d)


RUN_ONCE = True  # no BLAS work


if __name__ == "__main__":
    main_guard(main)
