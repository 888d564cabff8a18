"""Probability calibration and the temperature softmax: rescaled target
entries with their cap, rows kept within [0, 1] and renormalised, the
pipeline's temperature from attention or its absence (kept within a positive
range), targets that cannot serve, and the softmax against SciPy."""
import numpy as np
import pytest
from scipy.special import softmax

from pipehelp import ColumnPipeline, module_pipeline

TH = 0.45


@pytest.fixture(scope="module")
def pipe(tmp_path_factory):
    yield from module_pipeline(tmp_path_factory, ColumnPipeline)


@pytest.fixture
def p(pipe, capsys):
    pipe.confidence_threshold = TH
    pipe.temperature = 1.0
    capsys.readouterr()
    return pipe


def reference(probs, targets, tolvic):
    """Row i: target entry * max(0, 1.5 (1 - tolvic_i)) capped at 0.95, entries in [0, 1], renormalised."""
    out = np.array(probs, dtype=np.float64)
    for i, t in enumerate(targets):
        if i < out.shape[0] and 0 <= t < out.shape[1]:
            out[i, t] = min(out[i, t] * max(0.0, 1.5 * (1 - tolvic[i])), 0.95)
        if i < out.shape[0]:
            row = np.clip(out[i], 0, 1)
            out[i] = row / row.sum() if row.sum() > 1e-5 else 1 / out.shape[1]
    return out


PROBS = np.array([[0.2, 0.3, 0.5], [0.6, 0.3, 0.1]])


def test_without_attention(p):
    got = p._calibrate_probs(PROBS, [2, 0], None, None)
    tolvic = 1 - TH + 1e-5
    assert np.allclose(got, reference(PROBS, [2, 0], [tolvic] * 2), atol=1e-12)
    assert p.temperature == pytest.approx(TH - 1e-5 + 1e-5 * TH)
    assert np.array_equal(PROBS, [[0.2, 0.3, 0.5], [0.6, 0.3, 0.1]])  # probs untouched


def test_with_attention_for_every_row(p):
    rng = np.random.default_rng(3)
    attn = rng.random((2, 2, 4, 4))
    got = p._calibrate_probs(PROBS, [[2], [0]], attn, None)
    tolvic = [TH + a.std() * p.anisotropy_measurement(a) for a in attn]
    assert np.allclose(got, reference(PROBS, [2, 0], tolvic), atol=1e-12)
    assert p.temperature == pytest.approx(1 - TH)


def test_a_short_attention_takes_its_last_entry(p):
    attn = np.random.default_rng(4).random((1, 2, 3, 3))
    p._calibrate_probs(PROBS, [2, 0], attn, None)
    assert 1e-5 <= p.temperature <= 5.0


@pytest.mark.parametrize("probs, targets, want", [
    (np.array([0.5, 0.5]), 0, [0.4029834, 0.5970166]),              # a single vector: scaled and renormalised
    (np.array([[0.0, 0.0]]), [1], [[0.5, 0.5]]),                       # a zero row becomes uniform
    (np.array([[0.2, 0.8], [0.3, 0.7]]), [1], [[0.27027465, 0.72972535], [0.3, 0.7]]),  # rows past the targets
    (np.array([[0.2, 0.8]]), [5, 1, 1], [[0.2, 0.8]]),               # targets past the rows, out of range
    (np.array([[-0.5, 1.5]]), [-1], [[0.0, 1.0]]),                    # entries kept within [0, 1]
])
def test_rows(p, probs, targets, want):
    assert np.allclose(p._calibrate_probs(probs, targets, None, None), want, atol=1e-6)


def test_the_cap_and_a_negative_factor(p):
    p.confidence_threshold = 0.0  # f = 1.5 (1 - 1 - 1e-5) is negative: the entry becomes 0, never negative
    got = p._calibrate_probs(np.array([[0.5, 0.5]]), [0], None, None)
    assert got.min() >= 0 and np.allclose(got, [[0.0, 1.0]])
    p.confidence_threshold = 1.0  # f ~ 1.5: 0.9 * 1.5 is capped at 0.95
    got = p._calibrate_probs(np.array([[0.9, 0.1]]), [0], None, None)
    assert np.allclose(got, [[0.95 / 1.05, 0.1 / 1.05]])


@pytest.mark.parametrize("threshold", [-20.0, 20.0])
def test_the_temperature_stays_positive_and_bounded(p, threshold):
    p.confidence_threshold = threshold
    p._calibrate_probs(PROBS, [0, 1], None, None)
    assert 1e-5 <= p.temperature <= 5.0


def test_targets_that_cannot_serve(p, capsys):
    p.temperature = 0.7
    got = p._calibrate_probs(PROBS, ["a", 1], None, None)
    assert np.array_equal(got, PROBS) and p.temperature == 0.7
    line = capsys.readouterr().out.strip()
    assert line.startswith("[!] target_preds could not be coerced to int array: type=<class 'list'> error=")
    assert np.array_equal(p._calibrate_probs(PROBS, [], None, None), PROBS) and p.temperature == 1.0
    assert np.allclose(p._calibrate_probs(PROBS, ["2", True], None, None), reference(PROBS, [2, 1], [1 - TH + 1e-5] * 2))
    with pytest.raises(ValueError):
        p._calibrate_probs(np.float64(0.5), [0], None, None)


def test_a_base_exception_of_a_target_passes(p, capsys):
    class Stop(BaseException):
        pass

    class Target:
        def __int__(self):
            raise Stop

    with pytest.raises(Stop):
        p._calibrate_probs(PROBS, [Target(), 1], None, None)
    assert "could not be coerced" not in capsys.readouterr().out


@pytest.mark.parametrize("x", [np.array([1000.0, 1001.0]), np.array([[1.0, 2.0, 3.0], [0.0, -1.0, 5.0]]),
                               np.random.default_rng(0).normal(size=(2, 3, 4))])
@pytest.mark.parametrize("t", [1.0, 0.5, 2.0])
def test_softmax_agrees_with_scipy(p, x, t):
    p.temperature = t
    got = p._softmax(x)
    assert got.shape == x.shape
    assert np.allclose(got, softmax(x / t, axis=1 if x.ndim >= 2 else None), atol=1e-12)
