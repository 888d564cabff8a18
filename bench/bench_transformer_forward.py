"""Forward pass of the attention classifier over 256 sequences of 32 tokens
(d_model 64, 4 heads) against NumPy written with BLAS products: the three
projections as one (B*S, d) x (d, 3*H*hd) product, batched matmul for the
scores and the weighted values, in-place elementwise steps."""
import numpy as np

import Veskarim as V
from _harness import check_close, interleaved, main_guard, row

B, S, D, H, VOCAB, C = 256, 32, 64, 4, 1000, 7
NAMES = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
         "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]


def layer_norm(x, scale, shift, eps=1e-5):
    mean = x.mean(-1, keepdims=True)
    x = x - mean
    var = np.mean(x * x, axis=-1, keepdims=True)
    x /= np.sqrt(var + eps)
    x *= scale
    x += shift
    return x


def prepare(p, qvr):
    """The blended projections of one QVR, stacked for one product (done once per
    call in the timed function, as the model does)."""
    a = 1.0 / (1.0 + np.exp(-qvr))
    mats = [(1 - a) * p[n + "_fixed"] + a * p[n] for n in ("W_q", "W_k", "W_v")]  # (H, D, hd) each
    return np.concatenate([m.transpose(1, 0, 2).reshape(D, -1) for m in mats], axis=1)  # (D, 3*H*hd)


def numpy_forward(p, ids, qvr, pad=0):
    hd = p["W_q"].shape[2]
    b, s = ids.shape
    x = p["token_embedding"][ids] + p["pos_embedding"][:s]
    keep = ids != pad
    qkv = (x.reshape(b * s, D) @ prepare(p, qvr)).reshape(b, s, 3, H, hd).transpose(2, 0, 3, 1, 4)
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
    tm = keep.astype(np.float32)
    pooled = np.einsum("bsd,bs->bd", x2, tm, optimize=True) / (tm.sum(1, keepdims=True) + np.float32(1e-6))
    logits = pooled @ p["output"] + p["output_bias"]
    logits -= logits.max(-1, keepdims=True)
    e = np.exp(logits)
    return e / e.sum(-1, keepdims=True)


def run():
    rng = np.random.default_rng(0)
    model = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)
    ids = rng.integers(1, VOCAB, size=(B, S))
    for b in range(B):
        ids[b, rng.integers(S // 2, S + 1):] = 0
    p = {n: np.array(getattr(model, n)) for n in NAMES}
    qvr = 0.5
    probs, _ = model.forward(ids, QVR=qvr, training=False)
    check_close("attention forward", probs, numpy_forward(p, ids, qvr), rtol=1e-9, atol=1e-12)
    t = interleaved({"ours": lambda: model.forward(ids, QVR=qvr, training=False),
                     "ref": lambda: numpy_forward(p, ids, qvr)}, repeats=15, warmup=2)
    row("attention forward", f"{B} seqs x {S} tokens, d {D}, {H} heads", t["ours"], t["ref"], "NumPy matmul", aim=2)


if __name__ == "__main__":
    main_guard(run)
