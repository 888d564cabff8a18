"""The pipeline's road for one window title, end to end, over 1,000 titles:
token ids (encode), the TF-IDF row, then predict_proba with type "Hybrid" on an
autonomous pipeline (the probability memory's gate, the attention classifier and
the dense network side by side, the agreement boost, the peer-needs row and the
probability memory written to the store, two SQLite commits per title).

The reference is the same road as a competent NumPy/Python user would write it:
a dict vocabulary, the TF-IDF row from the fitted terms and idf, the gate's two
cosine similarities, the attention classifier's forward pass and the dense
network in NumPy (the model benchmarks' transcriptions), and the same two rows
per title written through Python's sqlite3 on one connection kept open, as the
store keeps its own (ours also folds its write-ahead log into the file after
each write, so the file alone holds the store). Both roads start from the same state and must give the same
probability rows and write byte-identical rows before anything is timed.

Each run is reported twice: with the store on the disk (every commit waits for
its flush) and on a memory file system (/dev/shm), where the commits are cheap
and the road's own work shows. Each step's share of a run is printed below.
"""
import contextlib
import io
import json
import os
import re
import shutil
import sqlite3
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # one query at a time: no BLAS-sized work

import numpy as np  # noqa: E402

from _harness import interleaved, main_guard, row  # noqa: E402
from bench_tfidf import titles  # noqa: E402  (the window titles of the TF-IDF benchmark)

N, C, D_MODEL, HEADS, HIDDEN = 1000, 4, 32, 4, 32
NAME = "bench"
REPEATS = 3
TOKEN = re.compile(r"(?u)\b\w\w+\b")
T_NAMES = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
           "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]


# ---- the reference road ---------------------------------------------------------------------------

def layer_norm(x, scale, shift, eps=1e-5):
    x = x - x.mean(-1, keepdims=True)
    x /= np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    x *= scale
    x += shift
    return x


def softmax_rows(z):
    z = z - z.max(-1, keepdims=True)
    np.exp(z, out=z)
    z /= z.sum(-1, keepdims=True)
    return z


def cosine(a, b):
    na, nb = np.linalg.norm(a), np.linalg.norm(b)
    return 0.0 if na == 0 or nb == 0 else float(np.dot(a, b) / (na * nb))


def marked(a):
    """A row as the store's text form keeps it: the array's list text, its first bracket escaped."""
    return '"\\u005b' + json.dumps(a.tolist())[1:] + '"'


