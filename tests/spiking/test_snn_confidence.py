"""Softmax and confidence records, temperature scaling, calibration measures,
Monte-Carlo confidence, the confidence report and snn_predict."""
import math

import numpy as np
import pytest
from scipy.special import softmax
from scipy.stats import entropy
from sklearn.calibration import calibration_curve
from sklearn.metrics import log_loss

import Veskarim as V

# ---- softmax and records ----------------------------------------------------------------------------------


@pytest.mark.parametrize("shape, temperature", [((7, 4), 1.0), ((5, 1000), 0.7), ((3, 6), 2.5)])
def test_softmax_and_records_match_scipy(shape, temperature):
    z = np.random.default_rng(0).normal(size=shape) * 4
    probs = V.softmax_probs(z, temperature)
    np.testing.assert_allclose(probs, softmax(z / temperature, axis=1), rtol=1e-12, atol=1e-15)
    records = V.predict_with_confidence(z, temperature)
    assert [list(r) for r in records[:1]] == [["pred_index", "pred_name", "confidence", "probs", "entropy", "entropy_frac"]]
    for i, r in enumerate(records):
        assert r["pred_index"] == r["pred_name"] == int(np.argmax(probs[i]))
        assert r["confidence"] == pytest.approx(probs[i].max(), rel=1e-12)
        np.testing.assert_allclose(r["probs"], probs[i], rtol=1e-12)
        assert r["entropy"] == pytest.approx(entropy(probs[i]), abs=1e-9)
        assert r["entropy_frac"] == pytest.approx(entropy(probs[i]) / math.log(shape[1]), abs=1e-9)


def test_softmax_edges():
    np.testing.assert_allclose(V.softmax_probs(np.array([[1000.0, 0.0]])), [[1.0, 0.0]])
    r = V.predict_with_confidence(np.zeros((1, 3)))[0]
    assert r["entropy"] == pytest.approx(math.log(3)) and r["entropy_frac"] == pytest.approx(1.0)
    assert V.predict_with_confidence(np.array([[2.0, 2.0, 1.0]]))[0]["pred_index"] == 0
    np.testing.assert_allclose(V.softmax_probs(np.array([[2.0, 0.0]]), 2.0), V.softmax_probs(np.array([[1.0, 0.0]])))
    assert V.predict_with_confidence(np.zeros((0, 4))) == []
    assert V.predict_with_confidence(np.array([[0.0, 3.0]]), class_names={0: "a"})[0]["pred_name"] == "Unknown"
    single = V.predict_with_confidence(np.zeros((2, 1)))[0]
    assert single["entropy_frac"] == -math.inf
    with pytest.raises(ValueError):
        V.softmax_probs(np.zeros(3))


# ---- temperature scaling ----------------------------------------------------------------------------------


def _numpy_fit(z, y, lr=0.01, n_steps=200):
    def nll(T):
        p = softmax(z / T, axis=1)
        return -np.mean(np.log(p[np.arange(len(y)), y] + 1e-12))

    T = 1.0
    for _ in range(n_steps):
        grad = (nll(T + 1e-3) - nll(max(T - 1e-3, 1e-3))) / (2 * 1e-3)
        T = max(T - lr * grad, 1e-3)
    return T


def _overconfident(n=300, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 4, n)
    z = rng.normal(size=(n, 4))
    z[np.arange(n), y] += 1.0
    return z * 4.0, y


def test_temperature_fit_matches_numpy_away_from_the_floor():
    z, y = _overconfident()
    ts = V.TemperatureScaler()
    assert ts.temperature == 1.0
    T = ts.fit(z, y, lr=0.05, n_steps=100)
    assert T == pytest.approx(_numpy_fit(z, y, 0.05, 100), rel=1e-10) and T > 1.0
    assert ts.temperature == T and ts.fit(z, y, lr=0.05, n_steps=100) == T
    assert V.TemperatureScaler._nll(z, y, T) == pytest.approx(log_loss(y, softmax(z / T, axis=1)), rel=1e-9)
    np.testing.assert_array_equal(ts.apply(z).argmax(axis=1), z.argmax(axis=1))
    assert V.TemperatureScaler().fit(z, y, n_steps=0) == 1.0


