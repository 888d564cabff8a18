"""One transformer_utilities call on 1,000 window titles (the training path:
TF-IDF rows, the attention classifier for 2 epochs, the dense network for 20
epochs, the recurrent set-up for 2 epochs: the pipeline's default epochs scaled
by 1/50; the weights stored) against the
same road in NumPy as a competent user would write it, reusing the model
benchmarks' transcriptions: scikit-learn's TfidfVectorizer for the rows, the
dense network's epoch of bench_mlp and the attention step of
bench_transformer_train (4 heads, one step per sequence), and the recurrent
fit's step (one sequence at a time through time, as its per-sample updates
require). The recurrent set-up's other work (sizing the Monte-Carlo passes,
calibration, the report) has no transcription here and counts with our own
time on both sides, so the ratio is a lower bound. Each model's share of our
call and its own ratio are printed beside it."""
import time

import numpy as np
from sklearn.feature_extraction.text import TfidfVectorizer

import Veskarim as V
import bench_mlp
import bench_transformer_train as btt
from _harness import check_close, interleaved, main_guard, quiet, row
from bench_tfidf import titles

N, C, MLP_EPOCHS, ATTN_EPOCHS, LSTM_EPOCHS = 1000, 4, 20, 2, 2  # the defaults (1000, 100, 100) scaled by 1/50
D, HEADS, S = 32, 4, 16


def labelled(n):
    texts = titles(n, seed=3)
    apps = sorted({t.rsplit(" - ", 1)[1] for t in texts})
    labels = [f"topic{apps.index(t.rsplit(' - ', 1)[1]) % C}" for t in texts]
    return texts, labels


class Timed(V.IntegratedPipeline):
    """Marks the moments between the road's stages through the methods it calls by name."""

    def _should_train_transformer(self, *a, **kw):
        r = super()._should_train_transformer(*a, **kw)
        self.marks["attention"] = time.perf_counter()
        return r

    def shape_adaptation(self, X, target_features):
        self.marks["attention_end"] = time.perf_counter()
        return super().shape_adaptation(X, target_features)

    def initialize_model_(self, X, input_dim, num_classes):
        super().initialize_model_(X, input_dim, num_classes)
        self.marks["dense"] = time.perf_counter()

    def lstm_setup_inference(self, raw_X, raw_Y, input_ids=None):
        self.marks["recurrent"] = time.perf_counter()
        super().lstm_setup_inference(raw_X, raw_Y, input_ids=input_ids)
        self.marks["recurrent_end"] = time.perf_counter()


def pipeline(texts, labels):
    p = Timed()
    p.marks = {}
    p.mlp_training_epochs, p.transformer_training_epochs, p.lstm_training_epochs = MLP_EPOCHS, ATTN_EPOCHS, LSTM_EPOCHS
    index = {c: i for i, c in enumerate(sorted(set(labels)))}
    p.train(texts, [index[c] for c in labels])
    return p


def attention_reference(n_seq):
    """The NumPy attention step at the road's sizes, checked against our step."""
    btt.H, btt.HD, btt.D, btt.C = HEADS, D // HEADS, D, C
    rng = np.random.default_rng(0)
    vocab = 200
    xs = [rng.integers(1, vocab, size=S) for _ in range(n_seq)]
    ys = [np.eye(C)[rng.integers(C)] for _ in range(n_seq)]
    check = V.Transformer(vocab_size=vocab, d_model=D, n_heads=HEADS, num_classes=C)
    qvr = float(check.QVR_Encoder(np.array(xs)))
    p = {k: np.array(getattr(check, k)) for k in btt.NAMES}
    y_smooth = ys[0] * 0.9 + 0.1 / C
    check.train_step(xs[0], 0, ys[0], 0.01, QVR=qvr, y_true_smooth=y_smooth[None])
    btt.numpy_step(p, xs[0], y_smooth, 0.01, qvr)
    for k in btt.NAMES:
        check_close(f"attention step, {k}", getattr(check, k), p[k], rtol=1e-9, atol=1e-12)
    start = {k: np.array(getattr(check, k)) for k in btt.NAMES}

    def run():
        prm = {k: a.copy() for k, a in start.items()}
        for e in range(ATTN_EPOCHS):
            for ids, y in zip(xs, ys):
                btt.numpy_step(prm, ids, y * 0.9 + 0.1 / C, 0.01, qvr)
    return run


