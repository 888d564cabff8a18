"""Times mc_confidence (20 passes over 1,000 digits rows, a trained 64-64-10
network, Poisson spikes, dropout on) against NumPy looping the passes with each
pass vectorised (bench/_snn_numpy.py), the same draws on both sides and the
records checked equal first; threads per side from the environment (bench/run.py
runs one thread each and all threads each). Then the calibration measures (expected_calibration_error and
reliability_diagram_data) on 100,000 rows against NumPy's one-pass form built on
bincount."""

import numpy as np
from scipy.special import softmax
from sklearn.datasets import load_digits

import Veskarim as V
from _snn_numpy import NumpySNN
from _harness import interleaved, main_guard, row

T, PASSES, ROWS, CAL_ROWS, BINS, REPEATS = 20, 20, 1000, 100_000, 10, 5


def trained_network(X, y):
    rng = np.random.default_rng(0)
    hidden = V.LIFDenseLayer(64, 64, decay=0.95, threshold=0.1, rng=rng)
    readout = V.ReadoutLayer(64, 10, decay=0.95, rng=rng)
    net = V.SNNNetwork([hidden, V.SpikeDropout(0.2, rng=rng), readout], rng=rng)
    enc, opt = V.PoissonEncoder(T, rng=rng), V.Adam(lr=0.002)
    for _ in range(2):
        for s in range(0, len(X), 32):
            net.train_step(enc.encode(X[s : s + 32]), y[s : s + 32], opt, max_grad_norm=5.0)
    return net, hidden, readout


def numpy_mc(ref, x, enc_rng):
    passes = []
    for _ in range(PASSES):
        spikes = (enc_rng.random((T,) + x.shape) < np.clip(x, 0, 1)).astype(np.float64)
        logits, _ = ref.forward(spikes, True)
        passes.append(softmax(logits, axis=1))
    stack = np.stack(passes)
    return stack.mean(axis=0), stack.std(axis=0)


def numpy_calibration(probs, labels, n_bins):
    conf, pred = probs.max(axis=1), probs.argmax(axis=1)
    correct = (pred == labels).astype(np.float64)
    edges = np.linspace(0.0, 1.0, n_bins + 1)
    ok = (conf >= 0.0) & (conf <= 1.0)
    ids = np.searchsorted(edges[1:-1], conf[ok])
    counts = np.bincount(ids, minlength=n_bins)
    sum_acc = np.bincount(ids, weights=correct[ok], minlength=n_bins)
    sum_conf = np.bincount(ids, weights=conf[ok], minlength=n_bins)
    with np.errstate(invalid="ignore", divide="ignore"):
        acc, cf = sum_acc / counts, sum_conf / counts
    ece = np.sum(np.abs(acc - cf)[counts > 0] * counts[counts > 0]) / len(labels)
    return ece, ((edges[:-1] + edges[1:]) / 2, acc, cf, counts)


def main():
    X, y = load_digits(return_X_y=True)
    X = X / 16.0
    net, hidden, readout = trained_network(X, y)
    x = X[:ROWS]

    def run_vk():
        return V.mc_confidence(net, V.PoissonEncoder(T, rng=np.random.default_rng(3)), x, n_samples=PASSES)

    def run_np():
        ref = NumpySNN(hidden.W, hidden.b, readout.W, readout.b, np.random.default_rng(4))
        return numpy_mc(ref, x, np.random.default_rng(3))

    net.layers[1].rng = np.random.default_rng(4)
    records = run_vk()
    mean, std = run_np()
    assert np.allclose([r["probs"] for r in records], mean, atol=1e-10)
    assert np.allclose([r["probs_std"] for r in records], std, atol=1e-10)

    t = interleaved({"ours": run_vk, "ref": run_np}, repeats=REPEATS)
    row("SNN mc_confidence", f"{PASSES} passes over {ROWS} rows, T={T}, 64-64-10", t["ours"], t["ref"], "NumPy")

    rng = np.random.default_rng(5)
    probs = softmax(rng.normal(size=(CAL_ROWS, 10)) * 2, axis=1)
    labels = rng.integers(0, 10, CAL_ROWS)
    ece, ref = numpy_calibration(probs, labels, BINS)
    assert abs(V.expected_calibration_error(probs, labels, BINS) - ece) < 1e-12
    for got, want in zip(V.reliability_diagram_data(probs, labels, BINS), ref):
        assert np.allclose(got, want, rtol=1e-12, equal_nan=True)

    def both_vk():
        V.expected_calibration_error(probs, labels, BINS)
        V.reliability_diagram_data(probs, labels, BINS)

    def both_np():
        numpy_calibration(probs, labels, BINS)
        numpy_calibration(probs, labels, BINS)

    t = interleaved({"ours": both_vk, "ref": both_np}, repeats=REPEATS)
    row("SNN calibration", f"ECE + reliability data, {CAL_ROWS} rows, {BINS} bins", t["ours"], t["ref"],
        "NumPy bincount")

if __name__ == "__main__":
    main_guard(main)
