"""The weighted ensemble's dynamic, meta and attention-weighted combinations of
1,000 samples (3 classes from each of the three models, attention weights of 4
heads over 16 positions) against NumPy: the same computation vectorised over the
samples as a competent NumPy user would write it (checked equal first), and the
per-sample loop as the methods describe it, shown beside for reference."""
import os
import tempfile

import numpy as np

import Veskarim as V
from _harness import check_close, interleaved, main_guard, quiet, row

B, C, H, S = 1000, 3, 4, 16
THR = 0.45


# The pipeline's QVR score of the meta-feature table; both sides call this one
# (the library's own encoder, as the pipeline's is).
qvr = V.GeometricWeightShaping(1, 1).QVR_Encoder


class Dense:
    pred_counts = np.array([3.0, 5.0, 4.0])


class Pipeline:
    confidence_threshold = THR
    model3 = Dense()

    def QVR_Encoder(self, x):
        return qvr(x)


def align(X, width):
    Z = np.zeros((X.shape[0], width))
    Z[:, : X.shape[1]] = X
    return Z / (Z.sum(axis=1, keepdims=True) + 1e-8)


# ---- vectorised over the samples ----------------------------------------------------------------

def dynamic_vec(T, M, A, L, hint, mean_pc, thr=THR):
    width = max(T.shape[1], M.shape[1], L.shape[1])
    tr, mr, lr = align(T, width), align(M, width), align(L, width)
    tp, mp, lp = T.argmax(1), M.argmax(1), L.argmax(1)
    agr = np.where(tp == mp, 1.0, 0.3)
    Af = A.reshape(A.shape[0], -1)
    focus = Af.std(axis=1)
    growth = 1 / (1 + np.exp(-focus))
    g = np.abs(np.gradient(Af[:, :10], axis=1))
    m = g.mean(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        q = g.std(axis=1) / m + 1e-5
    aniso = np.where(m == 0, 0.0, np.where(np.isfinite(q), q, thr))
    tcf = growth + ((1 - focus) + growth) * aniso * focus
    mcf = 1 / (1 - np.sum(M * np.log(M + 1e-8), axis=1))
    tw, mw = tcf * (1 + agr) / 2, mcf * mean_pc * (1 + agr) / 2
    la = np.where((lp == tp) | (lp == mp), 1.0, thr)
    lw = hint * (1 + la) / 2
    tot = tw + mw + lw + 1e-8
    return (tw / tot)[:, None] * tr + (mw / tot)[:, None] * mr + (lw / tot)[:, None] * lr


def meta_vec(T, M, A, L, hint, thr=THR):
    tf = thr + 0.1
    width = max(T.shape[1], M.shape[1], L.shape[1])
    tr, mr, lr = align(T, width), align(M, width), align(L, width)
    agreement = (tr.argmax(1) == mr.argmax(1)).astype(float)
    Af = A.reshape(A.shape[0], -1)
    F = np.stack([tr.max(1), mr.max(1), lr.max(1), tr.std(1), mr.std(1), lr.std(1), agreement,
                  Af.std(1), Af.max(1)], axis=1)
    qs = 1.0 / (1.0 + np.exp(-qvr(F)))
    base = tf + qs * agreement
    first = F[:, 0] > F[:, 1]
    tw, mw = np.where(first, base, 1.0 - base), np.where(first, 1.0 - base, base)
    tp, mp, lp = T.argmax(1), M.argmax(1), L.argmax(1)
    la = np.where((lp == tp) | (lp == mp), 1.0, thr)
    lw = hint * (1.0 + la) / 2.0
    tot = tw + mw + lw + 1e-8
    return (tw / tot)[:, None] * tr + (mw / tot)[:, None] * mr + (lw / tot)[:, None] * lr


def anisotropy_vec(x, thr=THR):
    mags = np.sqrt(sum(g * g for g in np.gradient(x)))
    v = mags[np.isfinite(mags)]
    if v.size == 0:
        return 0.0
    a = v.std() / (v.mean() + 1e-5)
    return a if np.isfinite(a) else thr


def attention_vec(T, M, A, mean_pc):
    anisotropy_vec(A)  # measured once per call, as the method does
    width = max(T.shape[1], M.shape[1])
    Af = A.reshape(A.shape[0], -1)
    ent = -np.sum(Af * np.log(Af + 1e-8), axis=1) / np.log(Af.shape[1])
    tt = 1.0 - ent
    return tt[:, None] * align(T, width) + ((1.0 - tt) * mean_pc)[:, None] * align(M, width)


# ---- one sample at a time, as the methods describe it ------------------------------------------------

def row_align(r, width):
    z = np.zeros(width)
    z[: len(r)] = r
    return z / (z.sum() + 1e-8)


def dynamic_loop(T, M, A, L, hint, mean_pc, thr=THR):
    width = max(T.shape[1], M.shape[1], L.shape[1])
    Af = A.reshape(A.shape[0], -1)
    out = np.zeros((T.shape[0], width))
    for i in range(T.shape[0]):
        tr, mr, lr = row_align(T[i], width), row_align(M[i], width), row_align(L[i], width)
        tp, mp, lp = T[i].argmax(), M[i].argmax(), L[i].argmax()
        agr = 1.0 if tp == mp else 0.3
        a = Af[i]
        focus = a.std()
        growth = 1 / (1 + np.exp(-focus))
        g = np.abs(np.gradient(a[:10]))
        aniso = 0.0 if g.mean() == 0 else g.std() / g.mean() + 1e-5
        tcf = growth + ((1 - focus) + growth) * aniso * focus
        mcf = 1 / (1 - np.sum(M[i] * np.log(M[i] + 1e-8)))
        tw, mw = tcf * (1 + agr) / 2, mcf * mean_pc * (1 + agr) / 2
        lw = hint * (1 + (1.0 if lp in (tp, mp) else thr)) / 2
        tot = tw + mw + lw + 1e-8
        out[i] = tw / tot * tr + mw / tot * mr + lw / tot * lr
    return out


def attention_loop(T, M, A, mean_pc):
    anisotropy_vec(A)
    width = max(T.shape[1], M.shape[1])
    out = np.zeros((T.shape[0], width))
    for i in range(T.shape[0]):
        a = A[i].ravel()
        tt = 1.0 - (-np.sum(a * np.log(a + 1e-8)) / np.log(a.size))
        out[i] = tt * row_align(T[i], width) + (1.0 - tt) * mean_pc * row_align(M[i], width)
    return out


def main():
    rng = np.random.default_rng(7)
    T, M, L = (rng.dirichlet(np.ones(C), B) for _ in range(3))
    A = rng.dirichlet(np.ones(S), (B, H, S))
    hint, mean_pc = 0.6, float(Dense.pred_counts.mean())
    os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp()  # the predictor's store file goes there
    pipe = Pipeline()
    with quiet():
        ens = V.WeightedEnsemblePredictor(pipe, None, "bench")

    cases = {
        "dynamic": (lambda: ens._dynamic_weighted_ensemble(T, M, A, None, lstm_probs=L, lstm_weight_hint=hint),
                    lambda: dynamic_vec(T, M, A, L, hint, mean_pc),
                    lambda: dynamic_loop(T, M, A, L, hint, mean_pc)),
        "meta": (lambda: ens._meta_ensemble(T, M, A, None, lstm_probs=L, lstm_weight_hint=hint),
                 lambda: meta_vec(T, M, A, L, hint), None),
        "attention": (lambda: ens._attention_weighted_ensemble(T, M, A),
                      lambda: attention_vec(T, M, A, mean_pc),
                      lambda: attention_loop(T, M, A, mean_pc)),
    }
    for name, (ours, ref, loop) in cases.items():
        with quiet():
            check_close(name, ours(), ref(), rtol=1e-10, atol=1e-13)
            if loop:
                check_close(name + " (loop)", loop(), ref(), rtol=1e-10, atol=1e-13)
        with quiet():
            t = interleaved({"ours": ours, "ref": ref}, repeats=15, warmup=2)
        row("ensemble", f"{name}, {B} samples", t["ours"], t["ref"], "numpy", aim=5)
        if loop:
            with quiet():
                tl = interleaved({"ours": ours, "loop": loop}, repeats=3, warmup=1)
            row("ensemble", f"{name}, {B} samples (per-sample loop)", tl["ours"], tl["loop"], "loop")


if __name__ == "__main__":
    main_guard(main)
