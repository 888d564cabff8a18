"""Training of the memory-augmented attention classifier: 10 epochs, one step per
sequence, over 400 sequences of 16 tokens (d_model 32, 2 heads, 8 neighbours per
query, dynamic backward pass), with an empty memory and with 2,000 keys per head.
Veskarim's epoch loop against a NumPy transcription of the same step written with
matmul: the attention classifier's step extended by the memory path (brute-force
neighbours over the same keys, memory attention, gate and mix, and their
gradients). Both sides run the same number of BLAS / compute threads
(OPENBLAS_NUM_THREADS, 1 unless set).

The stored keys are the model's own keys of 125 training sequences. Our memory
finds neighbours with its graph index (approximate); the check step therefore
hands the NumPy step the neighbours our step retrieved, and the recall of the
index against the brute-force search is printed beside the times."""
import contextlib
import io
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import Veskarim as V  # noqa: E402
from _timing import best_of  # noqa: E402
from bench_transformer_train import layer_norm, layer_norm_backward  # noqa: E402

N, S, D, H, VOCAB, C, EPOCHS, KMEM, FILL = 400, 16, 32, 2, 200, 4, 10, 8, 2000
HD = D // H
NAMES = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
         "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias", "mem_gate"]


class Memory:
    """The stored keys and values per head, laid out for the brute-force search."""

    def __init__(self, keys, values):
        self.keys = np.ascontiguousarray(keys, np.float32)      # (H, n, h)
        self.values = np.ascontiguousarray(values, np.float32)  # (H, n, h)
        self.keys_t = np.ascontiguousarray(self.keys.transpose(0, 2, 1))
        self.sq = (self.keys.astype(np.float64) ** 2).sum(-1)  # (H, n)

    def nearest(self, Q, k):
        B = Q.shape[0]
        d = self.sq[None, :, None, :] - 2.0 * (Q.astype(np.float32) @ self.keys_t[None])  # (B, H, S, n)
        idx = np.argpartition(d, k - 1, axis=-1)[..., :k]
        idx = np.take_along_axis(idx, np.argsort(np.take_along_axis(d, idx, -1), axis=-1), -1)
        heads = np.arange(H)[None, :, None, None]
        return self.keys[heads, idx], self.values[heads, idx], np.ones((B, H, Q.shape[2], k), np.float32)


def empty_slots(Q, k):
    B, _, S_, _ = Q.shape
    z = np.zeros((B, H, S_, k, HD), np.float32)
    return z, z, np.zeros((B, H, S_, k), np.float32)


def numpy_step(p, ids, y_smooth, lr, qvr, retrieve, min_nb, wd=1e-4, max_norm=1.0):
    B, S_ = ids.shape
    sq = np.sqrt(HD)
    x = p["token_embedding"][ids] + p["pos_embedding"][:S_]
    mask = (ids != 0).astype(np.float32)[:, None, None, :]
    a = 1.0 / (1.0 + np.exp(-qvr))
    mix = {k: (1 - a) * p[k + "_fixed"] + a * p[k] for k in ("W_q", "W_k", "W_v")}
    xh = x[:, None]
    Q, K, Vv = xh @ mix["W_q"], xh @ mix["W_k"], xh @ mix["W_v"]  # (B, H, S, h)
    s = np.clip(Q @ K.transpose(0, 1, 3, 2) / sq, -50, 50) + (1.0 - mask) * -1e9
    s = np.exp(s - s.max(-1, keepdims=True))
    w = s / (s.sum(-1, keepdims=True) + 1e-8)
    local = w @ Vv
    # Memory attention, gate and mix.
    K_mem, V_mem, mm = retrieve(Q)
    ms = (K_mem @ Q[..., None])[..., 0] / sq
    ms = np.where(mm > 0, ms, -1e9)
    mw = np.exp(ms - ms.max(-1, keepdims=True)) * mm
    mw = mw / (mw.sum(-1, keepdims=True) + 1e-8)
    mem_out = (mw[..., None, :] @ V_mem)[..., 0, :]
    has = (mm.sum(-1, keepdims=True) >= min_nb).astype(np.float32)
    gate = 1.0 / (1.0 + np.exp(-p["mem_gate"]))
    g4 = has * gate.reshape(1, H, 1, 1) + (1.0 - has)
    combined = g4 * local + (1.0 - g4) * mem_out
    concat = combined.transpose(0, 2, 1, 3).reshape(B, S_, D)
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
    F = pre.shape[-1]
    g = {"output": pooled.T @ d_logits}
    d_x = (d_logits @ p["output"].T)[:, None, :] / (lengths + 1e-6) * tm
    d_ffn = layer_norm_backward(d_x, ln2_in, p["ln2_scale"], m2, v2)
    g["ffn2"] = act.reshape(-1, F).T @ d_ffn.reshape(-1, D)
    d_pre = (d_ffn @ p["ffn2"].T) * (pre >= 0)
    g["ffn1"] = x1.reshape(-1, D).T @ d_pre.reshape(-1, F)
    d_ln1 = layer_norm_backward(d_pre @ p["ffn1"].T + d_ffn, ln1_in, p["ln1_scale"])
    g["W_o"] = concat.reshape(-1, D).T @ d_ln1.reshape(-1, D)
    d_comb = (d_ln1 @ p["W_o"].T).reshape(B, S_, H, HD).transpose(0, 2, 1, 3)
    d_local = d_comb * g4
    d_mem = d_comb * (has * (1.0 - gate.reshape(1, H, 1, 1)))
    d_gate = (d_comb * (local - mem_out) * has).sum(axis=(0, 2, 3)) * gate * (1.0 - gate)
    dV = w.transpose(0, 1, 3, 2) @ d_local
    dw = d_local @ Vv.transpose(0, 1, 3, 2)
    ds = w * (dw - np.sum(dw * w, axis=-1, keepdims=True)) / sq
    dQ = ds @ K
    dK = ds.transpose(0, 1, 3, 2) @ Q
    dmw = (V_mem @ d_mem[..., None])[..., 0]
    dms = mw * (dmw - np.sum(dmw * mw, axis=-1, keepdims=True)) / sq
    dQ = dQ + (dms[..., None, :] @ K_mem)[..., 0, :]
    d_xt = d_ln1.copy()
    xt = x.transpose(0, 2, 1)[:, None]
    for name, gr in (("W_q", dQ), ("W_k", dK), ("W_v", dV)):
        g[name] = a * (xt @ gr).sum(0)
        d_xt += (gr @ mix[name].transpose(0, 2, 1)).sum(1)
    g["mem_gate"] = d_gate
    norm = np.sqrt(sum(np.sum(v ** 2) for v in g.values()))
    coef = min(1.0, max_norm / (norm + 1e-6))
    for name, gr in g.items():
        p[name] -= lr * (gr * coef + wd * p[name])
    emb_coef = min(1.0, max_norm / (np.linalg.norm(d_xt) + 1e-6))
    np.add.at(p["token_embedding"], ids.ravel(), -lr * emb_coef * d_xt.reshape(-1, D))
    p["pos_embedding"][:S_] -= lr * emb_coef * d_xt.sum(0)
    return loss


