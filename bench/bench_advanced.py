"""advanced_prediction_method on 1,000 window titles (models trained and stored
beforehand by a first call) against a NumPy transcription of the same work
from the forward runs to the vote, written as a competent NumPy user would
(vectorised, BLAS products):

- the attention classifier's forward pass over the titles' token ids (padding
  masked) with the QVR score of their embedded sequences;
- the dense network's pass over the TF-IDF rows and its class rule;
- the hybrid probabilities, title by title as the pipeline's block road
  gives them: the prediction memory's answer where it holds the title's own
  token ids and feature row, else the attention classifier's row over the
  ids (with the QVR score of the ids themselves), boosted where it agrees
  with the dense network's class, or, where it does not, the dense
  network's class rescaled by the spread and anisotropy of the row's
  attention weights; the dense network's row where that one is surer (at
  equal width); cut to the dense network's shape;
- their correction by the manager's class reputations;
- the decision threshold and the need-ensemble test;
- the per-title confidence cascade, one record per title and the vote;
- the printed lines: the cascade's undecided samples, the results stage, the
  result display of every record and the announcement (into a silenced stdout
  on both sides).

Both sides start from the encoded inputs: the titles' embedded sequences are
computed once beforehand, and the pipeline hands them to our call unchanged;
our call encodes the titles' token ids itself (the pipeline's own encode, in
one native pass), the reference is handed them ready. The models being trained, the call reads the titles under the
fitted TF-IDF vectoriser (no rule labelling, no refit); the reference is
handed those rows ready. Left out of both: the finish's
evaluation of the dense network and the pipeline's own training hook (the
models are trained), and the prediction memory's SQLite write of the hybrid
probabilities (the whole input block and its rows through the model store,
timed on its own and reported in the note).

Both sides run the attention classifier's pass twice (the forward run, and
the hybrid probabilities' pass with the ids' own QVR score); the reference
reuses the dense network's rows and checks the memory for all titles at
once. Our side's second dense pass, the QVR score of the ids block, and the
memory's two checks per title (one for predictions, one for probabilities)
are the pipeline's own costs within its time. One thread per side is timed
in processor time of the calling thread (the machine is shared)."""
import contextlib
import io
import json
import time

import numpy as np

from _harness import check_close, interleaved, main_guard, one_thread_clock, quiet, row, settle_time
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


def fitted(rows, classes):
    """Rows cut or zero-padded to `classes` columns."""
    out = np.zeros((len(rows), classes))
    k = min(classes, rows.shape[1])
    out[:, :k] = rows[:, :k]
    return out


def remembered(memory, ids, X, classes):
    """The titles the prediction memory answers, and its answers: an entry answers a
    title whose token ids it holds exactly while an entry holds its feature row to
    rounding (an answer over another class count, or saved under other labels, is
    passed over)."""
    labels = memory.get("answer_labels") if isinstance(memory, dict) else None
    by_ids = np.zeros(len(ids), bool)
    by_row = np.zeros(len(ids), bool)
    answers = np.zeros((len(ids), classes))
    for key, value in (memory.items() if isinstance(labels, dict) else ()):
        if key not in labels or not isinstance(value, (tuple, list)) or len(value) != 2:
            continue
        stored, out = np.asarray(value[0], dtype=float).ravel(), np.asarray(value[1], dtype=float)
        if out.size != classes:
            continue
        if key.startswith("TP") and stored.size == ids.shape[1]:
            m = (ids == stored).all(axis=1)
            answers[m] = out.ravel()
            by_ids |= m
        elif key.startswith("MP") and stored.size == X.shape[1]:
            by_row |= (np.abs(X[: len(ids)] - stored) <= 1e-06 + 1e-05 * np.abs(stored)).all(axis=1)
    return by_ids & by_row, answers