class ReferenceRoad:
    def __init__(self, vocab, max_len, terms, idf, tparams, dense, agent_ids, db_path):
        self.vocab, self.max_len = dict(vocab), max_len
        self.terms, self.idf = dict(terms), np.asarray(idf, dtype=np.float64)
        self.p = tparams
        self.W1, self.b1, self.W2, self.b2 = dense
        self.hd = D_MODEL // HEADS
        self.agents = json.dumps(agent_ids)
        self.db_path = db_path
        self.memory = {}
        self.peer_threshold = 0.0
        self.con = None

    def encode(self, title):
        ids = [self.vocab.get(w, 1) for w in title.lower().split()[:self.max_len]]
        return np.array(ids + [0] * (self.max_len - len(ids)), dtype=np.int64)

    def tfidf_row(self, title):
        x = np.zeros((1, len(self.idf)))
        for t in TOKEN.findall(title.lower()):
            j = self.terms.get(t)
            if j is not None:
                x[0, j] += 1.0
        x *= self.idf
        n = np.sqrt(np.dot(x[0], x[0]))
        if n > 0:
            x /= n
        return x

    def gate(self, ids, x):
        trans = mlp = None
        tp, mp = self.memory.get("TP"), self.memory.get("MP")
        if tp is not None and cosine(ids.astype(np.float64), tp[0].astype(np.float64)) >= 0.85:
            trans = tp[1]
        if mp is not None and cosine(x.ravel(), mp[0].ravel()) >= 0.85:
            mlp = mp[1]
        out = trans if trans is not None else mlp
        return None if out is None else out.copy()

    def attention(self, ids):
        p, hd = self.p, self.hd
        f = ids[None, :].astype(np.float64)
        q = np.log1p(np.linalg.norm(f) + 1e-5) * np.log1p(np.linalg.norm(np.gradient(f, axis=-1)) + 1e-5) + 1e-5
        a = 1.0 / (1.0 + np.exp(-q))
        w = np.concatenate([((1 - a) * p[n + "_fixed"] + a * p[n]).transpose(1, 0, 2).reshape(D_MODEL, -1)
                            for n in ("W_q", "W_k", "W_v")], axis=1)
        s = ids.shape[0]
        x = p["token_embedding"][ids] + p["pos_embedding"][:s]
        keep = ids != 0
        qkv = (x @ w).reshape(s, 3, HEADS, hd).transpose(1, 2, 0, 3)
        sc = qkv[0] @ qkv[1].transpose(0, 2, 1)
        sc /= np.sqrt(hd)
        np.clip(sc, -50, 50, out=sc)
        sc += np.where(keep, 0.0, -1e9)[None, None, :]
        sc -= sc.max(-1, keepdims=True)
        np.exp(sc, out=sc)
        sc /= sc.sum(-1, keepdims=True) + 1e-8
        concat = (sc @ qkv[2]).transpose(1, 0, 2).reshape(s, HEADS * hd)
        x1 = layer_norm(x + concat @ p["W_o"], p["ln1_scale"], p["ln1_shift"])
        hid = np.maximum(x1 @ p["ffn1"], 0)
        x2 = layer_norm(x1 + hid @ p["ffn2"], p["ln2_scale"], p["ln2_shift"])
        tm = keep.astype(np.float32)  # the mask and its count are float32, as the model keeps them
        pooled = (tm @ x2) / (tm.sum() + np.float32(1e-6))
        probs = softmax_rows((pooled @ p["output"] + p["output_bias"])[None, :])
        return probs

    def dense(self, x):
        h = np.maximum(x @ self.W1 + self.b1, 0)
        return softmax_rows(np.maximum(h @ self.W2 + self.b2, 0))

    def write(self, sql, params):
        if self.con is None:
            self.con = sqlite3.connect(self.db_path)
        with self.con:
            self.con.execute(sql[0], params[0])
            self.con.execute(sql[1], params[1])

    PEER = ("INSERT INTO agent_attn_storage (memory_name, model_type, model_attn_data, model_target_pred, agent_id, "
            "is_active) VALUES (?, ?, ?, ?, ?, ?)",
            "UPDATE agent_attn_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 AND "
            "id != last_insert_rowid()")
    MEMORY = ("INSERT INTO model_storage (memory_name, model_type, model_data, is_active) VALUES (?, ?, ?, ?)",
              "UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 AND "
              "id != last_insert_rowid() AND model_binary IS NULL AND metadata IS NULL")

    def store(self, ids, x, probs, record, mlp_pred):
        self.write(self.PEER, [(NAME, "Pipeline", marked(record), marked(mlp_pred), self.agents, 1), (NAME,)])
        self.memory["TP"] = (ids, probs.copy())
        self.memory["MP"] = (x, probs.copy())
        text = json.dumps({k: [a.tolist(), b.tolist()] for k, (a, b) in self.memory.items()})
        self.write(self.MEMORY, [(NAME, "probs", text, 1), (NAME,)])

    def predict_proba(self, ids, x):
        remembered = self.gate(ids, x)
        probs = self.attention(ids)
        mlp_pred = self.dense(x)
        mlp_idx = int(mlp_pred[0].argmax())
        own = int(remembered[0].argmax()) if remembered is not None else int(probs[0].argmax())
        agree = own == mlp_idx
        if agree:
            self.peer_threshold = max(self.peer_threshold - 0.2, 0.0)
            probs[0, mlp_idx] = min(probs[0, mlp_idx] * 1.2, 0.95)
            probs[0] /= probs[0].sum()
        else:
            self.peer_threshold = min(self.peer_threshold + 0.1, 1.0)
        record = remembered if (not agree and remembered is not None) else probs
        self.store(ids, x, probs, record, mlp_pred)
        return probs

    def query(self, title):
        return self.predict_proba(self.encode(title), self.tfidf_row(title))


# ---- set-up and the check -------------------------------------------------------------------------

