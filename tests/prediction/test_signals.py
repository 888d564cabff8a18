"""The vote over a batch, the entropy of probability rows, the ensemble-need
signals and the transformer-worth gate."""
from collections import Counter

import numpy as np
import pytest
from scipy.stats import entropy as scipy_entropy

from predhelp import manager, places  # noqa: F401 (fixtures)


@pytest.mark.parametrize(
    "rows, n, want",
    [
        ([[0.7, 0.3], [0.2, 0.8], [0.6, 0.4]], 3, (0, 0.7)),
        ([[0.1, 0.9], [0.8, 0.2]], 2, (0, 0.8)),
        ([[0.6, 0.4], [0.9, 0.1], [0.9, 0.1]], 3, (0, 0.9)),
        ([[0.5, 0.5]], 1, (0, 0.5)),
        ([[0.7, 0.3], [0.2, 0.8], [0.1, 0.9]], 2, (0, 0.7)),
        ([[0.25, 0.75]], 1, (1, 0.75)),
    ],
    ids=["majority", "tie to smallest", "most frequent confidence", "equal entries", "first n rows", "single row"],
)
def test_vote_worked_cases(manager, rows, n, want):
    got = manager._get_voted_results(np.array(rows), {}, n)
    assert got == want and type(got[0]) is int and type(got[1]) is float


def reference_vote(probs, n):
    picks = [(int(np.argmax(r)), float(r[np.argmax(r)])) for r in probs[:n]]
    counts = Counter(k for k, _ in picks)
    top = max(counts.values())
    winner = min(k for k, c in counts.items() if c == top)
    return winner, Counter(c for k, c in picks if k == winner).most_common(1)[0][0]


@pytest.mark.parametrize("seed", range(5))
def test_vote_against_reference(manager, seed):
    rng = np.random.default_rng(seed)
    probs = np.round(rng.dirichlet(np.ones(4), 200), 1)  # rounded: confidences repeat
    assert manager._get_voted_results(probs, {}, 150) == reference_vote(probs, 150)


def test_vote_errors(manager):
    with pytest.raises(ValueError):
        manager._get_voted_results(np.ones((2, 2)), {}, 0)
    for n in (3, 10**18):  # refused before anything is allocated for the rows
        with pytest.raises(IndexError):
            manager._get_voted_results(np.ones((2, 2)), {}, n)
    with pytest.raises(TypeError):
        manager._get_voted_results([["a", "b"]], {}, 1)


def test_entropy_against_scipy(manager):
    rng = np.random.default_rng(1)
    probs = rng.dirichlet(np.ones(5), 1000)
    probs[::7, 2] = 0.0
    probs /= probs.sum(axis=1, keepdims=True)  # scipy normalises its rows
    got = manager.calculate_entropy(probs)
    assert got.shape == (1000,)
    np.testing.assert_allclose(got, scipy_entropy(probs, axis=1), atol=1e-9)
    np.testing.assert_allclose(got, -np.sum(probs * np.log(probs + 1e-10), axis=-1), rtol=1e-13)


@pytest.mark.parametrize(
    "probs, want",
    [([0.5, 0.5], np.log(2)), ([0.25] * 4, np.log(4)), ([1.0, 0.0, 0.0], -1e-10)],
)
def test_entropy_of_one_row(manager, probs, want):
    got = manager.calculate_entropy(np.array(probs))
    assert isinstance(got, float) and got == pytest.approx(want, abs=1e-9)
    assert got == pytest.approx(-sum(p * np.log(p + 1e-10) for p in probs), rel=1e-14)


def test_entropy_shapes(manager):
    big = np.random.default_rng(2).dirichlet(np.ones(3), (300, 400))  # large enough to run on the pool
    got = manager.calculate_entropy(big)
    np.testing.assert_allclose(got, -np.sum(big * np.log(big + 1e-10), axis=-1), rtol=1e-13)
    odd = np.array([[-0.5, 1.5], [np.inf, 0.0], [np.nan, 1.0]])
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(manager.calculate_entropy(odd), -np.sum(odd * np.log(odd + 1e-10), axis=-1))
    with pytest.raises(ValueError):
        manager.calculate_entropy(np.float64(0.5))