def numpy_train(p, xs, ys, qvr, retrieve, min_nb):
    rates = [0.01 * 0.5 * (1 + np.cos(np.pi * e / EPOCHS)) for e in range(EPOCHS)]  # no warm-up below 10 epochs
    smooth = [y[None] * 0.9 + 0.1 / C for y in ys]
    for e in range(EPOCHS):
        for ids, y in zip(xs, smooth):
            numpy_step(p, ids[None], y, rates[e], qvr, retrieve, min_nb)


def make_model(K=None, Vv=None):
    m = V.KNNAugmentedTransformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C, memory_k=KMEM)
    if K is not None:
        m.memory.write(K, Vv)
    return m


def run(label, xs, ys, keys=None, values=None):
    """Times both sides from the same weights; returns the ratio."""
    K = None if keys is None else keys.transpose(1, 0, 2)[None]       # (1, H, n, h)
    Vv = None if values is None else values.transpose(1, 0, 2)[None]
    model = make_model(K, Vv)
    qvr = float(model.QVR_Encoder(np.array(xs)))
    mem = None if keys is None else Memory(keys.transpose(1, 0, 2), values.transpose(1, 0, 2))
    retrieve = (lambda Q: empty_slots(Q, KMEM)) if mem is None else (lambda Q: mem.nearest(Q, KMEM))
    # One step of each from the same weights, with the neighbours our step retrieved.
    check = make_model(K, Vv)
    p = {n: np.array(getattr(check, n)) for n in NAMES}
    y_smooth = ys[0][None] * 0.9 + 0.1 / C
    check.train_step(xs[0], 0, ys[0], 0.01, QVR=qvr, y_true_smooth=y_smooth)
    got = tuple(check.cache[k] for k in ("K_mem", "V_mem", "mem_mask"))
    numpy_step(p, xs[0][None], y_smooth, 0.01, qvr, lambda Q: got, check.memory_min_neighbors)
    for n in NAMES:
        assert np.allclose(p[n], getattr(check, n), rtol=0, atol=1e-12), f"steps differ in {n}"
    recall = None
    if mem is not None:
        # The index's neighbours against the brute-force ones, over the check step's queries.
        want = mem.nearest(check.cache["Q"], KMEM)[0]
        hits = (got[0][..., None, :, :] == want[..., :, None, :]).all(-1).any(-1)
        recall = hits.mean()

    def ours():
        with contextlib.redirect_stdout(io.StringIO()):
            model.train(xs, ys, epochs=EPOCHS, lr=0.01)

    start = {n: np.array(getattr(model, n)) for n in NAMES}
    t_np, _ = best_of(lambda: numpy_train({n: v.copy() for n, v in start.items()}, xs, ys, qvr, retrieve,
                                          model.memory_min_neighbors))
    t_vk, _ = best_of(ours)
    print(f"{label}:")
    print(f"  NumPy:    {t_np:.3f} s")
    print(f"  Veskarim: {t_vk:.3f} s")
    if recall is not None:
        print(f"  neighbour recall of the memory's index against brute force: {recall:.3f}")
    print(f"  speed-up vs NumPy: {t_np / t_vk:.1f}x")
    return t_np / t_vk


def main():
    rng = np.random.default_rng(0)
    xs = [rng.integers(1, VOCAB, size=S) for _ in range(N)]
    ys = [np.eye(C)[rng.integers(C)] for _ in range(N)]
    print(f"training, {EPOCHS} epochs x {N} sequences of {S} tokens, d_model {D}, {H} heads, {KMEM} neighbours, "
          f"one step per sequence, {os.environ['OPENBLAS_NUM_THREADS']} BLAS thread(s) each")
    empty = run("empty memory", xs, ys)
    # 2,000 keys per head: the model's own keys and values of 125 sequences.
    probe = make_model()
    probe.forward(np.array(xs[:FILL // S]), QVR=0.0, training=False)
    keys = probe.cache["K"].transpose(0, 2, 1, 3).reshape(-1, H, HD)   # (n, H, h)
    values = probe.cache["V"].transpose(0, 2, 1, 3).reshape(-1, H, HD)
    filled = run(f"memory of {FILL} keys per head", xs, ys, keys, values)
    print(f"ratios: empty memory {empty:.1f}x, filled memory {filled:.1f}x")


if __name__ == "__main__":
    main()
