"""NumPy transcription of the attention classifier, used as the reference of the
Transformer tests (no tests of its own)."""
import numpy as np


def layer_norm(x, scale, shift, eps=1e-5):
    mean = x.mean(-1, keepdims=True)
    var = x.var(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * scale + shift, mean, var


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def params(m):
    names = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed",
             "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]
    return {n: np.array(getattr(m, n)) for n in names}


def attend(p, x, mask, mix, scale):
    """The attention sublayer: the pass's attention arrays under the cache's key names."""
    B, S, _ = x.shape
    H, _, h = p["W_q"].shape
    Q = np.einsum("bsd,hdm->bhsm", x, mix["W_q"])
    K = np.einsum("bsd,hdm->bhsm", x, mix["W_k"])
    V = np.einsum("bsd,hdm->bhsm", x, mix["W_v"])
    s = np.clip(np.einsum("bhqd,bhkd->bhqk", Q, K) * scale, -50, 50)
    if mask is not None:
        s = s + (1.0 - mask) * -1e9
    s = np.exp(s - s.max(-1, keepdims=True))
    w = s / (s.sum(-1, keepdims=True) + 1e-8)
    out = w @ V
    concat = out.transpose(0, 2, 1, 3).reshape(B, S, H * h)
    return {"Q": Q, "K": K, "V": V, "attn_weights": w, "attn_output": out, "attn_concat": concat,
            "attn_out": concat @ p["W_o"]}


def forward(p, ids=None, qvr=0.0, pad=0, x=None, scale=None, drop=None, attend=attend):
    """One pass. ids (B, S) or embedded x (B, S, d); drop: optional (attention keep
    mask, its scale, feed-forward keep mask, its scale); attend: the attention
    sublayer. Returns a dict of the pass's arrays under the cache's key names."""
    H, d, h = p["W_q"].shape
    if x is None:
        B, S = ids.shape
        x = p["token_embedding"][ids] + p["pos_embedding"][:S]
        mask = (ids != pad).astype(np.float32)[:, None, None, :]
    else:
        B, S, _ = x.shape
        mask = None
    a = 1.0 / (1.0 + np.exp(-qvr))
    mix = {k: (1 - a) * p[k + "_fixed"] + a * p[k] for k in ("W_q", "W_k", "W_v")}
    scale = 1.0 / np.sqrt(h) if scale is None else scale
    r = attend(p, x, mask, mix, scale)
    attn_out = r["attn_out"]
    dropped = attn_out if drop is None else attn_out * drop[0] * drop[1]
    x1, m1, v1 = layer_norm(x + dropped, p["ln1_scale"], p["ln1_shift"])
    pre = x1 @ p["ffn1"]
    act = np.maximum(0, pre) if drop is None else np.maximum(0, pre) * drop[2] * drop[3]
    ffn_out = act @ p["ffn2"]
    x2, m2, v2 = layer_norm(x1 + ffn_out, p["ln2_scale"], p["ln2_shift"])
    if mask is not None:
        tm = mask[:, 0, 0, :][..., None]
        pooled = (x2 * tm).sum(1) / (tm.sum(1) + 1e-6)
    else:
        pooled = x2.mean(1)
    logits = pooled @ p["output"] + p["output_bias"]
    return {**r, "x_token": x, "x_ln1_input": x + dropped, "x_after_ln1": x1, "ln1_mean": m1, "ln1_var": v1,
            "ffn_pre": pre, "ffn_act": act, "ffn_out": ffn_out, "x_ln2_input": x1 + ffn_out, "x_after_ln2": x2,
            "ln2_mean": m2, "ln2_var": v2, "x_pooled": pooled, "logits": logits, "probs": softmax(logits),
            "mask": mask, "alpha_used": a}


def smoothed_loss(p, ids, y_smooth, qvr, pad=0, x=None, drop=None, attend=attend):
    probs = forward(p, ids, qvr, pad, x, drop=drop, attend=attend)["probs"]
    return -np.mean(np.sum(y_smooth * np.log(probs + 1e-8), axis=1))
