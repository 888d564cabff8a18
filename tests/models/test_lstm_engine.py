"""LSTMEngine: Monte-Carlo dropout, calibration, intervals, label bins, the
uncertainty report and the fit."""
import numpy as np
import pytest

import Veskarim


class Pipeline:
    def __init__(self, qvr=0.0, threshold=0.45):
        self.qvr, self.confidence_threshold = qvr, threshold

    def QVR_Encoder(self, x):
        return self.qvr


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -500, 500)))


def make_engine(I=1, H=6, seed=0, dropout=0.1, n_samples=50, pipeline=None):
    pipeline = pipeline or Pipeline()
    net = Veskarim.LSTMNetwork(pipeline, input_size=I, hidden_size=H, output_size=1, seed=seed)
    net.Wy = np.linspace(-1, 1, H).reshape(1, H)
    return Veskarim.LSTMEngine(pipeline, net, dropout=dropout, n_samples=n_samples)


def last_preds(engine, X):
    return np.array([engine.model.forward(x)[0][-1, 0] for x in X])


# ---------------------------------------------------------------- Monte-Carlo passes and gates

def ref_mc_pass(net, x_seq, p, masks):
    """One dropout pass (no cell-state clip) with the given per-step keep masks."""
    W, b, H, I = net.cell.W, net.cell.b, net.cell.hidden_size, net.cell.input_size
    h, c, out = np.zeros(H), np.zeros(H), []
    for t, row in enumerate(np.asarray(x_seq, float)):
        x = np.atleast_1d(row)[:I]
        z = W @ np.concatenate([x, np.zeros(I - len(x)), h]) + b
        f, i, g, o = sigmoid(z[:H]), sigmoid(z[H:2 * H]), np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
        c = f * c + i * g
        h = o * np.tanh(c) * masks[t]
        out.append((h @ net.Wy.T + net.by)[0])
    return np.array(out)


# Pass counts around the product's tiles of 8, 12 and 16 passes (and hidden
# sizes of either parity): a tail of any width runs through the same sums. The
# larger counts split the passes into several blocks of columns, the last one wider.
# 16 passes of 4 units fill the gates' groups of 32 and 64 entries exactly, so the
# last group's divisions, done after the loop, leave no shorter tail behind them.
@pytest.mark.parametrize("n_samples, H", [(13, 5), (1, 5), (7, 4), (8, 6), (9, 5), (16, 3), (23, 8), (70, 3),
                                          (101, 4), (12, 4), (25, 7), (73, 3), (16, 4)])
