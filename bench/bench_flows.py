"""regular_prediction_method on 1,000 window titles (models trained and stored
beforehand by a first call; the training hook then has nothing to do) against
a NumPy transcription of the same flow from the encoded inputs to the returned
records: the dense network's forward pass over the TF-IDF rows with its class
rule, the attention classifier's forward pass over the titles' token ids, the
per-title calibration (the attention row raised at the dense class to the
batch's anisotropic rate, renormalised), the records with their three ranked
label lists, the printed report with its ranked lists and the final verdict,
written as a competent NumPy user would (vectorised, BLAS products). Both
sides print into a silenced stdout; the reference's report is checked equal to
the one our flow prints before timing. The result display is left out of both
(the manager's display_hybrid_results does nothing here).

Our side also does what the reference is handed ready: the titles' TF-IDF rows
(under the fitted vectoriser: with trained models the flow neither labels the
titles by its rules nor refits), their token ids, the attention classifier's
QVR score and the batch's anisotropy."""
import contextlib
import io
import json

import numpy as np

from _harness import check_close, interleaved, main_guard, one_thread_clock, quiet, row, settle_time
from _prediction_refs import ATTENTION_NAMES, attention_forward, dense_forward, fresh_pipeline, silent_manager_class

N = 1000
WORDS = {
    "coding": ["code", "vim", "compile", "debug", "git", "parser", "terminal", "tests", "build", "refactor"],
    "email": ["email", "mail", "inbox", "reply", "outlook", "compose", "unread", "forward", "draft", "archive"],
    "meeting": ["meeting", "zoom", "teams", "standup", "calendar", "call", "agenda", "sync", "retro", "invite"],
    "break": ["youtube", "coffee", "lunch", "music", "spotify", "news", "game", "recipe", "cafe", "playlist"],
}
FILL = ["the", "with", "team", "new", "my", "for", "and", "today"]
RULES = [("|".join(w), k) for k, w in WORDS.items()]

def titles(n, seed=0):
    rng = np.random.default_rng(seed)
    keys = list(WORDS)
    return [" ".join(list(rng.choice(WORDS[keys[k % 4]], 2)) + list(rng.choice(FILL, 2))) for k in range(n)]


def ranked(P, k, labels, show_unknown):
    order = np.argsort(P, axis=1, kind="stable")[:, ::-1][:, :k] if k else np.argsort(P, axis=1, kind="stable")[:, ::-1]
    out = []
    for r, idx in enumerate(order.tolist()):
        vals = P[r, idx].tolist()
        out.append([{"label": labels[c] if c in labels else f"unknown_{c}", "confidence": v}
                    for c, v in zip(idx, vals) if show_unknown or c in labels])
    return out


def report(records, rules, threshold):
    """The lines the flow prints, in its words: the start, the report with the
    ranked lists, and the verdict of the first record."""
    print("\n[🚀] Regular Prediction Initiated...")
    print(f"[🔍] Preparing data for {len(records)} titles with {len(rules)} length of rules.")
    print("[=] The models are already trained: predicting with them as they are (no training on these titles)")
    print("[🔄] Using Transformer for probability calibration")
    rule = "=" * 70
    out = [f"\n{rule}\n🎯 HYBRID PREDICTION RESULTS (MLP + Transformer)\n{rule}"]
    for r in records:
        out.append(f"\n\n📌 '{r['title']}'\n   🎯 FINAL PREDICTION: {r['predicted']} ({r['confidence']:.1%})"
                   f"\n   ⚡ MLP: {r['mlp_prediction']} ({r['mlp_confidence']:.1%})")
        if r["transformer_prediction"]:
            arrow = "⬆️" if r["transformer_confidence"] > r["mlp_confidence"] else "⬇️"
            out.append(f"\n   🌀 Transformer: {r['transformer_prediction']} ({r['transformer_confidence']:.1%}) {arrow}")
        out.append("\n\n   🔍 Top possibilities (calibrated):")
        out.extend(f"\n      {j}. {t['label']:<20} {'█' * int(t['confidence'] * 20)} {t['confidence']:.1%}"
                   for j, t in enumerate(r["top_predictions"], 1))
    text = "".join(out)
    print(text)
    first = records[0]
    if first["predicted"].startswith("unknown") or first["confidence"] < threshold:
        print(f"\n[⚠️] Final prediction is {first['predicted']} with uncertain confidence: {first['confidence']:.1%}."
              " Consider collecting more data or adjusting the model.")
    else:
        print(f"\n[🎯] Final chosen label for input: {first['predicted']} || Confidence: {first['confidence']:.1%}")
    return text


