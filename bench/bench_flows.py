"""regular_prediction_method on 1,000 window titles (models trained and stored
beforehand by a first call; the training hook then has nothing to do) against
a NumPy transcription of the same flow from the encoded inputs to the returned
records: the dense network's forward pass over the TF-IDF rows with its class
rule, the attention classifier's forward pass over the titles' token ids, the
per-title calibration (the attention row raised at the dense class to the
batch's anisotropic rate, renormalised), the records with their three ranked
label lists and the final choice, written as a competent NumPy user would
(vectorised, BLAS products). Both print nothing (the result display is left
out of both).

Our side also does what the reference is handed ready: the titles' TF-IDF rows
(the vectoriser refitted, as the flow does), their rule labels, token ids and
the attention classifier's QVR score and the batch's anisotropy."""
import json

import numpy as np

from _harness import check_close, interleaved, main_guard, quiet, row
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
        X = np.asarray(pipe.data_preparation(texts, label_map)[1], dtype=float)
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

    def ref():
        return reference(X, ids, layers, p, qvr, anisotropy, num_classes, labels, texts, 3)

    got, want = ours(), ref()
    assert len(got) == len(want) == N
    assert [r["predicted"] for r in got[1:]] == [r["predicted"] for r in want[1:]]
    check_close("record confidences", np.array([r["confidence"] for r in got[1:]]),
                np.array([r["confidence"] for r in want[1:]]), rtol=1e-7, atol=1e-9)
    check_close("ranked lists", np.array([[t["confidence"] for t in r["top_predictions"]] for r in got]),
                np.array([[t["confidence"] for t in r["top_predictions"]] for r in want]), rtol=1e-7, atol=1e-9)
    t = interleaved({"ours": ours, "ref": ref}, repeats=5, warmup=1)
    row("regular flow", f"{N} titles, {len(label_map)} labels", t["ours"], t["ref"], "NumPy transcription", aim=10,
        note=json.dumps({"labels": len(label_map)}))


if __name__ == "__main__":
    main_guard(run)
