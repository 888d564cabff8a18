"""One transformer_utilities call on 1,000 window titles (the training path:
TF-IDF rows, the attention classifier for one epoch, the dense network for
200 epochs, the recurrent set-up for one epoch, the weights stored) against the
same road in NumPy as a competent user would write it, reusing the model
benchmarks' transcriptions: scikit-learn's TfidfVectorizer for the rows, the
dense network's epoch of bench_mlp and the attention step of
bench_transformer_train (4 heads, one step per sequence). The recurrent set-up
has no NumPy transcription yet: its time is our own on both sides, so the ratio
is a lower bound. Each model's share of our call is printed beside it."""
import time

import numpy as np
from sklearn.feature_extraction.text import TfidfVectorizer

import Veskarim as V
import bench_mlp
import bench_transformer_train as btt
from _harness import check_close, interleaved, main_guard, quiet, row
from bench_tfidf import titles

N, C, MLP_EPOCHS, ATTN_EPOCHS, LSTM_EPOCHS = 1000, 4, 200, 1, 1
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
    recurrent = probe.marks["recurrent_end"] - probe.marks["recurrent"]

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
        _spin(recurrent)
        parts.append((t1 - t0, t2 - t1, t3 - t2))

    t = interleaved({"ours": ours, "ref": reference}, repeats=repeats)
    shares = []
    for p in used[1:]:
        m = p.marks
        shares.append((m["attention_end"] - m["attention"], m["recurrent"] - m["dense"],
                       m["recurrent_end"] - m["recurrent"]))
    a, d, r = np.median(np.array(shares), axis=0)
    total = t["ours"][1]
    ra, rd = np.median(np.array(parts)[:, 1]), np.median(np.array(parts)[:, 2])
    note = (f"shares of ours: attention {a / total:.0%} ({ra / a:.1f}x), dense {d / total:.0%} ({rd / d:.1f}x), "
            f"recurrent {r / total:.0%} (its own time on both sides), rest {(total - a - d - r) / total:.0%}")
    row("training road", f"transformer_utilities, {N} titles", t["ours"], t["ref"], "NumPy road", aim=8, note=note)


def _spin(seconds):
    """Stands for the recurrent set-up on the reference side: our own measured time."""
    end = time.perf_counter() + max(seconds, 0.0)
    while time.perf_counter() < end:
        pass


if __name__ == "__main__":
    main_guard(run)
