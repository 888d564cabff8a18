"""A spiking classifier built by hand from the layers learns scikit-learn's digits."""
import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import Veskarim as V


def test_hand_built_network_learns_digits():
    X, y = load_digits(return_X_y=True)
    X = X / 16.0
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    rng = np.random.default_rng(0)
    hidden = V.LIFDenseLayer(64, 64, decay=0.95, threshold=0.1, rng=rng)
    net = V.SNNNetwork([hidden, V.SpikeDropout(0.2, rng=rng), V.ReadoutLayer(64, 10, decay=0.95, rng=rng)], rng=rng)
    enc = V.PoissonEncoder(20, rng=rng)
    opt = V.Adam(lr=0.002, weight_decay=1e-5)
    homeostasis = V.ThresholdHomeostasis(target_rate=0.15)
    for _ in range(4):
        order = rng.permutation(len(X_tr))
        for start in range(0, len(order), 32):
            rows = order[start : start + 32]
            loss, _ = net.train_step(enc.encode(X_tr[rows]), y_tr[rows], opt, max_grad_norm=5.0)
        homeostasis.step(net.layers)
    preds, _ = net.predict(enc.encode(X_te))
    assert np.isfinite(loss)
    assert (preds == y_te).mean() >= 0.9