def test_temperature_fit_at_the_floor_divides_by_the_probes_distance():
    rng = np.random.default_rng(0)
    y = rng.integers(0, 3, 40)
    z = rng.normal(size=(40, 3))
    z[np.arange(40), y] += 1.0
    z *= 5e-3  # the best temperature lies a little above the floor
    nll = lambda t: V.TemperatureScaler._nll(z, y, t)
    lr = 2.0 / ((nll(1.001) - nll(0.999)) / 0.002)  # the first step overshoots to the floor
    assert V.TemperatureScaler().fit(z, y, lr=lr, n_steps=1) == 1e-3
    # from the floor the probes are 2e-3 and 1e-3: one apart by 1e-3, not 2e-3
    expected = max(1e-3 - lr * (nll(2e-3) - nll(1e-3)) / 1e-3, 1e-3)
    assert expected > 1e-3
    assert V.TemperatureScaler().fit(z, y, lr=lr, n_steps=2) == pytest.approx(expected, rel=1e-9)
    ts = V.TemperatureScaler()
    with pytest.raises(IndexError):
        ts.fit(z, np.append(y[:-1], 3))
    assert ts.temperature == 1.0


def test_temperature_nan_logits():
    assert math.isnan(V.TemperatureScaler().fit(np.array([[np.nan, 0.0]]), [0], n_steps=3))


# ---- calibration measures -------------------------------------------------------------------------------


def _numpy_bins(probs, labels, n_bins):
    conf, preds = probs.max(axis=1), probs.argmax(axis=1)
    correct = (preds == labels).astype(float)
    edges = np.linspace(0, 1, n_bins + 1)
    ece, centers, accs, confs, counts = 0.0, [], [], [], []
    for i in range(n_bins):
        lo, hi = edges[i], edges[i + 1]
        mask = (conf >= lo) & (conf <= hi) if i == 0 else (conf > lo) & (conf <= hi)
        centers.append((lo + hi) / 2)
        counts.append(int(mask.sum()))
        if mask.any():
            accs.append(correct[mask].mean())
            confs.append(conf[mask].mean())
            ece += mask.sum() / len(labels) * abs(accs[-1] - confs[-1])
        else:
            accs.append(np.nan)
            confs.append(np.nan)
    return ece, (np.array(centers), np.array(accs), np.array(confs), np.array(counts))


def _check_bins(probs, labels, n_bins):
    ece, ref = _numpy_bins(probs, labels, n_bins)
    assert V.expected_calibration_error(probs, labels, n_bins) == pytest.approx(ece, abs=1e-12)
    out = V.reliability_diagram_data(probs, labels, n_bins)
    assert out[3].dtype == np.int64
    for got, want in zip(out, ref):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("n_bins", [1, 7, 10, 15])
def test_calibration_matches_numpy_and_sklearn(n_bins):
    rng = np.random.default_rng(n_bins)
    probs = softmax(rng.normal(size=(2000, 5)) * 2, axis=1)
    labels = rng.integers(0, 5, 2000)
    _check_bins(probs, labels, n_bins)
    centers, acc, conf, counts = V.reliability_diagram_data(probs, labels, n_bins)
    correct = (probs.argmax(1) == labels).astype(int)
    prob_true, prob_pred = calibration_curve(correct, probs.max(1), n_bins=n_bins, strategy="uniform")
    np.testing.assert_allclose(acc[counts > 0], prob_true, rtol=1e-12)
    np.testing.assert_allclose(conf[counts > 0], prob_pred, rtol=1e-12)


@pytest.mark.parametrize(
    "probs, labels, n_bins, ece",
    [
        ([[0.8, 0.2]] * 5, [0, 0, 0, 0, 1], 10, 0.0),
        ([[0.9, 0.1]], [1], 10, 0.9),
        ([[1.0, 0.0], [0.0, 0.0]], [0, 1], 10, None),  # confidences 1.0 and 0.0: last and first bin
        ([[0.3, 0.3, 0.4], [0.5, 0.5, 0.0]], [2, 1], 2, None),  # 0.5 sits on the inner edge: lower bin
        ([[1.5, 0.0], [np.nan, 0.2], [-0.5, -1.0]], [0, 1, 0], 4, None),  # outside [0, 1] or NaN: no bin
        ([[0.6, 0.4], [0.3, 0.7]], [0, 0], 1, None),
    ],
)
def test_calibration_edge_cases(probs, labels, n_bins, ece):
    probs, labels = np.array(probs, dtype=float), np.array(labels)
    _check_bins(probs, labels, n_bins)
    if ece is not None:
        assert V.expected_calibration_error(probs, labels, n_bins) == pytest.approx(ece)