@pytest.mark.parametrize(
    "args, kw, line",
    [
        ((0.4567, None, None), {}, "anisotropy=0.457"),
        ((0.3, None, None), {}, None),
        ((None, None, None), {}, None),
        ((None, None, np.array([])), {}, None),
        ((None, None, np.array([0.0, 0.5, 0.5])), {}, "error_rate(class=1, value=0.50)"),
        ((0.9, 0.8, np.array([0.0, 0.2])), {"min_signals_required": 3}, None),
        ((None, None, None), {"min_signals_required": 0}, ""),
        ((0.9, 0.8123, np.array([2.0, 0.5])), {}, "anisotropy=0.900, QVR=0.812, error_rate(class=0, value=2.00)"),
        ((0.35, 0.35, None), {"anisotropy_threshold": 0.4, "qvr_threshold": 0.4}, None),
    ],
)
def test_need_for_ensemble(manager, capsys, args, kw, line):
    got = manager._compute_need_ensemble_method(*args, **kw)
    assert got is (line is not None)
    want = "" if line is None else f"[=] Ensemble method triggered by: {line}\n"
    assert capsys.readouterr().out == want


class GatePipe:
    error_decay = 0.85

    def __init__(self, anisotropy, qvr, errors):
        self.a, self.q = anisotropy, qvr
        self.model3 = type("Dense", (), {"error_counts": errors})()
        self.seen = []

    def anisotropy_measurement(self, x):
        self.seen.append(np.array(x))
        return self.a

    def QVR_Encoder(self, x):
        return self.q


FAVOURABLE = ["[=] Result of Tolvic Modelling Error is High, Complexity in samples is High.",
              "[=] MLP Experienced lots of Errors, Considering to use Transformer Prediction."]


@pytest.mark.parametrize(
    "shape, a, q, errors, lines, allowed",
    [
        ((10, 5), 0.6, 0.7, [0.6, 0.6], FAVOURABLE, True),
        ((9, 5), 0.6, 0.7, [0.6, 0.6],
         ["[=] only 9 samples (need >= 10) — too little data to justify Transformer parameter count"] + FAVOURABLE,
         False),
        ((10, 5), 0.5, 0.5, [0.5], [], False),
        ((10, 5), 0.3, 0.7, [1.0],
         ["[=] anisotropy=0.3000 (need >= 0.5) — data lacks directional/sequential structure; MLP alone is the "
          "appropriate model for this geometry."] + FAVOURABLE, False),
        ((12,), 0.6, 0.7, [1.0],
         ["[=] sequence length T=1 (need >= 3) — attention has too few positions to model meaningful "
          "relationships"] + FAVOURABLE, False),
        ((), 0.6, 0.1, [0.0],
         ["[=] only 0 samples (need >= 10) — too little data to justify Transformer parameter count",
          "[=] sequence length T=1 (need >= 3) — attention has too few positions to model meaningful "
          "relationships"], False),
        ((10, 5), 0.6, 0.7, None, FAVOURABLE[:1], False),
    ],
    ids=["all five", "nine samples", "at the limits", "low anisotropy", "one axis", "no axes", "no tallies yet"],
)
def test_transformer_gate(manager, capsys, shape, a, q, errors, lines, allowed):
    manager.pipeline = GatePipe(a, q, None if errors is None else np.array(errors))
    seqs = np.ones(shape, dtype=np.int64)
    assert manager._check_for_transformer_sequences(seqs) is allowed
    assert capsys.readouterr().out.splitlines() == lines + [f"[+] Transformer Prediction allowed: {allowed}"]
    np.testing.assert_array_equal(manager.pipeline.seen[0], seqs)


def test_gate_without_dense_network(manager):
    manager.pipeline = GatePipe(0.6, 0.7, None)
    manager.pipeline.model3 = None
    with pytest.raises(AttributeError):
        manager._check_for_transformer_sequences(np.ones((10, 5)))
