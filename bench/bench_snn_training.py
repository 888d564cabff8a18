"""Times train_snn_network (20 epochs on scikit-learn's digits, the standard
64-64-10 network) against a NumPy transcription of its epochs (bench/_snn_numpy.py:
the same split, one generator drawing the weights, minibatch orders, Poisson
spikes and dropout masks in the same order, Adam, clipping, homeostasis and the
evaluation of both parts), and checks that the first epoch's loss and accuracies
agree. Threads per side come from the environment (bench/run.py runs both settings).
Then times stdp_pretrain (200 steps, batch 32, 64 inputs and hidden units)."""

import contextlib
import io
import re

import numpy as np
from sklearn.datasets import load_digits

import Veskarim as V
from _snn_numpy import NumpySNN
from _harness import interleaved, main_guard, row

EPOCHS, T, BATCH, REPEATS = 20, 20, 32, 3


def numpy_driver(X, y, seed=0, epochs=EPOCHS):
    rng = np.random.default_rng(seed)
    with contextlib.redirect_stdout(io.StringIO()):
        X_tr, X_te, y_tr, y_te, _, _ = V._prepare_train_val_split(X=X, y=y, random_state=42)
    limit = np.sqrt(1.0 / 64)
    W1 = rng.uniform(-limit, limit, (64, 64))
    W2 = rng.uniform(-limit, limit, (64, 10))
    ref = NumpySNN(W1, np.zeros(64), W2, np.zeros(10), rng, weight_decay=1e-5)
    lines = []
    for epoch in range(1, epochs + 1):
        idx = np.arange(len(X_tr))
        rng.shuffle(idx)
        losses = []
        for s in range(0, len(idx), BATCH):
            sel = idx[s : s + BATCH]
            spikes = (rng.random((T, len(sel), 64)) < np.clip(X_tr[sel], 0, 1)).astype(np.float64)
            losses.append(ref.train_step(spikes, y_tr[sel])[0])
        ref.homeostasis()
        te = (rng.random((T,) + X_te.shape) < np.clip(X_te, 0, 1)).astype(np.float64)
        tr = (rng.random((T,) + X_tr.shape) < np.clip(X_tr, 0, 1)).astype(np.float64)
        acc_te = np.mean(ref.predict(te)[0] == y_te)
        acc_tr = np.mean(ref.predict(tr)[0] == y_tr)
        lines.append((np.mean(losses), acc_tr * 100, acc_te * 100, ref.thr))
    return lines


def main():
    X, y = load_digits(return_X_y=True)
    X = X / 16.0

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        V.train_snn_network(X, y, epochs=1)
    first = re.search(r"train_loss=(\S+)  train_acc=(.{5}) \|\| test_acc=(.{5})% \|\| hidden_threshold=(\S+)", out.getvalue())
    ref = numpy_driver(X, y, epochs=1)[0]
    assert float(first.group(1)) == round(ref[0], 4), (first.group(0), ref)
    assert (float(first.group(2)), float(first.group(3))) == (round(ref[1], 1), round(ref[2], 1)), (first.group(0), ref)

    def run_vk():
        with contextlib.redirect_stdout(io.StringIO()):
            V.train_snn_network(X, y, epochs=EPOCHS)

    t = interleaved({"ours": run_vk, "ref": lambda: numpy_driver(X, y)}, repeats=REPEATS)
    row("SNN training driver", f"train_snn_network, {EPOCHS} epochs on digits, batch {BATCH}, T={T}, 64-64-10",
        t["ours"], t["ref"], "NumPy")

    layer = V.LIFDenseLayer(64, 64, decay=0.95, threshold=0.1, rng=np.random.default_rng(0))
    enc = V.PoissonEncoder(T, rng=np.random.default_rng(1))
    t = interleaved({"ours": lambda: V.stdp_pretrain(layer, enc, X, np.random.default_rng(2))}, repeats=1,
                    warmup=0)["ours"][0]
    print(f"stdp_pretrain, 200 steps of batch 32 (64 -> 64, T={T}): {t * 1e3:.1f} ms")


if __name__ == "__main__":
    main_guard(main)
