"""The combination methods called directly: the dynamic, meta and attention-weighted
ensembles against NumPy, the anisotropy measure, the recurrent model's rows and the
weight calibration."""
import math

import numpy as np
import pytest

from ensemblehelp import _shared, attention, dynamic, ens, lines, pipeline  # noqa: F401
from pipeline_standin import StandInEngine


# ---- dynamic ------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["4d", "shared", "none", "lstm", "hint-array", "widths"])
def test_dynamic_matches_numpy(ens, pipeline, capsys, case):
    rng = np.random.default_rng(hash(case) % 2**32)
    B, C = 64, 5
    T, M = rng.dirichlet(np.ones(C), B), rng.dirichlet(np.ones(C), B)
    A = rng.dirichlet(np.ones(12), (B, 3, 12))
    L, hint = None, 0.0
    if case == "shared":
        A = rng.random(16)
    elif case == "none":
        A = None
    elif case in ("lstm", "hint-array"):
        L = rng.dirichlet(np.ones(C), B)
        hint = 0.7 if case == "lstm" else rng.random(B)
    elif case == "widths":
        T, L, hint = T[:, :3], rng.dirichlet(np.ones(6), B), 0.4
    pipeline.model3.pred_counts = np.array([2.0, 5.0, 1.0])
    got = ens._dynamic_weighted_ensemble(T, M, A, None, lstm_probs=L, lstm_weight_hint=hint)
    want = dynamic(T, M, A, L, hint, mean_pc=8.0 / 3.0)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
    out = lines(capsys)
    nl = 0 if L is None else L.shape[1]
    assert out[0] == f"🔄 Aligning classes: trans={T.shape[1]} mlp={C} lstm={nl} → {max(T.shape[1], C, nl)}"
    if case == "none":  # a single attention value cannot be differentiated: one line per sample
        assert out[1:] == ["[!] Cant calculate anisotropy due to: Shape of array too small to calculate a "
                           "numerical gradient, at least (edge_order + 1) elements are required."] * B


def test_dynamic_weights_by_agreement_and_counts(ens, pipeline):
    T = np.array([[0.7, 0.2, 0.1], [0.7, 0.2, 0.1]])
    M = np.array([[0.6, 0.3, 0.1], [0.1, 0.8, 0.1]])
    pipeline.model3.pred_counts = np.zeros(3)  # no counts: the dense row gets no weight
    got = ens._dynamic_weighted_ensemble(T, M, None, None)
    tw = np.array([[0.5], [0.5 * 0.65]])  # agreement scales both weights by 1.0, disagreement by 0.65
    np.testing.assert_allclose(got, T / (1 + 1e-8) * tw / (tw + 1e-8), rtol=1e-12)
    pipeline.model3.pred_counts = np.full(3, 100.0)  # many counts: the dense row dominates
    got = ens._dynamic_weighted_ensemble(T, M, None, None)
    np.testing.assert_allclose(got, M, atol=0.02)


def test_dynamic_failures(ens, pipeline, capsys):
    T, M = np.full((3, 2), 0.5), np.full((2, 2), 0.5)
    got = ens._dynamic_weighted_ensemble(T, M, None, None)
    assert lines(capsys)[-1] == ("[!] Cant do ensemble prediction due ensemble prediction due to: index 2 is out of "
                                 "bounds for axis 0 with size 2, returning MLP probabilities")
    np.testing.assert_array_equal(got, M)
    got = ens._dynamic_weighted_ensemble(T, [["x"]], None, None)
    assert lines(capsys)[-1].startswith("[!] Cant do ensemble prediction due ensemble prediction due to: ")
    assert got == [["x"]]
    capsys.readouterr()
    # a dense network no manager has corrected yet has no counts: they weigh as 1e-5
    pipeline.model3.pred_counts = None
    T, M = np.array([[0.7, 0.2, 0.1]]), np.array([[0.1, 0.8, 0.1]])
    got = ens._dynamic_weighted_ensemble(T, M, None, None)
    np.testing.assert_allclose(got, dynamic(T, M, mean_pc=1e-5), rtol=1e-12)
    assert lines(capsys)[0] == "🔄 Aligning classes: trans=3 mlp=3 lstm=0 → 3"


def test_dynamic_recurrent_disagreement_uses_threshold(ens, pipeline):
    T = np.array([[0.7, 0.2, 0.1]])
    M = np.array([[0.6, 0.3, 0.1]])
    L = np.array([[0.1, 0.1, 0.8]])
    pipeline.confidence_threshold = 0.3
    got = ens._dynamic_weighted_ensemble(T, M, None, None, lstm_probs=L, lstm_weight_hint=np.array(0.9))
    np.testing.assert_allclose(got, dynamic(T, M, None, L, 0.9, thr=0.3), rtol=1e-12)