def lstm_step(W, b, Wy, by, x, target, lr, amr, max_norm=5.0):
    """One recurrent training step on one sequence (x: (T,), one input per step):
    forward through the cell and the linear head, squared error on the last
    step's output, backpropagation through time, global-norm clipping, update."""
    H = b.size // 4
    Wx, Wh = W[:, :1], W[:, 1:]
    T = x.size
    xz = x.reshape(T, 1) @ Wx.T + b
    hs, xh = np.zeros((T, H)), np.zeros((T, 1 + H))
    gates, cprev, tcs = np.zeros((T, 4 * H)), np.zeros((T, H)), np.zeros((T, H))
    h, c = np.zeros(H), np.zeros(H)
    for t in range(T):
        xh[t, 0], xh[t, 1:] = x[t], h
        cprev[t] = c
        z = Wh @ h + xz[t]
        f, i, o = (1.0 / (1.0 + np.exp(-z[k * H:(k + 1) * H])) for k in (0, 1, 3))
        g = np.tanh(z[2 * H:3 * H])
        c = np.clip(f * c + i * g, -10.0, 10.0)
        tc = np.tanh(c)
        h = o * tc
        gates[t, :H], gates[t, H:2 * H], gates[t, 2 * H:3 * H], gates[t, 3 * H:] = f, i, g, o
        tcs[t], hs[t] = tc, h
    preds = hs @ Wy.T + by
    d = preds[-1, :1] - target[:1]
    loss = (1.0 - amr) * float(d @ d)
    dp = np.zeros_like(preds)
    dp[-1, :1] = d / (1 + 1e-8)
    dWy, dby = dp.T @ hs, dp.sum(axis=0)
    dhs = dp @ Wy
    dz = np.zeros((T, 4 * H))
    dh, dc = np.zeros(H), np.zeros(H)
    for t in range(T - 1, -1, -1):
        f, i, g, o = gates[t, :H], gates[t, H:2 * H], gates[t, 2 * H:3 * H], gates[t, 3 * H:]
        dht = dhs[t] + dh
        tc = tcs[t]
        dcn = dht * o * (1 - tc * tc) + dc
        dc = dcn * f
        dz[t, :H] = dcn * cprev[t] * f * (1 - f)
        dz[t, H:2 * H] = dcn * g * i * (1 - i)
        dz[t, 2 * H:3 * H] = dcn * i * (1 - g * g)
        dz[t, 3 * H:] = dht * tc * o * (1 - o)
        dh = Wh.T @ dz[t]
    dW, db = dz.T @ xh, dz.sum(axis=0)
    total = np.sqrt(np.vdot(dW, dW) + np.vdot(db, db) + np.vdot(dWy, dWy) + np.vdot(dby, dby))
    coef = max_norm / (total + 1e-6)
    if coef < 1.0:
        dW, db, dWy, dby = dW * coef, db * coef, dWy * coef, dby * coef
    W -= lr * dW
    b -= lr * db
    Wy -= lr * dWy
    by -= lr * dby
    return loss


def recurrent_reference(X, targets, lr, amr):
    """The recurrent fit's epochs in NumPy (80 % of the samples, one step each),
    checked against LSTMNetwork.train_step on the pipeline's network sizes."""
    net = V.LSTMNetwork(None, 1, 32, 1, seed=5)
    with quiet():
        net.forward(X[0].reshape(-1, 1))
    start = [np.array(a) for a in (net.cell.W, net.cell.b, net.Wy, net.by)]
    with quiet():
        net.train_step(X[0].reshape(-1, 1), targets[:1], lr=lr, AMR=amr, log_grad_health=False)
    mine = [a.copy() for a in start]
    lstm_step(*mine, X[0], targets[:1], lr, amr)
    for name, o, r in zip(("W", "b", "Wy", "by"), (net.cell.W, net.cell.b, net.Wy, net.by), mine):
        check_close(f"recurrent step, {name}", o, r, rtol=1e-9, atol=1e-12)
    n_train = int(0.8 * len(X))

    def run():
        prm = [a.copy() for a in start]
        for _ in range(LSTM_EPOCHS):
            for j in range(n_train):
                lstm_step(*prm, X[j], targets[j:j + 1], lr, amr)
    return run


