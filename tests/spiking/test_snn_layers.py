"""HeaviSide, the encoders and the three spiking layers: the documented values,
NumPy's own draws, NumPy transcriptions of the passes and central differences."""
import math

import numpy as np
import pytest

import Veskarim as V
from snn_numpy import (
    SmoothStep,
    central_diff,
    fast_sigmoid,
    lif_backward,
    lif_forward,
    readout_backward,
    readout_forward,
    smooth_slope,
)

# ---- HeaviSide ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, kwargs, x, expected",
    [
        ("heaviside", {}, [-1e-300, 0.0, 1e-300, math.nan], [0.0, 1.0, 1.0, 0.0]),
        ("fast_sigmoid_surrogate", {}, [0.0, 0.04, -0.04, 0.1, 1.0], [1.00001, 0.25001, 0.25001, 0.0816427, 0.0014893]),
        ("fast_sigmoid_surrogate", {"k": 10.0}, [0.1, -0.1], [0.25001, 0.25001]),
        ("atan_surrogate", {}, [0.0, 1 / math.pi, 1.0], [0.999995, 0.4999988, 0.0919996]),
    ],
)
def test_heaviside_values(method, kwargs, x, expected):
    out = getattr(V.HeaviSide(), method)(np.array(x), **kwargs)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=1e-5)


def test_surrogates_without_eps_and_far_away():
    h = V.HeaviSide(eps=0.0)
    assert h.fast_sigmoid_surrogate(np.array([0.0]))[0] == 1.0
    assert h.atan_surrogate(np.array([0.0]), alpha=3.0)[0] == 1.5
    far = V.HeaviSide()
    assert far.fast_sigmoid_surrogate(np.array([1e9]))[0] >= 1e-5
    assert far.atan_surrogate(np.array([1e9]))[0] < 1e-12
    assert far.heaviside(np.array([[1, -1]], dtype=np.int32)).dtype == np.float64


# ---- encoders -----------------------------------------------------------------------------------------


def test_poisson_equals_numpy_draws():
    x = np.random.default_rng(5).uniform(-0.5, 1.5, (4, 6))
    enc = V.PoissonEncoder(7, max_rate=0.8, rng=np.random.default_rng(3))
    ref = np.random.default_rng(3)
    for _ in range(2):  # every call draws anew, continuing the stream
        expected = (ref.random((7, 4, 6)) < np.clip(x, 0, 1) * 0.8).astype(np.float64)
        np.testing.assert_array_equal(enc.encode(x), expected)


def test_poisson_extremes():
    enc = V.PoissonEncoder(50, rng=np.random.default_rng(0))
    out = enc.encode(np.array([[1.0, 3.0, 0.0, -2.0]]))
    np.testing.assert_array_equal(out[:, 0, :].sum(axis=0), [50, 50, 0, 0])


@pytest.mark.parametrize(
    "intensity, steps",
    [
        (1.0, list(range(20))),
        (0.5, list(range(1, 20, 2))),
        (0.25, [3, 7, 11, 15, 19]),
        (0.3, [3, 6, 10, 13, 16]),
        (0.1, [10, 19]),
        (0.0, []),
        (-1.0, []),
        (2.0, list(range(20))),
    ],
)
def test_rate_encoder_spike_steps(intensity, steps):
    out = V.RateEncoder(20).encode(np.array([[intensity]]))
    assert list(np.nonzero(out[:, 0, 0])[0]) == steps


@pytest.mark.parametrize(
    "T, values, steps",
    [
        (20, [1.0, 0.9, 0.5, 0.2, 0.1, 0.01, 0.001, 0.0, -3.0], [0, 0, 0, 1, 2, 4, 6, 6, 6]),
        (5, [0.001, 0.0, -3.0], [4, 4, 4]),
    ],
)
def test_latency_encoder_spike_steps(T, values, steps):
    out = V.LatencyEncoder(T).encode(np.array([values]))
    np.testing.assert_array_equal(out.sum(axis=0), np.ones((1, len(values))))
    assert list(out[:, 0, :].argmax(axis=0)) == steps


@pytest.mark.parametrize("encoder", [V.PoissonEncoder(3), V.RateEncoder(3), V.LatencyEncoder(3)])
def test_encoders_shapes_and_one_dimensional_input(encoder):
    assert encoder.encode([[0.1, 0.5, 0.9], [0.2, 0.3, 0.4]]).shape == (3, 2, 3)
    with pytest.raises(IndexError):
        encoder.encode(np.array([0.1, 0.2, 0.3]))