def hybrid_rows(p, ids, X, P, classes, memory, threshold):
    """The hybrid probabilities of the titles (`P`: the dense network's rows):
    answered from the prediction memory where it holds the title's own ids and
    feature row, else from the classifier's pass over the remaining titles' ids
    (scored on those ids themselves)."""
    hit, hybrid = remembered(memory, ids, X, classes)
    fresh = np.flatnonzero(~hit)
    if fresh.size:
        fids = ids[fresh]
        rows, attn = attention_forward(p, fids, qvr_score(fids.astype(float)), weights=True)
        M = P[fresh]
        tk, mk = rows.argmax(axis=1), M.argmax(axis=1)
        tk[tk >= classes] = 0
        mk[mk >= classes] = 0
        agree = tk == mk
        # Agreeing rows: the shared class boosted (capped at 0.95), the row renormalised.
        a = np.flatnonzero(agree & (tk < rows.shape[1]))
        rows[a, tk[a]] = np.minimum(rows[a, tk[a]] * 1.2, 0.95)
        s = rows[agree].sum(axis=1, keepdims=True)
        rows[agree] /= np.where(s > 1e-08, s, 1.0)
        # The other rows: the dense network's class rescaled by what the row's
        # attention says of it (its spread and its anisotropy), then renormalised.
        d = np.flatnonzero(~agree)
        if d.size:
            w = attn[d]
            axes = tuple(range(1, w.ndim))
            mag = np.sqrt(sum(g * g for g in np.gradient(w, axis=axes)))
            aniso = mag.std(axis=axes) / (mag.mean(axis=axes) + 1e-05)
            aniso = np.where(np.isfinite(aniso), aniso, threshold)
            f = np.maximum(0.0, 1.5 * (1.0 - (threshold + w.std(axis=axes) * aniso)))
            sub = rows[d]
            ok = mk[d] < sub.shape[1]
            at = (np.flatnonzero(ok), mk[d][ok])
            sub[at] = np.minimum(sub[at] * f[ok], 0.95)
            np.clip(sub, 0.0, 1.0, out=sub)
            s = sub.sum(axis=1, keepdims=True)
            rows[d] = np.where(s > 1e-05, sub / np.where(s > 1e-05, s, 1.0), 1.0 / sub.shape[1])
        rows = fitted(rows, classes)
        # A row where the dense network is surer of its class takes the dense network's row.
        if M.shape[1] == classes:
            surer = M.max(axis=1) > rows.max(axis=1)
            rows[surer] = M[surer]
        hybrid[fresh] = rows
    return hybrid