# ---- meta ---------------------------------------------------------------------------------------

META_CASES = [
    # transformer row, dense row, recurrent row, hint, expected row
    ((0.7, 0.2, 0.1), (0.6, 0.3, 0.1), None, 0.0, (0.705, 0.195, 0.1)),
    ((0.7, 0.2, 0.1), (0.2, 0.7, 0.1), None, 0.0, (0.425, 0.475, 0.1)),
    ((0.7, 0.2, 0.1), (0.6, 0.3, 0.1), (0.5, 0.4, 0.1), 0.8, (0.613889, 0.286111, 0.1)),
    ((0.7, 0.2, 0.1), (0.6, 0.3, 0.1), (0.1, 0.1, 0.8), 0.8, (0.482911, 0.160127, 0.356962)),
]


@pytest.mark.parametrize("t,m,l,hint,want", META_CASES)
def test_meta_worked_rows(ens, pipeline, t, m, l, hint, want):
    L = None if l is None else np.array([l])
    got = ens._meta_ensemble(np.array([t]), np.array([m]), None, None, lstm_probs=L, lstm_weight_hint=hint)
    np.testing.assert_allclose(got[0], want, atol=1e-6)
    (features,) = pipeline.qvr_inputs  # one score per call, over the whole feature table
    if l is None and t == (0.7, 0.2, 0.1) and m == (0.6, 0.3, 0.1):
        np.testing.assert_allclose(features[0], (0.7, 0.6, 0.262467, 0.20548, 1.0, 0.55, 0.55), atol=1e-6)
    assert features.shape == (1, 7 if l is None else 9)


def test_meta_attention_columns_and_short_attention(ens, pipeline):
    T = np.array([[0.7, 0.2, 0.1], [0.2, 0.3, 0.5]])
    attn = [np.array([[0.5, 0.25, 0.25]])]  # the second sample has no attention entry
    ens._meta_ensemble(T, T, attn, None)
    f = pipeline.qvr_inputs[0]
    np.testing.assert_allclose(f[0, 5:], (np.std([0.5, 0.25, 0.25]), 0.5))
    np.testing.assert_allclose(f[1, 5:], (0.55, 0.55))
    peaks = []
    for entry in ([0.2, np.inf, 0.1] + [0.0] * 20, [0.2, np.nan, np.inf] + [0.0] * 20, list(range(19))):
        pipeline.qvr_inputs.clear()
        ens._meta_ensemble(T[:1], T[:1], [np.array(entry)], None)
        peaks.append(pipeline.qvr_inputs[0][0, 6])
    assert peaks[0] == np.inf and np.isnan(peaks[1]) and peaks[2] == 18.0
    with pytest.raises(IndexError):
        ens._meta_ensemble(T, T[:1], None, None)


# ---- attention-weighted ---------------------------------------------------------------------------

def test_attention_weighted_matches_numpy_and_worked_entropies(ens, pipeline):
    rng = np.random.default_rng(3)
    B = 8
    T, M = rng.dirichlet(np.ones(3), B), rng.dirichlet(np.ones(4), B)
    A = rng.dirichlet(np.ones(10), (B, 4, 10))
    A[0] = 0.1  # uniform over L = 10 keys in every head: entropy 4*10*ln10/ln400
    A[1] = np.eye(10)[rng.integers(0, 10, (4, 10))]  # one-hot rows
    pipeline.model3.pred_counts = np.array([1.0, 3.0])
    got = ens._attention_weighted_ensemble(T, M, A)
    np.testing.assert_allclose(got, attention(T, M, A, mean_pc=2.0), rtol=1e-12, atol=1e-14)
    ent0 = -np.sum(A[0] * np.log(A[0] + 1e-8)) / np.log(400)
    assert ent0 == pytest.approx(15.372435, abs=1e-6)
    ent1 = -np.sum(A[1] * np.log(A[1] + 1e-8)) / np.log(400)
    assert ent1 == pytest.approx(-6.7e-8, abs=1e-9)
    assert got.shape == (B, 4)


def test_attention_weighted_without_attention_and_without_counts(ens, pipeline):
    T, M = np.array([[0.6, 0.4]]), np.array([[0.2, 0.8]])
    np.testing.assert_allclose(ens._attention_weighted_ensemble(T, M, None), [[0.4, 0.6]])
    pipeline.model3.pred_counts = None  # no counts yet: still the plain mean without attention
    np.testing.assert_allclose(ens._attention_weighted_ensemble(T, M, None), [[0.4, 0.6]])
    A = np.array([[[0.5, 0.5], [0.9, 0.1]]])
    np.testing.assert_allclose(ens._attention_weighted_ensemble(T, M, A), attention(T, M, A, mean_pc=1e-5),
                               rtol=1e-12)


