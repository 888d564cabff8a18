"""Times the spiking network model: epochs of SNNNetwork.train_step (batch 32, 20
time steps, 64-64-10, Adam, clipping at 5) and predict on 1,500 rows, against
the same network written in NumPy (bench/_snn_numpy.py). Both sides start from
the same weights and draw the same dropout masks; the first losses and the
predictions are checked equal before timing. Threads per side come from the
environment (bench/run.py runs one thread each and all threads each)."""

import numpy as np
from sklearn.datasets import load_digits

import Veskarim as V
from _snn_numpy import NumpySNN
from _harness import interleaved, main_guard, row

T, BATCH, HIDDEN, CLASSES, PREDICT_ROWS, REPEATS = 20, 32, 64, 10, 1500, 5


def build(seed=0):
    rng = np.random.default_rng(seed)
    hidden = V.LIFDenseLayer(64, HIDDEN, decay=0.95, threshold=0.1, rng=rng)
    readout = V.ReadoutLayer(HIDDEN, CLASSES, decay=0.95, rng=rng)
    return hidden, readout


def main():
    X, y = load_digits(return_X_y=True)
    X = X / 16.0
    enc = V.PoissonEncoder(T, rng=np.random.default_rng(1))
    order = np.random.default_rng(2).permutation(len(X))
    batches = [(enc.encode(X[order[s : s + BATCH]]), y[order[s : s + BATCH]]) for s in range(0, len(X), BATCH)]
    predict_spikes = enc.encode(X[:PREDICT_ROWS])

    def fresh():
        hidden, readout = build()
        net = V.SNNNetwork([hidden, V.SpikeDropout(0.2, rng=np.random.default_rng(7)), readout])
        ref = NumpySNN(hidden.W, hidden.b, readout.W, readout.b, np.random.default_rng(7))
        return net, V.Adam(lr=0.002), ref

    net, opt, ref = fresh()
    for x, labels in batches[:3]:
        l_vk = net.train_step(x, labels, opt, max_grad_norm=5.0)[0]
        l_np = ref.train_step(x, labels)[0]
        assert abs(l_vk - l_np) <= 1e-9 * abs(l_np), (l_vk, l_np)
    p_vk, z_vk = net.predict(predict_spikes)
    p_np, z_np = ref.predict(predict_spikes)
    assert np.allclose(z_vk, z_np, rtol=1e-9, atol=1e-12) and (p_vk == p_np).mean() > 0.999

    def epoch_vk():
        for x, labels in batches:
            net.train_step(x, labels, opt, max_grad_norm=5.0)

    def epoch_np():
        for x, labels in batches:
            ref.train_step(x, labels)

    t = interleaved({"ours": epoch_vk, "ref": epoch_np}, repeats=REPEATS)
    row("SNN training", f"one epoch, {len(batches)} batches of {BATCH}, T={T}, 64-{HIDDEN}-{CLASSES}", t["ours"],
        t["ref"], "NumPy")
    t = interleaved({"ours": lambda: net.predict(predict_spikes), "ref": lambda: ref.predict(predict_spikes)},
                    repeats=REPEATS)
    row("SNN predict", f"{PREDICT_ROWS} rows, T={T}", t["ours"], t["ref"], "NumPy")

if __name__ == "__main__":
    main_guard(main)