def test_calibration_without_bins():
    probs, labels = np.array([[0.9, 0.1]]), np.array([0])
    assert V.expected_calibration_error(probs, labels, 0) == 0.0
    assert all(a.size == 0 for a in V.reliability_diagram_data(probs, labels, 0))


# ---- Monte-Carlo confidence ---------------------------------------------------------------------------------


def _net(seed=0, p=0.2):
    rng = np.random.default_rng(seed)
    l1 = V.LIFDenseLayer(5, 12, decay=0.9, threshold=0.2, rng=rng)
    return V.SNNNetwork([l1, V.SpikeDropout(p, rng=rng), V.ReadoutLayer(12, 3, rng=rng)], rng=rng)


@pytest.mark.parametrize("encoder", [V.RateEncoder(12), V.LatencyEncoder(12)])
def test_mc_with_a_deterministic_encoder_reproduces_the_single_pass(encoder):
    net = _net()
    x = np.random.default_rng(1).random((6, 5))
    records = V.mc_confidence(net, encoder, x, n_samples=7, enable_dropout=False, class_names={1: "one"})
    single = V.predict_with_confidence(net.predict(encoder.encode(x))[1], class_names={1: "one"})
    assert list(records[0]) == [
        "pred_index", "pred_name", "confidence", "confidence_std", "probs", "probs_std", "entropy", "entropy_frac",
        "n_samples",
    ]
    for r, s in zip(records, single):
        for key in ("pred_index", "pred_name"):
            assert r[key] == s[key]
        for key in ("confidence", "entropy", "entropy_frac"):
            assert r[key] == pytest.approx(s[key], abs=1e-12)
        np.testing.assert_allclose(r["probs"], s["probs"], atol=1e-12)
        assert r["confidence_std"] < 1e-12 and np.all(r["probs_std"] < 1e-12) and r["n_samples"] == 7


def test_mc_poisson_stats_and_draws():
    net, x = _net(), np.random.default_rng(2).random((4, 5))
    records = V.mc_confidence(net, V.PoissonEncoder(10, rng=np.random.default_rng(5)), x, n_samples=6)
    for r in records:
        assert r["probs"].sum() == pytest.approx(1.0)
        assert r["confidence"] == pytest.approx(r["probs"].max())
    # the same draws through the host's own loop give the same records
    net2, enc2 = _net(), V.PoissonEncoder(10, rng=np.random.default_rng(5))
    net2.train()
    passes = [V.softmax_probs(net2.forward(enc2.encode(x))) for _ in range(6)]
    np.testing.assert_allclose([r["probs"] for r in records], np.mean(passes, axis=0), atol=1e-12)
    np.testing.assert_allclose([r["probs_std"] for r in records], np.std(passes, axis=0), atol=1e-12)


@pytest.mark.parametrize("start_training", [True, False])
@pytest.mark.parametrize("enable_dropout", [True, False])
def test_mc_restores_the_mode(start_training, enable_dropout):
    net = _net()
    (net.train if start_training else net.eval)()
    x = np.random.default_rng(3).random((3, 5))
    V.mc_confidence(net, V.PoissonEncoder(5), x, n_samples=3, enable_dropout=enable_dropout)
    assert net.training is start_training and net.layers[1].training is start_training

    class Broken:
        def encode(self, x):
            raise RuntimeError("no spikes")

    with pytest.raises(RuntimeError, match="no spikes"):
        V.mc_confidence(net, Broken(), x, enable_dropout=enable_dropout)
    assert net.training is start_training and net.layers[1].training is start_training
    with pytest.raises(ValueError):
        V.mc_confidence(net, V.PoissonEncoder(5), x, n_samples=0)


def test_mc_with_a_host_network():
    calls = []

    class HostNet:
        training = False

        def train(self):
            calls.append("train")
            self.training = True

        def eval(self):
            calls.append("eval")
            self.training = False

        def forward(self, spikes):
            return np.stack([spikes.sum(axis=(0, 2)), np.zeros(spikes.shape[1])], axis=1)

    net = HostNet()
    records = V.mc_confidence(net, V.RateEncoder(4), np.ones((2, 3)), n_samples=2)
    assert calls == ["train", "eval"] and net.training is False
    assert records[0]["pred_index"] == 0 and records[0]["confidence_std"] == 0.0


# ---- report and snn_predict -------------------------------------------------------------------------------


