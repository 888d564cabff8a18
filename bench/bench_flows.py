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
import os
import tempfile

import numpy as np

from _harness import check_close, interleaved, main_guard, quiet, row

N = 1000
WORDS = {
    "coding": ["code", "vim", "compile", "debug", "git", "parser", "terminal", "tests", "build", "refactor"],
    "email": ["email", "mail", "inbox", "reply", "outlook", "compose", "unread", "forward", "draft", "archive"],
    "meeting": ["meeting", "zoom", "teams", "standup", "calendar", "call", "agenda", "sync", "retro", "invite"],
    "break": ["youtube", "coffee", "lunch", "music", "spotify", "news", "game", "recipe", "cafe", "playlist"],
}
FILL = ["the", "with", "team", "new", "my", "for", "and", "today"]
RULES = [("|".join(w), k) for k, w in WORDS.items()]
NAMES = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
         "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]


def titles(n, seed=0):
    rng = np.random.default_rng(seed)
    keys = list(WORDS)
    return [" ".join(list(rng.choice(WORDS[keys[k % 4]], 2)) + list(rng.choice(FILL, 2))) for k in range(n)]


def dense_forward(layers, X):
    a = X
    for W, b, act in layers:
        a = a @ W
        a += b
        if act == "relu":
            np.maximum(a, 0.0, out=a)
        elif act == "sigmoid":
            a = 1.0 / (1.0 + np.exp(-a))
        elif act == "tanh":
            np.tanh(a, out=a)
    a = a - a.max(axis=1, keepdims=True)
    np.exp(a, out=a)
    a /= a.sum(axis=1, keepdims=True)
    return a


def layer_norm(x, scale, shift, eps=1e-5):
    x = x - x.mean(-1, keepdims=True)
    x /= np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    x *= scale
    x += shift
    return x


def attention_forward(p, ids, qvr, pad=0):
    """The attention classifier's pass without dropout (as bench_transformer_forward)."""
    H, D, hd = p["W_q"].shape
    b, s = ids.shape
    x = p["token_embedding"][ids] + p["pos_embedding"][:s]
    keep = ids != pad
    a = 1.0 / (1.0 + np.exp(-qvr))
    mats = [(1 - a) * p[n + "_fixed"] + a * p[n] for n in ("W_q", "W_k", "W_v")]
    proj = np.concatenate([m.transpose(1, 0, 2).reshape(D, -1) for m in mats], axis=1)
    qkv = (x.reshape(b * s, D) @ proj).reshape(b, s, 3, H, hd).transpose(2, 0, 3, 1, 4)
    q, k, v = qkv[0], qkv[1], qkv[2]
    sc = q @ k.transpose(0, 1, 3, 2)
    sc /= np.sqrt(hd)
    np.clip(sc, -50, 50, out=sc)
    sc += np.where(keep, 0.0, -1e9)[:, None, None, :]
    sc -= sc.max(-1, keepdims=True)
    np.exp(sc, out=sc)
    sc /= sc.sum(-1, keepdims=True) + 1e-8
    concat = (sc @ v).transpose(0, 2, 1, 3).reshape(b * s, H * hd)
    x1 = layer_norm(x.reshape(b * s, D) + concat @ p["W_o"], p["ln1_scale"], p["ln1_shift"])
    hid = x1 @ p["ffn1"]
    np.maximum(hid, 0, out=hid)
    x2 = layer_norm(x1 + hid @ p["ffn2"], p["ln2_scale"], p["ln2_shift"]).reshape(b, s, D)
    tm = keep.astype(float)
    pooled = np.einsum("bsd,bs->bd", x2, tm, optimize=True) / (tm.sum(1, keepdims=True) + 1e-6)
    logits = pooled @ p["output"] + p["output_bias"]
    logits -= logits.max(-1, keepdims=True)
    e = np.exp(logits)
    return e / e.sum(-1, keepdims=True)


def ranked(P, k, labels, show_unknown):
    order = np.argsort(P, axis=1, kind="stable")[:, ::-1][:, :k] if k else np.argsort(P, axis=1, kind="stable")[:, ::-1]
    out = []
    for r, idx in enumerate(order.tolist()):
        vals = P[r, idx].tolist()
        out.append([{"label": labels[c] if c in labels else f"unknown_{c}", "confidence": v}
                    for c, v in zip(idx, vals) if show_unknown or c in labels])
    return out


def reference(X, ids, layers, p, qvr, anisotropy, num_classes, labels, texts, top_k, threshold):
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
    first = records[0]
    if first["confidence"] > threshold:
        pass  # the chosen answer is the first record's own
    return records


def run():
    import Veskarim as V

    if not hasattr(V.IntegratedPipeline, "transformer_utilities"):
        print("flows: the pipeline's training hook is not built yet; skipped")
        return

    class Unshown(V.PipelinePredictionManager):
        """A manager whose result display does nothing (the reference has none)."""

        def display_hybrid_results(self, payload, predicted_index, results, top_k=3, verbose=False):
            return 0, 0

    home = tempfile.mkdtemp()
    os.environ["XDG_DATA_HOME"] = os.path.join(home, "xdg")
    os.chdir(home)
    texts = titles(N)
    keys = list(WORDS)
    with open("labels.csv", "w") as f:
        f.write("title,label\n" + "".join(f"{t},{keys[k % 4]}\n" for k, t in enumerate(texts[:48])))
    with quiet():
        pipe = V.IntegratedPipeline()
        pipe.mlp_training_epochs = 150
        pipe.transformer_training_epochs = 3
        pipe.lstm_training_epochs = 3
        pipe.autonomous = True
        m = Unshown(pipe)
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
    p = {n: np.array(getattr(pipe.model2, n)) for n in NAMES}
    num_classes = pipe._get_num_classes(label_map=label_map)
    labels = {v: k for k, v in label_map.items()}
    threshold = pipe.confidence_threshold

    def ref():
        return reference(X, ids, layers, p, qvr, anisotropy, num_classes, labels, texts, 3, threshold)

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