def dense_reference(X, Y):
    """bench_mlp's NumPy epoch on the road's feature rows, checked against MLP.train."""
    H = X.shape[1] * C // 2

    def build():
        net = V.MLP()
        net.add(V.Dense(X, X.shape[1], H, activation="relu"))
        net.add(V.Dense(X, H, C, activation="relu"))
        return net

    proto = build()
    start = [np.array(a) for L in proto.layers for a in (L.W, L.b)]
    with quiet():
        proto.train(X, Y, epochs=1, verbose=False)
    a, s = proto.temp_QVR_sample, proto.temp_anisotropy_sample
    perf = a * s + 2.5e-6 + (1 - a) + 2.5e-6 + 1e-5 + 1e-5
    check = build()
    for L, (W, b) in zip(check.layers, (start[:2], start[2:])):
        L.W[...] = W
        L.b[...] = b
    with quiet():
        check.train(X, Y, epochs=20, verbose=False)
    mine = [np.array(a) for L in check.layers for a in (L.W, L.b)]
    for name, o, r in zip(("W1", "b1", "W2", "b2"), mine, bench_mlp.numpy_train(X, Y, start, 20, perf)):
        check_close(f"dense epoch, {name}", o, r, rtol=1e-9, atol=1e-12)
    return lambda: bench_mlp.numpy_train(X, Y, start, MLP_EPOCHS, perf)


def run():
    texts, labels = labelled(N)
    pairs = list(zip(texts, labels))

    probe = pipeline(texts, labels)
    with quiet() as out:
        probe.transformer_utilities(datasets=pairs, rules=[])
    if "🎉 All Model Trained!" not in out.getvalue() or "[=] Transformer Training allowed" not in out.getvalue():
        raise SystemExit("transformer_utilities did not take the training path with the classifier; not timing")
    sk = TfidfVectorizer(max_features=70)
    ref_rows = sk.fit_transform(texts).toarray()
    check_close("tfidf rows", probe.tfidf.transform(texts).toarray(), ref_rows)
    index = {c: i for i, c in enumerate(sorted(set(labels)))}
    Y = np.eye(C)[[index[c] for c in labels]]
    attention = attention_reference(N)
    dense = dense_reference(ref_rows, Y)
    targets = np.random.default_rng(1).uniform(0.001, 1.0, size=N)
    fit = recurrent_reference(ref_rows, targets, 0.05, 0.6)
    # Our own fit of the same size, to tell the set-up's fit from its other work.
    engine = V.LSTMEngine(probe, V.LSTMNetwork(probe, 1, 32, 1), dropout=0.1, n_samples=50)
    t0 = time.perf_counter()
    with quiet():
        engine.fit_stm(ref_rows[..., None], targets, epochs=LSTM_EPOCHS, lr=0.05)
    our_fit = time.perf_counter() - t0
    rest_of_setup = max(probe.marks["recurrent_end"] - probe.marks["recurrent"] - our_fit, 0.0)

    repeats = 3
    pipes = iter([pipeline(texts, labels) for _ in range(repeats + 1)])
    used = []

    def ours():
        p = next(pipes)
        with quiet():
            p.transformer_utilities(datasets=pairs, rules=[])
        used.append(p)

    parts = []

    def reference():
        t0 = time.perf_counter()
        TfidfVectorizer(max_features=70).fit_transform(texts).toarray()
        t1 = time.perf_counter()
        attention()
        t2 = time.perf_counter()
        dense()
        t3 = time.perf_counter()
        fit()
        t4 = time.perf_counter()
        # The set-up's other work (sizing the Monte-Carlo passes, calibration,
        # the report) counts with our own time.
        _spin(rest_of_setup)
        parts.append((t1 - t0, t2 - t1, t3 - t2, t4 - t3))

    t = interleaved({"ours": ours, "ref": reference}, repeats=repeats)
    shares = []
    for p in used[1:]:
        m = p.marks
        shares.append((m["attention_end"] - m["attention"], m["recurrent"] - m["dense"],
                       m["recurrent_end"] - m["recurrent"]))
    a, d, r = np.median(np.array(shares), axis=0)
    total = t["ours"][1]
    ra, rd, rf = (np.median(np.array(parts)[:, k]) for k in (1, 2, 3))
    note = (f"shares of ours: attention {a / total:.0%} ({ra / a:.1f}x), dense {d / total:.0%} ({rd / d:.1f}x), "
            f"recurrent set-up {r / total:.0%} ({(rf + rest_of_setup) / r:.1f}x; its fit {our_fit:.2f} s against "
            f"NumPy {rf:.2f} s, the rest our own time on both sides), other {(total - a - d - r) / total:.0%}")
    row("training road", f"transformer_utilities, {N} titles", t["ours"], t["ref"], "NumPy road", aim=8, note=note)


def _spin(seconds):
    """Stands for the recurrent set-up's work beyond its fit on the reference side: our own measured time."""
    end = time.perf_counter() + max(seconds, 0.0)
    while time.perf_counter() < end:
        pass


if __name__ == "__main__":
    main_guard(run)
