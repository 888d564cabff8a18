"""Training of the memory-augmented attention classifier: 10 epochs, one step per
sequence, over 400 sequences of 16 tokens (d_model 32, 2 heads, 8 neighbours per
query, dynamic backward pass), with an empty memory and with 2,000 keys per head,
against the attention training benchmark's NumPy step (matmul, one sequence at a
time) extended by the memory path: brute-force neighbours over the same keys,
memory attention, gate and mix, and their gradients.

The stored keys and values are the model's own of 125 training sequences. The
check step hands the NumPy step the neighbours our step retrieved, so it compares
the arithmetic; the neighbours themselves are compared with the brute-force ones
(their recall is printed with the row)."""
import numpy as np

import Veskarim as V
from _harness import check_close, interleaved, main_guard, quiet, row
from bench_transformer_train import NAMES, numpy_step

N, S, D, H, VOCAB, C, EPOCHS, KMEM, FILL = 400, 16, 32, 2, 200, 4, 10, 8, 2000
HD = D // H


class Memory:
    """The stored keys and values per head (H, n, hd), searched by brute force."""

    def __init__(self, keys, values):
        self.keys = np.ascontiguousarray(keys, np.float32)
        self.values = np.ascontiguousarray(values, np.float32)
        self.keys_t = np.ascontiguousarray(self.keys.transpose(0, 2, 1))
        self.sq = (self.keys.astype(np.float64) ** 2).sum(-1)[:, None, :]  # (H, 1, n)

    def nearest(self, q):
        """Slots of the queries q (H, S, hd): keys, values (H, S, k, hd) and mask (H, S, k), nearest first."""
        d = self.sq - 2.0 * (q.astype(np.float32) @ self.keys_t)  # (H, S, n); |q|^2 ranks nothing
        idx = np.argpartition(d, KMEM - 1, axis=-1)[..., :KMEM]
        idx = np.take_along_axis(idx, np.argsort(np.take_along_axis(d, idx, -1), axis=-1), -1)
        h = np.arange(H)[:, None, None]
        return self.keys[h, idx], self.values[h, idx], np.ones(idx.shape, np.float32)


def no_slots(q):
    z = np.zeros(q.shape[:2] + (KMEM, HD), np.float32)
    return z, z, np.zeros(q.shape[:2] + (KMEM,), np.float32)


class MemoryPath:
    """The memory path of one step, for bench_transformer_train.numpy_step."""

    def __init__(self, retrieve, min_neighbors):
        self.retrieve, self.min_nb = retrieve, min_neighbors

    def mix(self, p, q, local):
        K_mem, V_mem, mask = self.retrieve(q)
        sc = (K_mem @ q[..., None])[..., 0] / np.sqrt(HD)
        sc = np.where(mask > 0, sc, -1e9)
        mw = np.exp(sc - sc.max(-1, keepdims=True)) * mask
        mw = mw / (mw.sum(-1, keepdims=True) + 1e-8)
        mem = (mw[..., None, :] @ V_mem)[..., 0, :]
        has = (mask.sum(-1, keepdims=True) >= self.min_nb).astype(np.float32)
        gate = 1.0 / (1.0 + np.exp(-p["mem_gate"]))
        g = has * gate[:, None, None] + (1.0 - has)
        self.state = K_mem, V_mem, mw, mem, local, has, gate, g
        return g * local + (1.0 - g) * mem

    def backward(self, p, grads, d_mixed):
        K_mem, V_mem, mw, mem, local, has, gate, g = self.state
        d_mem = d_mixed * (has * (1.0 - gate[:, None, None]))
        grads["mem_gate"] = (d_mixed * (local - mem) * has).sum(axis=(1, 2)) * gate * (1.0 - gate)
        dmw = (V_mem @ d_mem[..., None])[..., 0]
        dsc = mw * (dmw - np.sum(dmw * mw, axis=-1, keepdims=True)) / np.sqrt(HD)
        return d_mixed * g, (dsc[..., None, :] @ K_mem)[..., 0, :]


def numpy_train(p, xs, ys, qvr, path):
    rates = [0.01 * 0.5 * (1 + np.cos(np.pi * e / EPOCHS)) for e in range(EPOCHS)]  # no warm-up below 10 epochs
    smooth = [y * 0.9 + 0.1 / C for y in ys]
    for e in range(EPOCHS):
        for ids, y in zip(xs, smooth):
            numpy_step(p, ids, y, rates[e], qvr, memory=path)


def make_model(K=None, Vv=None):
    m = V.KNNAugmentedTransformer(vocab_size=VOCAB, d_model=D, n_heads=H, num_classes=C, memory_k=KMEM)
    if K is not None:
        m.memory.write(K, Vv)
    return m


def run_case(case, xs, ys, aim, K=None, Vv=None):
    names = NAMES + ["mem_gate"]
    model = make_model(K, Vv)
    qvr = float(model.QVR_Encoder(np.array(xs)))
    mem = None if K is None else Memory(K[0], Vv[0])
    path = MemoryPath(no_slots if mem is None else mem.nearest, model.memory_min_neighbors)
    # One step of each from the same weights, the NumPy step given the neighbours ours retrieved.
    check = make_model(K, Vv)
    p = {n: np.array(getattr(check, n)) for n in names}
    y_smooth = ys[0] * 0.9 + 0.1 / C
    check.train_step(xs[0], 0, ys[0], 0.01, QVR=qvr, y_true_smooth=y_smooth[None])
    got = tuple(check.cache[k][0] for k in ("K_mem", "V_mem", "mem_mask"))
    numpy_step(p, xs[0], y_smooth, 0.01, qvr, memory=MemoryPath(lambda q: got, check.memory_min_neighbors))
    for n in names:
        check_close(f"memory-augmented training step, {n}", getattr(check, n), p[n], rtol=1e-9, atol=1e-12)
    note = ""
    if mem is not None:
        want = mem.nearest(check.cache["Q"][0])[0]
        recall = (got[0][..., None, :, :] == want[..., :, None, :]).all(-1).any(-1).mean()
        note = f"neighbour recall {recall:.3f}"

    start = {n: np.array(getattr(model, n)) for n in names}
    repeats = 3
    models = iter([make_model(K, Vv) for _ in range(repeats + 1)])

    def ours():
        with quiet():
            next(models).train(xs, ys, epochs=EPOCHS, lr=0.01)

    t = interleaved({"ours": ours, "ref": lambda: numpy_train({n: a.copy() for n, a in start.items()}, xs, ys, qvr,
                                                              path)}, repeats=repeats)
    steps = EPOCHS * N
    per_step = {k: (v[0] / steps, v[1] / steps) for k, v in t.items()}
    row("memory training", f"{N} seqs x {S} tokens, {case}, per step", per_step["ours"], per_step["ref"],
        "NumPy matmul", aim=aim, note=note)


def run():
    rng = np.random.default_rng(0)
    xs = [rng.integers(1, VOCAB, size=S) for _ in range(N)]
    ys = [np.eye(C)[rng.integers(C)] for _ in range(N)]
    run_case("empty memory", xs, ys, aim=10)
    # 2,000 keys per head: the model's own keys and values of 125 sequences.
    probe = make_model()
    probe.forward(np.array(xs[:FILL // S]), QVR=0.0, training=False)
    K = probe.cache["K"].transpose(1, 0, 2, 3).reshape(1, H, -1, HD)
    Vv = probe.cache["V"].transpose(1, 0, 2, 3).reshape(1, H, -1, HD)
    run_case(f"{FILL} keys per head", xs, ys, aim=2, K=K, Vv=Vv)


if __name__ == "__main__":
    main_guard(run)
