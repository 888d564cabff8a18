import math
import os
import textwrap

import numpy as np
import pytest

import Veskarim as V

G = V.GeometricWeightShaping(4, 3)


# Plain numpy forms of the two measures and the signature, used as references.
def _grad(x):
    try:
        g = np.gradient(x)
    except ValueError:
        g = np.gradient(x[:10, :10].reshape(-1))
    return g


def ref_qvr(x):
    x = np.asarray(x, dtype=float)
    g = _grad(x)
    gm = np.mean(np.linalg.norm(np.stack(g) if isinstance(g, (list, tuple)) else g, axis=-1))
    return np.log1p(np.mean(np.linalg.norm(x, axis=-1))) * np.log1p(gm)


def ref_anisotropy(x):
    x = np.asarray(x, dtype=float)
    v = np.array([np.linalg.norm(gi) for gi in _grad(x)])
    return np.std(v) / np.mean(v) + 1e-5


def ref_signature(x, noise, k=5):
    X = np.asarray(x, float).reshape(np.shape(x)[0], -1)
    if X.shape[1] == 1:
        n = np.asarray(noise, float)
        if n.ndim == 1:
            n = n.reshape(-1, 1) if len(n) == X.shape[0] else np.tile(n, (X.shape[0], 1))
        elif n.ndim > 2:
            n = n.reshape(n.shape[0], -1)
        m = min(len(n), len(X))
        X = np.hstack([X[:m], n[:m]])
    if X.shape[0] < 2:
        return np.zeros(k)
    ev = np.sort(np.linalg.eigvalsh(np.cov(X, rowvar=False)))[::-1]
    s = ev.sum()
    if s <= 1e-8:
        return np.zeros(min(k, X.shape[1]))
    return ev[: min(k, X.shape[1])] / (s + 1e-8)


@pytest.mark.parametrize(
    "x, qvr, aniso",
    [
        ([0, 1, 2, 3], math.log(1 + math.sqrt(14)) * math.log(3), None),
        ([[1, 2], [3, 4]], 1.7414966268280196, 1 / 3 + 1e-5),
        ([[1, 2, 3]], math.log(1 + math.sqrt(14)) * math.log(1 + math.sqrt(3)), 1e-5),
    ],
)
def test_worked_values(x, qvr, aniso):
    assert G.QVR_Encoder(x) == pytest.approx(qvr, abs=1e-6)
    assert G.QVR_Encoder(x) == pytest.approx(ref_qvr(x), rel=1e-12)
    if aniso is not None:
        assert G.anisotropy_measurement(x) == pytest.approx(aniso, abs=1e-6)
    assert round(G.QVR_Encoder([0, 1, 2, 3]), 4) == 1.7099


@pytest.mark.parametrize("shape", [(7,), (5, 3), (1, 12), (12, 1), (4, 3, 2), (1, 2, 3), (30, 25)])
def test_measures_match_numpy_reference(shape):
    x = np.random.default_rng(sum(shape)).normal(size=shape) * 3
    assert G.QVR_Encoder(x) == pytest.approx(ref_qvr(x), rel=1e-10)
    assert G.anisotropy_measurement(x) == pytest.approx(ref_anisotropy(x), rel=1e-10)


def test_measure_edge_cases(capsys):
    assert G.QVR_Encoder(np.zeros((0, 3))) == 0.0
    assert capsys.readouterr().out == "[!] X size is 0, QVR Will be replaced by minimum confidence threshold\n"
    assert G.QVR_Encoder(np.zeros((4, 3))) == 0.0
    assert math.isnan(G.anisotropy_measurement(np.zeros((4, 3))))
    for bad in ([5.0], [[5.0]]):
        with pytest.raises(ValueError):
            G.QVR_Encoder(bad)
    with pytest.raises(ValueError):
        G.anisotropy_measurement(np.zeros((0, 3)))
    with pytest.raises(TypeError):
        G.QVR_Encoder(3.0)


@pytest.mark.parametrize(
    "x, noise",
    [
        (np.random.default_rng(1).normal(size=(10, 3)), None),
        (np.random.default_rng(2).normal(size=(8, 7)), "ignored"),
        (np.random.default_rng(3).normal(size=(9, 2, 4)), None),
        (np.arange(6.0), np.random.default_rng(4).normal(size=6)),
        (np.arange(6.0), np.random.default_rng(5).normal(size=3)),
        (np.arange(6.0).reshape(6, 1), np.random.default_rng(6).normal(size=(6, 2))),
        (np.tile([1.0, 2.0, 3.0], (5, 1)), None),
    ],
)
def test_spectral_signature_matches_reference(x, noise):
    got = G.spectral_signature(x, noise)
    np.testing.assert_allclose(got, ref_signature(x, noise), rtol=1e-9, atol=1e-12)
    assert G.spectral_similarity(x, x, noise) == 1.0


def test_spectral_signature_lines(capsys):
    assert list(G.spectral_signature(np.ones((1, 4)), None)) == [0.0] * 5
    assert capsys.readouterr().out == (
        "[⚠️] spectral_signature: only 1 sample(s), cannot compute covariance — returning zeros\n"
    )
    x, noise = np.arange(6.0).reshape(6, 1), np.random.default_rng(0).normal(size=(4, 2))
    got = G.spectral_signature(x, noise)
    assert capsys.readouterr().out == "[⚠️] spectral_signature: row count mismatch, truncated to 4 rows\n"
    np.testing.assert_allclose(got, ref_signature(x, noise))
    s = G.spectral_signature(np.random.default_rng(0).normal(size=(10, 3)), None)
    assert len(s) == 3 and 0.99 < s.sum() < 1.0
    # A noise without columns leaves one column: the decomposition fails and zeros come back.
    assert list(G.spectral_signature(np.arange(4.0), np.zeros((4, 0)))) == [0.0] * 5
    assert capsys.readouterr().out.startswith("[⚠️] spectral_signature: eigendecomposition failed: ")


