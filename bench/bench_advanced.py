"""advanced_prediction_method on 1,000 window titles (models trained and stored
beforehand by a first call) against a NumPy transcription of the same work
from the forward runs to the vote, written as a competent NumPy user would
(vectorised, BLAS products):

- the attention classifier's forward pass over the titles' embedded sequences
  with the QVR score of that block;
- the dense network's pass over the TF-IDF rows and its class rule;
- the hybrid probabilities (the attention classifier's rows, boosted when it
  agrees with the dense network on every row, each row replaced by the dense
  network's where that one is surer of its class, cut to the dense network's
  shape);
- their correction by the manager's class reputations;
- the decision threshold and the need-ensemble test;
- the per-title confidence cascade, one record per title and the vote;
- the printed lines: the cascade's undecided samples, the results stage, the
  result display of every record and the announcement (into a silenced stdout
  on both sides).

Both sides start from the encoded inputs: the titles' token ids and embedded
sequences are computed once beforehand, and the pipeline hands them to our
call unchanged. The models being trained, the call reads the titles under the
fitted TF-IDF vectoriser (no rule labelling, no refit); the reference is
handed those rows ready. Left out of both: the finish's
evaluation of the dense network and the pipeline's own training hook (the
models are trained), and the prediction memory's SQLite write of the hybrid
probabilities (the whole input block and its rows through the model store,
timed on its own and reported in the note). The hybrid prediction's peer-needs
record stays in both: the reference writes the same rows as JSON text into an
SQLite table of the same layout, in one transaction on a connection of its
own, as the model store does.

The reference computes the attention classifier's pass once; our call runs it
twice (the forward run and again inside the hybrid probabilities), as the
pipeline's hybrid prediction does not share the forward run's rows. That second
pass, the QVR scores of the same block and the prediction memory's check are
the pipeline's own costs within our side's time."""
import contextlib
import io
import json
import os
import sqlite3
import tempfile
import time

import numpy as np

from _harness import check_close, interleaved, main_guard, quiet, row
from _prediction_refs import ATTENTION_NAMES, attention_forward, dense_forward, fresh_pipeline, qvr_score

N = 1000
WORK = ["report", "code", "email", "review", "design", "debug", "tests", "client", "server", "deploy"]
BREAK = ["coffee", "lunch", "youtube", "game", "music", "social", "walk", "news", "chat", "snack"]
FILL = ["the", "with", "team", "new", "my", "for", "and", "today"]
RULES = [("|".join(WORK + ["work"]), "work"), ("|".join(BREAK + ["break"]), "break")]
RULE = "=" * 80