def test_encoders_without_steps():
    x = np.ones((2, 3))
    assert V.PoissonEncoder(0).encode(x).shape == (0, 2, 3)
    assert V.RateEncoder(0).encode(x).shape == (0, 2, 3)
    with pytest.raises(IndexError):
        V.LatencyEncoder(0).encode(x)


# ---- LIF dense layer ------------------------------------------------------------------------------------


def test_lif_weights_are_numpys_draw():
    layer = V.LIFDenseLayer(4, 8, rng=np.random.default_rng(0))
    np.testing.assert_array_equal(layer.W, np.random.default_rng(0).uniform(-0.5, 0.5, (4, 8)))
    assert np.all(V.LIFDenseLayer(4, 8, weight_scale=0.0).W == 0)
    assert not np.array_equal(V.LIFDenseLayer(4, 8).W, V.LIFDenseLayer(4, 8).W)


def test_lif_worked_example():
    layer = V.LIFDenseLayer(1, 1, use_bias=False)
    layer.W[...] = 0.5
    spikes = layer.forward(np.ones((8, 1, 1)), record_rate=True)
    np.testing.assert_allclose(
        layer._cache["mem_hist"].ravel(),
        [0.5, 0.95, 1.355, 0.7195, 1.14755, 0.532795, 0.9795155, 1.38156395],
        rtol=1e-12,
    )
    assert list(np.nonzero(spikes.ravel())[0]) == [2, 4, 7]
    np.testing.assert_allclose(layer.last_firing_rate, [0.375])
    assert layer.b is None and layer.grad_b is None
    params, grads = layer.parameters()
    assert list(params) == ["W"] and list(grads) == ["W"]


def test_lif_constant_drive_fires_every_step_and_threshold_fires():
    layer = V.LIFDenseLayer(1, 2, use_bias=False)
    layer.W[...] = [[5.0, 1.0]]
    out = layer.forward(np.ones((6, 1, 1)))
    assert out[:, 0, 0].sum() == 6  # reset removes only the threshold
    assert out[0, 0, 1] == 1.0  # a potential exactly at the threshold fires


def test_lif_forward_matches_numpy_transcription():
    rng = np.random.default_rng(1)
    layer = V.LIFDenseLayer(6, 5, decay=0.8, threshold=0.3, rng=rng)
    layer.b[...] = rng.normal(size=5) * 0.1
    for x in [(rng.random((9, 4, 6)) < 0.4).astype(float), rng.normal(size=(9, 4, 6))]:
        mh, sh = lif_forward(x, layer.W, layer.b, 0.8, 0.3)
        out = layer.forward(x)
        np.testing.assert_array_equal(out, sh)
        np.testing.assert_allclose(layer._cache["mem_hist"], mh, rtol=1e-12, atol=1e-13)
        assert layer._cache["input_spikes"] is x


