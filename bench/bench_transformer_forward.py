"""Forward pass of the attention classifier over 256 sequences of 32 tokens
(d_model 64, 4 heads): Veskarim against a plain NumPy transcription."""

import numpy as np

import Veskarim as V
from _timing import best_of

B, S, D, H, VOCAB, C = 256, 32, 64, 4, 1000, 7


def layer_norm(x, scale, shift, eps=1e-5):
    mean = x.mean(-1, keepdims=True)
    var = x.var(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * scale + shift


def numpy_forward(p, ids, qvr, pad=0):
    h = p["W_q"].shape[2]
    x = p["token_embedding"][ids] + p["pos_embedding"][: ids.shape[1]]
    mask = (ids != pad).astype(np.float32)[:, None, None, :]
    a = 1.0 / (1.0 + np.exp(-qvr))
    q = np.einsum("bsd,hdm->bhsm", x, (1 - a) * p["W_q_fixed"] + a * p["W_q"])
    k = np.einsum("bsd,hdm->bhsm", x, (1 - a) * p["W_k_fixed"] + a * p["W_k"])
    v = np.einsum("bsd,hdm->bhsm", x, (1 - a) * p["W_v_fixed"] + a * p["W_v"])
    s = np.clip(np.einsum("bhqd,bhkd->bhqk", q, k) / np.sqrt(h), -50, 50) + (1.0 - mask) * -1e9
    s = np.exp(s - s.max(-1, keepdims=True))
    w = s / (s.sum(-1, keepdims=True) + 1e-8)
    concat = (w @ v).transpose(0, 2, 1, 3).reshape(ids.shape[0], ids.shape[1], -1)
    x1 = layer_norm(x + concat @ p["W_o"], p["ln1_scale"], p["ln1_shift"])
    x2 = layer_norm(x1 + np.maximum(0, x1 @ p["ffn1"]) @ p["ffn2"], p["ln2_scale"], p["ln2_shift"])
    tm = mask[:, 0, 0, :][..., None]
    pooled = (x2 * tm).sum(1) / (tm.sum(1) + 1e-6)
    logits = pooled @ p["output"] + p["output_bias"]
    e = np.exp(logits - logits.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True), w


def main():
    rng = np.random.default_rng(0)
    model = V.Transformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C)
    ids = rng.integers(1, VOCAB, size=(B, S))
    for b in range(B):
        ids[b, rng.integers(S // 2, S + 1):] = 0
    names = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
             "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"]
    p = {n: np.array(getattr(model, n)) for n in names}
    qvr = 0.5
    probs, _ = model.forward(ids, QVR=qvr, training=False)
    ref, _ = numpy_forward(p, ids, qvr)
    assert np.allclose(probs, ref, atol=1e-9), "results differ"
    t_np = best_of(lambda: numpy_forward(p, ids, qvr), 5)[0]
    t_vk = best_of(lambda: model.forward(ids, QVR=qvr, training=False), 5)[0]
    print(f"forward pass, {B} sequences x {S} tokens, d_model {D}, {H} heads")
    print(f"NumPy:    {t_np * 1e3:.2f} ms")
    print(f"Veskarim: {t_vk * 1e3:.2f} ms")
    print(f"speed-up vs NumPy: {t_np / t_vk:.1f}x")


if __name__ == "__main__":
    main()
