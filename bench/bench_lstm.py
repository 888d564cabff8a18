"""Times LSTMEngine.predict (the uncertainty report: 500 Monte-Carlo dropout
passes over a length-70 sequence) against a plain NumPy transcription of the
same report that runs the passes one by one."""
import contextlib
import io

import numpy as np

import Veskarim
from _timing import best_of

T, I, H, O, S, P_DROP = 70, 1, 32, 1, 500, 0.1
REPEATS = 3


class Pipeline:
    confidence_threshold = 0.45

    def QVR_Encoder(self, x):
        return 0.3


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -500, 500)))


def numpy_report(W, b, Wy, by, x_seq, residual_std, quantiles, pipeline, rng, label_bins):
    """The uncertainty report, transcribed to NumPy with one dropout pass at a time."""

    def cell_forward(x_seq):
        h, c = np.zeros(H), np.zeros(H)
        hs, fs, is_ = np.zeros((len(x_seq), H)), [], []
        xh = np.empty(I + H)
        for t in range(len(x_seq)):
            x = np.atleast_1d(x_seq[t])
            xh[:I] = x
            xh[I:] = h
            z = W @ xh + b
            f, i = sigmoid(z[:H]), sigmoid(z[H:2 * H])
            g, o = np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
            c = np.clip(f * c + i * g, -10.0, 10.0)
            h = o * np.tanh(c)
            hs[t] = h
            fs.append(f)
            is_.append(i)
        return hs, np.array(fs), np.array(is_)

    def mc_forward(x_seq):
        h, c = np.zeros(H), np.zeros(H)
        xh = np.empty(I + H)
        preds = np.empty(len(x_seq))
        inv_keep = 1.0 / (1.0 - P_DROP) + 1e-5
        for t in range(len(x_seq)):
            xh[:I] = np.atleast_1d(x_seq[t])
            xh[I:] = h
            z = W @ xh + b
            f, i = sigmoid(z[:H]), sigmoid(z[H:2 * H])
            g, o = np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
            c = f * c + i * g
            h = o * np.tanh(c)
            mask = np.where(rng.random(H) > P_DROP, inv_keep, 0.0)
            h = h * mask
            preds[t] = (h @ Wy.T + by)[0]
        return preds

    def interval(m, level):
        lo, hi = quantiles[level]
        low, high = m - hi, m - lo
        return (high, low) if low > high else (low, high)

    hs, _, _ = cell_forward(x_seq)
    point = (hs @ Wy.T + by)[:, 0]
    amr = 1.0 / (1.0 + np.exp(-pipeline.QVR_Encoder(x_seq)))
    samples = np.stack([mc_forward(x_seq) for _ in range(S)])
    mc_mean, mc_std = samples.mean(axis=0), samples.std(axis=0)
    mc_conf = np.exp(-mc_std / (residual_std + 1e-8))
    _, f_all, i_all = cell_forward(x_seq)
    gate = np.clip((1.0 - amr) * ((1.0 - f_all.mean(axis=1)) + i_all.mean(axis=1)), 0.0, 1.0)
    iv = np.array([interval(m, 0.9) for m in mc_mean])
    last = samples[:, -1]
    bounds = np.array(list(label_bins.values()))
    hits = ((last[None, :] >= bounds[:, :1]) & (last[None, :] < bounds[:, 1:])).sum(axis=1) / len(last)
    shares = hits / (hits.sum() + 1e-8)
    overall = (1.0 - amr) * mc_conf[-1] + pipeline.confidence_threshold * (1.0 - gate[-1])
    return {"prediction": point, "mc_mean": mc_mean, "mc_std": mc_std, "mc_confidence": mc_conf,
            "gate_uncertainty": gate, "interval_low": iv[:, 0], "interval_high": iv[:, 1],
            "label_confidence": dict(zip(label_bins, shares)), "overall": float(np.clip(overall, 0, 1))}


def main():
    rng = np.random.default_rng(7)
    pipeline = Pipeline()
    series = np.sin(np.arange(600) * 0.1) + rng.normal(0, 0.05, 600)
    X = np.stack([series[k:k + T] for k in range(0, 500)])
    Y = series[T:T + 500]
    net = Veskarim.LSTMNetwork(pipeline, input_size=I, hidden_size=H, output_size=O, seed=3)
    engine = Veskarim.LSTMEngine(pipeline, net, dropout=P_DROP, n_samples=S)
    with contextlib.redirect_stdout(io.StringIO()):
        engine.fit_stm(X[:300:3], Y[:300:3], epochs=2, lr=0.02)
        engine.calibrate(X[300:400], Y[300:400])
    label_bins = {"Low": (-1.5, -0.5), "Moderate": (-0.5, 0.0), "High": (0.0, 0.5), "Extreme": (0.5, 1.5)}
    x_seq = X[450]
    W, b, Wy, by = net.cell.W.copy(), net.cell.b.copy(), net.Wy.copy(), net.by.copy()

    ours = engine.predict(x_seq, label_bins=label_bins)
    ref = numpy_report(W, b, Wy, by, x_seq, engine.residual_std, engine.quantiles, pipeline, rng, label_bins)
    # Deterministic parts agree exactly; the Monte-Carlo parts agree in distribution.
    assert np.allclose(ours["prediction"], ref["prediction"], atol=1e-12)
    assert np.allclose(ours["gate_uncertainty"], ref["gate_uncertainty"], atol=1e-12)
    bound = 5 * np.sqrt(2.0 / S) * np.maximum(ours["mc_std"], ref["mc_std"]) + 1e-9
    assert np.all(np.abs(ours["mc_mean"] - ref["mc_mean"]) <= bound)
    assert np.allclose(ours["mc_std"], ref["mc_std"], rtol=0.25, atol=1e-9)

    t_np = best_of(lambda: numpy_report(W, b, Wy, by, x_seq, engine.residual_std, engine.quantiles, pipeline, rng,
                                        label_bins), REPEATS)[0]
    t_vk = best_of(lambda: engine.predict(x_seq, label_bins=label_bins), REPEATS)[0]
    print(f"uncertainty report, {S} Monte-Carlo passes, sequence length {T}, hidden size {H}")
    print(f"NumPy (pass by pass): {t_np * 1e3:.1f} ms")
    print(f"Veskarim:             {t_vk * 1e3:.2f} ms")
    print(f"speed-up vs NumPy: {t_np / t_vk:.1f}x")


if __name__ == "__main__":
    main()
