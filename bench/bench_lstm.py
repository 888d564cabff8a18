"""LSTMEngine.predict (the uncertainty report: 500 Monte-Carlo dropout passes
over a length-70 sequence, hidden size 32) against the same report in NumPy
with the passes vectorised over the samples (one (S, H) state matrix, one
product per step) and the deterministic pass run once. Deterministic parts must
agree exactly, the Monte-Carlo parts in distribution."""
import numpy as np

import Veskarim
from _harness import interleaved, main_guard, one_thread_clock, quiet, row, settle_time

T, I, H, O, S, P_DROP = 70, 1, 32, 1, 500, 0.1


class Pipeline:
    confidence_threshold = 0.45

    def QVR_Encoder(self, x):
        return 0.3


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -500, 500)))


def numpy_report(W, b, Wy, by, x_seq, residual_std, quantiles, pipeline, rng, label_bins):
    Wx, Wh = W[:, :I], W[:, I:]
    xz = np.atleast_2d(x_seq).reshape(len(x_seq), I) @ Wx.T + b  # (T, 4H): the input part of every step

    # The deterministic pass, with the gate means kept for the uncertainty.
    h, c = np.zeros(H), np.zeros(H)
    hs, f_mean, i_mean = np.empty((T, H)), np.empty(T), np.empty(T)
    for t in range(T):
        z = xz[t] + Wh @ h
        f, i = sigmoid(z[:H]), sigmoid(z[H:2 * H])
        g, o = np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
        c = np.clip(f * c + i * g, -10.0, 10.0)
        h = o * np.tanh(c)
        hs[t], f_mean[t], i_mean[t] = h, f.mean(), i.mean()
    point = hs @ Wy[0] + by[0]

    # All Monte-Carlo passes at once: states (S, H).
    inv_keep = 1.0 / (1.0 - P_DROP) + 1e-5
    hS, cS = np.zeros((S, H)), np.zeros((S, H))
    samples = np.empty((S, T))
    WhT = np.ascontiguousarray(Wh.T)
    for t in range(T):
        z = hS @ WhT
        z += xz[t]
        fi = sigmoid(z[:, :2 * H])
        g, o = np.tanh(z[:, 2 * H:3 * H]), sigmoid(z[:, 3 * H:])
        cS = fi[:, :H] * cS + fi[:, H:] * g
        hS = o * np.tanh(cS)
        hS *= np.where(rng.random((S, H)) > P_DROP, inv_keep, 0.0)
        samples[:, t] = hS @ Wy[0] + by[0]

    amr = 1.0 / (1.0 + np.exp(-pipeline.QVR_Encoder(x_seq)))
    mc_mean, mc_std = samples.mean(axis=0), samples.std(axis=0)
    mc_conf = np.exp(-mc_std / (residual_std + 1e-8))
    gate = np.clip((1.0 - amr) * ((1.0 - f_mean) + i_mean), 0.0, 1.0)
    lo, hi = quantiles[0.9]
    low, high = mc_mean - hi, mc_mean - lo
    last = samples[:, -1]
    bounds = np.array(list(label_bins.values()))
    hits = ((last[None, :] >= bounds[:, :1]) & (last[None, :] < bounds[:, 1:])).sum(axis=1) / len(last)
    shares = hits / (hits.sum() + 1e-8)
    overall = (1.0 - amr) * mc_conf[-1] + pipeline.confidence_threshold * (1.0 - gate[-1])
    return {"prediction": point, "mc_mean": mc_mean, "mc_std": mc_std, "mc_confidence": mc_conf,
            "gate_uncertainty": gate, "interval_low": np.minimum(low, high), "interval_high": np.maximum(low, high),
            "label_confidence": dict(zip(label_bins, shares)), "overall": float(np.clip(overall, 0, 1))}


def run():
    rng = np.random.default_rng(7)
    pipeline = Pipeline()
    series = np.sin(np.arange(600) * 0.1) + rng.normal(0, 0.05, 600)
    X = np.stack([series[k:k + T] for k in range(0, 500)])
    Y = series[T:T + 500]
    net = Veskarim.LSTMNetwork(pipeline, input_size=I, hidden_size=H, output_size=O, seed=3)
    engine = Veskarim.LSTMEngine(pipeline, net, dropout=P_DROP, n_samples=S)
    with quiet():
        engine.fit_stm(X[:300:3], Y[:300:3], epochs=2, lr=0.02)
        engine.calibrate(X[300:400], Y[300:400])
    label_bins = {"Low": (-1.5, -0.5), "Moderate": (-0.5, 0.0), "High": (0.0, 0.5), "Extreme": (0.5, 1.5)}
    x_seq = X[450]
    W, b, Wy, by = net.cell.W.copy(), net.cell.b.copy(), net.Wy.copy(), net.by.copy()

    def ref():
        return numpy_report(W, b, Wy, by, x_seq, engine.residual_std, engine.quantiles, pipeline, rng, label_bins)

    ours, theirs = engine.predict(x_seq, label_bins=label_bins), ref()
    for key in ("prediction", "gate_uncertainty"):
        if not np.allclose(ours[key], theirs[key], rtol=1e-9, atol=1e-12):
            raise SystemExit(f"LSTM report: {key} differs; not timing")
    bound = 5 * np.sqrt(2.0 / S) * np.maximum(ours["mc_std"], theirs["mc_std"]) + 1e-9
    if not (np.all(np.abs(ours["mc_mean"] - theirs["mc_mean"]) <= bound)
            and np.allclose(ours["mc_std"], theirs["mc_std"], rtol=0.25, atol=1e-9)):
        raise SystemExit("LSTM report: Monte-Carlo statistics differ in distribution; not timing")

    t = interleaved({"ours": lambda: engine.predict(x_seq, label_bins=label_bins), "ref": ref}, repeats=9, warmup=2, clock=one_thread_clock(),
                    settle=settle_time())
    row("LSTM report", f"{S} MC passes, {T} steps, hidden {H}", t["ours"], t["ref"], "NumPy vectorised", aim=2)


if __name__ == "__main__":
    main_guard(run)
