"""Training of the attention classifier: 10 epochs, one step per sequence, over 400
sequences of 16 tokens (d_model 32, 2 heads, dynamic backward pass). Veskarim's
epoch loop against a plain NumPy transcription of the same step (forward pass,
smoothed cross-entropy, backward pass through every layer, global-norm clipping,
update with weight decay, embedding rows)."""
import contextlib
import io
import time

import numpy as np

import Veskarim as V

N, S, D, H, VOCAB, C, EPOCHS = 400, 16, 32, 2, 200, 4, 10


def layer_norm(x, scale, shift):
    mean = x.mean(-1, keepdims=True)
    var = x.var(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * scale + shift, mean, var


def layer_norm_backward(d_out, x, scale, mean=None, var=None):
    if mean is None:
        mean = x.mean(-1, keepdims=True)
        var = x.var(-1, keepdims=True)
    n = x.shape[-1]
    std = np.sqrt(var + 1e-5)
    g = d_out * scale
    dvar = np.sum(g * (x - mean) * -0.5 * std ** -3, axis=-1, keepdims=True)
    dmean = np.sum(-g / std, axis=-1, keepdims=True)
    return g / std + dvar * 2 * (x - mean) / n + dmean / n


def numpy_step(p, ids, y_smooth, lr, qvr, wd=1e-4, max_norm=1.0):
    B, S_ = ids.shape
    h = p["W_q"].shape[2]
    x = p["token_embedding"][ids] + p["pos_embedding"][:S_]
    mask = (ids != 0).astype(np.float32)[:, None, None, :]
    a = 1.0 / (1.0 + np.exp(-qvr))
    mix = {k: (1 - a) * p[k + "_fixed"] + a * p[k] for k in ("W_q", "W_k", "W_v")}
    Q = np.einsum("bsd,hdm->bhsm", x, mix["W_q"])
    K = np.einsum("bsd,hdm->bhsm", x, mix["W_k"])
    Vv = np.einsum("bsd,hdm->bhsm", x, mix["W_v"])
    s = np.clip(np.einsum("bhqd,bhkd->bhqk", Q, K) / np.sqrt(h), -50, 50) + (1.0 - mask) * -1e9
    s = np.exp(s - s.max(-1, keepdims=True))
    w = s / (s.sum(-1, keepdims=True) + 1e-8)
    concat = (w @ Vv).transpose(0, 2, 1, 3).reshape(B, S_, -1)
    ln1_in = x + concat @ p["W_o"]
    x1, _, _ = layer_norm(ln1_in, p["ln1_scale"], p["ln1_shift"])
    pre = x1 @ p["ffn1"]
    act = np.maximum(0, pre)
    ln2_in = x1 + act @ p["ffn2"]
    x2, m2, v2 = layer_norm(ln2_in, p["ln2_scale"], p["ln2_shift"])
    tm = mask[:, 0, 0, :][..., None]
    lengths = tm.sum(1, keepdims=True)
    pooled = (x2 * tm).sum(1) / (lengths[:, 0] + 1e-6)
    logits = pooled @ p["output"] + p["output_bias"]
    e = np.exp(logits - logits.max(-1, keepdims=True))
    probs = e / e.sum(-1, keepdims=True)
    loss = -np.mean(np.sum(y_smooth * np.log(probs + 1e-8), axis=1))
    d_logits = (probs - y_smooth) / len(y_smooth)
    # Backward.
    g = {"output": pooled.T @ d_logits}
    d_x = (d_logits @ p["output"].T)[:, None, :] / (lengths + 1e-6) * tm
    d_ffn = layer_norm_backward(d_x, ln2_in, p["ln2_scale"], m2, v2)
    g["ffn2"] = np.einsum("bsf,bsd->fd", act, d_ffn)
    d_pre = (d_ffn @ p["ffn2"].T) * (pre >= 0)
    g["ffn1"] = np.einsum("bsd,bsf->df", x1, d_pre)
    d_ln1 = layer_norm_backward(d_pre @ p["ffn1"].T + d_ffn, ln1_in, p["ln1_scale"])
    g["W_o"] = np.einsum("bsc,bsd->cd", concat, d_ln1)
    d_heads = (d_ln1 @ p["W_o"].T).reshape(B, S_, H, h).transpose(0, 2, 1, 3)
    dV = w.transpose(0, 1, 3, 2) @ d_heads
    dw = d_heads @ Vv.transpose(0, 1, 3, 2)
    ds = w * (dw - np.sum(dw * w, axis=-1, keepdims=True)) / np.sqrt(h)
    dQ = ds @ K
    dK = ds.transpose(0, 1, 3, 2) @ Q
    d_xt = d_ln1.copy()
    for name, gr in (("W_q", dQ), ("W_k", dK), ("W_v", dV)):
        g[name] = a * np.einsum("bsd,bhsm->hdm", x, gr)
        d_xt += np.einsum("bhsm,hdm->bsd", gr, mix[name])
    norm = np.sqrt(sum(np.sum(v ** 2) for v in g.values()))
    coef = min(1.0, max_norm / (norm + 1e-6))
    for name, gr in g.items():
        p[name] -= lr * (gr * coef + wd * p[name])
    emb_coef = min(1.0, max_norm / (np.linalg.norm(d_xt) + 1e-6))
    np.add.at(p["token_embedding"], ids.ravel(), -lr * emb_coef * d_xt.reshape(-1, D))
    p["pos_embedding"][:S_] -= lr * emb_coef * d_xt.sum(0)
    return loss, float(np.argmax(probs) == np.argmax(y_smooth))


def numpy_train(p, xs, ys, qvr):
    rates = [0.01 * 0.5 * (1 + np.cos(np.pi * e / EPOCHS)) for e in range(EPOCHS)]  # no warm-up below 10 epochs
    smooth = [y[None] * 0.9 + 0.1 / C for y in ys]
    for e in range(EPOCHS):
        for ids, y in zip(xs, smooth):
            numpy_step(p, ids[None], y, rates[e], qvr)


def main():
    rng = np.random.default_rng(0)
    xs = [rng.integers(1, VOCAB, size=S) for _ in range(N)]
    ys = [np.eye(C)[rng.integers(C)] for _ in range(N)]
    names = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
             "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]
    model = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)
    qvr = float(model.QVR_Encoder(np.array(xs)))
    # The two implementations take the same step.
    check = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)
    p = {n: np.array(getattr(check, n)) for n in names}
    y_smooth = ys[0][None] * 0.9 + 0.1 / C
    check.train_step(xs[0], 0, ys[0], 0.01, QVR=qvr, y_true_smooth=y_smooth)
    numpy_step(p, xs[0][None], y_smooth, 0.01, qvr)
    for n in names:
        assert np.allclose(p[n], getattr(check, n), rtol=0, atol=1e-12), f"steps differ in {n}"
    t_vk = t_np = float("inf")
    for _ in range(3):
        p = {n: np.array(getattr(model, n)) for n in names}
        t0 = time.perf_counter()
        numpy_train(p, xs, ys, qvr)
        t_np = min(t_np, time.perf_counter() - t0)
        with contextlib.redirect_stdout(io.StringIO()):
            t0 = time.perf_counter()
            model.train(xs, ys, epochs=EPOCHS, lr=0.01)
            t_vk = min(t_vk, time.perf_counter() - t0)
    print(f"training, {EPOCHS} epochs x {N} sequences of {S} tokens, d_model {D}, {H} heads, one step per sequence")
    print(f"NumPy:    {t_np:.3f} s")
    print(f"Veskarim: {t_vk:.3f} s")
    print(f"speed-up vs NumPy: {t_np / t_vk:.1f}x")


if __name__ == "__main__":
    main()
