"""MLP.train (full-batch epochs, the pipeline's two-layer shape 70 -> 70*c/2 -> c)
against the same training step written as a competent NumPy user would: BLAS
products, in-place elementwise steps, no gradient that is not used. Both start
from the same weights and must end with the same weights before timing."""
import numpy as np

import Veskarim as V
from _harness import check_close, interleaved, main_guard, one_thread_clock, quiet, row, settle_time

D, C = 70, 2
# rows -> (epochs per timed run, aim)
CASES = {2000: (50, 1.5), 200: (300, 3), 32: (1000, 4), 8: (1000, 4)}


def numpy_train(X, Y, params, epochs, perf, lr=0.1):
    """The network's epoch: forward, softmax cross-entropy gradient, a clipped plain
    step in each layer (with the bias shift), then Adam (clip 5, decay 1e-4) on
    the first layer's clipped gradients."""
    W1, b1, W2, b2 = (p.copy() for p in params)
    m = [np.zeros_like(W1), np.zeros_like(b1)]
    v = [np.zeros_like(W1), np.zeros_like(b1)]
    n = X.shape[0]
    shift = (1.0 + perf) * 1e-5

    def clipped_step(W, b, dW, db):
        norm = np.sqrt(np.vdot(dW, dW) + np.vdot(db, db))
        if norm > 1.0:
            s = 1.0 / (norm + 1e-5)
            dW *= s
            db *= s
        W -= lr * dW
        b -= lr * db + shift

    for t in range(1, epochs + 1):
        z1 = X @ W1
        z1 += b1
        a1 = np.maximum(z1, 0.0)
        z2 = a1 @ W2
        z2 += b2
        e = np.maximum(z2, 0.0)
        e -= e.max(axis=1, keepdims=True)
        np.exp(e, out=e)
        e /= e.sum(axis=1, keepdims=True)
        dz2 = e - Y
        dz2 *= (z2 > 0) / n
        dW2 = a1.T @ dz2
        db2 = dz2.sum(axis=0, keepdims=True)
        dz1 = dz2 @ W2.T
        clipped_step(W2, b2, dW2, db2)
        dz1 *= z1 > 0
        dW1 = X.T @ dz1
        db1 = dz1.sum(axis=0, keepdims=True)
        clipped_step(W1, b1, dW1, db1)
        bc1, bc2 = 1 - 0.9 ** t, 1 - 0.999 ** t
        for k, (prm, g) in enumerate(((W1, dW1), (b1, db1))):
            gn = np.sqrt(np.vdot(g, g))
            if gn > 5.0:
                g *= 5.0 / gn
            prm *= 1.0 - 0.001 * 1e-4
            m[k] *= 0.9
            m[k] += 0.1 * g
            v[k] *= 0.999
            v[k] += 0.001 * g * g
            prm -= (0.001 / bc1) * m[k] / (np.sqrt(v[k] / bc2) + 1e-8)
    return W1, b1, W2, b2


def data(n):
    rng = np.random.default_rng(n)
    centers = rng.normal(scale=3.0, size=(C, D))
    labels = np.arange(n) % C
    X = centers[labels] + rng.normal(size=(n, D))
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    return X, np.eye(C)[labels]


def build(X):
    H = D * C // 2
    net = V.MLP()
    net.add(V.Dense(X, D, H, activation="relu"))
    net.add(V.Dense(X, H, C, activation="relu"))
    return net


def weights(net):
    return [np.array(a) for L in net.layers for a in (L.W, L.b)]


def blas_peak():
    """FLOP/s of a large square product through NumPy's BLAS at this thread count:
    the practical peak an epoch's products can reach."""
    a = np.random.default_rng(1).normal(size=(1536, 1536))
    best = min(interleaved({"peak": lambda: a @ a}, repeats=5)["peak"])
    return 2 * 1536 ** 3 / best


def epoch_flops(n):
    H = D * C // 2
    # forward X@W1, a1@W2; backward a1^T dz2, dz2 W2^T, X^T dz1
    return 2 * n * (D * H + H * C + H * C + C * H + D * H)


def run():
    peak = blas_peak()
    for n, (epochs, aim) in CASES.items():
        X, Y = data(n)
        proto = build(X)
        start = weights(proto)

        def fresh():
            net = build(X)
            for L, (W, b) in zip(net.layers, (start[:2], start[2:])):
                L.W[...] = W
                L.b[...] = b
            return net

        # The bias shift follows the network's performance score from its data
        # measures; read them from a one-epoch run.
        probe = fresh()
        with quiet():
            probe.train(X, Y, epochs=1, verbose=False)
        a, s = probe.temp_QVR_sample, probe.temp_anisotropy_sample
        perf = a * s + 2.5e-6 + (1 - a) + 2.5e-6 + 1e-5 + 1e-5

        check = fresh()
        with quiet():
            check.train(X, Y, epochs=20, verbose=False)
        for name, o, r in zip(("W1", "b1", "W2", "b2"), weights(check), numpy_train(X, Y, start, 20, perf)):
            check_close(f"MLP.train {n} rows, {name}", o, r, rtol=1e-9, atol=1e-12)

        # Networks are built before the clock starts (building shapes the
        # weights from the data, which is not part of training).
        repeats = 5
        nets = iter([fresh() for _ in range(repeats + 1)])

        def ours():
            net = next(nets)
            with quiet():
                net.train(X, Y, epochs=epochs, verbose=False)

        t = interleaved({"ours": ours, "ref": lambda: numpy_train(X, Y, start, epochs, perf)}, repeats=repeats,
                        clock=one_thread_clock(), settle=settle_time())
        per_epoch = {k: (v[0] / epochs, v[1] / epochs) for k, v in t.items()}
        rate = epoch_flops(n) / per_epoch["ours"][0]
        row("MLP.train", f"{n} x {D}, per epoch", per_epoch["ours"], per_epoch["ref"], "NumPy", aim=aim,
            note=f"{rate / 1e9:.1f} GFLOP/s, {rate / peak:.0%} of BLAS peak {peak / 1e9:.0f}")


if __name__ == "__main__":
    main_guard(run)