@pytest.mark.parametrize(
    "x, fp_shape, noise_shape",
    [
        (np.random.default_rng(0).normal(size=(6, 3)), (12, 3), (6, 3)),
        (np.random.default_rng(0).normal(size=(6, 1)), (6, 2), (6, 1)),
        (np.random.default_rng(0).normal(size=5), (2, 5), (5,)),
        (np.random.default_rng(0).normal(size=(4, 2, 3)), (8, 6), (4, 6)),
    ],
)
def test_eigenvalue_encoder_shapes_and_ranges(x, fp_shape, noise_shape):
    k, fp, noise = G.eigenvalue_encoder(x)
    assert fp.shape == fp_shape and noise.shape == noise_shape
    assert 1 <= k <= fp.shape[1] + 1
    mag = np.mean(np.linalg.norm(x, axis=-1))
    assert noise.min() >= 0 and noise.max() < mag
    assert np.all(np.isfinite(fp))


def test_eigenvalue_encoder_rank_one_stack_needs_one_component():
    # One row and its noise row: the stacked matrix has rank 1.
    k, fp, noise = G.eigenvalue_encoder(np.array([[1.0, 2.0, 4.0]]))
    assert k == 1 and fp.shape == (2, 3) and noise.shape == (1, 3)


def test_eigenvalue_encoder_all_zero_sample():
    k, fp, noise = G.eigenvalue_encoder(np.zeros((5, 3)))
    assert k == 1
    assert not noise.any()
    assert fp.min() >= 0 and fp.max() < 0.49999


@pytest.mark.parametrize(
    "x",
    [
        np.random.default_rng(0).normal(size=12),
        np.random.default_rng(0).normal(size=(10, 4)),
        np.random.default_rng(0).normal(size=(5, 2, 3)),
        np.zeros((4, 4)),
        [[1.0, np.nan], [np.inf, -np.inf], [2.0, 3.0]],
    ],
)
def test_weight_shaping_shape_and_range(x):
    before = np.array(x, dtype=float, copy=True)
    w = V.GeometricWeightShaping(7, 5).weight_shaping(x)
    assert w.shape == (7, 5) and w.dtype == np.float64
    assert w.min() >= 0 and w.max() < 1
    np.testing.assert_array_equal(np.asarray(x, dtype=float), before)  # the caller's sample is untouched


def test_weight_shaping_randomness_large_values_and_empty_size():
    x = np.random.default_rng(1).normal(size=(10, 4))
    shaper = V.GeometricWeightShaping(6, 6)
    assert not np.array_equal(shaper.weight_shaping(x), shaper.weight_shaping(x, type="ignored"))
    big = np.random.default_rng(2).uniform(200, 300, size=(20, 8))  # QVR well above 36.7
    assert shaper.weight_shaping(big).max() < 0.5 + 1e-9
    empty = V.GeometricWeightShaping(3, 0)
    assert empty.tolvic_weight_shaping(x).shape == (3, 0)
    with pytest.raises(ValueError):
        empty.weight_shaping(x)


KERNEL_MODULE = textwrap.dedent(
    """
    import numpy as np
    calls = []
    def _named(name):
        def f(*a):
            calls.append(name)
            if name == "optimized_softmax_2d":
                return np.full(np.shape(a[0]), 7.0)
            return 42.0
        return f
    for _n in ["optimized_sigmoid", "optimized_sigmoid_deriv", "optimized_tanh_deriv",
               "optimized_lstm_cell_forward", "optimized_project_heads", "optimized_qvr_encoder",
               "optimized_anisotropy", "optimized_cosine_similarity", "optimized_softmax_2d",
               "optimized_dynamic_weighted_ensemble", "optimized_qkv_weight_grad",
               "optimized_qkv_input_grad", "optimized_lstm_cell_backward"]:
        globals()[_n] = _named(_n)
    """
)


def test_kernel_dispatch_follows_the_flag_at_each_call(run_python, tmp_path):
    (tmp_path / "Olbrethis.py").write_text(KERNEL_MODULE)
    code = textwrap.dedent(
        """
        import numpy as np, Olbrethis, Veskarim as V
        g = V.GeometricWeightShaping(2, 2)
        x = [[1.0, 2.0], [3.0, 4.0]]
        print(V.Activation.softmax(np.zeros((2, 2)))[0, 0], g.QVR_Encoder(x), g.anisotropy_measurement(x),
              g.QVR_Encoder(np.ones((2, 2, 2))) != 42.0)
        V._OPT_AVAILABLE = False
        print(V.Activation.softmax(np.zeros((2, 2)))[0, 0], round(g.QVR_Encoder(x), 4))
        print(Olbrethis.calls)
        """
    )
    pkg_root = os.path.dirname(os.path.dirname(os.path.abspath(V.__file__)))
    env = {"PYTHONPATH": os.pathsep.join([str(tmp_path), pkg_root])}
    r = run_python(code, env=env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()[-3:]
    assert lines[0] == "7.0 42.0 42.0 True"
    assert lines[1] == "0.5 1.7415"
    assert lines[2] == "['optimized_softmax_2d', 'optimized_qvr_encoder', 'optimized_anisotropy']"