def reference(X, ids, layers, p, qvr, anisotropy, num_classes, labels, texts, top_k):
    M = dense_forward(layers, X)[: len(texts)]
    cls = M.argmax(axis=1)
    if (cls >= num_classes).any():
        cls = M[:, :num_classes].argmax(axis=1)
    cls = np.minimum(cls, num_classes - 1)
    rows = np.arange(len(M))
    mconf = M[rows, cls]
    T = attention_forward(p, ids, qvr)
    tcls = T.argmax(axis=1)
    tconf = T[rows, tcls]
    rate = 1.0 / (1.0 + np.exp(-anisotropy))
    F = T.copy()
    F[rows, cls] = np.maximum(F[rows, cls], rate)
    F /= F.sum(axis=1, keepdims=True)
    conf = F[rows, cls]
    name = lambda c: labels.get(c, f"unknown_{c}")  # noqa: E731
    top, mtop, ttop = ranked(F, top_k, labels, True), ranked(M, top_k, labels, False), ranked(T, top_k, labels, False)
    records = [{"title": t, "expected": None, "predicted": name(c), "confidence": f, "index": c,
                "mlp_prediction": name(c), "mlp_confidence": mc, "transformer_prediction": name(tc),
                "transformer_confidence": tf, "top_predictions": a, "mlp_top_predictions": b,
                "transformer_top_predictions": d}
               for t, c, f, mc, tc, tf, a, b, d in zip(texts, cls.tolist(), conf.tolist(), mconf.tolist(),
                                                      tcls.tolist(), tconf.tolist(), top, mtop, ttop)]
    return records


def run():
    import Veskarim as V

    if not hasattr(V.IntegratedPipeline, "transformer_utilities"):
        print("flows: the pipeline's training hook is not built yet; skipped")
        return

    texts = titles(N)
    keys = list(WORDS)
    pipe = fresh_pipeline(V, [(t, keys[k % 4]) for k, t in enumerate(texts[:48])])
    with quiet():
        m = silent_manager_class(V)(pipe)
        m.regular_prediction_method(texts[:200], m.label_map, RULES)
    # The models are trained and stored: the timed calls have nothing to train.
    pipe.transformer_utilities = lambda **kw: None
    label_map = m.label_map

    def ours():
        with quiet():
            return m.regular_prediction_method(texts, label_map, RULES, show_proba=True)

    # What the reference is handed: the encoded inputs and the trained parameters.
    with quiet():
        # The titles and the label names after them, under the fitted vectoriser.
        X = np.asarray(pipe.tfidf.transform(list(texts) + list(label_map)).toarray(), dtype=float)
        ids = np.array([pipe.encode(t, pipe.vocab) for t in texts])
        qvr = pipe.model2.QVR_Encoder(ids)
        anisotropy = pipe.anisotropy_measurement(ids)
    layers = [(L.W.copy(), L.b.copy(), L.activation_name) for L in pipe.model3.layers]
    # The dense network takes rows of its own width (a wider TF-IDF row cut, a narrower one padded with zeros).
    width = layers[0][0].shape[0]
    X = X[:, :width] if X.shape[1] >= width else np.pad(X, ((0, 0), (0, width - X.shape[1])))
    p = {n: np.array(getattr(pipe.model2, n)) for n in ATTENTION_NAMES}
    num_classes = pipe._get_num_classes(label_map=label_map)
    labels = {v: k for k, v in label_map.items()}

    threshold = pipe.confidence_threshold

    def ref(out=None):
        with contextlib.redirect_stdout(out or io.StringIO()):
            records = reference(X, ids, layers, p, qvr, anisotropy, num_classes, labels, texts, 3)
            report(records, RULES, threshold)
        return records

    printed_ours, printed_ref = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(printed_ours):
        got = m.regular_prediction_method(texts, label_map, RULES, show_proba=True)
    want = ref(printed_ref)
    # The reference prints the lines our flow prints itself, in the same order
    # (ours prints the rule labelling's progress lines between them, and a
    # disagreement on the first title adds its re-decision before the verdict).
    printed = printed_ours.getvalue()
    at = 0
    for line in printed_ref.getvalue().split("\n"):
        found = printed.find(line + "\n", at)
        if found < 0 and "Disagreement detected" not in printed:
            raise SystemExit(f"the printed lines differ at {line!r}; not timing")
        at = max(found, at) + len(line)
    assert len(got) == len(want) == N
    assert [r["predicted"] for r in got[1:]] == [r["predicted"] for r in want[1:]]
    check_close("record confidences", np.array([r["confidence"] for r in got[1:]]),
                np.array([r["confidence"] for r in want[1:]]), rtol=1e-7, atol=1e-9)
    check_close("ranked lists", np.array([[t["confidence"] for t in r["top_predictions"]] for r in got]),
                np.array([[t["confidence"] for t in r["top_predictions"]] for r in want]), rtol=1e-7, atol=1e-9)
    t = interleaved({"ours": ours, "ref": ref}, repeats=15, warmup=1, clock=one_thread_clock(), settle=settle_time())
    # The bound: the attention classifier's pass over the titles' ids on each side
    # (ours as the flow calls it), the larger part of both.
    # The titles' ids and the same rows in another order, taken in turn: the
    # classifier answers a repeated call with the same input from its last pass.
    turns = [ids, np.roll(ids, 1, axis=0)]
    k = {"ours": 0, "numpy": 0}

    def take(side):
        k[side] += 1
        return turns[k[side] % 2]

    passes = interleaved({"ours": lambda: pipe.model2.forward(take("ours"), QVR=qvr, embedded=False, training=False),
                          "numpy": lambda: attention_forward(p, take("numpy"), qvr)}, repeats=6,
                         clock=one_thread_clock(), settle=settle_time())
    row("regular flow", f"{N} titles, {len(label_map)} labels", t["ours"], t["ref"], "NumPy transcription", aim=10,
        note=json.dumps({"labels": len(label_map), "ours_attention_pass_s": round(passes["ours"][0], 4),
                         "reference_attention_pass_s": round(passes["numpy"][0], 4)}))


if __name__ == "__main__":
    main_guard(run)