def test_attention_weighted_sample_without_entry_weighs_both_rows_equally(ens):
    T, M = np.array([[0.6, 0.4], [0.9, 0.1]]), np.array([[0.2, 0.8], [0.3, 0.7]])
    got = ens._attention_weighted_ensemble(T, M, [np.array([0.5, 0.5]), np.zeros(0)])
    np.testing.assert_allclose(got[1], 0.5 * (T[1] + M[1]) / (1 + 1e-8))


# ---- anisotropy ---------------------------------------------------------------------------------

def numpy_anisotropy(x):
    g = np.gradient(x)
    norms = np.linalg.norm(np.stack(g, axis=-1), axis=-1)
    v = norms[np.isfinite(norms)]
    return 0.0 if v.size == 0 else v.std() / (v.mean() + 1e-5)


@pytest.mark.parametrize("shape", [(6, 7), (3, 4, 5), (2, 3, 4, 5)])
def test_anisotropy_main_path_matches_numpy(ens, shape):
    x = np.random.default_rng(1).random(shape)
    assert ens.anisotropy_measurement(x) == pytest.approx(numpy_anisotropy(x), rel=1e-12)


@pytest.mark.parametrize("x,want,line", [
    (np.array([[0.3, 0.1, 0.7, 0.2, 0.9, 0.4, 0.5, 0.8, 0.6, 0.1, 5.0, 9.0]]), "retry", None),
    (np.full((1, 8), 0.25), 0.0, None),                   # constant row: 0.0, not NaN
    (np.full((4, 4), 2.0), 0.0, None),                    # every magnitude 0
    (np.array([1.0, 4.0, 2.0]), 0.0, None),               # one axis: one magnitude
    (np.array([[np.inf, 1.0], [2.0, np.inf]]), 0.0, None),  # no finite magnitude
    (np.array([[0.5]]), 0.45, "[!] Cant calculate anisotropy due to: Shape of array too small"),
    (np.float64(3.0), 0.45, None),                        # no axes: the threshold, not NaN
    (np.array([7.0]), 0.45, "[!] Cant calculate anisotropy due to: "),
])
def test_anisotropy_fallbacks(ens, capsys, x, want, line):
    got = ens.anisotropy_measurement(x)
    if want == "retry":
        g = np.abs(np.gradient(x[0, :10]))
        want = g.std() / g.mean() + 1e-5
    assert got == pytest.approx(want, rel=1e-12)
    out = capsys.readouterr().out
    assert (line in out) if line else out == ""


# ---- the recurrent model's rows ---------------------------------------------------------------

def report(raw=1.0, overall=0.8, label_confidence=None, mc=0.5):
    return {"prediction": [0.0, raw], "overall": overall, "label_confidence": label_confidence,
            "mc_confidence": [0.1, mc]}


LEVELS = {"Low": 0.1, "Moderate": 0.2, "High": 0.3, "Extreme": 0.4}  # the set-up's confidence levels


@pytest.mark.parametrize("rep,classes,want", [
    # bins named by the classes: each share goes to its class, renormalised
    (report(label_confidence={"c2": 0.3, "c0": 0.1, "c1": 0.2, "x": 0.4}), 3, (1 / 6, 2 / 6, 3 / 6)),
    (report(label_confidence={"c0": 0.1, "c1": 0.2, "c2": 0.3, "c3": 0.4}), 5, (0.1, 0.2, 0.3, 0.4, 0)),
    # levels of the models' confidence name no class: no class information, a uniform row
    (report(label_confidence=LEVELS), 3, (1 / 3, 1 / 3, 1 / 3)),
    (report(label_confidence=LEVELS), 5, (0.2,) * 5),
    (report(label_confidence={}), 3, (1 / 3, 1 / 3, 1 / 3)),
    (report(label_confidence={"c0": 0.0, "c1": 0.0}), 3, (1 / 3, 1 / 3, 1 / 3)),  # no sample in any bin
    (report(raw=1.4, mc=0.8), 3, (0.1438, 0.7124, 0.1438)),
    (report(raw=1.4, mc=0.0), 3, (1 / 3, 1 / 3, 1 / 3)),
    (report(raw=-0.7, mc=5.0), 3, "target0"),
    (report(raw=7.2, mc=5.0), 3, "target2"),
    (report(raw=2.5, mc=5.0), 4, "target2"),  # halves go to the even class
])
def test_lstm_rows(ens, pipeline, rep, classes, want):
    pipeline.model2.output = np.zeros((8, classes))
    pipeline.reverse_map = {j: f"c{j}" for j in range(classes)}
    pipeline.lstm_engine = StandInEngine([rep])
    probs, hint = ens._get_lstm_probs(None, np.ones(5))  # one feature row
    assert probs.shape == (1, classes)
    if isinstance(want, str):
        assert probs[0].argmax() == int(want[-1]) and probs[0].max() > 0.99
    else:
        np.testing.assert_allclose(probs[0], want, atol=1e-4)
    assert hint == pytest.approx(0.8 / 1.25)