def test_mc_pass_without_dropout_matches_reference_and_passes_agree(n_samples, H):
    eng = make_engine(I=2, H=H, dropout=0.0, n_samples=n_samples)
    eng.model.cell.W = eng.model.cell.W * 4  # a cell state beyond 10: the dropout pass does not clip it
    x = np.random.default_rng(1).normal(size=(12, 2)) * 3
    masks = np.full((12, H), 1.0 + 1e-5)
    got = eng._mc_forward(x)
    np.testing.assert_allclose(got, ref_mc_pass(eng.model, x, 0.0, masks), rtol=1e-12, atol=1e-12)
    eng.residual_std = 0.1
    eng.quantiles = {0.9: (-0.2, 0.1)}
    report = eng.predict(x)
    np.testing.assert_allclose(report["mc_mean"], got, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(report["mc_std"], 0.0, atol=1e-12)
    np.testing.assert_allclose(report["mc_confidence"], 1.0)


@pytest.mark.parametrize("p", [0.1, 0.5])
def test_mc_passes_keep_units_at_the_dropout_rate(p):
    # With zero recurrent weights every step's output is a sum over independently
    # masked units, so the share of dropped units shows in the spread.
    eng = make_engine(H=40, dropout=p, n_samples=2000)
    net = eng.model
    net.cell.W = np.zeros_like(net.cell.W)
    net.cell.b = np.concatenate([np.full(40, -50.0), np.full(40, 50.0), np.full(40, 0.5), np.full(40, 50.0)])
    net.Wy = np.ones((1, 40))
    eng.residual_std, eng.quantiles = 1.0, {}
    h = np.tanh(np.tanh(0.5) * sigmoid(50.0)) * sigmoid(50.0)  # every unit's hidden value before the mask
    keep = 1 / (1 - p) + 1e-5
    r = eng.predict(np.zeros(3))
    # per unit: value h*keep with probability 1-p, else 0
    mean = 40 * h * keep * (1 - p)
    std = np.sqrt(40 * (h * keep) ** 2 * p * (1 - p))
    np.testing.assert_allclose(r["mc_mean"], mean, rtol=0.02)
    np.testing.assert_allclose(r["mc_std"], std, rtol=0.06)


def test_mc_passes_same_bits_on_any_number_of_threads(last_line_by_threads):
    # The passes run in blocks spread over the compute pool; each pass draws
    # its masks by position, so the pool's width changes nothing.
    code = """
import numpy as np, Veskarim
class P:
    confidence_threshold = 0.45
    def QVR_Encoder(self, x): return 0.2
net = Veskarim.LSTMNetwork(P(), input_size=2, hidden_size=12, output_size=1, seed=5)
eng = Veskarim.LSTMEngine(P(), net, dropout=0.3, n_samples=333)
eng.residual_std, eng.quantiles = 0.5, {0.9: (-0.1, 0.1)}
x = np.random.default_rng(3).normal(size=(9, 2))
r = eng.predict(x, label_bins={"lo": (-9, 0), "hi": (0, 9)})
print(np.concatenate([r["mc_mean"], r["mc_std"], list(r["label_confidence"].values())]).tobytes().hex())
"""
    outs = last_line_by_threads(code, widths=("1", "4"))
    assert outs[0] == outs[1]
    assert np.all(np.frombuffer(bytes.fromhex(outs[0]))[9:18] > 0)  # the passes differ at every step


def test_mc_passes_keep_their_mask_stream():
    # The masks of a report are a fixed function of the input and of each
    # entry's (step, unit, pass) position: these values pin that stream, across
    # the blocks the passes run in (70 passes: two blocks).
    net = Veskarim.LSTMNetwork(Pipeline(), input_size=1, hidden_size=3, output_size=1, seed=2)
    net.Wy = np.array([[0.5, -1.0, 1.5]])
    eng = Veskarim.LSTMEngine(Pipeline(), net, dropout=0.3, n_samples=70)
    eng.residual_std, eng.quantiles = 1.0, {}
    r = eng.predict(np.array([0.5, -1.0, 2.0, 0.25]))
    np.testing.assert_allclose(r["mc_mean"], [0.19513305845701645, -0.15227812533309504, -0.029389808309613543,
                                              0.19079738565789744], rtol=1e-13)
    np.testing.assert_allclose(r["mc_std"], [0.09145189531769483, 0.07944889446359928, 0.12153454308471631,
                                             0.13745929949792038], rtol=1e-13)


def test_report_depends_on_the_input_alone():
    # An engine asked about other inputs first reports on an input exactly as an
    # engine over the same network that was never asked (as after a restart),
    # and two inputs still get passes of their own.
    def engine():
        net = Veskarim.LSTMNetwork(Pipeline(), input_size=2, hidden_size=5, output_size=1, seed=4)
        net.Wy = np.linspace(-1, 1, 5).reshape(1, 5)
        eng = Veskarim.LSTMEngine(Pipeline(), net, dropout=0.3, n_samples=40)
        eng.residual_std, eng.quantiles = 0.5, {0.9: (-0.1, 0.1)}
        return eng

    rng = np.random.default_rng(7)
    x, others = rng.normal(size=(6, 2)), [rng.normal(size=(6, 2)) for _ in range(3)]
    bins = {"lo": (-9, 0), "hi": (0, 9)}
    asked, fresh = engine(), engine()
    for o in others:
        asked.predict(o, label_bins=bins)
    a, b = asked.predict(x, label_bins=bins), fresh.predict(x, label_bins=bins)
    for key in ("mc_mean", "mc_std", "mc_confidence", "interval_low", "interval_high"):
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    assert a["label_confidence"] == b["label_confidence"] and a["overall"] == b["overall"]
    assert not np.array_equal(asked.predict(x + 1.0)["mc_std"], a["mc_std"])


@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_mc_pass_first_step_keeps_a_non_finite_recurrent_weight(bad):
    # The state is zero before the first step, but a recurrent weight that is
    # infinite or NaN still turns its product term into NaN there.
    eng = make_engine(I=1, H=4, dropout=0.0, n_samples=1)
    W = eng.model.cell.W.copy()
    W[5, 1 + 2] = bad
    eng.model.cell.W = W
    got = eng._mc_forward(np.array([0.5, -1.0, 2.0]))
    assert np.all(np.isnan(got))


def test_mc_edge_cases():
    eng = make_engine(dropout=1.5)
    assert np.all(eng._mc_forward(np.ones(4)) == eng.model.by[0])
    assert eng._mc_forward(np.zeros(0)).shape == (0,)
    eng.model.Wy = None
    eng._mc_forward(np.linspace(0, 1, 5))
    assert eng.model.Wy.shape == (1, 6)
    eng.dropout = 1.0
    with pytest.raises(ZeroDivisionError):
        eng._mc_forward(np.ones(3))


@pytest.mark.parametrize("AMR,expected", [(0.5, 0.38447071068499755), (1.0, 0.0), (0.0, 0.7689414213699951),
                                          (1.5, 0.0)])
def test_gate_uncertainty_of_a_fresh_cell(AMR, expected):
    eng = make_engine(H=4)
    np.testing.assert_allclose(eng._gate_uncertainty(np.zeros((3, 1)), AMR), expected, rtol=1e-12)
    np.testing.assert_array_equal(eng._gate_uncertainty(np.zeros((0, 1)), AMR), [0.0])
    with pytest.raises(TypeError):
        eng._gate_uncertainty(np.zeros(3), None)


# ---------------------------------------------------------------- calibration

@pytest.mark.parametrize("errors,coverage", [
    ([0.3], 1.0),
    ([0.2] * 5, 1.0),
    ([0.01, 0.02, 0.015, 0.012, 0.018, 0.011] * 4 + [5.0], 24 / 25),
    (list(np.linspace(0, 1, 19)), 1.0),
    (list(np.abs(np.sin(np.arange(30.0)))), 1.0),
])
def test_calibrate_residual(errors, coverage, capsys):
    eng = make_engine()
    same = len(set(errors)) == 1  # one input for all: the errors are exactly equal
    X = [np.sin(np.arange(5.0) + (0 if same else k)) for k in range(len(errors))]
    Y = last_preds(eng, X) - np.array(errors) * np.where(np.arange(len(errors)) % 2, 1, -1)
    eng.calibrate_residual(X, [[y] for y in Y])
    e = np.abs(last_preds(eng, X) - Y)
    q25, q75 = np.percentile(e, [25, 75])
    keep = (e >= q25 - 1.5 * (q75 - q25)) & (e <= q75 + 1.5 * (q75 - q25))
    std = max(e[keep].std(), 1e-6)
    if len(e) < 20:
        std = max(std, 0.1)
    assert eng.residual_mean == pytest.approx(e[keep].mean(), abs=1e-12)
    assert eng.residual_std == pytest.approx(std, abs=1e-12)
    assert eng.calibration_coverage == pytest.approx(coverage)
    assert eng.n_calibration_samples == len(e)
    out = capsys.readouterr().out
    assert ("Small val set (%d samples)" % len(e) in out) == (len(e) < 20)
    assert f"coverage={coverage:.1%} n={len(e)}" in out


def test_calibrations_without_samples():
    eng = make_engine()
    with pytest.raises(AttributeError):
        eng.quantiles
    eng.calibrate_residual([], [])
    assert (eng.residual_mean, eng.residual_std) == (0.0, 1.0)
    with pytest.raises(AttributeError):
        eng.calibration_coverage
    eng.calibrate([], [])
    assert eng.quantiles == {} and eng.residual_std == 1.0
    assert eng._interval([2.0, 9.0], 0.9) == (1.0, 3.0)


class _HugeNumbers:
    """A huge 1-d collection of numbers (as np.broadcast_to(0.0, (2**40,)) is) that
    fails the test when read past its first items."""

    def __len__(self):
        return 2**40

    def __getitem__(self, j):
        if j >= 100:
            raise AssertionError("the samples were read on past the first one without a time axis")
        return 0.0


@pytest.mark.parametrize("method", ["calibrate_residual", "calibrate"])
@pytest.mark.parametrize("X", [_HugeNumbers(), [np.zeros((3, 1)), np.float64(2.0)], [np.array(1.0)]],
                         ids=["huge 1-d", "a number after a sequence", "0-d array"])
def test_calibration_refuses_a_sample_without_a_time_axis_at_once(method, X):
    eng = make_engine()
    with pytest.raises(TypeError, match="unsized object"):
        getattr(eng, method)(X, np.zeros(5))
    assert eng.residual_std is None  # nothing written


@pytest.mark.parametrize("n,levels", [
    (5, {0.9: (10, 90), 0.95: (10, 90), 0.99: (10, 90)}),
    (20, {0.9: (5, 95), 0.95: (2.5, 97.5), 0.99: (2.5, 97.5)}),
    (49, {0.9: (5, 95), 0.95: (2.5, 97.5), 0.99: (2.5, 97.5)}),
    (60, {0.9: (5, 95), 0.95: (2.5, 97.5), 0.99: (0.5, 99.5)}),
])
def test_calibrate_quantiles_and_intervals(n, levels, capsys):
    eng = make_engine()
    rng = np.random.default_rng(n)
    X = [rng.normal(size=4) for _ in range(n)]
    res = rng.normal(0.05, 0.2, n)
    eng.calibrate(X, last_preds(eng, X) - res)  # residual = prediction - target
    assert list(eng.quantiles) == [0.9, 0.95, 0.99]
    for level, (lo, hi) in levels.items():
        np.testing.assert_allclose(eng.quantiles[level], np.percentile(res, [lo, hi]), rtol=1e-12, atol=1e-15)
    std = max(res.std(), 0.1 if n < 20 else 1e-6)
    assert eng.residual_mean == pytest.approx(res.mean(), abs=1e-12)
    assert eng.residual_std == pytest.approx(std, abs=1e-12)
    out = capsys.readouterr().out
    assert ("too small for tail quantiles" in out) == (n < 20)
    assert ("insufficient for 99% interval" in out) == (20 <= n < 50)
    # The target lies at prediction - residual: the interval subtracts the
    # residual quantiles from the point value.
    low, high = eng._interval(1.0, 0.9)
    q_lo, q_hi = eng.quantiles[0.9]
    assert (low, high) == pytest.approx((1.0 - q_hi, 1.0 - q_lo))


@pytest.mark.parametrize("level,chosen", [(0.97, 0.95), (0.925, 0.95), (0.8, 0.9), (1, 0.99), (0.95, None)])
def test_interval_uses_the_nearest_level(level, chosen, capsys):
    eng = make_engine()
    eng.quantiles = {0.9: (-0.1, 0.1), 0.95: [[-0.2], [0.3]], 0.99: (0.5, 0.4)}
    low, high = eng._interval(np.array([2.0, 7.0]), level)
    out = capsys.readouterr().out
    if chosen is None:
        assert out == "" and (low, high) == pytest.approx((1.7, 2.2))
    else:
        assert out == f"[!] Confidence level not found, using closest: {chosen!r}\n"
        assert low <= high
    with pytest.raises(IndexError):
        eng._interval([], 0.9)


# ---------------------------------------------------------------- label bins

@pytest.mark.parametrize("y,kw,expected", [
    # two distinct values: contiguous ranges split at the midpoint
    ([0, 1, 1, 0, 1], {}, {"Negative": (-1e-6, 0.5), "Positive": (0.5, 1.000001)}),
    ([0.0, 1.0], {"labels": ["Low", "Moderate", "High", "Extreme"]},
     {"Low": (-1e-6, 0.5), "Moderate": (0.5, 1.000001)}),
    # spread values
    (np.arange(9.0) / 10, {"labels": ["Low", "Moderate", "High", "Extreme"], "value_range": (0.0, 1.0)},
     {"Low": (0.0, 0.2), "Moderate": (0.2, 0.4), "High": (0.4, 0.6), "Extreme": (0.6, 1.0)}),
    (np.arange(9.0), {"n_bins": 2}, {"Level_1": (0.0, 4.0), "Level_2": (4.0, 8.8)}),
    ([0.0, 0.0002, 0.0004], {"n_bins": 1}, {"Level_1": (0.0, 0.0014)}),
    # a dominant value
    ([0.0] * 6 + [0.3, 0.6, 0.9], {"labels": ["Low", "Moderate", "High", "Extreme"], "value_range": (0.0, 1.0)},
     {"Base": (0.0, 0.3), "Moderate": (0.3, 0.5), "High": (0.5, 0.7), "Extreme": (0.7, 1.0)}),
    ([2.0] * 5 + [1.0, 3.0, 5.0], {"n_bins": 3}, {"Base": (-1e-6, 1.0), "Level_1": (1.0, 3.0), "Level_2": (3.0, 5.4)}),
])
def test_derive_bins(y, kw, expected):
    bins = make_engine().derive_bins_from_data(np.array(y), **kw)
    assert list(bins) == list(expected)
    for k, v in expected.items():
        assert bins[k] == pytest.approx(v, abs=1e-12)


def test_label_shares():
    eng = make_engine()
    shares = eng._label_confidence_empirical(np.array([0.0, 0.5, 1.0, 2.0]), {"a": (0, 1), "b": (1, 2)})
    assert shares == {"a": 0.5, "b": 0.25}
    assert eng._label_confidence_empirical(np.array([]), {"a": (0, 1)}) == {"a": 0.0}
    with pytest.raises(IndexError):
        make_engine().derive_bins_from_data(np.array([]))


# ---------------------------------------------------------------- report

def calibrated_engine(**kw):
    eng = make_engine(**kw)
    eng.residual_std = 0.05
    eng.quantiles = {0.9: (-0.1, 0.2), 0.95: (-0.2, 0.3), 0.99: (-0.3, 0.4)}
    return eng


def test_report_keys_and_normalised_label_shares():
    eng = calibrated_engine(n_samples=300, pipeline=Pipeline(qvr=0.4))
    x = np.sin(np.arange(15.0) / 3)
    bins = {"low": (-5.0, 0.0), "high": (0.0, 5.0), "never": (50.0, 60.0)}
    r = eng.predict(x, label_bins=bins, confidence_level=0.95)
    assert list(r) == ["prediction", "mc_mean", "mc_std", "mc_confidence", "gate_uncertainty", "interval_low",
                       "interval_high", "label_confidence", "overall"]
    np.testing.assert_allclose(r["prediction"], eng.model.forward(x)[0][:, 0], rtol=1e-13)
    np.testing.assert_allclose(r["mc_confidence"], np.exp(-r["mc_std"] / (0.05 + 1e-8)), rtol=1e-12)
    np.testing.assert_allclose(r["interval_low"], r["mc_mean"] - 0.3, rtol=1e-12)
    np.testing.assert_allclose(r["interval_high"], r["mc_mean"] + 0.2, rtol=1e-12)
    amr = 1 / (1 + np.exp(-0.4))
    np.testing.assert_allclose(r["gate_uncertainty"], eng._gate_uncertainty(x, amr), rtol=1e-12)
    assert list(r["label_confidence"]) == ["low", "high", "never"]
    assert sum(r["label_confidence"].values()) == pytest.approx(1.0, abs=1e-7)
    assert r["label_confidence"]["never"] == 0.0
    expected = (1 - amr) * r["mc_confidence"][-1] + 0.45 * (1 - r["gate_uncertainty"][-1])
    assert r["overall"] == pytest.approx(min(max(expected, 0.0), 1.0))
    assert eng.predict(x)["label_confidence"] is None


@pytest.mark.parametrize("qvr,threshold", [(float("nan"), 0.45), (-40.0, 0.45), (8.0, 0.9), (-3.0, 2.0)])
def test_confidences_stay_within_unit_interval(qvr, threshold):
    eng = calibrated_engine(n_samples=40, pipeline=Pipeline(qvr=qvr, threshold=threshold))
    eng.residual_std = 0.0  # identical passes would give confidence 1.0; any spread drives it to 0
    for x in (np.zeros(5), np.linspace(-2, 2, 9)):
        r = eng.predict(x)
        for key in ("mc_confidence", "gate_uncertainty"):
            assert np.all((r[key] >= 0) & (r[key] <= 1)), key
        assert 0.0 <= r["overall"] <= 1.0


def test_report_errors():
    eng = make_engine()
    with pytest.raises(TypeError, match="residual_std is None, the engine is not calibrated"):
        eng.predict(np.ones(3))
    eng.residual_std = 0.1
    with pytest.raises(AttributeError, match=r"need calibrate\(X_val, Y_val\) first"):
        eng.predict(np.ones(3))  # no quantiles
    eng.quantiles = {}
    with pytest.raises(TypeError, match="label_bins"):
        eng.predict(np.ones(3), label_bins=[("a", (0, 1))])
    with pytest.raises(IndexError):
        eng.predict(np.zeros(0))
    eng.n_samples = 0
    with pytest.raises(ValueError):
        eng.predict(np.ones(3))


def test_same_seed_same_results():
    def run():
        eng = make_engine(H=8, seed=21, n_samples=64)
        series = np.sin(np.arange(80) * 0.3)
        X = np.stack([series[k:k + 10] for k in range(60)])
        eng.fit_stm(X, series[10:70], epochs=3, lr=0.05)
        eng.calibrate(X[40:], series[50:70])
        return eng, eng.predict(X[5], label_bins={"a": (-2, 0), "b": (0, 2)}), eng._mc_forward(X[7])

    (e1, r1, m1), (e2, r2, m2) = run(), run()
    np.testing.assert_array_equal(e1.model.cell.W, e2.model.cell.W)
    np.testing.assert_array_equal(m1, m2)
    for k in r1:
        if k == "label_confidence":
            assert r1[k] == r2[k]
        else:
            np.testing.assert_array_equal(r1[k], r2[k])
    assert e1.quantiles == e2.quantiles


# ---------------------------------------------------------------- sample-count search

def test_optimal_samples(capsys):
    eng = make_engine()
    marker = 10
    assert eng.lstm_optimal_samples(eng, np.ones(4), max_n=marker) is marker
    assert eng.lstm_optimal_samples(eng, np.ones(4), max_n=20) == 20
    assert capsys.readouterr().out == ""
    steady = make_engine(dropout=0.0)
    assert steady.lstm_optimal_samples(steady, np.ones(4)) == 20
    assert capsys.readouterr().out == "  n=  20  std=0.00000  delta=0.00000\n  → Converged at n=20\n"
    assert eng.lstm_optimal_samples(steady, np.ones(4), tolerance=0, max_n=50) == 50
    assert capsys.readouterr().out.count("  n=") == 3


# ---------------------------------------------------------------- fit

def noisy_sine(n, length, seed):
    rng = np.random.default_rng(seed)
    series = np.sin(np.arange(n + length) * 0.15) + rng.normal(0, 0.1, n + length)
    X = np.stack([series[k:k + length] for k in range(n)])
    return X, series[length:length + n]


def test_fit_intervals_cover_held_out_targets():
    X, Y = noisy_sine(800, 16, seed=3)
    pipe = Pipeline()
    net = Veskarim.LSTMNetwork(pipe, input_size=1, hidden_size=12, output_size=1, seed=1)
    eng = Veskarim.LSTMEngine(pipe, net, dropout=0.1, n_samples=150)
    eng.fit_stm(X[:400], Y[:400], epochs=8, lr=0.05, print_every=4)
    eng.calibrate(X[400:600], Y[400:600])
    for level in (0.9, 0.95):
        inside = []
        for x, y in zip(X[600:], Y[600:]):
            r = eng.predict(x, confidence_level=level)
            inside.append(r["interval_low"][-1] <= y <= r["interval_high"][-1])
            assert 0.0 <= r["overall"] <= 1.0
        assert abs(np.mean(inside) - level) <= 0.1, (level, np.mean(inside))


def test_fit_split_reports_and_calibration(capsys):
    eng = make_engine(H=4)
    X, Y = noisy_sine(10, 6, seed=0)
    eng.fit_stm(X, Y, epochs=12, print_every=5)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[= =] Training LSTM with confidence layers")
    assert [line[:15] for line in out if line.startswith("[=] Epoch")] == \
        ["[=] Epoch    1/", "[=] Epoch    5/", "[=] Epoch   10/", "[=] Epoch   12/"]
    # 8 of 10 samples train, 2 validate
    assert "[=] Calibrated: residual" in out[-1] and out[-1].endswith(" n=2")
    assert out[-3:-1] == ["===== CALIBRATION METHOD =====", "[!] Small val set (2 samples) — flooring σ to 0.1"]
    assert len(eng.model._grad_norm_history) == 12 * 8
    # the validation loss is weighted like the training loss, by 1 - AMR (AMR = 0.5 here)
    final = [line for line in out if line.startswith("[=] Final val loss: ")][0]
    expected = 0.5 * np.mean((last_preds(eng, X[8:]) - Y[8:]) ** 2)
    assert final == f"[=] Final val loss: {expected:.6f}"


@pytest.mark.parametrize("n", [0, 1])
def test_fit_without_a_validation_split(n, capsys):
    eng = make_engine(H=4)
    W = eng.model.cell.W.copy()
    eng.fit_stm(np.ones((n, 5)), np.ones(n))
    assert capsys.readouterr().out.splitlines() == [
        "[= =] Training LSTM with confidence layers (MC dropout + gate uncertainty + prediction intervals)",
        f"[⚠️] fit_stm: only {n} sample(s) — cannot create a validation split, training on all data, "
        "validation will be skipped",
        "[⚠️] fit_stm: no validation samples remain after split — skipping validation loss reporting this run",
        f"[⚠️] fit_stm: training not allowed — AMR=0.5000, n_samples={n} — skipping training loop, "
        "proceeding to calibration if possible",
        "===== CALIBRATION METHOD =====",
        "[⚠️] Skipping calibration — no validation samples available",
    ]
    np.testing.assert_array_equal(eng.model.cell.W, W)
    assert eng.residual_std is None


@pytest.mark.parametrize("Y,warns", [(np.arange(20) % 20, True), (np.arange(21), False),
                                     (np.arange(20) / 1.0, False)])
def test_fit_class_index_warning(Y, warns, capsys):
    eng = make_engine(H=3)
    eng.fit_stm(np.ones((len(Y), 4)), Y, epochs=0)
    out = capsys.readouterr().out.splitlines()
    assert ("Y looks like raw class indices" in out[1]) == warns
    assert "[=] Final val loss: 0.000000" in out


def test_fit_gate_on_nan_score_and_bad_print_every(capsys):
    eng = make_engine(H=3, pipeline=Pipeline(qvr=float("nan")))
    W = eng.model.cell.W.copy()
    eng.fit_stm(np.ones((5, 4)), np.ones(5))
    assert "AMR=nan" in capsys.readouterr().out
    np.testing.assert_array_equal(eng.model.cell.W, W)
    with pytest.raises(ZeroDivisionError):
        make_engine().fit_stm(np.ones((5, 4)), np.ones(5), print_every=0)


def test_engines_share_their_network_and_summary(capsys):
    pipe = Pipeline()
    net = Veskarim.LSTMNetwork(pipe, input_size=1, hidden_size=32, output_size=1)
    first, second = Veskarim.LSTMEngine(pipe, net, dropout=0.1, n_samples=50), Veskarim.LSTMEngine(pipe, net)
    assert first.model is net and second.pipeline is pipe and first.residual_std is None
    with pytest.raises(AttributeError):
        second.architectural_summary(net)  # no output weights yet
    second.fit_stm(np.sin(np.arange(30.0)).reshape(6, 5), np.linspace(0, 1, 6), epochs=1)
    np.testing.assert_array_equal(first.model.cell.W, net.cell.W)
    capsys.readouterr()
    first.architectural_summary(net)
    assert capsys.readouterr().out.splitlines() == [
        "",
        "┌─────────────────────────────────────────┐",
        "  │          LSTM Architecture Summary      │",
        "  ├─────────────────────────────────────────┤",
        " │  Input  size   : 1                                       │",
        " │  Hidden size   : 32                                      │",
        " │  Output size   : 1                                       │",
        " │  LSTM   params : 4,352                           │",
        " │  Linear params : 33                             │",
        " │  Total  params : 4,385                              │",
        "  └─────────────────────────────────────────┘",
    ]
    with pytest.raises(TypeError):
        Veskarim.LSTMEngine(pipe, net, dropout="high")


def test_seed_also_fixes_the_drawn_output_head():
    def head(seed):
        net = Veskarim.LSTMNetwork(Pipeline(), input_size=2, hidden_size=5, output_size=1, seed=seed)
        net.forward(np.random.default_rng(0).normal(size=(6, 2)))
        return np.array(net.Wy)

    np.testing.assert_array_equal(head(3), head(3))
    assert not np.array_equal(head(3), head(4))