def build_ours(docs, data_dir):
    import Veskarim as V

    os.environ["XDG_DATA_HOME"] = data_dir
    with contextlib.redirect_stdout(io.StringIO()):
        p = V.IntegratedPipeline(NAME)
        p.text_encoder(docs)
        p.initialize_fitting(docs)
        p.model2 = V.Transformer(vocab_size=len(p.vocab), d_model=D_MODEL, n_heads=HEADS, num_classes=C)
        x0 = np.asarray(p.tfidf.transform(docs[:1]))
        net = V.MLP()
        net.add(V.Dense(x0, x0.shape[1], HIDDEN, activation="relu"))
        net.add(V.Dense(x0, HIDDEN, C, activation="relu"))
        p.model3 = net
        p.autonomous = True
        p.storage.id_history = [p.agent_id]
    return p


def reference_for(p, db_path):
    tf = p.tfidf
    terms = {t: i for i, t in enumerate(tf.get_feature_names_out())}
    tparams = {n: np.array(getattr(p.model2, n)) for n in T_NAMES}
    dense = [np.array(a) for L in p.model3.layers for a in (L.W, L.b)]
    return ReferenceRoad(dict(p.vocab), p.max_seq_len, terms, np.array(tf.idf_), tparams, dense,
                         list(p.storage.id_history), db_path)


def ours_query(p, title):
    return p.predict_proba(np.array(p.encode(title, p.vocab)), np.asarray(p.tfidf.transform([title])), type="Hybrid")


def stored_rows(path):
    con = sqlite3.connect(path)
    try:
        peer = con.execute("SELECT memory_name, model_type, model_attn_data, model_target_pred, agent_id, is_active "
                           "FROM agent_attn_storage WHERE memory_name = ? ORDER BY id", (NAME,)).fetchall()
        mem = con.execute("SELECT memory_name, model_type, model_data, is_active FROM model_storage WHERE "
                          "memory_name = ? ORDER BY id", (NAME,)).fetchall()
    finally:
        con.close()
    return peer, mem


def clear_rows(path):
    con = sqlite3.connect(path)
    with con:
        con.execute("DELETE FROM agent_attn_storage WHERE memory_name = ?", (NAME,))
        con.execute("DELETE FROM model_storage WHERE memory_name = ?", (NAME,))
    con.close()


def reset(p, ref, ours_db):
    """Both roads back to the starting state: empty memories, thresholds at 0, no stored rows."""
    p.memory = {}
    p.peer_assistance_threshold = 0.0
    ref.memory = {}
    ref.peer_threshold = 0.0
    clear_rows(ours_db)
    clear_rows(ref.db_path)