def test_lstm_hint_and_readiness(ens, pipeline, capsys):
    assert ens._get_lstm_probs(None, np.ones((2, 3))) == (None, 0.0)
    assert lines(capsys) == ["[-] LSTM engine not ready, skipping LSTM probs"]
    pipeline.lstm_engine = StandInEngine([report(overall=0.8), report(overall=0.6)], residual_std=None)
    assert ens._get_lstm_probs(None, np.ones((2, 3))) == (None, 0.0)
    pipeline.lstm_engine.residual_std = 0.25
    bins = {"Low": (0, 1)}
    X = np.arange(6.0).reshape(2, 3)
    probs, hint = ens._get_lstm_probs(None, X, label_bins=bins)
    assert hint == pytest.approx(0.56) and probs.shape == (2, 3)
    assert all(b is bins for _, b in pipeline.lstm_engine.calls)
    # each feature row reaches the engine as the set-up fits it: one value per step
    for (x, _), row in zip(pipeline.lstm_engine.calls, X):
        np.testing.assert_array_equal(x, row.reshape(-1, 1))


def test_lstm_assertion_drops_the_batch_other_errors_reach_the_caller(ens, pipeline, capsys):
    pipeline.lstm_engine = StandInEngine([report(), AssertionError("not calibrated")])
    assert ens._get_lstm_probs(None, np.ones((3, 2))) == (None, 0.0)
    assert lines(capsys)[-1] == "[-] LSTM engine not calibrated for sample 1, skipping"
    pipeline.lstm_engine = StandInEngine([RuntimeError("engine broke")])
    with pytest.raises(RuntimeError, match="engine broke"):
        ens._get_lstm_probs(None, np.ones((1, 2)))
    pipeline.lstm_engine = StandInEngine([{"overall": 0.5}])
    with pytest.raises(KeyError):
        ens._get_lstm_probs(None, np.ones((1, 2)))


# ---- calibration --------------------------------------------------------------------------------

def test_calibration_scores_each_weight_and_keeps_the_first_best(ens, pipeline, capsys):
    pipeline.model2.probs = np.array([[0.9, 0.1], [0.2, 0.8], [0.6, 0.4]])
    pipeline.mlp.probs = np.array([[0.4, 0.6], [0.3, 0.7], [0.1, 0.9]])
    y = np.eye(2)[[0, 1, 0]]
    best = ens.calibrate_weights(None, np.ones((3, 2)), y, step=2)
    blend_acc = [np.mean((w * pipeline.model2.probs + (1 - w) * pipeline.mlp.probs).argmax(1) == y.argmax(1))
                 for w in np.linspace(0, 1, 11)]
    assert best == np.linspace(0, 1, 11)[int(np.argmax(blend_acc))]
    out = lines(capsys)
    assert out[:2] == ["", "🔧 Calibrating ensemble weights..."]
    assert out[2:13] == [f" || Weight: {w:.1f}: Accuracy: {a:.2%}" for w, a in zip(np.linspace(0, 1, 11), blend_acc)]
    assert out[14] == f"✅ Optimal weights: Transformer: {best:.2f}, MLP={1 - best:.2f}"
    assert out[15] == f"[-] Validation accuracy: {max(blend_acc):.2%}"
    assert (ens.transformer_weight, ens.mlp_weight) == (best, 1.0 - best)
    assert len(pipeline.model2.calls) == 1 + 22 and all(c[3] is True for c in pipeline.model2.calls[1:])


@pytest.mark.parametrize("threshold,start", [(0.45, 0.9), (0.7, 1.0)])
def test_calibration_start_weight_stays_a_weight(ens, pipeline, capsys, threshold, start):
    pipeline.confidence_threshold = threshold
    pipeline.model2.probs = pipeline.mlp.probs = np.array([[0.9, 0.1]])
    assert ens.calibrate_weights(None, None, np.array([[0.0, 1.0]]), step=1) == start
    assert ens.mlp_weight == pytest.approx(1.0 - start) and ens.mlp_weight >= 0
    assert lines(capsys)[-1] == "[-] Validation accuracy: 0.00%"


def test_calibration_errors(ens, pipeline):
    pipeline.model2.probs = pipeline.mlp.probs = np.array([[0.9, 0.1]])
    with pytest.raises(ZeroDivisionError):
        ens.calibrate_weights(None, None, np.array([[0.0, 1.0]]), step=0)
    with pytest.raises(ValueError, match="axis 1"):
        ens.calibrate_weights(None, None, np.array([0.0, 1.0]))
    assert math.isclose(ens.transformer_weight, 0.0)