def reference(X, seq, ids, p, layers, num_classes, classes, memory, threshold, errors, preds, decay, reverse,
              texts, out):
    """The call's work from the forward runs to the vote; returns (records, label, confidence)."""
    # Forward runs: the embedded sequences give the QVR score, the classifier reads the token ids.
    qvr = qvr_score(seq)
    trans = attention_forward(p, ids, qvr)
    P = dense_forward(layers, X)
    cls = P.argmax(axis=1)
    if (cls >= num_classes).any():
        cls = P[:, :num_classes].argmax(axis=1)
    hybrid = hybrid_rows(p, ids, X, P, classes, memory, threshold)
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
    pipe.data_preparation = lambda *a, **kw: prepared
    pipe.mlp_training_features = lambda *a, **kw: features
    pipe.sequence_encoding = lambda *a, **kw: seq
    pipe.input_encoding = lambda *a, **kw: encoded
    # The models are trained and stored: the timed calls neither train nor evaluate.
    pipe.transformer_utilities = lambda **kw: None
    pipe.evaluate_mlp_performance = lambda *a, **kw: None
    # The hybrid prediction's SQLite writes are left out of both (timed apart below).
    save_row = pipe.modular_probability_saving
    pipe.modular_probability_saving = lambda *a, **kw: None

    # The call reads the titles (and the label names after them) in the feature
    # space the models were trained in: the fitted vectoriser's rows, unrounded.
    X = np.asarray(pipe.tfidf.transform(list(texts) + list(label_map)).toarray(), dtype=float)
    # The same texts' token ids, which the classifier reads (padding masked).
    ids = np.array([pipe.encode(t, pipe.vocab) for t in list(texts) + list(label_map)])
    layers = [(L.W.copy(), L.b.copy(), L.activation_name) for L in pipe.model3.layers]
    p = {n: np.array(getattr(pipe.model2, n)) for n in ATTENTION_NAMES}
    num_classes = pipe._get_num_classes(label_map=label_map)
    classes = pipe._get_num_classes()  # the hybrid rows' width
    memory = pipe.memory

    # The classifier answers a repeated inference call over the same block from
    # its last pass: every timed call first gives it a pass over another input,
    # so the call's own forward run computes as it would for new titles.
    other = np.zeros((1,) + ids.shape[1:], dtype=ids.dtype)

    def ours(out=None):
        pipe.model2.forward(other, QVR=0.0, embedded=False, training=False)
        pipe.cache.clear()
        with contextlib.redirect_stdout(io.StringIO() if out is None else out):
            return m.advanced_prediction_method(titles=texts, label_map=label_map, rules=RULES)

    def ref(out=None):
        errors = np.array(m.error_counts, dtype=float)
        preds = np.array(m.pred_counts, dtype=float)
        sink = io.StringIO() if out is None else out
        with quiet():
            return reference(X, seq, ids, p, layers, num_classes, classes, memory, pipe.confidence_threshold, errors,
                             preds, m.decay, reverse, texts, sink)

    # Equal outputs first: the records, the vote and the printed lines.
    tallies = (np.array(m.error_counts), np.array(m.pred_counts))
    said, heard = io.StringIO(), io.StringIO()
    theirs = ref(heard)
    m.error_counts, m.pred_counts = tallies
    mine = ours(said)
    check_close("attention rows", attention_forward(p, ids, qvr_score(seq)),
                pipe.model2.forward(ids, QVR=pipe.model2.QVR_Encoder(seq), training=False)[0])
    check_close("dense rows", dense_forward(layers, X), pipe.model3.forward(X))
    with quiet():
        check_close("hybrid rows", hybrid_rows(p, ids, X, dense_forward(layers, X), classes, memory,
                                               pipe.confidence_threshold),
                    pipe.predict_proba(ids, X, type="Hybrid"))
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

    t = interleaved({"ours": ours, "ref": ref}, repeats=15, clock=one_thread_clock(), settle=settle_time())
    # The bound: the two attention passes over the block on each side (the forward
    # run's and the hybrid prediction's).
    qvr = pipe.model2.QVR_Encoder(seq)

    def both():
        pipe.model2.forward(other, QVR=0.0, embedded=False, training=False)
        pipe.model2.forward(ids, QVR=qvr, training=False)
        pipe.model2.predict(ids)

    def both_ref():
        attention_forward(p, ids, qvr_score(seq))
        attention_forward(p, ids, qvr_score(ids.astype(float)))

    passes = interleaved({"both": both, "numpy": both_ref}, repeats=3, clock=one_thread_clock(), settle=settle_time())
    # The left-out write, timed on its own: the prediction memory's row as the hybrid prediction stores it.
    t0 = time.perf_counter()
    with quiet():
        save_row(ids, X, pipe.model2.forward(ids, training=False)[0])
    saved = time.perf_counter() - t0
    lines = heard.getvalue().count("\n")
    row("advanced", f"{N} titles, attention and hybrid road", t["ours"], t["ref"], "NumPy transcription", aim=10,
        note=json.dumps({"printed_lines": lines, "left_out_memory_write_s": round(saved, 4),
                         "ours_attention_passes_s": round(passes["both"][0], 4),
                         "reference_attention_passes_s": round(passes["numpy"][0], 4)}))


if __name__ == "__main__":
    main_guard(run)
