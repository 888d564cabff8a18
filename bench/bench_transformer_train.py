"""Training of the attention classifier: 10 epochs, one step per sequence, over 400
sequences of 16 tokens (d_model 32, 2 heads, dynamic backward pass), against the
same step in NumPy written for one sequence at a time with matmul (forward,
smoothed cross-entropy, backward through every layer, global-norm clipping,
update with weight decay, embedding rows). Both take the same first step."""
import numpy as np

import Veskarim as V
from _harness import check_close, interleaved, main_guard, one_thread_clock, quiet, row, settle_time

N, S, D, H, VOCAB, C, EPOCHS = 400, 16, 32, 2, 200, 4, 10
HD = D // H
NAMES = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
         "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]


def layer_norm(x, scale, shift):
    mean = x.mean(-1, keepdims=True)
    xc = x - mean
    var = np.mean(xc * xc, axis=-1, keepdims=True)
    inv = 1.0 / np.sqrt(var + 1e-5)
    return xc * inv * scale + shift, xc, inv


def layer_norm_backward(d_out, xc, inv, scale):
    n = xc.shape[-1]
    g = d_out * scale
    dvar = np.sum(g * xc, axis=-1, keepdims=True) * -0.5 * inv ** 3
    dmean = -np.sum(g, axis=-1, keepdims=True) * inv
    return g * inv + dvar * 2 * xc / n + dmean / n


def heads(m):
    """(S, H*hd) -> (H, S, hd)"""
    return m.reshape(-1, H, HD).transpose(1, 0, 2)


def numpy_step(p, ids, y_smooth, lr, qvr, wd=1e-4, max_norm=1.0, memory=None):
    """One training step on one sequence (ids: (S,), y_smooth: (C,)). memory: an
    extra attention path mixed into the heads' outputs, with mix(p, q, out) ->
    mixed (H, S, hd) and backward(p, g, d_mixed) -> (d_out, extra query gradient),
    adding its own parameters' gradients to g."""
    s_ = len(ids)
    x = p["token_embedding"][ids] + p["pos_embedding"][:s_]
    keep = ids != 0
    a = 1.0 / (1.0 + np.exp(-qvr))
    mix = {k: ((1 - a) * p[k + "_fixed"] + a * p[k]).transpose(1, 0, 2).reshape(D, D) for k in ("W_q", "W_k", "W_v")}
    Q, K, Vv = x @ mix["W_q"], x @ mix["W_k"], x @ mix["W_v"]
    q, k, v = heads(Q), heads(K), heads(Vv)
    sc = np.clip(q @ k.transpose(0, 2, 1) / np.sqrt(HD), -50, 50) + np.where(keep, 0.0, -1e9)
    sc = np.exp(sc - sc.max(-1, keepdims=True))
    w = sc / (sc.sum(-1, keepdims=True) + 1e-8)
    out = w @ v
    if memory is not None:
        out = memory.mix(p, q, out)
    concat = out.transpose(1, 0, 2).reshape(s_, D)
    ln1_in = x + concat @ p["W_o"]
    x1, xc1, inv1 = layer_norm(ln1_in, p["ln1_scale"], p["ln1_shift"])
    pre = x1 @ p["ffn1"]
    act = np.maximum(pre, 0)
    ln2_in = x1 + act @ p["ffn2"]
    x2, xc2, inv2 = layer_norm(ln2_in, p["ln2_scale"], p["ln2_shift"])
    tm = keep.astype(np.float32)
    length = tm.sum() + np.float32(1e-6)
    pooled = (tm @ x2) / length
    logits = pooled @ p["output"] + p["output_bias"]
    e = np.exp(logits - logits.max())
    probs = e / e.sum()
    d_logits = probs - y_smooth
    # Backward.
    g = {"output": np.outer(pooled, d_logits)}
    d_x = np.outer(tm / length, d_logits @ p["output"].T)
    d_ffn = layer_norm_backward(d_x, xc2, inv2, p["ln2_scale"])
    g["ffn2"] = act.T @ d_ffn
    d_pre = (d_ffn @ p["ffn2"].T) * (pre >= 0)
    g["ffn1"] = x1.T @ d_pre
    d_ln1 = layer_norm_backward(d_pre @ p["ffn1"].T + d_ffn, xc1, inv1, p["ln1_scale"])
    g["W_o"] = concat.T @ d_ln1
    dh = heads(d_ln1 @ p["W_o"].T)
    if memory is not None:
        dh, dq_memory = memory.backward(p, g, dh)
    dV = w.transpose(0, 2, 1) @ dh
    dw = dh @ v.transpose(0, 2, 1)
    ds = w * (dw - np.sum(dw * w, axis=-1, keepdims=True)) / np.sqrt(HD)
    dQ, dK = ds @ k, ds.transpose(0, 2, 1) @ q
    if memory is not None:
        dQ = dQ + dq_memory
    d_xt = d_ln1.copy()
    for name, gr in (("W_q", dQ), ("W_k", dK), ("W_v", dV)):
        flat = gr.transpose(1, 0, 2).reshape(s_, D)
        g[name] = (a * (x.T @ flat)).reshape(D, H, HD).transpose(1, 0, 2)
        d_xt += flat @ mix[name].T
    norm = np.sqrt(sum(np.vdot(v_, v_) for v_ in g.values()))
    coef = min(1.0, max_norm / (norm + 1e-6))
    for name, gr in g.items():
        prm = p[name]
        prm -= lr * (gr * coef + wd * prm)
    emb_coef = min(1.0, max_norm / (np.linalg.norm(d_xt) + 1e-6))
    np.add.at(p["token_embedding"], ids, -lr * emb_coef * d_xt)
    p["pos_embedding"][:s_] -= lr * emb_coef * d_xt