def run_case(where, data_dir, docs):
    p = build_ours(docs, data_dir)
    ours_db = os.path.join(data_dir, "Veskarim", "activity_log.db")
    ref_db = os.path.join(data_dir, "reference.db")
    shutil.copyfile(ours_db, ref_db)  # the same tables, empty of this memory name's rows after reset
    ref = reference_for(p, ref_db)

    reset(p, ref, ours_db)
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        for i, t in enumerate(docs):
            o, r = ours_query(p, t), ref.query(t)
            if o.shape != r.shape or not np.allclose(o, r, rtol=1e-9, atol=1e-12):
                raise SystemExit(f"title {i} ({t!r}): Veskarim {o!r} and the reference {r!r} differ by {np.abs(o - r).max()}; not timing")
            sink.seek(0)
            sink.truncate()
    ours_rows, ref_rows = stored_rows(ours_db), stored_rows(ref_db)
    for table, a, b in zip(("agent_attn_storage", "model_storage"), ours_rows, ref_rows):
        if len(a) != len(b):
            raise SystemExit(f"{table}: {len(a)} rows against the reference's {len(b)}; not timing")
        for k, (x, y) in enumerate(zip(a, b)):
            if x != y and not same_numbers(x, y):
                raise SystemExit(f"{table} row {k} differs:\n  ours {x}\n  ref  {y}\nnot timing")

    def ours_road():
        with contextlib.redirect_stdout(sink):
            for t in docs:
                ours_query(p, t)
        sink.seek(0)
        sink.truncate()

    def ref_road():
        for t in docs:
            ref.query(t)

    # Steps, each over every title: the inputs, the models, the store writes.
    ids_o = [np.array(p.encode(t, p.vocab)) for t in docs]
    x_o = [np.asarray(p.tfidf.transform([t])) for t in docs]
    ids_r = [ref.encode(t) for t in docs]
    x_r = [ref.tfidf_row(t) for t in docs]
    probs0 = [ref.attention(i) for i in ids_r]
    steps = {
        "encode": (lambda: [p.encode(t, p.vocab) for t in docs], lambda: [ref.encode(t) for t in docs]),
        "TF-IDF row": (lambda: [np.asarray(p.tfidf.transform([t])) for t in docs],
                       lambda: [ref.tfidf_row(t) for t in docs]),
        "memory gate": (lambda: quietly(sink, lambda: [p.model_probability_gate(i, x) for i, x in zip(ids_o, x_o)]),
                        lambda: [ref.gate(i, x) for i, x in zip(ids_r, x_r)]),
        "both models": (lambda: [(p.model2.predict(i), p.model3.forward(x)) for i, x in zip(ids_o, x_o)],
                        lambda: [(ref.attention(i), ref.dense(x)) for i, x in zip(ids_r, x_r)]),
        "store writes": (lambda: quietly(sink, lambda: [
            (p.storage.save_peer_needs_dict(NAME, pr, pr, p.storage.id_history),
             p.modular_probability_saving(i, x, pr)) for i, x, pr in zip(ids_o, x_o, probs0)]),
                         lambda: [ref.store(i, x, pr, pr, pr) for i, x, pr in zip(ids_r, x_r, probs0)]),
    }

    timings = {}
    for _ in range(REPEATS):
        reset(p, ref, ours_db)
        t = interleaved({"ours": ours_road, "ref": ref_road}, repeats=1, warmup=0)
        for k, v in t.items():
            timings.setdefault(k, []).append(v[0])
    ours_t, ref_t = min_median(timings["ours"]), min_median(timings["ref"])
    step_t = {}
    for name, (fo, fr) in steps.items():
        reset(p, ref, ours_db)
        step_t[name] = interleaved({"ours": fo, "ref": fr}, repeats=1 if where == "on disk" else REPEATS, warmup=0)
    shares = ", ".join(f"{name} {t['ours'][0] / ours_t[0]:.0%} / {t['ref'][0] / ref_t[0]:.0%}"
                       for name, t in step_t.items())
    # Both roads make the same two commits per title: the reference's time over
    # the time of its writes alone bounds the ratio any road can reach.
    bound = ref_t[0] / step_t["store writes"]["ref"][0]
    row("prediction road", f"{N} titles, store {where}", ours_t, ref_t, "NumPy + sqlite3", aim=10, thread_count=1,
        note=f"bound by the store's commits: {bound:.1f}x; share of a run, ours / reference: {shares}")
    work = [n for n in step_t if n != "store writes"]
    row("prediction road", f"{N} titles, the steps before the store", tuple(
        sum(step_t[n]["ours"][i] for n in work) for i in (0, 1)), tuple(
        sum(step_t[n]["ref"][i] for n in work) for i in (0, 1)), "NumPy", thread_count=1,
        note=" + ".join(work) + f", store {where}")


def min_median(ts):
    return min(ts), sorted(ts)[len(ts) // 2]


def quietly(sink, fn):
    with contextlib.redirect_stdout(sink):
        out = fn()
    sink.seek(0)
    sink.truncate()
    return out


def same_numbers(a, b):
    """Rows whose texts differ only in how a number is written."""
    def numbers(v):
        return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?", str(v))]
    na, nb = numbers(a), numbers(b)
    return len(na) == len(nb) and np.allclose(na, nb, rtol=1e-12, atol=0)


def main():
    docs = titles(N)
    places = [("on disk", tempfile.gettempdir())]
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        places.append(("in memory", "/dev/shm"))
    for where, base in places:
        d = tempfile.mkdtemp(prefix="veskarim-bench-", dir=base)
        try:
            run_case(where, d, docs)
        finally:
            shutil.rmtree(d, ignore_errors=True)


RUN_ONCE = True  # one query at a time: no BLAS-sized work

if __name__ == "__main__":
    sys.exit(main_guard(main))