def _record(name, probs, std=None):
    probs = np.array(probs)
    r = {"pred_index": int(probs.argmax()), "pred_name": name, "confidence": probs.max(), "probs": probs}
    if std is not None:
        r["confidence_std"] = std
    r["entropy_frac"] = entropy(probs) / math.log(len(probs))
    return r


def test_confidence_report_lines(capsys):
    records = [_record("walk", [0.1, 0.2, 0.7], 0.05), _record(3, [0.5, 0.25, 0.25])]
    names = V.print_confidence_report(records, top_k=2)
    out = capsys.readouterr().out.splitlines()
    ef0 = records[0]["entropy_frac"] * 100
    assert out[0] == f"[>] Sample   0 -> predicted=walk  || Confidence=70.0%  (±5.0%)  || Entropy={ef0:.0f}%  || Top-2: [2:70.0%, 1:20.0%]"
    ef1 = records[1]["entropy_frac"] * 100
    assert out[1] == f"[>] Sample   1 -> predicted=3  || Confidence=50.0%  || Entropy={ef1:.0f}%  || Top-2: [0:50.0%, 1:25.0%]"
    assert names == ["walk", 3]
    V.print_confidence_report(records, top_k=0, max_print_threshold=1)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].endswith("Top-0: []")
    assert V.print_confidence_report([]) == []
    many = [_record(i, [0.6, 0.4]) for i in range(1001)]
    V.print_confidence_report(many, max_print_threshold=0)
    assert capsys.readouterr().out == ""
    V.print_confidence_report(many[:1] * 1001, max_print_threshold=1001)
    assert capsys.readouterr().out.splitlines()[1000].startswith("[>] Sample 1000 -> ")


def _trained(seed=0):
    net = _net(seed)
    return net, V.PoissonEncoder(8, rng=np.random.default_rng(seed))


@pytest.mark.parametrize(
    "rows, label_map, encoder, expect",
    [
        (9, {"a": 0, "b": 1, "c": 2}, True, "records"),
        (10, {"a": 0, "b": 1, "c": 2}, True, "records"),
        (12, None, True, "logits"),
        (12, {}, True, "logits"),
        (12, [("a", 0)], True, "logits"),
        (12, {"a": 0}, False, "failure"),
        (60, {"a": 0, "b": 1, "c": 2}, True, "records"),
    ],
)
def test_snn_predict_cases(capsys, rows, label_map, encoder, expect):
    net, enc = _trained()
    X = np.random.default_rng(4).random((rows, 5))
    out = V.snn_predict(X, np.zeros(rows), label_map, enc if encoder else None, net)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[🔍] Processing X and y samples for Spiking Neural Network..."
    warned = f"[⚠️] Warning: Only {rows} samples provided. Consider providing more samples for better prediction accuracy!"
    assert (warned in lines) == (rows < 10)
    if expect == "records":
        assert len(out) == rows and not net.training
        assert f"[>] Displaying 50 predictions over {rows} samples..." in lines
        shown = [l for l in lines if l.startswith("[>] Sample")]
        assert len(shown) == min(rows, 50)
        names = set(label_map)
        assert all(r["pred_name"] in names for r in out)
    elif expect == "logits":
        assert out.shape == (rows, 3)
        assert lines[-1] == "[>] Label map is Missing during SNN prediction, returning SNN Logits as is without any label mapping..."
    else:
        assert out == (None, 0.0)
        assert lines[-1] == "[⚠️] Error occured during SNN prediction: 'NoneType' object has no attribute 'encode'"


@pytest.mark.parametrize("X, y", [(None, [0]), (np.ones((3, 5)), None)])
def test_snn_predict_requires_samples_and_labels(capsys, X, y):
    with pytest.raises(AttributeError, match="Missing Samples during SNN prediction"):
        V.snn_predict(X, y, {"a": 0}, V.RateEncoder(3), _net())
    assert capsys.readouterr().out == ""


def test_snn_predict_reads_printed_samples(capsys):
    net, enc = _trained()
    X = np.round(np.random.default_rng(5).random((12, 5)), 3)
    text = np.array([str(row) for row in X] + ["..."])
    out = V.snn_predict(text, "[0 1 2]", None, enc, net)
    assert out.shape == (12, 3)
    bad = V.snn_predict(" ".join(map(str, X.ravel()[:7])), "0", None, enc, net)
    assert bad == (None, 0.0)
    assert "[⚠️] Error occured during SNN prediction: " in capsys.readouterr().out