def numpy_train(p, xs, ys, qvr):
    rates = [0.01 * 0.5 * (1 + np.cos(np.pi * e / EPOCHS)) for e in range(EPOCHS)]  # no warm-up below 10 epochs
    smooth = [y * 0.9 + 0.1 / C for y in ys]
    for e in range(EPOCHS):
        for ids, y in zip(xs, smooth):
            numpy_step(p, ids, y, rates[e], qvr)


def run():
    rng = np.random.default_rng(0)
    xs = [rng.integers(1, VOCAB, size=S) for _ in range(N)]
    ys = [np.eye(C)[rng.integers(C)] for _ in range(N)]
    model = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)
    qvr = float(model.QVR_Encoder(np.array(xs)))
    check = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)
    p = {n: np.array(getattr(check, n)) for n in NAMES}
    y_smooth = ys[0] * 0.9 + 0.1 / C
    check.train_step(xs[0], 0, ys[0], 0.01, QVR=qvr, y_true_smooth=y_smooth[None])
    numpy_step(p, xs[0], y_smooth, 0.01, qvr)
    for n in NAMES:
        check_close(f"attention training step, {n}", getattr(check, n), p[n], rtol=1e-9, atol=1e-12)

    start = {n: np.array(getattr(model, n)) for n in NAMES}
    repeats = 3
    models = iter([V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C) for _ in range(repeats + 1)])

    def ours():
        m = next(models)
        with quiet():
            m.train(xs, ys, epochs=EPOCHS, lr=0.01)

    t = interleaved({"ours": ours, "ref": lambda: numpy_train({n: a.copy() for n, a in start.items()}, xs, ys, qvr)},
                    repeats=repeats, clock=one_thread_clock(), settle=settle_time())
    steps = EPOCHS * N
    per_step = {k: (v[0] / steps, v[1] / steps) for k, v in t.items()}
    row("attention training", f"{N} seqs x {S} tokens, d {D}, per step", per_step["ours"], per_step["ref"],
        "NumPy matmul", aim=6)


if __name__ == "__main__":
    main_guard(run)
