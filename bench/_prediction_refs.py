"""NumPy references shared by the prediction benchmarks: the dense network's and
the attention classifier's forward passes as a competent NumPy user writes them
(BLAS products, in-place elementwise steps), and the trained library pipeline
they are compared on."""
import os
import tempfile

import numpy as np

from _harness import quiet

ATTENTION_NAMES = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed",
                   "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]


def dense_forward(layers, X):
    """The dense network's pass: each layer's product and activation, then a softmax."""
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
    mean = x.mean(-1, keepdims=True)
    x = x - mean
    var = np.mean(x * x, axis=-1, keepdims=True)
    x /= np.sqrt(var + eps)
    x *= scale
    x += shift
    return x


def blended_projections(p, qvr):
    """The projections blended with their frozen copies by the QVR score, stacked
    for one (d, 3*H*hd) product."""
    d = p["W_q"].shape[1]
    a = 1.0 / (1.0 + np.exp(-qvr))
    mats = [(1 - a) * p[n + "_fixed"] + a * p[n] for n in ("W_q", "W_k", "W_v")]  # (H, D, hd) each
    return np.concatenate([m.transpose(1, 0, 2).reshape(d, -1) for m in mats], axis=1)


def attention_forward(p, ids, qvr, pad=0, embedded=False, weights=False):
    """The attention classifier's pass without dropout over token ids, or with
    `embedded` over embedded sequences (batch, positions, d_model) as given: no
    positional rows added, no padding mask, every position pooled. With
    `weights` also the attention weights (batch, heads, positions, positions)."""
    H, D, hd = p["W_q"].shape
    b, s = ids.shape[:2]
    if embedded:
        x = np.asarray(ids, dtype=float)
        keep = None
    else:
        x = p["token_embedding"][ids] + p["pos_embedding"][:s]
        keep = ids != pad
    qkv = (x.reshape(b * s, D) @ blended_projections(p, qvr)).reshape(b, s, 3, H, hd).transpose(2, 0, 3, 1, 4)
    q, k, v = qkv[0], qkv[1], qkv[2]
    sc = q @ k.transpose(0, 1, 3, 2)
    sc /= np.sqrt(hd)
    np.clip(sc, -50, 50, out=sc)
    if keep is not None:
        sc += np.where(keep, 0.0, -1e9)[:, None, None, :]
    sc -= sc.max(-1, keepdims=True)
    np.exp(sc, out=sc)
    sc /= sc.sum(-1, keepdims=True) + 1e-8
    concat = (sc @ v).transpose(0, 2, 1, 3).reshape(b * s, H * hd)
    x1 = layer_norm(x.reshape(b * s, D) + concat @ p["W_o"], p["ln1_scale"], p["ln1_shift"])
    hid = x1 @ p["ffn1"]
    np.maximum(hid, 0, out=hid)
    x2 = layer_norm(x1 + hid @ p["ffn2"], p["ln2_scale"], p["ln2_shift"]).reshape(b, s, D)
    if keep is None:
        pooled = x2.mean(axis=1)
    else:
        tm = keep.astype(np.float32)
        pooled = np.einsum("bsd,bs->bd", x2, tm, optimize=True) / (tm.sum(1, keepdims=True) + np.float32(1e-6))
    logits = pooled @ p["output"] + p["output_bias"]
    logits -= logits.max(-1, keepdims=True)
    e = np.exp(logits)
    probs = e / e.sum(-1, keepdims=True)
    return (probs, sc) if weights else probs


def qvr_score(x, eps=1e-5):
    """The QVR score of a sample: log1p of the mean row norm of the sample times
    log1p of the mean row norm of its gradient along the last axis."""
    g = np.gradient(x, axis=-1)
    width = x.shape[-1]
    grad = np.linalg.norm(g.reshape(-1, width), axis=1).mean() + eps
    mag = np.linalg.norm(x.reshape(-1, width), axis=1).mean() + eps
    return float(np.log1p(mag) * np.log1p(grad) + eps)


def silent_manager_class(V):
    """A prediction manager whose result display does nothing at all (the references display nothing)."""

    class Unshown(V.PipelinePredictionManager):
        def display_hybrid_results(self, payload, predicted_index, results, top_k=3, verbose=False):
            return 0, 0

    return Unshown


def fresh_pipeline(V, label_rows):
    """A library pipeline with quick training settings in a folder of its own, its label file
    written from (title, label) rows."""
    home = tempfile.mkdtemp()
    os.environ["XDG_DATA_HOME"] = os.path.join(home, "xdg")
    os.chdir(home)
    with open("labels.csv", "w") as f:
        f.write("title,label\n" + "".join(f"{t},{k}\n" for t, k in label_rows))
    with quiet():
        pipe = V.IntegratedPipeline()
    pipe.mlp_training_epochs = 150
    pipe.transformer_training_epochs = 3
    pipe.lstm_training_epochs = 3
    pipe.autonomous = True
    return pipe