@pytest.mark.parametrize("spiky", [True, False])
def test_lif_backward_equals_numpy_transcription(spiky):
    rng = np.random.default_rng(2)
    layer = V.LIFDenseLayer(7, 5, decay=0.9, threshold=0.2, rng=rng, surrogate_kwargs={"k": 10.0})
    x = (rng.random((12, 3, 7)) < 0.3).astype(float) if spiky else rng.normal(size=(12, 3, 7))
    layer.forward(x)
    g = rng.normal(size=(12, 3, 5))
    layer.threshold = 0.25  # the backward pass uses the threshold it finds
    gin = layer.backward(g)
    gW, gb, gi = lif_backward(x, layer._cache["mem_hist"], g, layer.W, 0.9, 0.25, lambda v: fast_sigmoid(v, k=10.0))
    np.testing.assert_allclose(layer.grad_W, gW, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(layer.grad_b, gb, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(gin, gi, rtol=1e-12, atol=1e-12)
    layer.backward(g)
    np.testing.assert_allclose(layer.grad_W, gW, rtol=1e-12, atol=1e-12)  # replaced, not summed


def _smooth_layer(rng):
    layer = V.LIFDenseLayer(4, 3, decay=0.85, threshold=0.4, rng=rng)
    layer.b[...] = rng.normal(size=3) * 0.3
    layer.heaviside = SmoothStep()
    layer.surrogate_fn = smooth_slope
    return layer


def test_lif_backward_with_a_smooth_step_matches_central_differences():
    rng = np.random.default_rng(3)
    layer = _smooth_layer(rng)
    x = rng.normal(size=(6, 2, 4))
    G = rng.normal(size=(6, 2, 3))

    def loss():
        return float(np.sum(layer.forward(x) * G))

    loss()
    gin = layer.backward(G)
    gW, gb = layer.grad_W.copy(), layer.grad_b.copy()
    np.testing.assert_allclose(gW, central_diff(loss, layer.W), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(gb, central_diff(loss, layer.b), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(gin, central_diff(loss, x), rtol=1e-6, atol=1e-8)


def test_lif_atan_surrogate_and_host_kwargs():
    rng = np.random.default_rng(4)
    layer = V.LIFDenseLayer(3, 4, rng=rng)
    x = rng.normal(size=(5, 2, 3))
    g = rng.normal(size=(5, 2, 4))
    layer.surrogate_fn = layer.heaviside.atan_surrogate
    layer.surrogate_kwargs = {"alpha": 3.0}
    layer.forward(x)
    layer.backward(g)
    slope = lambda v: V.HeaviSide().atan_surrogate(v, alpha=3.0)
    gW, _, _ = lif_backward(x, layer._cache["mem_hist"], g, layer.W, 0.9, 1.0, slope)
    np.testing.assert_allclose(layer.grad_W, gW, rtol=1e-12, atol=1e-12)
    layer.surrogate_kwargs = {"alpha": 3.0}
    layer.surrogate_fn = layer.heaviside.fast_sigmoid_surrogate  # no alpha keyword: the host's error
    with pytest.raises(TypeError):
        layer.backward(g)
    layer.surrogate_kwargs = None
    with pytest.raises(TypeError):
        layer.backward(g)


def test_lif_arrays_of_a_pass_outlive_later_passes():
    rng = np.random.default_rng(5)
    layer = V.LIFDenseLayer(5, 5, rng=rng)
    x1, x2 = (rng.random((4, 2, 5)) < 0.5).astype(float), (rng.random((4, 2, 5)) < 0.5).astype(float)
    out1 = layer.forward(x1)
    cache1 = layer._cache
    kept = out1.copy(), cache1["mem_hist"].copy()
    for _ in range(3):
        layer.forward(x2)
    np.testing.assert_array_equal(out1, kept[0])
    np.testing.assert_array_equal(cache1["mem_hist"], kept[1])
    # writing into the latest output is writing into the cache the inspection reads
    out = layer.forward(x2)
    out[...] = 1.0
    assert layer._cache["spike_hist"].min() == 1.0


def test_lif_parameters_are_the_layers_own_arrays():
    layer = V.LIFDenseLayer(3, 2, rng=np.random.default_rng(0))
    params, grads = layer.parameters()
    params["W"][0, 0] = 7.0
    grads["b"][...] = 3.0
    assert layer.W[0, 0] == 7.0 and np.all(layer.grad_b == 3.0)
    layer.W = np.ones((3, 2))
    assert np.all(params["W"] == 1.0)
    with pytest.raises(ValueError):
        layer.W = np.ones((2, 3))


@pytest.mark.parametrize("T", [0, 1])
def test_lif_short_passes(T):
    layer = V.LIFDenseLayer(3, 2, rng=np.random.default_rng(0))
    x = np.ones((T, 4, 3))
    out = layer.forward(x, record_rate=True)
    assert out.shape == (T, 4, 2)
    g = layer.backward(np.ones((T, 4, 2)))
    assert g.shape == (T, 4, 3)
    if T == 0:
        assert np.all(np.isnan(layer.last_firing_rate))
        assert np.all(layer.grad_W == 0)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda l: l.forward(np.ones((3, 4))), ValueError),
        (lambda l: l.forward(np.ones((2, 3, 4, 1))), ValueError),
        (lambda l: l.forward(np.ones((2, 3, 5))), ValueError),
        (lambda l: l.backward(np.ones((2, 3, 2))), TypeError),
    ],
)
def test_lif_bad_input(call, error):
    layer = V.LIFDenseLayer(4, 2)
    with pytest.raises(error):
        call(layer)
    assert layer._cache is None


def test_lif_gradient_unlike_the_pass_and_bad_construction():
    layer = V.LIFDenseLayer(4, 2)
    layer.forward(np.ones((3, 2, 4)))
    for shape in [(3, 2, 3), (2, 2, 2), (3, 2)]:
        with pytest.raises(ValueError):
            layer.backward(np.ones(shape))
    with pytest.raises(ZeroDivisionError):
        V.LIFDenseLayer(0, 3)
    with pytest.raises(ValueError):
        V.LIFDenseLayer(3, 3, decay="fast")
    assert V.LIFDenseLayer(3, 3, threshold="0.5").threshold == 0.5


# ---- readout ---------------------------------------------------------------------------------------------


def test_readout_matches_transcription_and_central_differences():
    rng = np.random.default_rng(6)
    ro = V.ReadoutLayer(5, 3, decay=0.7, rng=np.random.default_rng(6), memory_min_neighbors=9)
    np.testing.assert_array_equal(ro.W, np.random.default_rng(6).uniform(-(1 / 5) ** 0.5, (1 / 5) ** 0.5, (5, 3)))
    ro.b[...] = rng.normal(size=3)
    x = rng.normal(size=(6, 2, 5))
    G = rng.normal(size=(6, 2, 3))
    np.testing.assert_allclose(ro.forward(x), readout_forward(x, ro.W, ro.b, 0.7), rtol=1e-12, atol=1e-12)
    gin = ro.backward(G)
    gW, gb, gi = readout_backward(x, G, ro.W, 0.7)
    np.testing.assert_allclose(ro.grad_W, gW, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(gin, gi, rtol=1e-12, atol=1e-12)

    def loss():
        return float(np.sum(ro.forward(x) * G))

    np.testing.assert_allclose(gW, central_diff(loss, ro.W), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(gb, central_diff(loss, ro.b), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(gi, central_diff(loss, x), rtol=1e-6, atol=1e-8)


def test_readout_gradient_constant_over_time():
    # the mean over time hands the readout the same gradient at every step
    rng = np.random.default_rng(7)
    ro = V.ReadoutLayer(4, 3, decay=0.9, rng=rng)
    x = (rng.random((8, 5, 4)) < 0.4) * 1.25
    ro.forward(x)
    G = np.broadcast_to(rng.normal(size=(1, 5, 3)), (8, 5, 3)).copy()
    gin = ro.backward(G)
    gW, gb, gi = readout_backward(x, G, ro.W, 0.9)
    np.testing.assert_allclose(ro.grad_W, gW, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(ro.grad_b, gb, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(gin, gi, rtol=1e-12, atol=1e-12)


def test_readout_without_bias_and_errors():
    ro = V.ReadoutLayer(2, 2, decay=0.0, use_bias=False)
    ro.W[...] = [[1.0, 2.0], [3.0, 4.0]]
    x = np.arange(12.0).reshape(3, 2, 2)
    np.testing.assert_allclose(ro.forward(x), x @ ro.W)
    assert ro.grad_b is None and list(ro.parameters()[1]) == ["W"]
    with pytest.raises(ValueError):
        ro.backward(np.ones((3, 2, 3)))
    with pytest.raises(TypeError):
        V.ReadoutLayer(2, 2).backward(np.ones((1, 1, 2)))


# ---- spike dropout ----------------------------------------------------------------------------------------


def test_dropout_mask_is_numpys_draw_and_locked_over_time():
    drop = V.SpikeDropout(0.5, rng=np.random.default_rng(9))
    x = np.random.default_rng(1).random((6, 4, 5))
    out = drop.forward(x)
    mask = (np.random.default_rng(9).random((1, 4, 5)) >= 0.5) / 0.5
    np.testing.assert_array_equal(drop._mask, mask)
    np.testing.assert_array_equal(out, x * mask)
    g = np.ones_like(x)
    np.testing.assert_array_equal(drop.backward(g), g * mask)
    assert drop.forward(np.ones((0, 4, 5))).shape == (0, 4, 5)


@pytest.mark.parametrize("setup", ["eval", "p0"])
def test_dropout_passes_through(setup):
    drop = V.SpikeDropout(0.0 if setup == "p0" else 0.3)
    drop.training = setup != "eval"
    x = [[[1.0, 2.0]]]
    assert drop.forward(x) is x
    assert drop._mask is None
    g = np.ones((1, 1, 2))
    assert drop.backward(g) is g
    assert drop.parameters() == ({}, {})


@pytest.mark.parametrize("p", [1.0, -0.1, float("nan")])
def test_dropout_rate_checked(p):
    with pytest.raises(AssertionError):
        V.SpikeDropout(p)


def test_dropout_rate_statistics():
    drop = V.SpikeDropout(0.2, rng=np.random.default_rng(0))
    masks = [(drop.forward(np.ones((1, 50, 50))), drop._mask)[1] for _ in range(20)]
    m = np.concatenate(masks)
    assert abs(m.mean() - 1.0) < 0.02 and abs((m == 0).mean() - 0.2) < 0.01