def titles(n, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for k in range(n):
        words = WORK if k % 2 == 0 else BREAK
        out.append(" ".join(list(rng.choice(words, 2)) + list(rng.choice(FILL, 2))))
    return out


def most_frequent(values):
    """The value met most often (the first met among equals)."""
    vals, first, counts = np.unique(values, return_index=True, return_counts=True)
    return vals[np.lexsort((first, -counts))[0]]


PEER_NEEDS = ("CREATE TABLE IF NOT EXISTS agent_attn_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
              "model_type TEXT, model_attn_data TEXT, model_target_pred TEXT, agent_id TEXT, is_active INTEGER)")


def peer_needs(db, name, probs, rows, agents):
    """The hybrid prediction's peer-needs record: the new active row of its memory name."""
    with contextlib.closing(sqlite3.connect(db)) as c, c:
        c.execute("INSERT INTO agent_attn_storage (memory_name, model_type, model_attn_data, model_target_pred, "
                  "agent_id, is_active) VALUES (?, 'Pipeline', ?, ?, ?, 1)",
                  (name, json.dumps(probs.tolist()), json.dumps(rows.tolist()), json.dumps(agents)))
        c.execute("UPDATE agent_attn_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1 "
                  "AND id != last_insert_rowid()", (name,))


def reference(X, seq, p, layers, num_classes, threshold, errors, preds, decay, reverse, texts, out, db):
    """The call's work from the forward runs to the vote; returns (records, label, confidence)."""
    # Forward runs.
    qvr = qvr_score(seq)
    trans = attention_forward(p, seq, qvr, embedded=True)
    P = dense_forward(layers, X)
    cls = P.argmax(axis=1)
    if (cls >= num_classes).any():
        cls = P[:, :num_classes].argmax(axis=1)
    # Hybrid probabilities: the attention rows, boosted where both models agree on every row.
    hybrid = trans
    if (trans.argmax(axis=1) == cls).all():
        hybrid = trans.copy()
        at = (np.arange(len(hybrid)), cls)
        hybrid[at] = np.minimum(hybrid[at] * 1.2, 0.95)
        hybrid /= hybrid.sum(axis=1, keepdims=True)
    # A row where the dense network is surer of its class takes the dense network's row.
    if hybrid.shape[1] == P.shape[1]:
        n = min(len(hybrid), len(P))
        surer = np.flatnonzero(P[:n].max(axis=1) > hybrid[:n].max(axis=1))
        if surer.size:
            hybrid = hybrid.copy() if hybrid is trans else hybrid
            hybrid[surer] = P[surer]
    peer_needs(db, "agent_memory", hybrid, P, [])
    target = hybrid[: P.shape[0], : P.shape[1]].copy()
    # Correction by the class reputations.
    preds += np.bincount(cls, minlength=len(preds))
    rep = np.where(preds > 0, 1.0 / (1.0 + errors / (preds + 1e-08)), 1.0)
    target *= rep
    s = target.sum(axis=1, keepdims=True)
    np.divide(target, s, out=target, where=s > 1e-08)
    preds *= decay
    errors *= decay
    # Decision threshold and the need-ensemble test (the sample's anisotropy falls back to the threshold).
    cut = float(np.clip(0.5 + (threshold + errors.mean()) / 2, 0.0, 1.0))
    if threshold > cut or qvr > cut or (errors.size and errors.max() > cut):
        raise SystemExit("the request takes the ensemble road; this benchmark times the confidence cascade")

    # The per-title confidence cascade (no recurrent rows: the dense confidence stands in for them).
    n = len(texts)
    r = np.arange(n)
    mc = cls[:n]
    if (mc >= num_classes).any():
        raise SystemExit("a dense class is out of range; not the benchmark's road")
    mconf = P[r, mc]
    T = trans[:n]
    tc = T.argmax(axis=1)
    tconf = T[r, tc]
    gc = target.argmax(axis=1)[:n]
    gconf = target[r, gc]
    lconf = mconf
    dense = (mconf > tconf) & (mconf > lconf) & (mconf > 0.95)
    attn = ~dense & (tconf > lconf)
    high = ~dense & ~attn & (mconf > 0.95)
    low = ~dense & ~attn & ~high
    fc = np.where(dense, mc, np.where(attn, tc, np.where(high, gc, mc)))
    fconf = np.where(dense, mconf, np.where(attn, tconf, np.where(high, gconf * lconf, mconf)))
    agree = mc == tc

    names = [reverse.get(k, f"unknown_{k}") for k in range(max(num_classes, trans.shape[1]))]
    lines = [f"[🔄] No model chosen for sample {i} due to low confidence: MLP={a:.1%}, Transformer={b:.1%}, "
             f"LSTM={c:.1%}\n" for i, a, b, c in zip(np.flatnonzero(low).tolist(), mconf[low].tolist(),
                                                    tconf[low].tolist(), lconf[low].tolist())]
    records = [{"title": t, "expected": None, "predicted": names[c], "confidence": f, "predicted_idx": c,
                "mlp_prediction": names[m], "mlp_confidence": mf, "models_agree": a, "sec_predicted": None,
                "sec_confidence": 0.0, "sec_index": None, "transformer_prediction": names[k],
                "transformer_confidence": kf}
               for t, c, f, m, mf, a, k, kf in zip(texts, fc.tolist(), fconf.tolist(), mc.tolist(), mconf.tolist(),
                                                   agree.tolist(), tc.tolist(), tconf.tolist())]

    # The vote: the label met most often (first met among equals), its most frequent confidence.
    winner = most_frequent(fc)
    voters = fc == winner
    voted = float(most_frequent(fconf[voters]))
    label = names[winner]

    # Results stage, display and announcement.
    lines.append("[=] Getting Results...\n")
    if not agree[0]:
        mode = float(most_frequent(tconf))
        lines.append(f"[=] Calibrating confidence around frequent Transformer confidence distributions: "
                     f"{(voted + mode) / 2:.1%}\n")
    lines.append("[=] Displaying Test Performance Results....\n")
    lines.append(f"\n{RULE}\n[🎯] == PREDICTION RESULTS == \n{RULE}\n")
    lines += [f"\n{i}. 📌 '{d['title']}'\n[=] {'✓' if d['models_agree'] else '⚠️'} FINAL: {d['predicted']} "
              f"({d['confidence']:.1%})\n      ├─ [⚡] MLP: {d['mlp_prediction']} ({d['mlp_confidence']:.1%})\n"
              f"      └─ [🌀] Transformer: {d['transformer_prediction']} ({d['transformer_confidence']:.1%}) "
              f"{'⬆️' if d['transformer_confidence'] > d['mlp_confidence'] else '⬇️'}\n"
              for i, d in enumerate(records, 1)]
    if label.lower().startswith("unknown") or voted < threshold:
        if label.lower().startswith("unknown"):
            label = "Unknown"
        lines.append(f"\n[⚠️] Frequent predicted label is {label} with uncertain confidence: {voted:.1%}. "
                     "Consider more consistent data for the model to learn from.\n")
    else:
        lines.append(f"\n[🎯] Frequent Predicted label: {label} || With Certain Confidence: {voted:.1%}\n")
    out.write("".join(lines))
    return records, label, voted


def run():
    import Veskarim as V

    if not hasattr(V.IntegratedPipeline, "transformer_utilities"):
        print("advanced: the pipeline's training hook is not built yet; skipped")
        return

    texts = titles(N)
    pipe = fresh_pipeline(V, [(t, ("work", "break")[k % 2]) for k, t in enumerate(texts[:40])]
                          + [("a plain window", "other")])
    with quiet():
        m = V.PipelinePredictionManager(pipe)
        m.advanced_prediction_method(titles=texts[:200], label_map=m.label_map, rules=RULES)
    label_map = m.label_map
    reverse = {v: k for k, v in label_map.items()}

    # The encoded inputs, computed once and handed to both sides.
    with quiet():
        prepared = pipe.data_preparation(texts, label_map)
        features = pipe.mlp_training_features(RULES, prepared[0], label_map=label_map)
        seq = pipe.sequence_encoding(prepared[0], label_map=label_map)
        encoded = pipe.input_encoding(prepared[0])
        codes = {t: pipe.encode(t, pipe.vocab) for t in texts}
    pipe.data_preparation = lambda *a, **kw: prepared
    pipe.mlp_training_features = lambda *a, **kw: features
    pipe.sequence_encoding = lambda *a, **kw: seq
    pipe.input_encoding = lambda *a, **kw: encoded
    encode = pipe.encode
    pipe.encode = lambda text, vocab: codes[text] if text in codes else encode(text, vocab)
    # The models are trained and stored: the timed calls neither train nor evaluate.
    pipe.transformer_utilities = lambda **kw: None
    pipe.evaluate_mlp_performance = lambda *a, **kw: None
    # The hybrid prediction's SQLite writes are left out of both (timed apart below).
    save_row = pipe.modular_probability_saving
    pipe.modular_probability_saving = lambda *a, **kw: None

    # The call reads the titles (and the label names after them) in the feature
    # space the models were trained in: the fitted vectoriser's rows, unrounded.
    X = np.asarray(pipe.tfidf.transform(list(texts) + list(label_map)).toarray(), dtype=float)
    layers = [(L.W.copy(), L.b.copy(), L.activation_name) for L in pipe.model3.layers]
    p = {n: np.array(getattr(pipe.model2, n)) for n in ATTENTION_NAMES}
    num_classes = pipe._get_num_classes(label_map=label_map)
    db = os.path.join(tempfile.mkdtemp(), "reference.db")
    with contextlib.closing(sqlite3.connect(db)) as c:
        c.execute(PEER_NEEDS)

    # The classifier answers a repeated inference call over the same block from
    # its last pass: every timed call first gives it a pass over another input,
    # so the call's own forward run computes as it would for new titles.
    other = np.zeros((1,) + seq.shape[1:])

    def ours(out=None):
        pipe.model2.forward(other, QVR=0.0, embedded=True, training=False)
        pipe.cache.clear()
        with contextlib.redirect_stdout(io.StringIO() if out is None else out):
            return m.advanced_prediction_method(titles=texts, label_map=label_map, rules=RULES)

    def ref(out=None):
        errors = np.array(m.error_counts, dtype=float)
        preds = np.array(m.pred_counts, dtype=float)
        sink = io.StringIO() if out is None else out
        with quiet():
            return reference(X, seq, p, layers, num_classes, pipe.confidence_threshold, errors, preds, m.decay,
                             reverse, texts, sink, db)

    # Equal outputs first: the records, the vote and the printed lines.
    tallies = (np.array(m.error_counts), np.array(m.pred_counts))
    said, heard = io.StringIO(), io.StringIO()
    theirs = ref(heard)
    m.error_counts, m.pred_counts = tallies
    mine = ours(said)
    check_close("attention rows", attention_forward(p, seq, qvr_score(seq), embedded=True),
                pipe.model2.forward(seq, QVR=pipe.model2.QVR_Encoder(seq), embedded=True, training=False)[0])
    check_close("dense rows", dense_forward(layers, X), pipe.model3.forward(X))
    if len(mine[0]) != N or [sorted(r) for r in mine[0]] != [sorted(r) for r in theirs[0]]:
        raise SystemExit("the records differ in number or keys; not timing")
    for key in ("confidence", "mlp_confidence", "transformer_confidence"):
        check_close(key, [r[key] for r in mine[0]], [r[key] for r in theirs[0]])
    for key in ("predicted", "predicted_idx", "mlp_prediction", "models_agree", "transformer_prediction", "title"):
        if [r[key] for r in mine[0]] != [r[key] for r in theirs[0]]:
            raise SystemExit(f"the records' {key} differ; not timing")
    if mine[1] != theirs[1]:
        raise SystemExit(f"the votes differ ({mine[1]!r}, {theirs[1]!r}); not timing")
    check_close("vote", [mine[2]], [theirs[2]])
    if not said.getvalue().endswith(heard.getvalue()):
        raise SystemExit("the printed lines differ; not timing")

    t = interleaved({"ours": ours, "ref": ref}, repeats=7)
    # The bound: our two attention calls over the block (the forward run's pass, and the hybrid prediction's,
    # answered from it) against the reference's one pass.
    qvr = pipe.model2.QVR_Encoder(seq)

    def both():
        pipe.model2.forward(other, QVR=0.0, embedded=True, training=False)
        pipe.model2.forward(seq, QVR=qvr, embedded=True, training=False)
        pipe.model2.predict(seq, embedded=True)

    passes = interleaved({"both": both,
                          "numpy": lambda: attention_forward(p, seq, qvr_score(seq), embedded=True)}, repeats=3)
    # The left-out write, timed on its own: the prediction memory's row as the hybrid prediction stores it.
    t0 = time.perf_counter()
    with quiet():
        save_row(seq, X, pipe.model2.forward(seq, embedded=True, training=False)[0])
    saved = time.perf_counter() - t0
    lines = heard.getvalue().count("\n")
    row("advanced", f"{N} titles, attention and hybrid road", t["ours"], t["ref"], "NumPy transcription", aim=10,
        note=json.dumps({"printed_lines": lines, "left_out_memory_write_s": round(saved, 4),
                         "ours_attention_passes_s": round(passes["both"][0], 4),
                         "reference_attention_pass_s": round(passes["numpy"][0], 4)}))


if __name__ == "__main__":
    main_guard(run)
